// Method entry points: each call runs in the fixed order
// bind -> access -> convert -> operate -> release, inside the call boundary
// (core/boundary.hpp).
#pragma once

#include <Python.h>

#include "core/boundary.hpp"
#include "core/binding.hpp"
#include "core/handle.hpp"
#include "core/seq.hpp"

namespace vexo {

using NoArgsOp = Ref (*)(const SeqObject& self);
using ArgsOp = Ref (*)(const SeqObject& self, const Args& args);

template <NoArgsOp op>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return boundary([&] {
        AccessGuard access(self, Access::Shared);
        return op(*access);
    });
}

template <const ArgSpec& desc, ArgsOp op>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return boundary([&] {
        Slots slots = bind_vector(desc, args, PyVectorcall_NARGS(nargs), kwnames);
        AccessGuard access(self, desc.access);
        Args values = convert_args(desc, slots);
        return op(*access, values);
    });
}

}  // namespace vexo
