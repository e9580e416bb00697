// Key text: the UTF-8 of a key's repr(), by which group_by and join match
// keys (never by the keys' own hashing or equality), and value codes, the
// cheaper stand-in for it on keys of exact built-in kinds. The table that
// looks keys up by either is in key_table.hpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/handle.hpp"

namespace vexo {

// The key text of `key`. A raising repr() is reported as unraisable and
// gives "<unprintable T object>"; never throws a Python failure.
std::string key_text(PyObject* key);

// The interpreter's own keyed string hash over a text. Its secret is drawn
// per process from the OS random source, so hostile keys cannot be chosen
// to collide.
std::size_t key_text_hash(std::string_view text);

// What a key table is keyed by: the value of exact ints within 64 bits, exact
// strs themselves (a str's text is equal to another's exactly when the strs
// are equal), the value codes of plain keys (see append_value_code), or key
// texts.
enum class KeyMode : std::uint8_t { Ints, Strs, Codes, Texts };

// A seeded mix of 8-byte words: a fraction of the cost of the keyed string
// hash on the short codes of numbers and dates. The seed, drawn per table
// from the interpreter's hash secret, keeps chosen keys from colliding.
inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t word) noexcept {
    h ^= word;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

inline std::uint64_t value_code_hash(std::string_view code, std::uint64_t seed) noexcept {
    std::uint64_t h = seed ^ code.size();
    std::size_t i = 0;
    for (; i + 8 <= code.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, code.data() + i, 8);
        h = mix_word(h, word);
    }
    if (i < code.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, code.data() + i, code.size() - i);
        h = mix_word(h, word);
    }
    return h;
}

// A seed for one table's hash of ints and value codes.
std::uint64_t fresh_table_seed();

// Value codes. A key of an exact built-in kind whose repr() runs no user
// code and cannot fail gets a value code: a compact form that two such keys
// share exactly when their key texts are equal, found without building any
// text. Appends the code of `key` to `out` and says whether it has one.
bool append_value_code(PyObject* key, std::string& out);

// The value of an exact int within 64 bits: two such ints have equal key
// texts exactly when their values are equal.
inline bool exact_int64(PyObject* key, std::int64_t& value) {
    if (!PyLong_CheckExact(key)) return false;
    auto* number = reinterpret_cast<PyLongObject*>(key);
    if (PyUnstable_Long_IsCompact(number)) {  // one machine word, read in place
        value = PyUnstable_Long_CompactValue(number);
        return true;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(key, &overflow);
    return overflow == 0;
}

// Whether a repr() made here could nest as deep as the reprs of value-coded
// keys do without reaching the interpreter's recursion limit (which would
// make such a key unprintable). The same at every key of one call.
bool repr_has_headroom();

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
