#include "equality.hpp"

#include <utility>

namespace vexo::ops {

// ---------------------------------------------------------------------------
// Item equality
// ---------------------------------------------------------------------------

bool items_equal(PyObject* left, PyObject* right) {
    PyObject* result = PyObject_RichCompare(left, right, Py_EQ);
    if (result == nullptr) {
        // A failing __eq__ means "not equal"; its exception goes no further.
        discard_ordinary_error();
        return false;
    }
    Ref held = Ref::steal(result);
    int truth = PyObject_IsTrue(result);
    if (truth < 0) throw_pending();
    return truth == 1;
}

// ---------------------------------------------------------------------------
// Plain values
// ---------------------------------------------------------------------------

namespace {

// Deeper tuples go the general way; this also bounds the recursion of the
// test and of tuple hashing, which has no recursion guard of its own.
constexpr int plain_nesting = 16;

bool plain_at(PyObject* obj, int depth) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        obj == Py_None)
        return true;
    if (type != &PyTuple_Type || depth == plain_nesting) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(obj); i < n; ++i)
        if (!plain_at(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
    return true;
}

Py_hash_t plain_hash(PyObject* value) {
    Py_hash_t hash = PyObject_Hash(value);
    if (hash == -1) throw_pending();  // never for plain values
    return hash;
}

// `==` between plain values. Identity implies equality for all of them but
// a float (NaN), so the comparison is skipped only there; everything else
// is the very comparison the pairwise scan would make.
bool plain_equal(PyObject* entry, PyObject* probe, EntrySide side) {
    if (entry == probe && !PyFloat_CheckExact(probe)) return true;
    return side == EntrySide::Left ? items_equal(entry, probe) : items_equal(probe, entry);
}

}  // namespace

bool plain_value(PyObject* obj) noexcept { return plain_at(obj, 0); }

bool hash_plain(PyObject* obj, Hashed& out) {
    if (Py_IS_TYPE(obj, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
        out = {obj, value == -1 ? -2 : Py_hash_t(value), true};
        return true;
    }
    if (!plain_value(obj)) return false;
    out = {obj, plain_hash(obj), false};
    return true;
}

// ---------------------------------------------------------------------------
// Hash index
// ---------------------------------------------------------------------------

namespace {

constexpr std::uintptr_t small_int_tag = 1;  // objects are at least 8-aligned

PyObject* untag(std::uintptr_t tagged) noexcept { return reinterpret_cast<PyObject*>(tagged & ~small_int_tag); }

}  // namespace

std::size_t HashIndex::home(Py_hash_t hash) const noexcept {
    // Fibonacci hashing: small ints hash to themselves, so spread the bits.
    return std::size_t((std::uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
}

PyObject* HashIndex::find(const Hashed& probe, EntrySide side) {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(probe.hash);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.tagged == 0) return nullptr;
        if (slot.hash != probe.hash) continue;
        PyObject* entry = untag(slot.tagged);
        // Two small ints are settled by their hashes without touching the entry.
        if ((slot.tagged & small_int_tag) && probe.small_int && probe.hash != -2) return entry;
        if (plain_equal(entry, probe.value, side)) return entry;
    }
}

void HashIndex::place(Slot slot) noexcept {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = home(slot.hash);
    while (slots_[i].tagged != 0) i = (i + 1) & mask;
    slots_[i] = slot;
}

void HashIndex::add(const Hashed& value) {
    // Load stays at or below one half, so probe runs stay short.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place({reinterpret_cast<std::uintptr_t>(value.value) | (value.small_int ? small_int_tag : 0), value.hash});
    ++used_;
}

void HashIndex::grow() {
    std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old(size, Slot{0, 0});
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    for (const Slot& slot : old)
        if (slot.tagged != 0) place(slot);
}

void HashIndex::clear() noexcept {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
    shift_ = 64;
}

// ---------------------------------------------------------------------------
// Equality sets
// ---------------------------------------------------------------------------

bool EqualitySet::scan(PyObject* probe, EntrySide side) {
    // Comparisons may run user code, but only this set changes `values_`.
    for (std::size_t i = 0; i < values_.size(); ++i) {
        PyObject* held = values_[i];
        if (side == EntrySide::Left ? items_equal(held, probe) : items_equal(probe, held)) return true;
    }
    return false;
}

bool EqualitySet::contains(PyObject* probe, EntrySide side) {
    Hashed hashed;
    if (indexed_ && hash_plain(probe, hashed)) return index_.find(hashed, side) != nullptr;
    return scan(probe, side);
}

bool EqualitySet::admit(PyObject* value) {
    Hashed hashed;
    if (indexed_ && hash_plain(value, hashed)) {
        if (index_.find(hashed, EntrySide::Left) != nullptr) return false;
        values_.push_new(value);
        index_.add(hashed);
        return true;
    }
    if (scan(value, EntrySide::Left)) return false;
    values_.push_new(value);
    // Either indexing had already stopped or this value is not plain.
    stop_indexing();
    return true;
}

void EqualitySet::append(Ref value) {
    PyObject* appended = value.get();
    values_.push(std::move(value));
    index_appended(appended);
}

void EqualitySet::index_appended(PyObject* value) {
    if (!indexed_) return;
    Hashed hashed;
    if (!hash_plain(value, hashed)) {
        stop_indexing();
        return;
    }
    if (index_.find(hashed, EntrySide::Left) == nullptr) index_.add(hashed);
}

void EqualitySet::stop_indexing() noexcept {
    if (!indexed_) return;
    indexed_ = false;
    index_.clear();
}

// ---------------------------------------------------------------------------
// First-occurrence filters
// ---------------------------------------------------------------------------

EqualitySet distinct_set(std::span<PyObject* const> items) {
    EqualitySet kept;
    for (PyObject* item : items) kept.admit(item);
    return kept;
}

ItemVec distinct_items(std::span<PyObject* const> items) { return distinct_set(items).take(); }

ItemVec distinct_items_by_key(std::span<PyObject* const> items, PyObject* key_selector) {
    if (items.size() < 2) {
        ItemVec copy(items.size());
        copy.extend_new(items);
        return copy;
    }
    EqualitySet keys;
    ItemVec kept;
    for (PyObject* item : items) {
        Ref key = call1(key_selector, item);
        if (keys.admit(key.get())) kept.push_new(item);
    }
    return kept;
}

}  // namespace vexo::ops
