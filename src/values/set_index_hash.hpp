// Which values the set index takes, and the hash it files each one under.
//
// A value is taken when its `==` with any other value taken runs no user
// code, never fails and agrees with the hash given here, which runs no user
// code either. Everything else is compared pair by pair.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/handle.hpp"
#include "values/interpreter_layout.hpp"
#include "values/unobserved.hpp"

namespace vexo {

// How a value is compared when found in the index.
enum class ComparedAs : std::uint8_t {
    // A one-digit exact int: its hash is its value (but -1 hashes as -2),
    // so two of them with the same hash other than -2 are equal.
    SmallInt,
    // Equality is identity: the type keeps `object`'s own comparison.
    Identity,
    // A float, complex or Decimal (or a float subclass): it may be a NaN,
    // unequal to itself.
    MaybeNan,
    // An instance of a class whose `==` is the generated one.
    Fields,
    // Anything else taken: equal to itself.
    Value,
};

// Values taken by the index:
// - exact int, bool, float, complex, str, None, and bytes (unless the
//   interpreter warns when bytes meet str or int: the warning may be
//   user code);
// - exact date, time, datetime and timedelta, naive or with a tzinfo that
//   is exactly `datetime.timezone` (any other runs its own `utcoffset`), but
//   a time whose offset has microseconds;
// - exact tuples and frozensets of the above (nested a few levels at most);
// - rows: exact lists and dicts (keys as above) of the above and of rows,
//   and tuples holding rows, hashed by the index itself (a dict over its
//   items in any order);
// - subclasses of tuple, int, str, float and bytes whose type keeps the
//   base's comparison and hash, holding what the base may hold;
// - instances of classes whose `==` is the one `dataclasses` generates (see
//   generated_eq.hpp), whose compared fields hold what a row may, while no
//   tracer, profiler or monitoring tool could see that `==` left uncalled;
// - the C implementation's exact `decimal.Decimal`, but a signalling NaN;
// - objects whose type keeps `object`'s own rich comparison: `==` is
//   identity, so they are indexed by address and never hashed (their
//   `__hash__` may be user code).
// A Decimal compared with anything but an int, a bool or a Decimal sets the
// context's FloatOperation flag or asks `numbers.Rational`, whose subclass
// hooks are user code: one index mixes Decimals only with ints and bools.
struct Hashed {
    PyObject* value;
    Py_hash_t hash;
    ComparedAs compared_as;
    std::uint8_t family;  // the Family bits below
};

namespace Family {
inline constexpr std::uint8_t Decimal = 1;
inline constexpr std::uint8_t NotIntegral = 2;  // neither int, bool nor Decimal
// A value of a mutable type (a subclass, or an identity-compared object's
// class) or a module: its class, or its class's comparison, may change
// when user code runs, so it must be checked again after that.
inline constexpr std::uint8_t Movable = 4;
// A value that holds a list or a dict, or a dataclass instance: user code
// may change its contents, and so its hash.
inline constexpr std::uint8_t Mutable = 8;
// A dataclass instance: its `==` reads `__class__` of whatever it meets.
inline constexpr std::uint8_t Fields = 16;
// A value of a class that is not a builtin one (an identity-compared object,
// a builtin's subclass): reading its `__class__` may be user code.
inline constexpr std::uint8_t Foreign = 32;
}  // namespace Family

// Hashes a value the index takes; false (and nothing computed) for any other.
bool hash_indexable(PyObject* obj, Hashed& out);

// Whether a movable value, taken before, is still compared as it was.
bool still_indexable(PyObject* value) noexcept;

// `hash_indexable`, with the commonest values settled inline.
inline bool hash_probe(PyObject* obj, Hashed& out) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
        out = {obj, value == -1 ? -2 : Py_hash_t(value), ComparedAs::SmallInt, 0};
        return true;
    }
    if (type == &PyUnicode_Type) {
        // A str keeps its hash once computed; computing it cannot fail.
        Py_hash_t hash = cached_str_hash(obj);
        if (hash == -1) hash = PyObject_Hash(obj);
        out = {obj, hash, ComparedAs::Value, Family::NotIntegral};
        return true;
    }
    return hash_indexable(obj, out);
}

}  // namespace vexo
