// Key text: the UTF-8 of a key's repr(), by which group_by and join match
// keys (never by the keys' own hashing or equality), and the table that
// looks texts up.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <unordered_map>

#include "../handle.hpp"

namespace vexo {

// The key text of `key`. A raising repr() is reported as unraisable and
// gives "<unprintable T object>"; never throws a Python failure.
std::string key_text(PyObject* key);

// Hashes texts with the interpreter's own keyed string hash, whose secret is
// drawn per process from the OS random source, so hostile keys cannot be
// chosen to collide. Not noexcept on purpose: the table then caches each
// node's hash instead of recomputing it on every rehash.
struct KeyTextHash {
    std::size_t operator()(const std::string& text) const;
};

template <class Value>
using KeyTextMap = std::unordered_map<std::string, Value, KeyTextHash>;

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
