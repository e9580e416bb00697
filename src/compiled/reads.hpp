// The reads and comparisons that the step loop (step_loop.cpp), the shapes
// (shapes.cpp) and the nested calls (seq_calls.cpp) share: attribute loads,
// subscripts, the truth of comparisons, closure and global reads. Each
// checks that the interpreter would take it without running user code and
// that it cannot fail, and gives up (NULL, or -1 for a truth) otherwise.
//
// Internal to each runner file that includes it (an unnamed namespace):
// each gets its own copies, which the compiler inlines as it did when the
// runner was one file.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>

#include "compiled/steps.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"
#include "values/loaded_modules.hpp"
#include "values/str_equal.hpp"

namespace vexo::compiled {

namespace {

// --- attribute loads ---------------------------------------------------------

// Takes a result the interpreter's own C code made; a failure is dropped, for
// the real call to raise it where it belongs. Only for the functions of
// values/native_calls.hpp, whose failures run none of the program's code.
[[maybe_unused]] PyObject* made(PyObject* result) {
    if (result == nullptr) PyErr_Clear();
    return result;
}


// The field a built-in getter of the datetime types reads into a new int,
// found by the getter's own name and the type that defines it; None for
// every other getter.
[[maybe_unused]] DateField datetime_field(PyObject* descr) {
    const PyDateTime_CAPI* api = nullptr;
    try {
        api = loaded_datetime_api();
    } catch (PyFailure&) {
        // Unreadable module table: the getter is simply not known pure.
    }
    if (api == nullptr) return DateField::None;
    struct Named {
        const char* name;
        DateField field;
    };
    static constexpr Named date_fields[] = {{"year", DateField::Year}, {"month", DateField::Month},
                                            {"day", DateField::Day}};
    static constexpr Named datetime_fields[] = {{"hour", DateField::Hour},
                                                {"minute", DateField::Minute},
                                                {"second", DateField::Second},
                                                {"microsecond", DateField::Microsecond},
                                                {"fold", DateField::Fold}};
    static constexpr Named time_fields[] = {{"hour", DateField::TimeHour},
                                            {"minute", DateField::TimeMinute},
                                            {"second", DateField::TimeSecond},
                                            {"microsecond", DateField::TimeMicrosecond},
                                            {"fold", DateField::TimeFold}};
    static constexpr Named delta_fields[] = {{"days", DateField::Days}, {"seconds", DateField::Seconds},
                                             {"microseconds", DateField::Microseconds}};
    const char* name = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->name;
    auto among = [name](const auto& fields) {
        for (const Named& known : fields)
            if (std::strcmp(known.name, name) == 0) return known.field;
        return DateField::None;
    };
    PyTypeObject* owner = PyDescr_TYPE(descr);
    if (owner == api->DateType) return among(date_fields);
    if (owner == api->DateTimeType) return among(datetime_fields);
    if (owner == api->TimeType) return among(time_fields);
    if (owner == api->DeltaType) return among(delta_fields);
    return DateField::None;
}

// What the getter of `field` makes an int of, read off `obj` (an instance
// of the type defining that getter, or of a subclass).
[[gnu::always_inline]] inline long field_value(PyObject* obj, DateField field) {
    switch (field) {
        case DateField::Year: return PyDateTime_GET_YEAR(obj);
        case DateField::Month: return PyDateTime_GET_MONTH(obj);
        case DateField::Day: return PyDateTime_GET_DAY(obj);
        case DateField::Hour: return PyDateTime_DATE_GET_HOUR(obj);
        case DateField::Minute: return PyDateTime_DATE_GET_MINUTE(obj);
        case DateField::Second: return PyDateTime_DATE_GET_SECOND(obj);
        case DateField::Microsecond: return PyDateTime_DATE_GET_MICROSECOND(obj);
        case DateField::Fold: return PyDateTime_DATE_GET_FOLD(obj);
        case DateField::TimeHour: return PyDateTime_TIME_GET_HOUR(obj);
        case DateField::TimeMinute: return PyDateTime_TIME_GET_MINUTE(obj);
        case DateField::TimeSecond: return PyDateTime_TIME_GET_SECOND(obj);
        case DateField::TimeMicrosecond: return PyDateTime_TIME_GET_MICROSECOND(obj);
        case DateField::TimeFold: return PyDateTime_TIME_GET_FOLD(obj);
        case DateField::Days: return PyDateTime_DELTA_GET_DAYS(obj);
        case DateField::Seconds: return PyDateTime_DELTA_GET_SECONDS(obj);
        case DateField::Microseconds: return PyDateTime_DELTA_GET_MICROSECONDS(obj);
        case DateField::None: break;
    }
    return 0;
}

// How `name` resolves on instances of `type`, as the generic attribute
// lookup would find it: the instance's own attributes where nothing in the
// class acts on the lookup, or a slot or pure getter found in the class.
[[maybe_unused]] void resolve(AttrSite& site, PyTypeObject* type, PyObject* name) {
    site.type = type;
    site.version = type->tp_version_tag;
    site.kind = AttrSite::Kind::Refused;
    site.field = DateField::None;
    if (type->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* descr = _PyType_Lookup(type, name);
    // Nothing in the class that would act on the lookup: the instance's own
    // attributes first, then a plain class attribute.
    if (inert_class_attribute(descr) && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0 && type->tp_dictoffset == -1) {
        site.kind = AttrSite::Kind::Own;
        site.place = inline_place(type, name);
        return;
    }
    if (descr == nullptr) return;
    if (plain_slot(type, descr)) {
        site.kind = AttrSite::Kind::Slot;
        site.offset = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member->offset;
        return;
    }
    // A descriptor taken from another class fails its own type check.
    if (!Py_IS_TYPE(descr, &PyGetSetDescr_Type) || !PyType_IsSubtype(type, PyDescr_TYPE(descr))) return;
    site.field = datetime_field(descr);
    if (site.field != DateField::None) site.kind = AttrSite::Kind::Getter;
}

// load_attr() for everything but a slot read on the type last met.
[[gnu::noinline, maybe_unused]] PyObject* load_attr_resolving(AttrSite& site, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != site.type || type->tp_version_tag != site.version || site.version == 0) {
        // A type's tag changes whenever it or a base changes; without one
        // nothing found now could be trusted later.
        if (!PyUnstable_Type_AssignVersionTag(type)) return nullptr;
        resolve(site, type, name);
    }
    switch (site.kind) {
        case AttrSite::Kind::Slot: {
            PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + site.offset);
            return Py_XNewRef(value);
        }
        case AttrSite::Kind::Getter:
            return made(PyLong_FromLong(field_value(obj, site.field)));
        case AttrSite::Kind::Own: {
            // Kept inline under the class's shared keys: read from there.
            if (PyObject* value = read_place(obj, site.place)) return Py_NewRef(value);
            if (!own_attributes_plain(obj)) return nullptr;
            // A miss raises AttributeError: dropped, for the call to raise.
            PyObject* value = PyObject_GenericGetAttr(obj, name);
            if (value == nullptr) PyErr_Clear();
            return value;
        }
        default:
            return nullptr;
    }
}

// Whether the site's last resolution holds for `obj`: its type is the one
// resolved, unchanged since (a resolved site's tag is never 0).
inline bool resolved_for(const AttrSite& site, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type == site.type && type->tp_version_tag == site.version;
}

// obj.<name> as `obj` holds it, borrowed: a slot or an inline value on the
// type the site last resolved; NULL where the load needs more than that.
// Nothing runs between reading it and using it, so the object keeps it.
inline PyObject* held_attr(const AttrSite& site, PyObject* obj) {
    if (!resolved_for(site, obj)) return nullptr;
    if (site.kind == AttrSite::Kind::Slot)
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + site.offset);
    if (site.kind == AttrSite::Kind::Own) return read_place(obj, site.place);
    return nullptr;
}

// A new reference to obj.<name>, or NULL (nothing set) to give up. What the
// object holds is read inline: the commonest loads by far.
inline PyObject* load_attr(AttrSite& site, PyObject* obj, PyObject* name) {
    if (PyObject* value = held_attr(site, obj)) return Py_NewRef(value);
    return load_attr_resolving(site, obj, name);
}

// --- operators -----------------------------------------------------------------

// An int that fits a machine word, as an index; false for any other key.
inline bool word_index(PyObject* key, Py_ssize_t& index) {
    auto* value = reinterpret_cast<PyLongObject*>(key);
    if (!PyLong_CheckExact(key) || !PyUnstable_Long_IsCompact(value)) return false;
    index = PyUnstable_Long_CompactValue(value);
    return true;
}

// container[index] for an exact tuple (`tuple`) or list, borrowed, counting
// a negative index from the end; NULL out of range (the call raises
// IndexError).
inline PyObject* held_at(PyObject* container, bool tuple, Py_ssize_t index) {
    Py_ssize_t size = Py_SIZE(container);
    if (index < 0) index += size;
    if (index < 0 || index >= size) return nullptr;
    return tuple ? PyTuple_GET_ITEM(container, index) : PyList_GET_ITEM(container, index);
}

// container[key] for an exact tuple or list and an int that fits a word,
// borrowed from the container; NULL otherwise, and where the call raises
// IndexError.
inline PyObject* held_index(PyObject* container, PyObject* key) {
    bool tuple = PyTuple_CheckExact(container);
    Py_ssize_t index;
    if (!(tuple || PyList_CheckExact(container)) || !word_index(key, index)) return nullptr;
    return held_at(container, tuple, index);
}

// container[key] borrowed from the container, for a dict holding exact strs
// only or as held_index() reads it; NULL otherwise.
[[maybe_unused]] PyObject* held_subscript(PyObject* container, PyObject* key) {
    if (PyDict_CheckExact(container)) {
        if (!PyUnicode_CheckExact(key) || !keys_all_exact_str(container)) return nullptr;
        // A miss raises KeyError in the real call.
        PyObject* value = PyDict_GetItemWithError(container, key);
        if (value == nullptr) PyErr_Clear();
        return value;
    }
    return held_index(container, key);
}

// Whether a key a dict of exact strs holds is the exact str `key` or equal
// to it: such a table holds no two equal keys, so the entry holding one is
// the entry a lookup of `key` finds. Keys read from files or the network
// (csv.DictReader, json) are seldom the very strs a program's code names.
inline bool same_key(PyObject* held, PyObject* key) {
    if (held == key) return true;
    return held != nullptr && PyUnicode_CheckExact(key) && exact_strs_equal_hashed(held, key);
}

// The value `dict` holds under the exact str `key`, read from its entry
// `entry` where that entry holds `key` or an equal str; NULL otherwise.
inline PyObject* dict_value_at(PyObject* dict, PyObject* key, Py_ssize_t entry) {
    if (entry < 0 || entry >= str_key_entry_count(dict)) return nullptr;
    auto [held, value] = str_key_entry(dict, entry);
    return same_key(held, key) ? value : nullptr;
}

// Where a dict as dict_value_at() reads it keeps `key` (or an equal str),
// among its first `within` entries; -1 where it does not.
inline Py_ssize_t dict_entry_of(PyObject* dict, PyObject* key, Py_ssize_t within) {
    for (Py_ssize_t i = 0, n = std::min(str_key_entry_count(dict), within); i < n; ++i)
        if (same_key(str_key_entry(dict, i).first, key)) return i;
    return -1;
}

// How far a dict's entries are searched for where it keeps a key.
constexpr Py_ssize_t max_entry_scan = 16;

// container[constant] for an ArgItem step, borrowed. A dict is first read at
// the entry where the last one kept the key: rows built alike keep their
// keys in one order, so that one test mostly stands in for hashing and probing.
inline PyObject* held_item(const Program& program, const Instr& step, PyObject* container) {
    if (!PyDict_CheckExact(container)) return held_index(container, step.obj);
    Py_ssize_t& entry = program.entries[std::size_t(step.site)];
    if (PyObject* value = dict_value_at(container, step.obj, entry)) return value;
    PyObject* value = held_subscript(container, step.obj);
    if (value != nullptr) entry = dict_entry_of(container, step.obj, max_entry_scan);
    return value;
}

inline PyObject* arg_item(const Program& program, const Instr& step, PyObject* container) {
    return Py_XNewRef(held_item(program, step, container));
}

[[maybe_unused]] PyObject* verdict(bool truth) { return Py_NewRef(truth ? Py_True : Py_False); }

template <class Number>
int ordered(Number a, Number b, int op) {
    switch (op) {
        case Py_LT: return a < b;
        case Py_LE: return a <= b;
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_GT: return a > b;
        case Py_GE: return a >= b;
    }
    return -1;
}

// compare_truth() for operands it does not read itself: plain scalars by
// their own C code.
[[gnu::noinline, maybe_unused]] int scalar_compare_truth(PyObject* left, PyObject* right, int op) {
    if (!plain_scalar(left) || !plain_scalar(right)) return -1;
    PyObject* result = PyObject_RichCompare(left, right, op);
    if (result == nullptr) return PyErr_Clear(), -1;
    // Plain scalars answer with a bool; anything else is left to the call.
    int truth = bool_verdict(result);
    Py_DECREF(result);
    return truth;
}

// The truth of a comparison: 1 or 0, or -1 to give up. Operands of one
// type, the commonest case, are read straight off the values: ints that fit
// a machine word, floats, and strs for equality.
[[gnu::always_inline]] inline int compare_truth(PyObject* left, PyObject* right, int op) {
    PyTypeObject* type = Py_TYPE(left);
    if (type == Py_TYPE(right)) {
        if (type == &PyLong_Type) {
            auto* a = reinterpret_cast<PyLongObject*>(left);
            auto* b = reinterpret_cast<PyLongObject*>(right);
            if (PyUnstable_Long_IsCompact(a) && PyUnstable_Long_IsCompact(b))
                return ordered(PyUnstable_Long_CompactValue(a), PyUnstable_Long_CompactValue(b), op);
        } else if (type == &PyFloat_Type) {
            return ordered(PyFloat_AS_DOUBLE(left), PyFloat_AS_DOUBLE(right), op);
        } else if (type == &PyUnicode_Type && (op == Py_EQ || op == Py_NE)) {
            return exact_strs_equal_hashed(left, right) == (op == Py_EQ);
        }
    }
    return scalar_compare_truth(left, right, op);
}

// bool(obj) for the built-in types whose truth is their own C code.
[[maybe_unused]] PyObject* to_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return Py_NewRef(obj);
    PyTypeObject* type = Py_TYPE(obj);
    bool builtin = plain_scalar(obj) || type == &PyTuple_Type || type == &PyList_Type || type == &PyDict_Type;
    if (!builtin) return nullptr;
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return PyErr_Clear(), nullptr;
    return Py_NewRef(truth ? Py_True : Py_False);
}

// The function's global `name`, else its builtin, as the interpreter reads
// them when both are dicts: a new reference, or NULL (nothing set) to give up.
[[maybe_unused]] PyObject* load_global(PyObject* func, PyObject* name) {
    auto* function = reinterpret_cast<PyFunctionObject*>(func);
    for (PyObject* dict : {function->func_globals, function->func_builtins}) {
        if (!PyDict_CheckExact(dict) || !keys_all_exact_str(dict)) return nullptr;
        if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Py_NewRef(value);
        if (PyErr_Occurred()) return PyErr_Clear(), nullptr;
    }
    return nullptr;  // NameError, raised by the call
}

// The contents of the function's closure cell `cell`, as LOAD_DEREF reads
// them: a new reference, or NULL to give up (an empty cell raises NameError
// in the call).
[[maybe_unused]] PyObject* load_deref(PyObject* func, int cell) {
    PyObject* closure = reinterpret_cast<PyFunctionObject*>(func)->func_closure;
    if (closure == nullptr || !PyTuple_CheckExact(closure) || cell >= PyTuple_GET_SIZE(closure)) return nullptr;
    PyObject* held = PyTuple_GET_ITEM(closure, cell);
    if (!PyCell_Check(held)) return nullptr;
    return Py_XNewRef(PyCell_GET(held));
}

// The right operand of a fused comparison: a constant, a closure cell or a
// global, read now. A new reference, or NULL to give up.
[[maybe_unused]] PyObject* operand(const Instr& compare_step, PyObject* func) {
    switch (compare_step.step) {
        case Step::CompareConst: return Py_NewRef(compare_step.obj);
        case Step::CompareCell: return load_deref(func, compare_step.arg);
        case Step::CompareGlobal: return load_global(func, compare_step.obj);
        default: return nullptr;
    }
}

// The truth of `value` (borrowed) compared by a fused comparison step: 1,
// 0, or -1 to give up.
[[gnu::always_inline]] inline int held_compared_truth(PyObject* value, const Instr& compare_step, PyObject* func) {
    if (compare_step.step == Step::CompareConst) return compare_truth(value, compare_step.obj, compare_step.site);
    PyObject* other = operand(compare_step, func);
    int truth = other != nullptr ? compare_truth(value, other, compare_step.site) : -1;
    Py_XDECREF(other);
    return truth;
}

// As held_compared_truth(), for `value` owned, or NULL to give up.
[[maybe_unused]] int compared_truth(PyObject* value, const Instr& compare_step, PyObject* func) {
    if (value == nullptr) return -1;
    int truth = held_compared_truth(value, compare_step, func);
    Py_DECREF(value);
    return truth;
}

// As held_compared_truth(), for the int a datetime field's getter would
// make: against an int constant that fits a word, without making it.
inline int field_compared_truth(long field, const Instr& compare_step, PyObject* func) {
    PyObject* constant = compare_step.obj;
    if (compare_step.step == Step::CompareConst && PyLong_CheckExact(constant) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(constant)))
        return ordered(Py_ssize_t(field), PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(constant)),
                       compare_step.site);
    return compared_truth(made(PyLong_FromLong(field)), compare_step, func);
}

// The truth of obj.<name> compared by a fused comparison step, the value
// read where the object holds it, a datetime field without making its int.
[[gnu::always_inline]] inline int attr_compared_truth(AttrSite& site, PyObject* obj, PyObject* name,
                                                     const Instr& compare_step, PyObject* func) {
    if (resolved_for(site, obj)) {
        if (site.kind == AttrSite::Kind::Getter)
            return field_compared_truth(field_value(obj, site.field), compare_step, func);
        if (PyObject* held = held_attr(site, obj)) return held_compared_truth(held, compare_step, func);
    }
    return compared_truth(load_attr_resolving(site, obj, name), compare_step, func);
}

[[maybe_unused]] PyObject* compared(PyObject* value, const Instr& compare_step, PyObject* func) {
    int truth = compared_truth(value, compare_step, func);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

}  // namespace

}  // namespace vexo::compiled
