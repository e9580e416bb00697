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

#include <vector>

#include "core/handle.hpp"
#include "values/interpreter_layout.hpp"

namespace vexo {

// The fields a class's generated `==` compares, and where its instances
// keep them.
struct GeneratedEq {
    // `__class__`, the fields in order, `NotImplemented`: the names the
    // method reaches (a tuple held by its code).
    PyObject* names = nullptr;
    std::vector<AttributePlace> places;  // one per field

    Py_ssize_t field_count() const noexcept { return Py_ssize_t(places.size()); }
    PyObject* field_name(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(names, i + 1); }
};

// The generated `==` of `type`, or NULL if it has no such `==`. What it
// points to holds until this is asked about another class.
const GeneratedEq* generated_eq(PyTypeObject* type);

// Field `name` of an instance of a class `generated_eq` took, read by the
// generic lookup; NULL if it is missing.
Ref look_up_field(PyObject* obj, PyObject* name);

// Field `i` of an instance of the class `eq` was found for, read as its
// `==` reads it: from where the instance keeps it, or else by the lookup.
inline Ref read_field(PyObject* obj, const GeneratedEq& eq, Py_ssize_t i) {
    if (PyObject* value = read_place(obj, eq.places[std::size_t(i)])) return Ref::borrow(value);
    return look_up_field(obj, eq.field_name(i));
}

// The generated `==` of two instances of one such class, `left` as self:
// identity, or every field equal (no identity shortcut per field).
bool fields_equal(PyObject* left, PyObject* right, const GeneratedEq& eq);

}  // namespace vexo
