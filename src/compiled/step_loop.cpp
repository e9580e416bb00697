// The step loop: a compiled program run step by step on a value stack, for
// every program whose shape has no runner of its own. Each step first checks
// that the interpreter would take it without running user code (no
// Python-level method of any operand can be reached) and that it cannot
// fail; where either is in doubt the run gives up and the caller makes the
// real call, so that everything the function does, errors and their
// tracebacks included, comes from the interpreter itself.
#include <algorithm>
#include <array>
#include <cstring>

#include <opcode.h>

#include "compiled/reads.hpp"
#include "compiled/runners.hpp"
#include "compiled/steps.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"
#include "values/native_calls.hpp"

namespace vexo::compiled {

namespace {

// --- operators -----------------------------------------------------------------

PyObject* subscript(PyObject* container, PyObject* key) { return Py_XNewRef(held_subscript(container, key)); }

PyObject* compare(PyObject* left, PyObject* right, int op) {
    int truth = compare_truth(left, right, op);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

// `member in container` for an exact tuple or list, as its own search runs
// it: each element compared with `member` in order, the element on the
// left, up to the first equal one. 1 or 0, or -1 to give up at an element
// before that which is not a plain scalar (its `==` may be user code).
int found_in_elements(PyObject* member, PyObject* container) {
    bool tuple = PyTuple_CheckExact(container);
    PyObject** elements = tuple ? &PyTuple_GET_ITEM(container, 0) : reinterpret_cast<PyListObject*>(container)->ob_item;
    for (Py_ssize_t i = 0, n = Py_SIZE(container); i < n; ++i) {
        PyObject* element = elements[i];
        if (element == member) return 1;
        // Gives up on an element that is not a plain scalar.
        int equal = compare_truth(element, member, Py_EQ);
        if (equal != 0) return equal;
    }
    return 0;
}

// `known` is a constant container the compiler found to hold plain scalars.
PyObject* contains(PyObject* member, PyObject* container, PyObject* known, bool negate) {
    int found;
    if ((PyTuple_CheckExact(container) || PyList_CheckExact(container)) && plain_scalar(member)) {
        found = found_in_elements(member, container);
        if (found < 0) return nullptr;
    } else if (PyUnicode_CheckExact(container) && PyUnicode_CheckExact(member)) {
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

// The step loop, kept out of run() so that the common shapes, answered
// above it, pay for none of its frame.
}  // namespace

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

}  // namespace vexo::compiled
