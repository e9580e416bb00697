#include "values/set_index_hash.hpp"

#include "core/binding.hpp"
#include "values/generated_eq.hpp"
#include "values/loaded_modules.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"

#include <cstring>

namespace vexo {

namespace {

// Deeper values go the general way; this also bounds the recursion here and
// in the interpreter's own comparison and hashing of tuples, which has no
// recursion guard of its own.
constexpr int indexable_nesting = 16;

bool named(PyTypeObject* type, const char* name) noexcept { return std::strcmp(type->tp_name, name) == 0; }

// ---------------------------------------------------------------------------
// Dates and times
// ---------------------------------------------------------------------------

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

bool indexable_tzinfo(PyObject* tzinfo) noexcept { return tzinfo == Py_None || Py_TYPE(tzinfo) == datetime_types.timezone; }

// Two aware times with different offsets compare their clock readings less
// the offsets in whole seconds, and then their own microseconds: an offset's
// microseconds are left out of `==` but not out of the hash. Such a time is
// compared pair by pair.
bool offset_in_whole_seconds(PyObject* timezone) {
    static PyObject* const utcoffset = interned("utcoffset");
    Ref offset = check(PyObject_CallMethodOneArg(timezone, utcoffset, Py_None));
    return Py_TYPE(offset.get()) == datetime_types.delta && PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) == 0;
}

bool indexable_time_tzinfo(PyObject* tzinfo) {
    return tzinfo == Py_None || (Py_TYPE(tzinfo) == datetime_types.timezone && offset_in_whole_seconds(tzinfo));
}

bool indexable_datetime(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (std::strncmp(type->tp_name, "datetime.", 9) != 0 || !datetime_types_found()) return false;
    if (type == datetime_types.date || type == datetime_types.delta) return true;
    if (type == datetime_types.datetime) return indexable_tzinfo(PyDateTime_DATE_GET_TZINFO(obj));
    if (type == datetime_types.time) return indexable_time_tzinfo(PyDateTime_TIME_GET_TZINFO(obj));
    return false;
}

// ---------------------------------------------------------------------------
// Decimals
// ---------------------------------------------------------------------------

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

bool hash_decimal(PyObject* obj, Hashed& out) {
    Py_hash_t hash = PyObject_Hash(obj);
    if (hash == -1) {
        // A signalling NaN refuses to be hashed; it is compared pairwise.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
        PyErr_Clear();
        return false;
    }
    out = {obj, hash, ComparedAs::MaybeNan, Family::Decimal};
    return true;
}

// ---------------------------------------------------------------------------
// Plain values: hashed as the interpreter hashes them
// ---------------------------------------------------------------------------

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

bool indexable_member(PyObject* obj, int depth, bool& holds_set);

// The members of a tuple (of any tuple type) or of an exact frozenset.
bool indexable_members(PyObject* container, int depth, bool& holds_set) {
    if (depth == indexable_nesting) return false;
    if (PyTuple_Check(container)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(container); i < n; ++i) {
            PyObject* member = PyTuple_GET_ITEM(container, i);
            if (!indexable_scalar(member) && !indexable_member(member, depth + 1, holds_set)) return false;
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
        if (entry.hash == -1 || !indexable_member(entry.key, depth + 1, holds_set)) return false;
    }
    return true;
}

// A plain value that may also sit in a tuple, a frozenset or a row: any but
// a Decimal or an identity-compared object. `holds_set` is set if it is or
// holds a frozenset.
bool indexable_member(PyObject* obj, int depth, bool& holds_set) {
    if (indexable_scalar(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyTuple_Type || type == &PyFrozenSet_Type) return indexable_members(obj, depth, holds_set);
    if (type == &PyBytes_Type) return !warns_on_bytes();
    return indexable_datetime(obj);
}

Py_hash_t indexable_hash(PyObject* value) {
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

Py_hash_t finish(std::uint64_t acc) noexcept {
    Py_hash_t hash = Py_hash_t(mix(acc));
    return hash == -1 ? -2 : hash;
}

// An ordered run of members' hashes, folded into one.
struct Ordered {
    std::uint64_t acc;
    void add(Py_hash_t member) noexcept { acc = (acc ^ mix(std::uint64_t(member))) * 0x100000001b3ull; }
};
constexpr std::uint64_t tuple_seed = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t list_seed = 0xC2B2AE3D27D4EB4Full;

// A frozenset keeps its hash once computed, and `==` between two sets whose
// hashes are both kept answers from them without comparing members, which
// may be user code (a set holding user objects). So frozensets, and tuples
// holding one, get a hash of their own here, made from the members' hashes
// the set already holds, and are left as they were found.
Py_hash_t untouched_hash(PyObject* value) {
    if (PyFrozenSet_CheckExact(value)) {
        auto* set = reinterpret_cast<PySetObject*>(value);
        // Equal sets hold members with equal hashes: a sum over them.
        std::uint64_t acc = std::uint64_t(set->used);
        for (Py_ssize_t i = 0; i <= set->mask; ++i)
            if (set->table[i].key != nullptr) acc += mix(std::uint64_t(set->table[i].hash));
        return finish(acc);
    }
    if (PyTuple_Check(value)) {
        Ordered members{tuple_seed};
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(value); i < n; ++i)
            members.add(untouched_hash(PyTuple_GET_ITEM(value, i)));
        return finish(members.acc);
    }
    return indexable_hash(value);
}

// A tuple (of any tuple type) of plain members, hashed as the interpreter
// would (or as `untouched_hash` does, when it holds a frozenset).
bool hash_plain_tuple(PyObject* obj, Py_hash_t& hash) {
    bool holds_set = false;
    if (!indexable_members(obj, 0, holds_set)) return false;
    hash = holds_set ? untouched_hash(obj) : indexable_hash(obj);
    return true;
}

// ---------------------------------------------------------------------------
// Rows: lists, dicts, and tuples holding them, hashed here
// ---------------------------------------------------------------------------

// Equal rows hold equal members, and members are only of kinds where equal
// values are alike in kind: so the same way of hashing is chosen for both.
bool row_member_hash(PyObject* obj, int depth, Py_hash_t& hash);

// A list's or a tuple's members in order (nothing here runs code that could
// resize a list while it is read).
bool members_hash(PyObject* sequence, std::uint64_t seed, int depth, Py_hash_t& hash) {
    Ordered members{seed};
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(sequence); i < n; ++i) {
        Py_hash_t member;
        if (!row_member_hash(items[i], depth + 1, member)) return false;
        members.add(member);
    }
    hash = finish(members.acc);
    return true;
}

// `dict == dict` finds each key of one in the other by its hash, then
// compares the values: a sum over the items, in any order.
bool dict_hash(PyObject* dict, int depth, Py_hash_t& hash) {
    std::uint64_t acc = std::uint64_t(PyDict_GET_SIZE(dict));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        bool key_holds_set = false;
        Py_hash_t value_hash;
        if (!indexable_member(key, depth + 1, key_holds_set) || !row_member_hash(value, depth + 1, value_hash))
            return false;
        Ordered item{tuple_seed};
        item.add(indexable_hash(key));
        item.add(value_hash);
        acc += mix(item.acc);
    }
    hash = finish(acc);
    return true;
}

// A tuple of plain members as the interpreter hashes it; one holding rows
// folded as `untouched_hash` folds a tuple.
bool tuple_row_hash(PyObject* tuple, int depth, Py_hash_t& hash) {
    return hash_plain_tuple(tuple, hash) || members_hash(tuple, tuple_seed, depth, hash);
}

bool row_member_hash(PyObject* obj, int depth, Py_hash_t& hash) {
    if (depth >= indexable_nesting) return false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyList_Type) return members_hash(obj, list_seed, depth, hash);
    if (type == &PyDict_Type) return dict_hash(obj, depth, hash);
    if (type == &PyTuple_Type) return tuple_row_hash(obj, depth, hash);
    bool holds_set = false;
    if (!indexable_member(obj, depth, holds_set)) return false;
    hash = holds_set ? untouched_hash(obj) : indexable_hash(obj);
    return true;
}

// A list, a dict, or a tuple holding one.
bool hash_row(PyObject* obj, Hashed& out) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != &PyList_Type && type != &PyDict_Type && type != &PyTuple_Type) return false;
    Py_hash_t hash;
    if (!row_member_hash(obj, 0, hash)) return false;
    out = {obj, hash, ComparedAs::Value, std::uint8_t(Family::NotIntegral | Family::Mutable)};
    return true;
}

// ---------------------------------------------------------------------------
// Subclasses that keep their base's comparison and hash
// ---------------------------------------------------------------------------

bool keeps_base(PyTypeObject* type, PyTypeObject* base) noexcept {
    return type->tp_richcompare == base->tp_richcompare && type->tp_hash == base->tp_hash;
}

// The builtin base whose comparison a subclass instance may keep, or NULL.
PyTypeObject* subclassed_base(PyObject* obj) noexcept {
    if (PyTuple_Check(obj)) return &PyTuple_Type;
    if (PyLong_Check(obj)) return &PyLong_Type;
    if (PyUnicode_Check(obj)) return &PyUnicode_Type;
    if (PyFloat_Check(obj)) return &PyFloat_Type;
    if (PyBytes_Check(obj)) return &PyBytes_Type;
    return nullptr;
}

// Whether an identity-compared object may yet change its class: instances
// of mutable types, and modules (whose class may become a module subclass).
bool movable(PyObject* obj) noexcept {
    return !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_IMMUTABLETYPE) || PyModule_Check(obj);
}

// A tuple subclass (a named tuple) holds what a tuple may; int, str and
// float subclasses hash as their base does; bytes as long as bytes meeting
// str runs no warning.
bool hash_subclass(PyObject* obj, Hashed& out) {
    PyTypeObject* base = subclassed_base(obj);
    if (base == nullptr || !keeps_base(Py_TYPE(obj), base)) return false;
    if (base == &PyBytes_Type && warns_on_bytes()) return false;
    std::uint8_t family = Family::NotIntegral | Family::Foreign | (movable(obj) ? Family::Movable : 0);
    Py_hash_t hash;
    if (base == &PyTuple_Type) {
        if (!hash_plain_tuple(obj, hash)) {
            if (!members_hash(obj, tuple_seed, 0, hash)) return false;
            family |= Family::Mutable;
        }
    } else {
        hash = indexable_hash(obj);
    }
    out = {obj, hash, base == &PyFloat_Type ? ComparedAs::MaybeNan : ComparedAs::Value, family};
    return true;
}

// ---------------------------------------------------------------------------
// Dataclass instances
// ---------------------------------------------------------------------------

// Hashed over its class and its compared fields, in order.
bool hash_fields_row(PyObject* obj, Hashed& out) {
    const GeneratedEq* eq = generated_eq(Py_TYPE(obj));
    // A key of the user's in the instance dict could be compared with a
    // field's name on the way.
    if (eq == nullptr || !own_attributes_plain(obj) || !calls_unobserved()) return false;
    Ordered fields{mix(reinterpret_cast<std::uintptr_t>(Py_TYPE(obj)))};
    for (Py_ssize_t i = 0, n = eq->field_count(); i < n; ++i) {
        Ref value = read_field(obj, *eq, i);
        Py_hash_t hash;
        if (!value || !row_member_hash(value.get(), 1, hash)) return false;
        fields.add(hash);
    }
    out = {obj, finish(fields.acc), ComparedAs::Fields,
           std::uint8_t(Family::NotIntegral | Family::Mutable | Family::Fields)};
    return true;
}

bool compared_by_identity(PyTypeObject* type) noexcept {
    return type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

}  // namespace

bool hash_indexable(PyObject* obj, Hashed& out) {
    PyTypeObject* type = Py_TYPE(obj);
    bool holds_set = false;
    if (indexable_member(obj, 0, holds_set)) {
        bool nan_kind = type == &PyFloat_Type || type == &PyComplex_Type;
        bool integral = type == &PyLong_Type || type == &PyBool_Type;
        Py_hash_t hash = holds_set ? untouched_hash(obj) : indexable_hash(obj);
        out = {obj, hash, nan_kind ? ComparedAs::MaybeNan : ComparedAs::Value, integral ? std::uint8_t(0) : Family::NotIntegral};
        return true;
    }
    if (compared_by_identity(type)) {
        std::uint8_t family = Family::NotIntegral | Family::Foreign | (movable(obj) ? Family::Movable : 0);
        out = {obj, Py_HashPointer(obj), ComparedAs::Identity, family};
        return true;
    }
    if (hash_row(obj, out)) return true;
    if (c_decimal(type)) return hash_decimal(obj, out);
    return hash_subclass(obj, out) || hash_fields_row(obj, out);
}

bool still_indexable(PyObject* value) noexcept {
    // A value can only be moved to a class of the same layout: an instance
    // of a builtin's subclass stays an instance of that builtin.
    PyTypeObject* base = subclassed_base(value);
    return base != nullptr ? keeps_base(Py_TYPE(value), base) : compared_by_identity(Py_TYPE(value));
}

}  // namespace vexo
