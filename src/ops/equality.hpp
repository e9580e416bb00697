// Equality of items under Python `==`, and the first-occurrence filters the
// set operations are made of.
//
// Membership is defined by pairwise scans with `==`: the scans decide the
// result, the order of comparisons and so which user code runs. Where every
// value involved is plain (see `Hashed`), no user code can run and `==`
// agrees with the hash, so a hash index gives the scan's answer in constant
// time; anything else is scanned pair by pair.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ops.hpp"

namespace vexo::ops {

// `left == right` by rich comparison, with no identity shortcut. A raising
// `__eq__` counts as unequal (its exception is dropped); a raising truth
// test of the result propagates.
bool items_equal(PyObject* left, PyObject* right);

// Marks that user code may have run inside a set operation (a key selector
// was called, or values were compared pair by pair). Indexes holding objects
// whose class can be changed check them again before their next use.
void note_user_code() noexcept;

// `key_selector(item)`, noted as user code.
Ref key_of(PyObject* key_selector, PyObject* item);

// Which operand of `==` a stored entry is when a probe is compared with it.
enum class EntrySide { Left, Right };

// How a value is compared when found in the index.
enum class Shape : std::uint8_t {
    // A one-digit exact int: its hash is its value (but -1 hashes as -2),
    // so two of them with the same hash other than -2 are equal.
    SmallInt,
    // Equality is identity: the type keeps `object`'s own comparison.
    Identity,
    // A float, complex or Decimal: it may be a NaN, unequal to itself.
    MaybeNan,
    Value,
};

// Plain values: those whose `==` with any other plain value runs no user
// code, never fails and agrees with a hash that runs no user code.
// - exact int, bool, float, complex, str, None, and bytes (unless the
//   interpreter warns when bytes meet str or int: the warning may be
//   user code);
// - exact date, time, datetime and timedelta, naive or with a tzinfo that
//   is exactly `datetime.timezone` (any other runs its own `utcoffset`);
// - exact tuples and frozensets of the above (nested a few levels at most);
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
    Shape shape;
    std::uint8_t family;  // the Family bits below
};

namespace Family {
inline constexpr std::uint8_t Decimal = 1;
inline constexpr std::uint8_t NotIntegral = 2;  // neither int, bool nor Decimal
// An identity-compared object whose class may still change (its type is
// mutable, or it is a module), so it must be checked after user code runs.
inline constexpr std::uint8_t Movable = 4;
}  // namespace Family

// Hashes a plain value; false (and nothing computed) for any other.
bool hash_plain(PyObject* obj, Hashed& out);

// Open-addressing index of plain values by hash. It borrows the values: the
// owner keeps them alive for as long as the index.
class HashIndex {
public:
    // An entry equal to `probe` (same hash, then `==` with the entry on
    // `side`), or NULL.
    PyObject* find(const Hashed& probe, EntrySide side);
    // Adds a value known to have no equal entry (no comparison is made).
    void add(const Hashed& value);
    void clear() noexcept;

private:
    struct Slot {
        std::uintptr_t tagged;  // the value, its low bits tagging its shape; 0: empty
        Py_hash_t hash;
    };
    std::size_t home(Py_hash_t hash) const noexcept;
    void place(Slot slot) noexcept;
    void grow();

    std::vector<Slot> slots_;  // size 0 or a power of two
    std::size_t used_ = 0;
    int shift_ = 64;
};

// An ordered run of values that answers "is an equal value among them?"
// exactly as a scan from the first to the last would, stopping at the first
// equal one. Values are held by strong references.
class EqualitySet {
public:
    EqualitySet() = default;
    explicit EqualitySet(std::size_t expected) { values_.reserve(expected); }

    bool contains(PyObject* probe, EntrySide side);
    // Appends `value` unless an equal one is held (held values on the left).
    bool admit(PyObject* value);
    // Appends `value` even when an equal one is held.
    void append(Ref value);

    std::span<PyObject* const> values() const noexcept { return values_.items(); }
    std::size_t size() const noexcept { return values_.size(); }
    ItemVec take() noexcept { return std::move(values_); }

private:
    bool scan(PyObject* probe, EntrySide side);
    // Whether the index answers for `probe`: false when the set no longer
    // indexes, or when some held value and the probe may not meet in it.
    bool index_answers(const Hashed& probe);
    void add_to_index(const Hashed& value);
    void hold_movable(PyObject* value);
    // False, and indexing stopped, once a held movable object is no longer
    // compared by identity.
    bool movable_still_plain();
    void stop_indexing() noexcept;
    // Indexes a value just appended, or stops indexing for a non-plain one.
    void index_appended(PyObject* value);

    ItemVec values_;
    HashIndex index_;
    // Every held value is plain and indexed (values equal to an indexed one
    // may be left out of the index: for plain values `==` is transitive).
    bool indexed_ = true;
    std::uint8_t families_ = 0;  // the Family bits of the held values
    // Held identity-compared values whose class may change, and when they
    // were last seen still compared by identity.
    std::vector<PyObject*> movable_;
    std::uint64_t movable_checked_ = 0;
};

// The first occurrence of each value, in input order.
EqualitySet distinct_set(std::span<PyObject* const> items);
ItemVec distinct_items(std::span<PyObject* const> items);

// The first item for each key, in input order. Below two items the key
// selector is not called; otherwise once per item, in order, each key
// computed before its comparisons.
ItemVec distinct_items_by_key(std::span<PyObject* const> items, PyObject* key_selector);

}  // namespace vexo::ops
