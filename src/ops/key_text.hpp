// Key text: the UTF-8 of a key's repr(), by which group_by and join match
// keys (never by the keys' own hashing or equality), and the index that
// looks texts up.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../handle.hpp"

namespace vexo {

// The key text of `key`. A raising repr() is reported as unraisable and
// gives "<unprintable T object>"; never throws a Python failure.
std::string key_text(PyObject* key);

// Gives each distinct text a position 0, 1, 2, ... in order of first
// appearance; callers keep their per-text data in vectors by position.
//
// Texts are hashed with the interpreter's own keyed string hash, whose
// secret is drawn per process from the OS random source, so hostile keys
// cannot be chosen to collide. Open addressing over a flat slot array keeps
// a lookup to one or two cache lines even with a million distinct texts.
class KeyTextIndex {
public:
    static constexpr std::size_t absent = static_cast<std::size_t>(-1);

    // The position of `text`, and whether it was new (and so given the next
    // position).
    std::pair<std::size_t, bool> intern(std::string&& text);
    // The position of `text`, or `absent`.
    std::size_t find(std::string_view text) const;
    std::size_t size() const noexcept { return texts_.size(); }

private:
    struct Slot {
        std::size_t hash;
        std::size_t position;  // absent: empty slot
    };
    static std::size_t hash(std::string_view text);
    // The slot holding `text`, or the empty slot where it would go.
    std::size_t probe(std::string_view text, std::size_t hash) const;
    void grow();

    std::vector<std::string> texts_;
    std::vector<Slot> slots_;  // size is zero or a power of two, at most half full
};

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
