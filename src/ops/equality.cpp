#include "equality.hpp"
#include "loaded_modules.hpp"
#include "str_equal.hpp"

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
// User code inside a set operation
// ---------------------------------------------------------------------------

namespace {

// Counts the places where user code may have run. Everything runs under the
// interpreter lock, and an index is only used between such places.
std::uint64_t user_code_runs = 0;

}  // namespace

void note_user_code() noexcept { ++user_code_runs; }

Ref key_of(PyObject* key_selector, PyObject* item) {
    note_user_code();
    return call1(key_selector, item);
}

// ---------------------------------------------------------------------------
// Plain values
// ---------------------------------------------------------------------------

namespace {

// Deeper tuples and frozensets go the general way; this also bounds the
// recursion of the test and of tuple hashing, which has no recursion guard
// of its own.
constexpr int plain_nesting = 16;

bool named(PyTypeObject* type, const char* name) noexcept { return std::strcmp(type->tp_name, name) == 0; }

// The date and time types of the C implementation, looked up the first time
// a value of one of them is met (so the module is loaded by then).
struct DatetimeTypes {
    PyTypeObject* date = nullptr;
    PyTypeObject* datetime = nullptr;
    PyTypeObject* time = nullptr;
    PyTypeObject* delta = nullptr;
    PyTypeObject* timezone = nullptr;
};
DatetimeTypes datetime_types;

bool datetime_types_found() {
    if (datetime_types.date != nullptr) return true;
    const PyDateTime_CAPI* api = loaded_datetime_api();
    if (api == nullptr) return false;
    datetime_types = {api->DateType, api->DateTimeType, api->TimeType, api->DeltaType, Py_TYPE(api->TimeZone_UTC)};
    return true;
}

bool plain_tzinfo(PyObject* tzinfo) noexcept { return tzinfo == Py_None || Py_TYPE(tzinfo) == datetime_types.timezone; }

// Two aware times with different offsets compare their clock readings less
// the offsets in whole seconds, and then their own microseconds: an offset's
// microseconds are left out of `==` but not out of the hash. Such a time is
// compared pair by pair.
bool offset_in_whole_seconds(PyObject* timezone) {
    Ref offset = check(PyObject_CallMethod(timezone, "utcoffset", "O", Py_None));
    return Py_TYPE(offset.get()) == datetime_types.delta && PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) == 0;
}

bool plain_time_tzinfo(PyObject* tzinfo) {
    return tzinfo == Py_None || (Py_TYPE(tzinfo) == datetime_types.timezone && offset_in_whole_seconds(tzinfo));
}

bool plain_datetime(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (std::strncmp(type->tp_name, "datetime.", 9) != 0 || !datetime_types_found()) return false;
    if (type == datetime_types.date || type == datetime_types.delta) return true;
    if (type == datetime_types.datetime) return plain_tzinfo(PyDateTime_DATE_GET_TZINFO(obj));
    if (type == datetime_types.time) return plain_time_tzinfo(PyDateTime_TIME_GET_TZINFO(obj));
    return false;
}

// The C implementation's Decimal type (held for good once found). A module
// imported afresh makes a new type: the one it exports now is the one met.
PyTypeObject* decimal_type = nullptr;

bool c_decimal(PyTypeObject* type) {
    if (type == decimal_type) return true;
    if (!named(type, "decimal.Decimal")) return false;
    Ref exported = loaded_module_global("_decimal", "Decimal");
    if (exported.get() != reinterpret_cast<PyObject*>(type)) return false;
    decimal_type = type;
    exported.release();
    return true;
}

bool warns_on_bytes() noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    // Set once at start-up from the interpreter's configuration (-b).
    return Py_BytesWarningFlag != 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

bool plain_member(PyObject* obj, int depth, bool& holds_set);

inline bool plain_scalar(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           obj == Py_None || type == &PyComplex_Type;
}

bool plain_members(PyObject* container, int depth, bool& holds_set) {
    if (depth == plain_nesting) return false;
    if (PyTuple_CheckExact(container)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(container); i < n; ++i) {
            PyObject* member = PyTuple_GET_ITEM(container, i);
            if (!plain_scalar(member) && !plain_member(member, depth + 1, holds_set)) return false;
        }
        return true;
    }
    holds_set = true;
    // A frozenset never loses members, so its table holds no deleted
    // entries; should one be there, the set is simply not plain.
    auto* set = reinterpret_cast<PySetObject*>(container);
    for (Py_ssize_t i = 0; i <= set->mask; ++i) {
        const setentry& entry = set->table[i];
        if (entry.key == nullptr) continue;
        if (entry.hash == -1 || !plain_member(entry.key, depth + 1, holds_set)) return false;
    }
    return true;
}

// A plain value that may also sit in a tuple or a frozenset: any but a
// Decimal or an identity-compared object. `holds_set` is set if it is or
// holds a frozenset.
bool plain_member(PyObject* obj, int depth, bool& holds_set) {
    if (plain_scalar(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyTuple_Type || type == &PyFrozenSet_Type) return plain_members(obj, depth, holds_set);
    if (type == &PyBytes_Type) return !warns_on_bytes();
    return plain_datetime(obj);
}

Py_hash_t plain_hash(PyObject* value) {
    Py_hash_t hash = PyObject_Hash(value);
    if (hash == -1) throw_pending();  // never for plain values
    return hash;
}

std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// A frozenset keeps its hash once computed, and `==` between two sets whose
// hashes are both kept answers from them without comparing members, which
// may be user code (a set holding user objects). So frozensets, and tuples
// holding one, get a hash of their own here, made from the members' hashes
// the set already holds, and are left as they were found.
Py_hash_t untouched_hash(PyObject* value) {
    std::uint64_t acc;
    if (PyFrozenSet_CheckExact(value)) {
        auto* set = reinterpret_cast<PySetObject*>(value);
        // Equal sets hold members with equal hashes: a sum over them.
        acc = std::uint64_t(set->used);
        for (Py_ssize_t i = 0; i <= set->mask; ++i)
            if (set->table[i].key != nullptr) acc += mix(std::uint64_t(set->table[i].hash));
    } else if (PyTuple_CheckExact(value)) {
        acc = 0x9E3779B97F4A7C15ull;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(value); i < n; ++i)
            acc = (acc ^ mix(std::uint64_t(untouched_hash(PyTuple_GET_ITEM(value, i))))) * 0x100000001b3ull;
    } else {
        return plain_hash(value);
    }
    Py_hash_t hash = Py_hash_t(mix(acc));
    return hash == -1 ? -2 : hash;
}

bool compared_by_identity(PyTypeObject* type) noexcept {
    return type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Whether an identity-compared object may yet change its class: instances
// of mutable types, and modules (whose class may become a module subclass).
bool movable(PyObject* obj) noexcept {
    return !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_IMMUTABLETYPE) || PyModule_Check(obj);
}

// `==` between plain values. Identity implies equality for all of them but
// a float, a complex or a Decimal (NaN), so the comparison is skipped only
// there; everything else is the very comparison the pairwise scan would make.
bool plain_equal(PyObject* entry, const Hashed& probe, EntrySide side) {
    if (entry == probe.value && probe.shape != Shape::MaybeNan) return true;
    if (PyUnicode_CheckExact(entry) && PyUnicode_CheckExact(probe.value)) return exact_strs_equal(entry, probe.value);
    return side == EntrySide::Left ? items_equal(entry, probe.value) : items_equal(probe.value, entry);
}

bool hash_decimal(PyObject* obj, Hashed& out) {
    Py_hash_t hash = PyObject_Hash(obj);
    if (hash == -1) {
        // A signalling NaN refuses to be hashed; it is compared pairwise.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
        PyErr_Clear();
        return false;
    }
    out = {obj, hash, Shape::MaybeNan, Family::Decimal};
    return true;
}

}  // namespace

bool hash_plain(PyObject* obj, Hashed& out) {
    PyTypeObject* type = Py_TYPE(obj);
    bool holds_set = false;
    if (plain_member(obj, 0, holds_set)) {
        bool nan_kind = type == &PyFloat_Type || type == &PyComplex_Type;
        bool integral = type == &PyLong_Type || type == &PyBool_Type;
        Py_hash_t hash = holds_set ? untouched_hash(obj) : plain_hash(obj);
        out = {obj, hash, nan_kind ? Shape::MaybeNan : Shape::Value, integral ? std::uint8_t(0) : Family::NotIntegral};
        return true;
    }
    if (compared_by_identity(type)) {
        std::uint8_t family = Family::NotIntegral | (movable(obj) ? Family::Movable : 0);
        out = {obj, Py_HashPointer(obj), Shape::Identity, family};
        return true;
    }
    return c_decimal(type) && hash_decimal(obj, out);
}

namespace {

// `hash_plain`, with the commonest values settled here, inline.
inline bool hash_probe(PyObject* obj, Hashed& out) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
        out = {obj, value == -1 ? -2 : Py_hash_t(value), Shape::SmallInt, 0};
        return true;
    }
    if (type == &PyUnicode_Type) {
        out = {obj, plain_hash(obj), Shape::Value, Family::NotIntegral};
        return true;
    }
    if (type == &PyTuple_Type) {
        bool holds_set = false;
        if (!plain_members(obj, 0, holds_set)) return false;
        out = {obj, holds_set ? untouched_hash(obj) : plain_hash(obj), Shape::Value, Family::NotIntegral};
        return true;
    }
    return hash_plain(obj, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hash index
// ---------------------------------------------------------------------------

namespace {

// Objects are at least 8-aligned: the low bits of a slot tag its shape.
constexpr std::uintptr_t small_int_tag = 1;
constexpr std::uintptr_t identity_tag = 2;

PyObject* untag(std::uintptr_t tagged) noexcept {
    return reinterpret_cast<PyObject*>(tagged & ~(small_int_tag | identity_tag));
}

std::uintptr_t tag(const Hashed& value) noexcept {
    std::uintptr_t shape = value.shape == Shape::SmallInt ? small_int_tag
                           : value.shape == Shape::Identity ? identity_tag
                                                            : 0;
    return reinterpret_cast<std::uintptr_t>(value.value) | shape;
}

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
        // An identity-compared object equals itself and nothing else plain:
        // every other plain type declines to compare with it (Decimals,
        // which would not, never share an index with it).
        if ((slot.tagged & identity_tag) || probe.shape == Shape::Identity) {
            if (entry == probe.value) return entry;
            continue;
        }
        // Two small ints are settled by their hashes without touching the entry.
        if ((slot.tagged & small_int_tag) && probe.shape == Shape::SmallInt && probe.hash != -2) return entry;
        if (plain_equal(entry, probe, side)) return entry;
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
    place({tag(value), value.hash});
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
    note_user_code();
    for (std::size_t i = 0; i < values_.size(); ++i) {
        PyObject* held = values_[i];
        if (side == EntrySide::Left ? items_equal(held, probe) : items_equal(probe, held)) return true;
    }
    return false;
}

namespace {

// Whether pairwise comparisons between held values and a probe could have
// effects of their own (a Decimal meeting anything but an int or a bool).
bool families_clash(std::uint8_t held, std::uint8_t probe) noexcept {
    return ((held & Family::Decimal) && (probe & Family::NotIntegral)) ||
           ((held & Family::NotIntegral) && (probe & Family::Decimal));
}

}  // namespace

inline bool EqualitySet::index_answers(const Hashed& probe) {
    if (!indexed_) return false;
    if (!movable_.empty() && movable_checked_ != user_code_runs && !movable_still_plain()) return false;
    return !families_clash(families_, probe.family);
}

// User code may have given a held object's class an `__eq__`, or moved the
// object to such a class: from then on only the scan is right.
bool EqualitySet::movable_still_plain() {
    for (PyObject* value : movable_)
        if (!compared_by_identity(Py_TYPE(value))) {
            stop_indexing();
            return false;
        }
    movable_checked_ = user_code_runs;
    return true;
}

void EqualitySet::add_to_index(const Hashed& value) {
    index_.add(value);
    families_ |= value.family;
    if (value.family & Family::Movable) hold_movable(value.value);
}

void EqualitySet::hold_movable(PyObject* value) {
    // Checked from now on, after user code runs.
    if (movable_.empty()) movable_checked_ = user_code_runs;
    movable_.push_back(value);
}

bool EqualitySet::contains(PyObject* probe, EntrySide side) {
    Hashed hashed;
    if (indexed_ && hash_probe(probe, hashed) && index_answers(hashed)) return index_.find(hashed, side) != nullptr;
    return scan(probe, side);
}

bool EqualitySet::admit(PyObject* value) {
    Hashed hashed;
    if (indexed_ && hash_probe(value, hashed) && index_answers(hashed)) {
        if (index_.find(hashed, EntrySide::Left) != nullptr) return false;
        values_.push_new(value);
        add_to_index(hashed);
        return true;
    }
    if (scan(value, EntrySide::Left)) return false;
    values_.push_new(value);
    // Either indexing had already stopped, or this value is not plain, or
    // it may not meet the held values in the index.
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
    if (!hash_probe(value, hashed) || !index_answers(hashed)) {
        stop_indexing();
        return;
    }
    // A value equal to an indexed one stays out of the index, but scans
    // still meet it: its family counts all the same.
    families_ |= hashed.family;
    if (index_.find(hashed, EntrySide::Left) == nullptr) add_to_index(hashed);
}

void EqualitySet::stop_indexing() noexcept {
    if (!indexed_) return;
    indexed_ = false;
    index_.clear();
    std::vector<PyObject*>().swap(movable_);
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
        Ref key = key_of(key_selector, item);
        if (keys.admit(key.get())) kept.push_new(item);
    }
    return kept;
}

}  // namespace vexo::ops
