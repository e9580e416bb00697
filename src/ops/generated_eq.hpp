// Instances of classes whose `==` is the one `dataclasses` writes for them:
// `self is other`, else (for two instances of one class) each compared
// field in turn, `self.f == other.f`, else NotImplemented.
//
// The method is recognised by what it does, not by where it came from: its
// code must be, instruction for instruction, the code that template compiles
// to, and the names it reaches (the fields, `__class__`, NotImplemented)
// must resolve without running user code. Such an `==` may then be answered
// here instead of by calling it, as long as nobody could see the call.
#pragma once

#include <Python.h>

#include "../handle.hpp"

namespace vexo::ops {

// An interned str for `text`, made once and kept for good.
PyObject* interned(const char* text);

// The names the generated `==` of `type` reaches: `__class__`, the fields
// it compares in order, `NotImplemented` (a tuple held by the method's
// code); NULL if `type` has no such `==`.
PyObject* generated_eq_fields(PyTypeObject* type);

// Whether a call of a Python function may be left out unseen right now: no
// tracer, profiler, sys.monitoring tool or frame-evaluation hook, and room
// enough below both recursion limits for the call to run as it would.
bool calls_unseen();

// Field `name` of an instance of a class `generated_eq_fields` took, read
// as the generated `==` reads it; NULL if it is missing.
Ref read_field(PyObject* obj, PyObject* name);

// The generated `==` of two instances of one such class, `left` as self:
// identity, or every field equal (no identity shortcut per field).
bool fields_equal(PyObject* left, PyObject* right, PyObject* fields);

}  // namespace vexo::ops
