// The numeric value of an item where it can be read without calling out.
#pragma once

#include <Python.h>

namespace vexo {

// Exact floats and small exact ints, read in place without calling out;
// an int's own float conversion gives the same double for them.
inline bool direct_value(PyObject* item, double& value) {
    if (PyFloat_CheckExact(item)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number)) {
            value = double(PyUnstable_Long_CompactValue(number));
            return true;
        }
    }
    return false;
}

}  // namespace vexo
