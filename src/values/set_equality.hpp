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

#include "core/scratch.hpp"
#include "values/set_index_hash.hpp"
#include "core/seq.hpp"

namespace vexo {

// `left == right` by rich comparison, with no identity shortcut. A raising
// `__eq__` counts as unequal (its exception is dropped); a raising truth
// test of the result propagates.
bool items_equal(PyObject* left, PyObject* right);

// Which operand of `==` a stored entry is when a probe is compared with it.
enum class EntrySide { Left, Right };

// Open-addressing index of plain values by hash. It borrows the values: the
// owner keeps them alive for as long as the index.
//
// A slot is one word: the tagged value in the low 48 bits (user-space
// addresses fit there) and 16 further bits of its hash above, so a probe
// passes over most slots of other values without reading the value. The
// slot words and the top halves of the spread hashes are kept apart, in the
// order the values came, for regrowing the slots; the slots always hold what
// placing those values in that order gives, so taking out the value added
// last only empties its slot.
class HashIndex {
public:
    // Whether an entry equals `probe` (`==` with the entry on `side`).
    bool find(const Hashed& probe, EntrySide side);
    // Adds a value known to have no equal entry (no comparison is made).
    void add(const Hashed& value);
    // `find`, then `add` of the probe where nothing equal was found, in one
    // walk of the slots; whether an equal entry was found (else the probe
    // was added).
    bool find_or_add(const Hashed& probe, EntrySide side);
    // The same, then `on_added()` for an added probe, which is taken out
    // again should that throw: the index holds no value its owner does not.
    template <class OnAdded>
    bool find_or_add(const Hashed& probe, EntrySide side, OnAdded&& on_added) {
        bool found = find_or_add(probe, side);
        if (!found) {
            try {
                on_added();
            } catch (...) {
                remove(probe);
                throw;
            }
        }
        return found;
    }
    // Takes out the entry that is `value` itself (hashed as when added).
    void remove(const Hashed& value) noexcept;
    // Room for `count` more values without growing, as far as a modest
    // table goes: beyond it the index grows as values come.
    void expect(std::size_t count);
    void clear() noexcept;

private:
    static constexpr int pointer_bits = 48;
    static constexpr std::uint64_t fragment_bits = ~std::uint64_t(0) << pointer_bits;
    // The hash spread over all 64 bits: its top bits give the home slot.
    static std::uint64_t spread(Py_hash_t hash) noexcept;
    // Bits of the spread hash below any home's, placed above the pointer.
    static std::uint64_t fragment(std::uint64_t spread) noexcept { return (spread << 32) & fragment_bits; }
    std::size_t home(std::uint64_t spread) const noexcept { return std::size_t(spread >> shift_); }
    // A home from the spread hash's top half (slots are at most 2^32).
    std::size_t home_of_top(std::uint32_t top) const noexcept { return std::size_t(top >> (shift_ - 32)); }
    // Whether `count` values would fill the slots past three fifths.
    bool full(std::size_t count) const noexcept { return count * 5 > slots_.size() * 3; }
    // Whether the value in a used slot whose fragment matches equals the probe.
    static bool holds_equal(std::uintptr_t tagged, const Hashed& probe, EntrySide side);
    std::uintptr_t tagged_of(std::uint64_t slot) const noexcept { return slot & ~fragment_mask_; }
    // Grows (or widens) the slots so that one more value of this tag fits.
    void make_room(std::uintptr_t tagged);
    // Records a value whose slot word is `word`; its slot is filled apart.
    void enter(std::uint64_t word, std::uint64_t spread);
    void place(std::uint64_t word, std::uint32_t top) noexcept;
    // New slots of `size`, each value placed again in the order added.
    void resize(std::size_t size, std::uint64_t fragment_mask);
    // Empty slots filled, or all emptied and filled again.
    void place_all() noexcept;
    void replace_all() noexcept;

    ScratchVec<std::uint64_t> slots_;  // size 0 or a power of two; 0: empty
    // Every indexed value in the order added: its slot word, and the top
    // half of its spread hash (kept small so the scratch pool keeps them).
    ScratchVec<std::uint64_t> words_;
    ScratchVec<std::uint32_t> tops_;
    int shift_ = 64;
    // The fragment's bits, or none once an address needs more than 48 bits:
    // every slot then holds the whole tagged value.
    std::uint64_t fragment_mask_ = fragment_bits;
};

// An ordered run of values that answers "is an equal value among them?"
// exactly as a scan from the first to the last would, stopping at the first
// equal one. Values are held by strong references.
class EqualitySet {
public:
    EqualitySet() { note_new_set(); }
    // Room for `expected` values, held and indexed.
    explicit EqualitySet(std::size_t expected) : EqualitySet() {
        values_.reserve(expected);
        index_.expect(expected);
    }

    bool contains(PyObject* probe, EntrySide side);
    // Appends `value` unless an equal one is held (held values on the left).
    bool admit(PyObject* value);
    // Admits the first occurrence of each of `items` not equal to a held
    // value, in order: what admitting each value of distinct_set(items)
    // gives. Done in one pass over this set's index where every comparison
    // it takes is between indexed values (so no user code runs and `==` is
    // an equivalence); otherwise the set is left as it was and the answer
    // is false.
    bool admit_distinct_indexed(std::span<PyObject* const> items);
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
    bool held_as_indexed();
    void add_to_index(const Hashed& value);
    // Counts a value among the held ones (indexed or equal to one that is).
    void hold(const Hashed& value);
    void stop_indexing() noexcept;
    // Indexes a value just appended, or stops indexing for a non-plain one.
    void index_appended(PyObject* value);

    ItemVec values_;
    HashIndex index_;
    // Every held value is plain and indexed (values equal to an indexed one
    // may be left out of the index: for plain values `==` is transitive).
    bool indexed_ = true;
    std::uint8_t families_ = 0;  // the Family bits of the held values
    // Held values whose class may change, checked after user code runs,
    // and when they (and the held lists and dicts) were last seen as indexed.
    std::vector<PyObject*> movable_;
    std::uint64_t checked_at_ = 0;
};

// The first occurrence of each value, in input order.
EqualitySet distinct_set(std::span<PyObject* const> items);
ItemVec distinct_items(std::span<PyObject* const> items);

}  // namespace vexo
