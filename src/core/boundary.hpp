// The call boundary: the one place where C++ failures become Python
// exceptions. Every method entry (entry.hpp) and the type's own slots run
// their body through it.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "core/binding.hpp"
#include "core/handle.hpp"

namespace vexo {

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

}  // namespace vexo
