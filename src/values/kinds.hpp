// Kinds of values by what their operations can reach, for the paths that
// decide without calling out. Each predicate is exact: a subclass of a
// built-in type may override anything.
#pragma once

#include <Python.h>

namespace vexo {

// Numbers whose arithmetic, comparisons and truth are the built-in types' own
// C code: exact int, float and bool.
inline bool plain_number(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type;
}

// Scalars whose comparisons, hashes, truth and arithmetic are the built-in
// types' own C code, and whose release runs nothing: exact int, str, float,
// bool, and None. No user method can be reached through them.
inline bool plain_scalar(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           obj == Py_None;
}

// The scalars the set index takes as they are: the plain ones and exact
// complex, whose hash and `==` are its own C code too (the compiled steps
// leave complex to the call: they know no arithmetic of it).
inline bool indexable_scalar(PyObject* obj) { return plain_scalar(obj) || Py_TYPE(obj) == &PyComplex_Type; }

// Only a bool decides: 1 for True, 0 for False, -1 for anything else, whose
// truth is a test that may be a class's own code.
inline int bool_verdict(PyObject* answer) { return answer == Py_True ? 1 : answer == Py_False ? 0 : -1; }

}  // namespace vexo
