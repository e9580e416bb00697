// Equality of two exact strs without a rich comparison call: the one rule,
// used by the set index, the key table (whose packed short texts rest on it:
// see probe_of_str) and the compiled comparisons.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "values/interpreter_layout.hpp"

namespace vexo {

// `a == b` for two exact strs, as the interpreter answers it: the same
// length, kind and code points (strs are stored in their narrowest kind).
// Runs no user code and cannot fail.
inline bool same_bytes(const void* a, const void* b, std::size_t size) noexcept {
    // 8 to 16 bytes (most keys): two overlapping words each, no call.
    if (size >= 8 && size <= 16) {
        std::uint64_t a_head, a_tail, b_head, b_tail;
        std::memcpy(&a_head, a, 8);
        std::memcpy(&b_head, b, 8);
        std::memcpy(&a_tail, static_cast<const char*>(a) + size - 8, 8);
        std::memcpy(&b_tail, static_cast<const char*>(b) + size - 8, 8);
        return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
    }
    return std::memcmp(a, b, size) == 0;
}

inline bool exact_strs_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           same_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(length) * PyUnicode_KIND(a));
}

// The same, where either str may keep its hash (keys, attribute values):
// equal strs hash alike, so two hashes known and different decide at once.
inline bool exact_strs_equal_hashed(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_hash_t a_hash = cached_str_hash(a), b_hash = cached_str_hash(b);
    if (a_hash != -1 && b_hash != -1 && a_hash != b_hash) return false;
    return exact_strs_equal(a, b);
}

}  // namespace vexo
