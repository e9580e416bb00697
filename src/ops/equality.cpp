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
        PyErr_Clear();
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

// ---------------------------------------------------------------------------
// Hash index
// ---------------------------------------------------------------------------

std::size_t HashIndex::home(Py_hash_t hash) const noexcept {
    // Fibonacci hashing: small ints hash to themselves, so spread the bits.
    return std::size_t((std::uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
}

PyObject* HashIndex::find(PyObject* value, Py_hash_t hash, EntrySide side) {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.value == nullptr) return nullptr;
        if (slot.hash == hash && plain_equal(slot.value, value, side)) return slot.value;
    }
}

void HashIndex::place(Slot slot) noexcept {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = home(slot.hash);
    while (slots_[i].value != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
}

void HashIndex::add(PyObject* value, Py_hash_t hash) {
    // Load stays at or below one half, so probe runs stay short.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place({value, hash});
    ++used_;
}

void HashIndex::grow() {
    std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old(size, Slot{nullptr, 0});
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    for (const Slot& slot : old)
        if (slot.value != nullptr) place(slot);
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
    if (indexed_ && plain_value(probe)) return index_.find(probe, plain_hash(probe), side) != nullptr;
    return scan(probe, side);
}

bool EqualitySet::admit(PyObject* value) {
    if (indexed_ && plain_value(value)) {
        Py_hash_t hash = plain_hash(value);
        if (index_.find(value, hash, EntrySide::Left) != nullptr) return false;
        values_.push_new(value);
        index_.add(value, hash);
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
    if (!plain_value(value)) {
        stop_indexing();
        return;
    }
    Py_hash_t hash = plain_hash(value);
    if (index_.find(value, hash, EntrySide::Left) == nullptr) index_.add(value, hash);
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
