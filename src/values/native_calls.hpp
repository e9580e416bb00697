// The interpreter's C functions that the paths skipping user code may call.
//
// THE RULE. A path that answers without calling user code (a compiled step,
// the set index and its row hashing, the generated-`==` rows, the key codes
// of group_by and join, order_by's native comparisons, the numeric folds)
// may call only C functions that can neither run Python code nor check for
// signals. A signal check runs the program's handlers (and, in 3.13, a
// collection that is due, with its finalizers and weak-reference callbacks):
// a handler's exception, KeyboardInterrupt above all, must reach the caller
// from the real call, at the point in the sequence of user code where the
// interpreter would have raised it. A path may skip a check the real call
// would make (the signal then waits for the next one, as it would for any
// C code holding the lock); it never makes one, since a failure it drops
// could be the program's.
//
// A failure of a function listed below (MemoryError, ZeroDivisionError,
// OverflowError, a ValueError of its own) ran none of the program's code,
// so a compiled step may drop it and leave the real call to raise it again.
//
// What each native path calls, by 3.13's sources, and why no program code
// can be reached. "Exact" means the type itself, not a subclass; a built-in
// type's slots cannot be replaced.
//
// Numbers (compiled steps: binary operators, unary operators, abs, compare)
//   int + - & | ^ >> <<, unary - ~, abs    long_add/long_sub/long_bitwise/
//       long_rshift/long_lshift/long_neg/long_invert/long_abs: digit loops
//       with no signal check; a huge shift fails with OverflowError or
//       MemoryError only.
//   int *                    both compact only: long_mul's one-word product.
//       Wider operands go through k_mul/x_mul, which check for signals.
//   int //, %                both compact only: fast_floor_div/fast_mod, or a
//       one-digit divisor (divrem1/rem1). Wider ones use x_divrem, which
//       checks for signals, and past about 300 digits the Python module
//       `_pylong` (replaceable through sys.modules).
//   int /                    both below 2**53 only: long_true_divide's
//       double path. Others divide by x_divrem.
//   int ** int               never: long_pow multiplies by x_mul and checks
//       for signals itself.
//   float (and float with int) + - * / // % **, unary -, abs
//       float_* on doubles; an int operand is converted by PyLong_AsDouble
//       (no check; OverflowError past a double).
//   str + str                PyUnicode_Concat: copies code points.
//   ==, <, ... of int, float, bool, str, None (PyObject_RichCompare)
//       long_richcompare, float_richcompare (its int paths shift and
//       compare digits), unicode_compare; None against others answers
//       NotImplemented, then TypeError or identity.
// Text (compiled steps: str(), str methods, in, len)
//   str(int)                 never the interpreter's: long_to_decimal_string
//       checks for signals once per digit, every int included, and hands
//       long ones to `_pylong`. A compact int is written here
//       (compact_int_text); wider ones take the real call.
//   str(float), str(bool), str(None)   float_repr (PyOS_double_to_string),
//       the constant names.
//   str.lower/upper/strip/lstrip/rstrip(), startswith/endswith(one arg),
//   PyUnicode_Contains       read code points; a wrong argument fails with
//       TypeError naming its type.
//   len() of exact str, bytes, tuple, list, dict, set, frozenset   sizes.
//   PyObject_IsTrue of exact int, float, bool, str, None, tuple, list, dict
//       their own sizes and values.
// Lookups (compiled loads, generated-`==` fields, module and sys globals)
//   PyDict_GetItemWithError, PyDict_Contains, PyDict_GetItemStringRef by an
//       exact str in a dict holding exact strs only (keys_all_exact_str):
//       unicode hash and compare. A dict that may hold other keys could
//       meet a key of the program's with the same hash: such dicts are
//       refused (the loaded modules) or not read.
//   PySequence_Contains on a constant tuple or frozenset of plain scalars,
//       with a plain scalar: the comparisons and hashes above.
//   PyObject_GenericGetAttr of an instance whose own attributes hold exact
//       strs only, on a class where nothing acts on the lookup (see
//       interpreter_layout.hpp): a dict read; a miss makes an AttributeError.
//   _PyType_Lookup, PyUnstable_Type_AssignVersionTag, PyType_IsSubtype:
//       the type cache and the MRO, no code.
//   sys.monitoring.get_tool(i): its own C function, known by its module and
//       name (a replaced one is not called): reads the tools' names.
// Hashes (set index, key table)
//   PyObject_Hash of exact int, bool, float, complex, str, bytes, None,
//       tuples and frozensets of them (the frozenset's kept hash), exact
//       date/time/datetime/timedelta (a tzinfo of exactly `timezone`, whose
//       C utcoffset() is a fixed delta) and the C Decimal (mpdecimal's
//       arithmetic, no signal check; a signalling NaN fails with TypeError).
// Allocation
//   PyLong_From*, PyFloat_FromDouble, PyUnicode_New, PyTuple_New, the
//       sequence's own buffers: memory only. Making a tracked object (a
//       tuple) may make a collection due; 3.13 only schedules it for the
//       next check (the eval breaker), where the walks' per-item test sees it.
// Insertions (to_dict's runs answered ahead)
//   _PyDict_SetItem_Take2 into the call's own new dict, while every key is
//       an exact str or int: their hash and compare, and the table's
//       growth (memory only). A replaced value is an answer had without a
//       call, still held by its item, so releasing it frees nothing.
// Pairs (join's runs answered ahead)
//   PyTuple_New and PyObject_GC_UnTrack for each pair: memory only, as
//       above. A run ends after the item whose pairs changed the eval
//       breaker, so a collection they make due is done by the next item's
//       real call, as in the general walk.
// Releases (a dying receiver's handover, core/seq.hpp)
//   Py_DECREF of an item whose count is above one: no deallocation, so
//   nothing runs; an item at its last reference is never released there.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <opcode.h>

namespace vexo {

// An exact int (or a bool) of at most one digit.
inline bool compact_int(PyObject* obj) noexcept {
    return (Py_IS_TYPE(obj, &PyLong_Type) || Py_IS_TYPE(obj, &PyBool_Type)) &&
           PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj));
}

// An exact int (or a bool) below 2**53 in magnitude: one that a double
// holds exactly, which true division of two of them takes without dividing
// digits.
inline bool int_in_double(PyObject* obj) noexcept {
    if (compact_int(obj)) return true;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);  // an exact int: its digits only
    constexpr long long limit = 1LL << 53;
    return overflow == 0 && value > -limit && value < limit;
}

// Whether the binary operator `op` (NB_*) of two plain numbers (exact int,
// bool or float) is computed without a signal check or Python code: every
// operator where a float takes part; for two ints, as the table above says.
inline bool number_op_native(PyObject* left, PyObject* right, int op) noexcept {
    if (!PyLong_Check(left) || !PyLong_Check(right)) return true;
    switch (op) {
        case NB_MULTIPLY:
        case NB_FLOOR_DIVIDE:
        case NB_REMAINDER: return compact_int(left) && compact_int(right);
        case NB_TRUE_DIVIDE: return int_in_double(left) && int_in_double(right);
        case NB_POWER: return false;
        default: return true;
    }
}

// str() of a compact exact int, as a new str of its decimal digits (the
// interpreter's str() makes a new one too); NULL on failure to allocate.
inline PyObject* compact_int_text(PyObject* obj) noexcept {
    char digits[24];
    long long value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Py_ssize_t length = end - digits;
    PyObject* text = PyUnicode_New(length, 127);
    if (text == nullptr) return nullptr;
    std::memcpy(PyUnicode_DATA(text), digits, std::size_t(length));
    return text;
}

}  // namespace vexo
