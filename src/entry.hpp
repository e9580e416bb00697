// Method entry points: each call runs in the fixed order
// bind -> access -> convert -> operate -> release, inside the call boundary
// (core/boundary.hpp).
#pragma once

#include <Python.h>

#include "core/boundary.hpp"
#include "core/binding.hpp"
#include "core/handle.hpp"
#include "core/seq.hpp"
#include "values/dying_receiver.hpp"

namespace vexo {

using NoArgsOp = Ref (*)(const SeqObject& self);
using ArgsOp = Ref (*)(const SeqObject& self, const Args& args);
// An operator that may take over the items' references of a receiver
// that dies as it returns (`dying`: see values/dying_receiver.hpp).
using HandoverOp = Ref (*)(const SeqObject& self, const Args& args, bool dying);
using NoArgsHandoverOp = Ref (*)(const SeqObject& self, bool dying);

template <NoArgsOp op>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return boundary([&] {
        AccessGuard access(self, Access::Shared);
        return op(*access);
    });
}

// A call with arguments in the fixed order; `operate(receiver, values)`.
template <const ArgSpec& desc, class Operate>
PyObject* call_with_args(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         Operate&& operate) noexcept {
    return boundary([&] {
        Slots slots = bind_vector(desc, args, PyVectorcall_NARGS(nargs), kwnames);
        AccessGuard access(self, desc.access);
        Args values = convert_args(desc, slots);
        return operate(*access, values);
    });
}

template <const ArgSpec& desc, ArgsOp op>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_with_args<desc>(self, args, nargs, kwnames, op);
}

// The VexoSeq type's own descriptor of the method `name`, found once and
// held for good, so that no other object can take its address.
inline PyObject* own_descriptor(PyObject*& found, const char* name) noexcept {
    if (found != nullptr) return found;
    PyTypeObject* type = seq_type();
    PyObject* key = type != nullptr ? PyUnicode_InternFromString(name) : nullptr;
    if (key == nullptr) return PyErr_Clear(), nullptr;
    found = Py_XNewRef(_PyType_Lookup(type, key));
    Py_DECREF(key);
    return found;
}

template <const ArgSpec& desc, HandoverOp op>
PyObject* handover_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_with_args<desc>(self, args, nargs, kwnames, [&](const SeqObject& receiver, const Args& values) {
        static PyObject* descriptor = nullptr;
        PyObject* own = own_descriptor(descriptor, desc.name);
        return op(receiver, values, receiver_dying(self, args, PyVectorcall_NARGS(nargs), kwnames, own));
    });
}

template <NoArgsHandoverOp op, const char* name>
PyObject* noargs_handover_entry(PyObject* self, PyObject*) noexcept {
    return boundary([&] {
        AccessGuard access(self, Access::Shared);
        static PyObject* descriptor = nullptr;
        return op(*access, receiver_dying(self, own_descriptor(descriptor, name)));
    });
}

}  // namespace vexo
