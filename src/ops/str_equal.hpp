// Equality of two exact strs without a rich comparison call.
#pragma once

#include <Python.h>

#include <cstring>

namespace vexo {

// `a == b` for two exact strs, as the interpreter answers it: the same
// length, kind and code points (strs are stored in their narrowest kind).
// Runs no user code and cannot fail.
inline bool exact_strs_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(length) * PyUnicode_KIND(a)) == 0;
}

}  // namespace vexo
