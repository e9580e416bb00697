#include "values/generated_eq.hpp"
#include "values/bytecode.hpp"
#include "values/set_equality.hpp"
#include "values/set_index_hash.hpp"
#include "values/interpreter_layout.hpp"
#include "values/unobserved.hpp"


#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexo {

namespace {

// ---------------------------------------------------------------------------
// The generated method's code
// ---------------------------------------------------------------------------

// Instructions as values/bytecode.hpp describes them, with zeroed caches.
class CodeUnits {
public:
    void emit(int opcode, int arg, int caches = 0) {
        bytes_.push_back(std::uint8_t(opcode));
        bytes_.push_back(std::uint8_t(arg));
        bytes_.insert(bytes_.end(), std::size_t(caches) * 2, 0);
    }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

using bytecode::cache_units;
constexpr int attr_caches = cache_units(LOAD_ATTR), jump_caches = cache_units(POP_JUMP_IF_FALSE),
              compare_caches = cache_units(COMPARE_OP), to_bool_caches = cache_units(TO_BOOL),
              global_caches = cache_units(LOAD_GLOBAL);
using bytecode::compare_eq;
// Code units of one field's `self.f==other.f`, and of the `and` between two.
constexpr int field_units = 1 + 1 + attr_caches + 1 + 1 + attr_caches + 1 + compare_caches;
constexpr int and_units = 1 + 1 + to_bool_caches + 1 + jump_caches + 1;

// What the interpreter compiles the generated method to, for n >= 1 fields:
//   if self is other: return True
//   if other.__class__ is self.__class__: return self.a==other.a and ...
//   return NotImplemented
// with names (__class__, the fields in order, NotImplemented), constants
// (None, True) and locals (self, other).
std::vector<std::uint8_t> generated_eq_code(int fields) {
    CodeUnits code;
    code.emit(RESUME, 0);
    code.emit(LOAD_FAST_LOAD_FAST, 0x01);
    code.emit(IS_OP, 0);
    code.emit(POP_JUMP_IF_FALSE, 1, jump_caches);
    code.emit(RETURN_CONST, 1);
    for (int local : {1, 0}) {
        code.emit(LOAD_FAST, local);
        code.emit(LOAD_ATTR, 0, attr_caches);
    }
    code.emit(IS_OP, 0);
    code.emit(POP_JUMP_IF_FALSE, fields * field_units + (fields - 1) * and_units + 1, jump_caches);
    for (int i = 1; i <= fields; ++i) {
        for (int local : {0, 1}) {
            code.emit(LOAD_FAST, local);
            code.emit(LOAD_ATTR, i << 1, attr_caches);
        }
        code.emit(COMPARE_OP, compare_eq, compare_caches);
        if (i == fields) break;
        int rest = fields - i;
        code.emit(COPY, 1);
        code.emit(TO_BOOL, 0, to_bool_caches);
        code.emit(POP_JUMP_IF_FALSE, 1 + rest * field_units + (rest - 1) * and_units, jump_caches);
        code.emit(POP_TOP, 0);
    }
    code.emit(RETURN_VALUE, 0);
    code.emit(LOAD_GLOBAL, (fields + 1) << 1, global_caches);
    code.emit(RETURN_VALUE, 0);
    return code.bytes();
}

bool str_is(PyObject* obj, const char* text) {
    return PyUnicode_CheckExact(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

// The field names of a code object with the generated method's shape.
PyObject* fields_of_shape(PyCodeObject* code) {
    if (code->co_argcount != 2 || code->co_posonlyargcount != 0 || code->co_kwonlyargcount != 0 ||
        (code->co_flags & bytecode::unplain_flags) != 0 || code->co_nlocalsplus != 2 || !bytecode::handlerless(code))
        return nullptr;
    PyObject* consts = code->co_consts;
    if (PyTuple_GET_SIZE(consts) < 2 || PyTuple_GET_ITEM(consts, 1) != Py_True) return nullptr;
    PyObject* names = code->co_names;
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (count < 3 || count > 200 || !str_is(PyTuple_GET_ITEM(names, 0), "__class__") ||
        !str_is(PyTuple_GET_ITEM(names, count - 1), "NotImplemented"))
        return nullptr;
    for (Py_ssize_t i = 1; i < count - 1; ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return nullptr;
    Ref bytes = check(PyCode_GetCode(code));
    std::vector<std::uint8_t> expected = generated_eq_code(int(count - 2));
    if (std::size_t(PyBytes_GET_SIZE(bytes.get())) != expected.size() ||
        std::memcmp(PyBytes_AS_STRING(bytes.get()), expected.data(), expected.size()) != 0)
        return nullptr;
    return names;
}

// ---------------------------------------------------------------------------
// Names the method reaches
// ---------------------------------------------------------------------------

// `NotImplemented`, looked up as the method's LOAD_GLOBAL does.
bool global_not_implemented(PyObject* function) {
    static PyObject* const name = interned("NotImplemented");
    PyObject* globals = PyFunction_GET_GLOBALS(function);
    PyObject* builtins = reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) return false;
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found == nullptr && !PyErr_Occurred()) found = PyDict_GetItemWithError(builtins, name);
    if (PyErr_Occurred()) throw_pending();
    return found == Py_NotImplemented;
}

// Reading `__class__` gives the type itself: attributes are looked up the
// generic way and nothing in the class overrides `__class__`.
bool class_attribute_is_type(PyTypeObject* type) {
    static PyObject* const name = interned("__class__");
    static PyObject* const object_class = _PyType_Lookup(&PyBaseObject_Type, name);
    return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name) == object_class;
}

// The `__eq__` the interpreter calls for instances of `type`, if it is a
// plain Python function.
PyObject* eq_function(PyTypeObject* type) {
    static PyObject* const name = interned("__eq__");
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject* found = _PyType_Lookup(type, name);
    return found != nullptr && PyFunction_Check(found) ? found : nullptr;
}

// Classes recognised lately. A type's version tag changes whenever it or a
// base changes; the function and its code are held so neither can be
// replaced by another at the same address.
struct Recognised {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Ref function;
    Ref code;
    GeneratedEq eq;  // its names held by `code`
};
constexpr std::size_t remembered = 4;
std::array<Recognised, remembered>& recognised() {
    static auto* classes = new std::array<Recognised, remembered>();  // lives as long as the process
    return *classes;
}
std::size_t next_slot = 0;

// Each field is read from a slot, or from the instance's own attributes
// where the class has nothing that could act on the lookup (a default of a
// built-in type gives way to them); anything else may be user code. Where
// each is kept is noted on the way.
bool fields_read_plainly(PyTypeObject* type, GeneratedEq& eq) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(eq.names) - 2; i < n; ++i) {
        PyObject* name = eq.field_name(i);
        PyObject* found = _PyType_Lookup(type, name);
        if (found != nullptr && plain_slot(type, found))
            eq.places.push_back(slot_place(found));
        else if (inert_class_attribute(found))
            eq.places.push_back(inline_place(type, name));
        else
            return false;
    }
    return true;
}

// Whether every class `type` derives from compares as `object` does, or
// through the Python `__eq__` that `type` itself is compared by. Where one
// has a comparison of its own in C (a dataclass on `str`, `float`, `list`,
// `date`, ...), the generated `==` answers NotImplemented to anything but
// its own class, and that comparison then decides against the base's
// values, which the fields say nothing of.
bool no_native_comparison_below(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        richcmpfunc compare = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_richcompare;
        if (compare != PyBaseObject_Type.tp_richcompare && compare != type->tp_richcompare) return false;
    }
    return true;
}

const GeneratedEq* recognise(PyTypeObject* type) {
    PyObject* function = eq_function(type);
    if (function == nullptr || !class_attribute_is_type(type) || !no_native_comparison_below(type) ||
        !PyUnstable_Type_AssignVersionTag(type))
        return nullptr;
    PyObject* code = PyFunction_GET_CODE(function);
    GeneratedEq eq;
    eq.names = fields_of_shape(reinterpret_cast<PyCodeObject*>(code));
    if (eq.names == nullptr || !fields_read_plainly(type, eq)) return nullptr;
    Recognised& slot = recognised()[next_slot];
    next_slot = (next_slot + 1) % remembered;
    slot = {type, type->tp_version_tag, Ref::borrow(function), Ref::borrow(code), std::move(eq)};
    return &slot.eq;
}

}  // namespace

namespace {

const GeneratedEq* eq_now(PyTypeObject* type) {
    for (const Recognised& known : recognised()) {
        if (known.type != type || known.version != type->tp_version_tag || known.version == 0) continue;
        PyObject* function = known.function.get();
        if (PyFunction_GET_CODE(function) != known.code.get()) break;
        return global_not_implemented(function) ? &known.eq : nullptr;
    }
    const GeneratedEq* eq = recognise(type);
    if (eq == nullptr) return nullptr;
    return global_not_implemented(eq_function(type)) ? eq : nullptr;
}

}  // namespace

const GeneratedEq* generated_eq(PyTypeObject* type) {
    // Only code outside this module changes a class or a module's globals:
    // the last answer holds until some may have run.
    static PyTypeObject* last_type = nullptr;
    static std::uint64_t last_epoch = 0;
    static const GeneratedEq* last_eq = nullptr;
    if (type == last_type && last_epoch == state_epoch()) return last_eq;
    const GeneratedEq* eq = eq_now(type);
    last_type = type;
    last_epoch = state_epoch();
    last_eq = eq;
    return eq;
}

Ref look_up_field(PyObject* obj, PyObject* name) {
    Ref value = Ref::steal(PyObject_GenericGetAttr(obj, name));
    if (!value) {
        // A missing field makes the method raise: compared pair by pair.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
    }
    return value;
}

bool fields_equal(PyObject* left, PyObject* right, const GeneratedEq& eq) {
    if (left == right) return true;
    if (Py_TYPE(left) != Py_TYPE(right)) return false;
    for (Py_ssize_t i = 0, n = eq.field_count(); i < n; ++i) {
        Ref mine = read_field(left, eq, i);
        Ref theirs = read_field(right, eq, i);
        if (!mine || !theirs) throw_pending();  // read at hashing, unchanged since
        if (!items_equal(mine.get(), theirs.get())) return false;
    }
    return true;
}

}  // namespace vexo
