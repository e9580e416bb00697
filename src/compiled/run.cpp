// Running compiled steps. Each step first checks that the interpreter would
// take it without running user code (no Python-level method of any operand
// can be reached) and that it cannot fail; where either is in doubt the run
// gives up and the caller makes the real call, so that everything the
// function does, errors and their tracebacks included, comes from the
// interpreter itself.
#include <algorithm>
#include <array>
#include <cstring>

#include <opcode.h>

#include "values/native_calls.hpp"
#include "values/interpreter_layout.hpp"
#include "values/loaded_modules.hpp"
#include "values/numbers.hpp"
#include "values/str_equal.hpp"
#include "core/seq.hpp"
#include "values/unobserved.hpp"
#include "compiled/program.hpp"
#include "compiled/steps.hpp"

namespace vexo::compiled {

namespace {

// --- attribute loads ---------------------------------------------------------

// Takes a result the interpreter's own C code made; a failure is dropped, for
// the real call to raise it where it belongs. Only for the functions of
// values/native_calls.hpp, whose failures run none of the program's code.
PyObject* made(PyObject* result) {
    if (result == nullptr) PyErr_Clear();
    return result;
}


// The field a built-in getter of the datetime types reads into a new int,
// found by the getter's own name and the type that defines it; None for
// every other getter.
DateField datetime_field(PyObject* descr) {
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
void resolve(AttrSite& site, PyTypeObject* type, PyObject* name) {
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
[[gnu::noinline]] PyObject* load_attr_resolving(AttrSite& site, PyObject* obj, PyObject* name) {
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
PyObject* held_subscript(PyObject* container, PyObject* key) {
    if (PyDict_CheckExact(container)) {
        if (!PyUnicode_CheckExact(key) || !keys_all_exact_str(container)) return nullptr;
        // A miss raises KeyError in the real call.
        PyObject* value = PyDict_GetItemWithError(container, key);
        if (value == nullptr) PyErr_Clear();
        return value;
    }
    return held_index(container, key);
}

PyObject* subscript(PyObject* container, PyObject* key) { return Py_XNewRef(held_subscript(container, key)); }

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

PyObject* verdict(bool truth) { return Py_NewRef(truth ? Py_True : Py_False); }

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
[[gnu::noinline]] int scalar_compare_truth(PyObject* left, PyObject* right, int op) {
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

PyObject* compare(PyObject* left, PyObject* right, int op) {
    int truth = compare_truth(left, right, op);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

// `known` is a constant container the compiler found to hold plain scalars.
PyObject* contains(PyObject* member, PyObject* container, PyObject* known, bool negate) {
    int found;
    if (PyUnicode_CheckExact(container) && PyUnicode_CheckExact(member)) {
        found = PyUnicode_Contains(container, member);
    } else if (PyDict_CheckExact(container) && PyUnicode_CheckExact(member) && keys_all_exact_str(container)) {
        found = PyDict_Contains(container, member);
    } else if (container == known && plain_scalar(member)) {
        found = PySequence_Contains(container, member);
    } else {
        return nullptr;
    }
    if (found < 0) return PyErr_Clear(), nullptr;
    return Py_NewRef(found != negate ? Py_True : Py_False);
}

PyObject* binary(PyObject* left, PyObject* right, int op) {
    if (!plain_number(left) || !plain_number(right)) {
        bool both_str = PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right);
        if (!(both_str && op == NB_ADD)) return nullptr;
    } else if (!number_op_native(left, right, op)) {
        return nullptr;
    }
    switch (op) {
        case NB_ADD: return made(PyNumber_Add(left, right));
        case NB_AND: return made(PyNumber_And(left, right));
        case NB_FLOOR_DIVIDE: return made(PyNumber_FloorDivide(left, right));
        case NB_LSHIFT: return made(PyNumber_Lshift(left, right));
        case NB_MULTIPLY: return made(PyNumber_Multiply(left, right));
        case NB_REMAINDER: return made(PyNumber_Remainder(left, right));
        case NB_OR: return made(PyNumber_Or(left, right));
        case NB_POWER: return made(PyNumber_Power(left, right, Py_None));
        case NB_RSHIFT: return made(PyNumber_Rshift(left, right));
        case NB_SUBTRACT: return made(PyNumber_Subtract(left, right));
        case NB_TRUE_DIVIDE: return made(PyNumber_TrueDivide(left, right));
        case NB_XOR: return made(PyNumber_Xor(left, right));
        default: return nullptr;
    }
}

// bool(obj) for the built-in types whose truth is their own C code.
PyObject* to_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return Py_NewRef(obj);
    PyTypeObject* type = Py_TYPE(obj);
    bool builtin = plain_scalar(obj) || type == &PyTuple_Type || type == &PyList_Type || type == &PyDict_Type;
    if (!builtin) return nullptr;
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return PyErr_Clear(), nullptr;
    return Py_NewRef(truth ? Py_True : Py_False);
}

// The value stack: every entry an owned reference, all released when a run
// gives up midway.
class Stack {
public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
        while (size_ > 0) Py_DECREF(values_[--size_]);
    }
    void push(PyObject* owned) { values_[size_++] = owned; }
    PyObject* pop() { return values_[--size_]; }
    PyObject*& top(int nth = 1) { return values_[size_ - nth]; }
    // Replaces the top `taken` values by `result` (owned); false if NULL.
    bool replace(int taken, PyObject* result) {
        if (result == nullptr) return false;
        for (int i = 0; i < taken; ++i) Py_DECREF(pop());
        push(result);
        return true;
    }

private:
    std::array<PyObject*, max_stack> values_;
    int size_ = 0;
};

// The function's global `name`, else its builtin, as the interpreter reads
// them when both are dicts: a new reference, or NULL (nothing set) to give up.
PyObject* load_global(PyObject* func, PyObject* name) {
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
PyObject* load_deref(PyObject* func, int cell) {
    PyObject* closure = reinterpret_cast<PyFunctionObject*>(func)->func_closure;
    if (closure == nullptr || !PyTuple_CheckExact(closure) || cell >= PyTuple_GET_SIZE(closure)) return nullptr;
    PyObject* held = PyTuple_GET_ITEM(closure, cell);
    if (!PyCell_Check(held)) return nullptr;
    return Py_XNewRef(PyCell_GET(held));
}

// The right operand of a fused comparison: a constant, a closure cell or a
// global, read now. A new reference, or NULL to give up.
PyObject* operand(const Instr& compare_step, PyObject* func) {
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
int compared_truth(PyObject* value, const Instr& compare_step, PyObject* func) {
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

PyObject* compared(PyObject* value, const Instr& compare_step, PyObject* func) {
    int truth = compared_truth(value, compare_step, func);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

// --- builtins and methods of built-in types ------------------------------------------

// Whether `value`, found under a builtin's name, is that builtin itself: a
// built-in function of the builtins module (nothing else can be made with
// that module as its owner) of that name, or the str type.
bool real_builtin(PureBuiltin builtin, PyObject* value) {
    if (builtin == PureBuiltin::Str) return value == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    if (!PyCFunction_CheckExact(value)) return false;
    // The entry of the builtins module's own method table, found once by its
    // owner and name, then known by its address: that table lives as long as
    // the process and only the module's functions point into it.
    static PyMethodDef* known[2] = {nullptr, nullptr};
    PyMethodDef* entry = reinterpret_cast<PyCFunctionObject*>(value)->m_ml;
    PyMethodDef*& found = known[builtin == PureBuiltin::Len ? 0 : 1];
    if (found != nullptr) return entry == found;
    PyObject* owner = PyCFunction_GET_SELF(value);
    if (owner == nullptr || !PyModule_CheckExact(owner)) return false;
    PyModuleDef* def = PyModule_GetDef(owner);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "builtins") != 0) return false;
    if (std::strcmp(entry->ml_name, builtin == PureBuiltin::Len ? "len" : "abs") != 0) return false;
    found = entry;
    return true;
}

PyObject* load_builtin(PyObject* func, const Instr& instr) {
    PyObject* value = load_global(func, instr.obj);
    if (value != nullptr && !real_builtin(static_cast<PureBuiltin>(instr.site), value)) Py_CLEAR(value);
    return value;
}

PyObject* call_builtin(PureBuiltin builtin, PyObject* arg) {
    PyTypeObject* type = Py_TYPE(arg);
    switch (builtin) {
        case PureBuiltin::Len: {
            bool sized = type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyTuple_Type ||
                         type == &PyList_Type || type == &PyDict_Type || type == &PySet_Type ||
                         type == &PyFrozenSet_Type;
            return sized ? made(PyLong_FromSsize_t(PyObject_Length(arg))) : nullptr;
        }
        case PureBuiltin::Abs: return plain_number(arg) ? made(PyNumber_Absolute(arg)) : nullptr;
        case PureBuiltin::Str:
            if (type == &PyUnicode_Type) return Py_NewRef(arg);
            // The interpreter's str() of an int checks for signals.
            if (type == &PyLong_Type)
                return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(arg)) ? made(compact_int_text(arg))
                                                                                       : nullptr;
            return plain_scalar(arg) ? made(PyObject_Str(arg)) : nullptr;
    }
    return nullptr;
}

// receiver.<name>(args) for a pure method: built-in types cannot be given
// other methods, so the exact type is the whole check.
PyObject* call_method(const Instr& instr, PyObject* const* receiver_and_args) {
    PyObject* receiver = receiver_and_args[0];
    auto method = static_cast<PureMethod>(instr.site);
    if (method == PureMethod::Get) {
        PyObject* key = receiver_and_args[1];
        if (!PyDict_CheckExact(receiver) || !PyUnicode_CheckExact(key) || !keys_all_exact_str(receiver))
            return nullptr;
        PyObject* value = PyDict_GetItemWithError(receiver, key);
        if (value == nullptr && PyErr_Occurred()) return PyErr_Clear(), nullptr;
        if (value == nullptr) value = instr.arg == 2 ? receiver_and_args[2] : Py_None;
        return Py_NewRef(value);
    }
    // The str methods read their arguments' code points only; a wrong
    // argument raises TypeError in the call.
    if (!PyUnicode_CheckExact(receiver)) return nullptr;
    return made(PyObject_VectorcallMethod(instr.obj, receiver_and_args, size_t(instr.arg) + 1, nullptr));
}

// --- methods of a sequence ---------------------------------------------------------

// Whether `name` on an instance of `type` finds the type's own C method of
// that name, as the method form of LOAD_ATTR would: the class can be given
// other attributes, its instances cannot.
bool own_method(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
        (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0)
        return false;
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMethodDescr_Type) || PyDescr_TYPE(descr) != type) return false;
    const char* own = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method->ml_name;
    return PyUnicode_CompareWithASCIIString(name, own) == 0;
}

// The nested function's answers for the items in order, each run as its
// call would run it, handed to `take` (which owns the answer and says
// whether to go on): false to give up as soon as one item cannot be
// answered so.

template <class Take>
bool each_answer(const Program& nested, PyObject* func, std::span<PyObject* const> items, Take&& take) {
    PyThreadState* tstate = PyThreadState_Get();
    // A function reading one slot: the value a few items on is asked for
    // too, once its item has arrived.
    const AttrSite* slot = nested.shape == Shape::ArgAttr ? &nested.sites[nested.code[0].site] : nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        // Groups list their items scattered through memory: ask for the
        // ones a few places on before they are read.
        if (i + 2 * read_ahead < items.size()) __builtin_prefetch(items[i + 2 * read_ahead]);
        if (slot != nullptr && slot->kind == AttrSite::Kind::Slot && i + read_ahead < items.size()) {
            PyObject* ahead = items[i + read_ahead];
            // The class the slot was resolved on, unchanged, so the slot is there.
            if (resolved_for(*slot, ahead))
                __builtin_prefetch(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(ahead) + slot->offset));
        }
        if (!code_unobserved(nested.source, tstate)) return false;
        PyObject* answer = run(nested, func, &item);
        if (answer == nullptr || !take(item, answer)) return false;
    }
    return true;
}

// A where predicate's answer: only a bool decides without a conversion.
int accepted(PyObject* answer) {
    int verdict = bool_verdict(answer);
    Py_DECREF(answer);
    return verdict;
}

// select (keep false) or where (keep true) as a new sequence.
PyObject* through_nested(const Program& nested, PyObject* func, std::span<PyObject* const> items, bool keep) {
    try {
        ItemVec out(items.size());
        bool whole = each_answer(nested, func, items, [&](PyObject* item, PyObject* answer) {
            if (!keep) {
                out.push(Ref::steal(answer));
                return true;
            }
            int verdict = accepted(answer);
            if (verdict == 1) out.push_new(item);
            return verdict >= 0;
        });
        return whole ? make_seq(std::move(out)).release() : nullptr;
    } catch (const PyFailure&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// One numeric aggregate, value by value, where every value reads as a
// number without calling out, so that none warns.
class NumericFold {
public:
    explicit NumericFold(SeqMethod method) noexcept : method_(method) {}

    bool add(PyObject* item) noexcept {
        double value;
        if (PyBool_Check(item))
            value = item == Py_True ? 1.0 : 0.0;
        else if (!direct_value(item, value))
            return false;
        total_ += value;
        bool beyond = method_ == SeqMethod::Max ? value > best_ : value < best_;
        if (count_ == 0 || beyond) best_ = value;
        ++count_;
        return true;
    }
    // None for no items, as for an empty sequence.
    PyObject* result() const noexcept {
        if (count_ == 0) return Py_NewRef(Py_None);
        double value = method_ == SeqMethod::Sum       ? total_
                       : method_ == SeqMethod::Average ? total_ / double(count_)
                                                       : best_;
        return made(PyFloat_FromDouble(value));
    }

private:
    SeqMethod method_;
    double total_ = 0.0;
    double best_ = 0.0;
    std::size_t count_ = 0;
};

PyObject* aggregate_numbers(SeqMethod method, std::span<PyObject* const> items) {
    NumericFold fold(method);
    for (PyObject* item : items)
        if (!fold.add(item)) return nullptr;
    return fold.result();
}

// select(nested) and a numeric aggregate of it, or where(nested) and its
// len(), without the sequence between them.
PyObject* chained(const Instr& first, SeqMethod then, PyObject* func, std::span<PyObject* const> items) {
    if (first.arg == int(SeqMethod::Where)) {
        std::size_t kept = 0;
        bool whole = each_answer(*first.nested, func, items, [&](PyObject*, PyObject* answer) {
            int verdict = accepted(answer);
            kept += verdict == 1;
            return verdict >= 0;
        });
        return whole ? made(PyLong_FromSize_t(kept)) : nullptr;
    }
    NumericFold fold(then);
    bool whole = each_answer(*first.nested, func, items, [&](PyObject*, PyObject* answer) {
        bool added = fold.add(answer);
        Py_DECREF(answer);
        return added;
    });
    return whole ? fold.result() : nullptr;
}

// receiver.<method>(nested) as the call would make it, and `then` (a
// method of its result, fused at compile time) if given: NULL to give up.
PyObject* seq_method(const Instr& instr, const Instr* then, PyObject* receiver, PyObject* func) {
    PyTypeObject* type = seq_type();
    if (type == nullptr || !Py_IS_TYPE(receiver, type) || !own_method(type, instr.obj)) return nullptr;
    if (then != nullptr && !own_method(type, then->obj)) return nullptr;
    const auto& seq = *reinterpret_cast<SeqObject*>(receiver);
    // Held exclusively, the call raises.
    if (seq.borrow_flag.load() == -1) return nullptr;
    // Making the function reads its module's name and builtins from the
    // globals: by exact strs only, those lookups run nothing of the user's.
    if (instr.nested != nullptr) {
        PyObject* globals = reinterpret_cast<PyFunctionObject*>(func)->func_globals;
        if (!PyDict_CheckExact(globals) || !keys_all_exact_str(globals)) return nullptr;
    }
    auto method = static_cast<SeqMethod>(instr.arg);
    if (then != nullptr) return chained(instr, static_cast<SeqMethod>(then->arg), func, seq.items());
    switch (method) {
        case SeqMethod::Select: return through_nested(*instr.nested, func, seq.items(), false);
        case SeqMethod::Where: return through_nested(*instr.nested, func, seq.items(), true);
        case SeqMethod::Sum:
        case SeqMethod::Average:
        case SeqMethod::Max:
        case SeqMethod::Min: return aggregate_numbers(method, seq.items());
        case SeqMethod::Len: return made(PyLong_FromSize_t(seq.size()));
        case SeqMethod::Empty: return Py_NewRef(seq.size() == 0 ? Py_True : Py_False);
    }
    return nullptr;
}

// The step loop, kept out of run() so that the common shapes, answered
// above it, pay for none of its frame.
[[gnu::noinline]] PyObject* run_steps(const Program& program, PyObject* func, PyObject* const* args) {
    Stack stack;
    const Instr* code = program.code.data();
    for (std::size_t pc = 0;;) {
        const Instr& instr = code[pc++];
        switch (instr.step) {
            case Step::LoadArg:
                stack.push(Py_NewRef(args[instr.arg]));
                break;
            case Step::LoadConst:
                stack.push(Py_NewRef(instr.obj));
                break;
            case Step::LoadGlobal: {
                PyObject* value = load_global(func, instr.obj);
                if (value == nullptr) return nullptr;
                stack.push(value);
                break;
            }
            case Step::LoadDeref: {
                PyObject* value = load_deref(func, instr.arg);
                if (value == nullptr) return nullptr;
                stack.push(value);
                break;
            }
            case Step::SeqCall: {
                // `site`: where the method of the result fused with this one stands.
                const Instr* then = instr.site >= 0 ? &code[instr.site] : nullptr;
                if (!stack.replace(1, seq_method(instr, then, stack.top(), func))) return nullptr;
                if (then != nullptr) pc = std::size_t(instr.site) + 1;
                break;
            }
            case Step::Nop:
                break;
            case Step::LoadBuiltin: {
                PyObject* value = load_builtin(func, instr);
                if (value == nullptr) return nullptr;
                stack.push(value);
                break;
            }
            case Step::CallBuiltin:
                if (!stack.replace(instr.arg + 1, call_builtin(static_cast<PureBuiltin>(instr.site), stack.top())))
                    return nullptr;
                break;
            case Step::CallMethod:
                if (!stack.replace(instr.arg + 1, call_method(instr, &stack.top(instr.arg + 1)))) return nullptr;
                break;
            case Step::MethodLoad:
            case Step::MakeFunction:
            case Step::Call:
                return nullptr;  // never left by the compiler
            case Step::LoadAttr:
                if (!stack.replace(1, load_attr(program.sites[instr.site], stack.top(), instr.obj))) return nullptr;
                break;
            case Step::Subscr:
                if (!stack.replace(2, subscript(stack.top(2), stack.top()))) return nullptr;
                break;
            case Step::Compare:
                if (!stack.replace(2, compare(stack.top(2), stack.top(), instr.arg))) return nullptr;
                break;
            case Step::Is: {
                bool same = stack.top(2) == stack.top();
                stack.replace(2, Py_NewRef(same != (instr.arg != 0) ? Py_True : Py_False));
                break;
            }
            case Step::Contains:
                if (!stack.replace(2, contains(stack.top(2), stack.top(), instr.obj, instr.arg != 0))) return nullptr;
                break;
            case Step::Binary:
                if (!stack.replace(2, binary(stack.top(2), stack.top(), instr.arg))) return nullptr;
                break;
            case Step::Negative: {
                PyObject* value = stack.top();
                if (!plain_number(value) || PyBool_Check(value)) return nullptr;
                if (!stack.replace(1, made(PyNumber_Negative(value)))) return nullptr;
                break;
            }
            case Step::Invert: {
                // ~ on a bool warns; only ints are taken.
                if (!PyLong_CheckExact(stack.top())) return nullptr;
                if (!stack.replace(1, made(PyNumber_Invert(stack.top())))) return nullptr;
                break;
            }
            case Step::Not: {
                PyObject* value = stack.top();
                if (!PyBool_Check(value)) return nullptr;
                stack.replace(1, Py_NewRef(value == Py_True ? Py_False : Py_True));
                break;
            }
            case Step::ToBool:
                if (!stack.replace(1, to_bool(stack.top()))) return nullptr;
                break;
            case Step::BuildTuple: {
                PyObject* tuple = PyTuple_New(instr.arg);
                if (tuple == nullptr) return PyErr_Clear(), nullptr;
                for (int i = instr.arg - 1; i >= 0; --i) PyTuple_SET_ITEM(tuple, i, stack.pop());
                stack.push(tuple);
                break;
            }
            case Step::Copy:
                stack.push(Py_NewRef(stack.top(instr.arg)));
                break;
            case Step::Swap:
                std::swap(stack.top(), stack.top(instr.arg));
                break;
            case Step::Pop:
                Py_DECREF(stack.pop());
                break;
            case Step::JumpIfFalse:
            case Step::JumpIfTrue: {
                PyObject* value = stack.top();
                if (!PyBool_Check(value)) return nullptr;
                bool jump = (value == Py_True) == (instr.step == Step::JumpIfTrue);
                Py_DECREF(stack.pop());
                if (jump) pc = instr.arg;
                break;
            }
            case Step::JumpIfNone:
            case Step::JumpIfNotNone: {
                PyObject* value = stack.pop();
                bool jump = (value == Py_None) == (instr.step == Step::JumpIfNone);
                Py_DECREF(value);
                if (jump) pc = instr.arg;
                break;
            }
            case Step::Jump:
                pc = instr.arg;
                break;
            case Step::Return:
                return stack.pop();
            case Step::ReturnConst:
                return Py_NewRef(instr.obj);
            case Step::ArgAttr: {
                PyObject* value = load_attr(program.sites[instr.site], args[instr.arg], instr.obj);
                if (value == nullptr) return nullptr;
                stack.push(value);
                pc += 1;
                break;
            }
            case Step::ArgItem: {
                PyObject* value = arg_item(program, instr, args[instr.arg]);
                if (value == nullptr) return nullptr;
                stack.push(value);
                pc += 2;
                break;
            }
            case Step::CompareConst:
            case Step::CompareCell:
            case Step::CompareGlobal:
                if (!stack.replace(1, compared(Py_NewRef(stack.top()), instr, func))) return nullptr;
                pc += 1;
                break;
        }
    }
}

// --- two-clause shapes -------------------------------------------------------------

// A term's value before its comparison: a new reference, or NULL to give up.
PyObject* term_value(const Program& program, const Term& term, PyObject* const* args) {
    const Instr& head = program.code[std::size_t(term.head)];
    PyObject* value = head.step == Step::ArgAttr ? load_attr(program.sites[head.site], args[head.arg], head.obj)
                                                 : arg_item(program, head, args[head.arg]);
    for (int k = 0; k < term.attr_count && value != nullptr; ++k) {
        const Instr& step = program.code[std::size_t(term.attrs[std::size_t(k)])];
        PyObject* next = load_attr(program.sites[step.site], value, step.obj);
        Py_DECREF(value);
        value = next;
    }
    return value;
}

PyObject* term_answer(const Program& program, const Term& term, PyObject* const* args, PyObject* func) {
    PyObject* value = term_value(program, term, args);
    return term.compare < 0 ? value : compared(value, program.code[std::size_t(term.compare)], func);
}

// `first and second` (or `or`): the first value where it decides, else the second.
PyObject* two_clauses(const Program& program, PyObject* func, PyObject* const* args) {
    PyObject* first = term_answer(program, program.terms[0], args, func);
    if (first == nullptr) return nullptr;
    PyObject* truth = to_bool(first);
    if (truth == nullptr) {
        Py_DECREF(first);
        return nullptr;
    }
    bool decides = (truth == Py_True) == (program.shape == Shape::Or);
    Py_DECREF(truth);
    if (decides) return first;
    Py_DECREF(first);
    return term_answer(program, program.terms[1], args, func);
}

// The truth of a term that ends in a comparison: 1, 0, or -1 to give up.
// The loads on the way are borrowed where the objects hold their values;
// where one is not, the term is read again by the owning path.
[[gnu::always_inline]] inline int term_truth(const Program& program, const Term& term, PyObject* const* args,
                                            PyObject* func) {
    const Instr& head = program.code[std::size_t(term.head)];
    const Instr& compare_step = program.code[std::size_t(term.compare)];
    PyObject* arg = args[head.arg];
    if (term.attr_count == 0 && head.step == Step::ArgAttr)
        return attr_compared_truth(program.sites[head.site], arg, head.obj, compare_step, func);
    PyObject* base =
        head.step == Step::ArgAttr ? held_attr(program.sites[head.site], arg) : held_item(program, head, arg);
    for (int k = 0; k + 1 < term.attr_count && base != nullptr; ++k)
        base = held_attr(program.sites[program.code[std::size_t(term.attrs[std::size_t(k)])].site], base);
    if (base == nullptr) return compared_truth(term_value(program, term, args), compare_step, func);
    if (term.attr_count == 0) return held_compared_truth(base, compare_step, func);
    const Instr& last = program.code[std::size_t(term.attrs[std::size_t(term.attr_count - 1)])];
    return attr_compared_truth(program.sites[last.site], base, last.obj, compare_step, func);
}

// The truth of a two-clause answer whose terms are both comparisons (so the
// answer is a bool): 1, 0, or -1 to give up.
int two_clause_truth(const Program& program, PyObject* func, PyObject* const* args) {
    int first = term_truth(program, program.terms[0], args, func);
    if (first < 0 || (first == 1) == (program.shape == Shape::Or)) return first;
    return term_truth(program, program.terms[1], args, func);
}

bool compares_both(const Program& program) {
    return (program.shape == Shape::And || program.shape == Shape::Or) && program.terms[0].compare >= 0 &&
           program.terms[1].compare >= 0;
}

// --- runs over many items -------------------------------------------------------------

// A site's slot read for the length of one walk. No user code runs within a
// walk, so no class changes during it: once an item's load has found the
// site resolved to a slot of the item's class, unchanged, every later item
// of that class is read by its type alone. The class is only ever reached
// through a live item: the site does not keep it alive.
class SettledSlot {
public:
    explicit SettledSlot(const AttrSite& site) noexcept : site_(site) {}
    // After a load of `item` through the site, which may have resolved it anew.
    void settle(PyObject* item) noexcept {
        bool current = site_.kind == AttrSite::Kind::Slot && resolved_for(site_, item);
        type_ = current ? site_.type : nullptr;
        offset_ = site_.offset;
    }
    // The slot's value, borrowed, in an item of the settled class; NULL
    // otherwise or where the slot is empty.
    PyObject* held(PyObject* item) const noexcept {
        if (Py_TYPE(item) != type_) return nullptr;
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(item) + offset_);
    }

private:
    const AttrSite& site_;
    PyTypeObject* type_ = nullptr;
    Py_ssize_t offset_ = 0;
};

// Items answered in order by `answer` (a new reference, or NULL to give up),
// each after the pending-work test a call would make on entry.
template <class Answer>
std::size_t answer_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items,
                        PyObject** out, Answer answer) {
    std::size_t done = 0;
    for (; done < items.size(); ++done) {
        if (!nothing_pending(program.source, tstate)) break;
        PyObject* value = answer(items[done]);
        if (value == nullptr) break;
        out[done] = value;
    }
    return done;
}

// Items kept in order where `truth` (1, 0, or -1 to stop, leaving an answer
// that is not a bool in `undecided`) says so, each after the pending-work test.
template <class Truth>
Filtered keep_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items, PyObject** out,
                   Truth truth) {
    Filtered done;
    for (; done.taken < items.size(); ++done.taken) {
        if (!nothing_pending(program.source, tstate)) break;
        PyObject* item = items[done.taken];
        int verdict = truth(item, done.undecided);
        if (verdict < 0) break;
        if (verdict == 1) out[done.kept++] = Py_NewRef(item);
    }
    return done;
}

}  // namespace

namespace {

// run() for every shape but the commonest, kept apart so that one needs no frame.
[[gnu::noinline]] PyObject* run_shape(const Program& program, PyObject* func, PyObject* const* args) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttr: return load_attr(program.sites[head.site], args[head.arg], head.obj);
        case Shape::ArgItem: return arg_item(program, head, args[head.arg]);
        case Shape::ArgAttrCompare: {
            int truth = attr_compared_truth(program.sites[head.site], args[head.arg], head.obj, program.code[2], func);
            return truth < 0 ? nullptr : verdict(truth != 0);
        }
        case Shape::ArgItemCompare: return compared(arg_item(program, head, args[head.arg]), program.code[3], func);
        case Shape::TermCompare: {
            int truth = term_truth(program, program.terms[0], args, func);
            return truth < 0 ? nullptr : verdict(truth != 0);
        }
        case Shape::And:
        case Shape::Or: return two_clauses(program, func, args);
        case Shape::General: break;
    }
    return run_steps(program, func, args);
}

}  // namespace

PyObject* run(const Program& program, PyObject* func, PyObject* const* args) {
    if (program.shape != Shape::ArgAttr) return run_shape(program, func, args);
    const Instr& head = program.code[0];
    return load_attr(program.sites[head.site], args[head.arg], head.obj);
}

std::size_t answer_items(const Program& program, PyObject* func, PyThreadState* tstate,
                         std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttr: {
            AttrSite& site = program.sites[head.site];
            SettledSlot slot(site);
            return answer_each(program, tstate, items, out, [&](PyObject* item) -> PyObject* {
                if (PyObject* value = slot.held(item)) return Py_NewRef(value);
                PyObject* value = load_attr(site, item, head.obj);
                slot.settle(item);
                return value;
            });
        }
        case Shape::ArgItem: {
            // Where the dicts keep the key, held apart from the program for
            // the walk: storing a reference then cannot seem to change it.
            Py_ssize_t& kept_at = program.entries[std::size_t(head.site)];
            Py_ssize_t entry = kept_at;
            return answer_each(program, tstate, items, out, [&](PyObject* item) -> PyObject* {
                if (PyDict_CheckExact(item))
                    if (PyObject* value = dict_value_at(item, head.obj, entry)) return Py_NewRef(value);
                PyObject* value = arg_item(program, head, item);
                entry = kept_at;
                return value;
            });
        }
        default:
            return answer_each(program, tstate, items, out,
                               [&](PyObject* item) { return run(program, func, &item); });
    }
}

Filtered keep_items(const Program& program, PyObject* func, PyThreadState* tstate, std::span<PyObject* const> items,
                    PyObject** out) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttrCompare: {
            AttrSite& site = program.sites[head.site];
            const Instr& compare_step = program.code[2];
            SettledSlot slot(site);
            return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*&) {
                if (PyObject* value = slot.held(item)) return held_compared_truth(value, compare_step, func);
                int truth = attr_compared_truth(site, item, head.obj, compare_step, func);
                slot.settle(item);
                return truth;
            });
        }
        case Shape::ArgItemCompare: {
            const Instr& compare_step = program.code[3];
            // A constant index that fits a word, read once for the walk.
            Py_ssize_t index = 0;
            bool word = word_index(head.obj, index);
            return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*&) {
                PyObject* value = word && PyTuple_CheckExact(item) ? held_at(item, /*tuple=*/true, index)
                                                                  : held_item(program, head, item);
                return value != nullptr ? held_compared_truth(value, compare_step, func) : -1;
            });
        }
        default:
            break;
    }
    if (program.shape == Shape::TermCompare) {
        const Term& term = program.terms[0];
        return keep_each(program, tstate, items, out,
                         [&](PyObject* item, PyObject*&) { return term_truth(program, term, &item, func); });
    }
    if (compares_both(program)) {
        return keep_each(program, tstate, items, out,
                         [&](PyObject* item, PyObject*&) { return two_clause_truth(program, func, &item); });
    }
    return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*& undecided) {
        PyObject* answer = run(program, func, &item);
        if (answer == nullptr) return -1;
        int verdict = bool_verdict(answer);
        if (verdict < 0)
            undecided = answer;
        else
            Py_DECREF(answer);
        return verdict;
    });
}

}  // namespace vexo::compiled
