// Method entry points: the one place where C++ failures become Python
// exceptions, and where each call runs in the fixed order
// bind -> access -> convert -> operate -> release.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "binding.hpp"
#include "handle.hpp"
#include "seq.hpp"

namespace vexo {

using NoArgsOp = Ref (*)(const SeqObject& self);
using ArgsOp = Ref (*)(const SeqObject& self, const Args& args);

// Runs `body` and returns its new reference, or NULL with the exception set.
// Nothing escapes: a std::bad_alloc becomes MemoryError, any other C++
// exception the internal error.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        try {
            return body().release();
        } catch (PyFailure& failure) {
            failure.restore();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& error) {
            throw_internal(error.what());
        } catch (...) {
            throw_internal("unknown C++ exception");
        }
    } catch (PyFailure& failure) {
        failure.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
    return nullptr;
}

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
