#include "values/set_equality.hpp"
#include "values/generated_eq.hpp"
#include "values/str_equal.hpp"
#include "values/unobserved.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace vexo {

// ---------------------------------------------------------------------------
// Item equality
// ---------------------------------------------------------------------------

bool items_equal(PyObject* left, PyObject* right) {
    PyObject* result = PyObject_RichCompare(left, right, Py_EQ);
    if (result == nullptr) {
        // A failing __eq__ means "not equal"; its exception goes no further.
        discard_ordinary_error();
        return false;
    }
    Ref held = Ref::steal(result);
    int truth = PyObject_IsTrue(result);
    if (truth < 0) throw_pending();
    return truth == 1;
}

namespace {

// `==` between indexed values. Identity implies equality for all of them but
// a float, a complex or a Decimal (NaN), so the comparison is skipped only
// there; everything else is the very comparison the pairwise scan would make.
[[gnu::noinline]] bool indexed_equal(PyObject* entry, const Hashed& probe, EntrySide side) {
    if (entry == probe.value && probe.compared_as != ComparedAs::MaybeNan) return true;
    if (probe.compared_as == ComparedAs::Fields) {
        PyObject* left = side == EntrySide::Left ? entry : probe.value;
        PyObject* right = side == EntrySide::Left ? probe.value : entry;
        if (const GeneratedEq* eq = generated_eq(Py_TYPE(probe.value))) return fields_equal(left, right, *eq);
    }
    if (PyUnicode_CheckExact(entry) && PyUnicode_CheckExact(probe.value)) return exact_strs_equal(entry, probe.value);
    return side == EntrySide::Left ? items_equal(entry, probe.value) : items_equal(probe.value, entry);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hash index
// ---------------------------------------------------------------------------

namespace {

// Objects are at least 8-aligned: the low bits of a slot tag how it is compared. A
// one-digit int is kept as its value rather than its address, so two of
// them are told apart without reading either (a slot holds only part of
// the hash); every caller asks only whether an equal value is held.
constexpr std::uintptr_t small_int_tag = 1;
constexpr std::uintptr_t identity_tag = 2;
constexpr int small_int_shift = 3;

Py_ssize_t compact_value(PyObject* obj) noexcept {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
}

// One digit is 30 bits: the value and its sign fit 32.
Py_ssize_t kept_int(std::uintptr_t tagged) noexcept {
    return std::int32_t(std::uint32_t(tagged >> small_int_shift));
}

PyObject* untag(std::uintptr_t tagged) noexcept {
    return reinterpret_cast<PyObject*>(tagged & ~(small_int_tag | identity_tag));
}

std::uintptr_t tag(const Hashed& value) noexcept {
    if (value.compared_as == ComparedAs::SmallInt)
        return (std::uintptr_t(std::uint32_t(compact_value(value.value))) << small_int_shift) | small_int_tag;
    return reinterpret_cast<std::uintptr_t>(value.value) | (value.compared_as == ComparedAs::Identity ? identity_tag : 0);
}

// A kept small int against a value compared otherwise: the comparison the
// pairwise scan would make, with an int of that value standing in for the
// one held (ints of equal value compare alike with everything). An
// identity-compared object equals no int.
[[gnu::noinline]] bool kept_int_equal(Py_ssize_t kept, const Hashed& probe, EntrySide side) {
    if (probe.compared_as == ComparedAs::Identity) return false;
    Ref entry = Ref::steal(PyLong_FromSsize_t(kept));
    if (!entry) throw_pending();
    return indexed_equal(entry.get(), probe, side);
}

}  // namespace

std::uint64_t HashIndex::spread(Py_hash_t hash) noexcept {
    // Fibonacci hashing: small ints hash to themselves, so spread the bits.
    return std::uint64_t(hash) * 0x9E3779B97F4A7C15ull;
}

inline bool HashIndex::holds_equal(std::uintptr_t tagged, const Hashed& probe, EntrySide side) {
    if (tagged & small_int_tag) {
        Py_ssize_t kept = kept_int(tagged);
        return probe.compared_as == ComparedAs::SmallInt ? kept == compact_value(probe.value) : kept_int_equal(kept, probe, side);
    }
    PyObject* entry = untag(tagged);
    // An identity-compared object equals itself and nothing else plain:
    // every other plain type declines to compare with it (Decimals,
    // which would not, never share an index with it).
    if ((tagged & identity_tag) || probe.compared_as == ComparedAs::Identity) return entry == probe.value;
    // Only a fragment of the hash was matched: equal values have equal
    // hashes, so this is the same answer as with the whole hash matched.
    return indexed_equal(entry, probe, side);
}

bool HashIndex::find(const Hashed& probe, EntrySide side) {
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    std::uint64_t spread_hash = spread(probe.hash), wanted = fragment(spread_hash);
    for (std::size_t i = home(spread_hash);; i = (i + 1) & mask) {
        std::uint64_t slot = slots_[i];
        if (slot == 0) return false;
        if (((slot ^ wanted) & fragment_mask_) == 0 && holds_equal(tagged_of(slot), probe, side)) return true;
    }
}

bool HashIndex::find_or_add(const Hashed& probe, EntrySide side) {
    // Room made first, so the empty slot the walk ends at is where it goes.
    std::uintptr_t tagged = tag(probe);
    make_room(tagged);
    std::size_t mask = slots_.size() - 1;
    std::uint64_t spread_hash = spread(probe.hash), wanted = fragment(spread_hash);
    for (std::size_t i = home(spread_hash);; i = (i + 1) & mask) {
        std::uint64_t& slot = slots_[i];
        if (slot == 0) {
            std::uint64_t word = tagged | (wanted & fragment_mask_);
            enter(word, spread_hash);
            slot = word;
            return false;
        }
        if (((slot ^ wanted) & fragment_mask_) == 0 && holds_equal(tagged_of(slot), probe, side)) return true;
    }
}

void HashIndex::make_room(std::uintptr_t tagged) {
    // An address beyond 48 bits leaves no room for the fragment in any slot.
    std::uint64_t fragment_mask = (tagged & fragment_bits) != 0 ? 0 : fragment_mask_;
    // Load stays at or below three fifths, so probe runs stay short.
    if (full(words_.size() + 1))
        resize(slots_.empty() ? 16 : slots_.size() * 2, fragment_mask);
    else if (fragment_mask != fragment_mask_)
        resize(slots_.size(), fragment_mask);
}

void HashIndex::enter(std::uint64_t word, std::uint64_t spread_hash) {
    words_.push_back(word);
    try {
        tops_.push_back(std::uint32_t(spread_hash >> 32));
    } catch (...) {
        words_.pop_back();
        throw;
    }
}

void HashIndex::place(std::uint64_t word, std::uint32_t top) noexcept {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = home_of_top(top);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = word;
}

void HashIndex::add(const Hashed& value) {
    std::uintptr_t tagged = tag(value);
    make_room(tagged);
    std::uint64_t spread_hash = spread(value.hash), word = tagged | (fragment(spread_hash) & fragment_mask_);
    enter(word, spread_hash);
    place(word, tops_.back());
}

void HashIndex::remove(const Hashed& value) noexcept {
    std::uintptr_t tagged = tag(value);
    std::size_t at = words_.size();
    while (at > 0 && tagged_of(words_[at - 1]) != tagged) --at;
    assert(at > 0 && "only a value the index holds is taken out");
    if (at-- == 0) return;
    if (at + 1 == words_.size()) {
        // The value added last: no other value's place depends on its slot.
        std::size_t mask = slots_.size() - 1;
        std::size_t i = home(spread(value.hash));
        while (tagged_of(slots_[i]) != tagged) i = (i + 1) & mask;
        slots_[i] = 0;
    } else {
        std::size_t later = words_.size() - at - 1;
        std::memmove(&words_[at], &words_[at + 1], later * sizeof(std::uint64_t));
        std::memmove(&tops_[at], &tops_[at + 1], later * sizeof(std::uint32_t));
    }
    words_.pop_back();
    tops_.pop_back();
    assert(words_.size() == tops_.size());
    if (at != words_.size()) replace_all();
}

void HashIndex::expect(std::size_t count) {
    // A slot per value to come, up to 2^18 slots (2 MB): inputs with many
    // duplicates (the reason to ask for distinct values) then never grow
    // the table and keep it small enough to stay in cache, and one with
    // none grows it once. A larger input may hold few distinct values, and
    // filling a table it never uses costs more than the growth it saves.
    constexpr std::size_t most_up_front = std::size_t(1) << 18;
    std::size_t wanted = words_.size() + count, size = slots_.empty() ? 16 : slots_.size();
    while (size < wanted && size < most_up_front) size *= 2;
    if (size > slots_.size()) resize(size, fragment_mask_);
    words_.reserve(std::min(wanted, most_up_front));
    tops_.reserve(std::min(wanted, most_up_front));
}

void HashIndex::resize(std::size_t size, std::uint64_t fragment_mask) {
    // A home is read off the top half of the spread hash.
    if (size > (std::size_t(1) << 32)) throw std::bad_alloc();
    ScratchVec<std::uint64_t> slots;
    slots.assign(size, 0);  // should this fail, the index is as it was
    slots_ = std::move(slots);
    // Turning the fragments off: every value held so far has a short address.
    if (fragment_mask != fragment_mask_)
        for (std::uint64_t& word : words_) word &= ~fragment_bits;
    fragment_mask_ = fragment_mask;
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    place_all();
}

void HashIndex::replace_all() noexcept {
    std::fill(slots_.begin(), slots_.end(), 0);
    place_all();
}

void HashIndex::place_all() noexcept {
    for (std::size_t i = 0; i < words_.size(); ++i) place(words_[i], tops_[i]);
}

void HashIndex::clear() noexcept {
    slots_ = ScratchVec<std::uint64_t>();
    words_ = ScratchVec<std::uint64_t>();
    tops_ = ScratchVec<std::uint32_t>();
    shift_ = 64;
    fragment_mask_ = fragment_bits;
}

// ---------------------------------------------------------------------------
// Equality sets
// ---------------------------------------------------------------------------

bool EqualitySet::scan(PyObject* probe, EntrySide side) {
    // Comparisons may run user code, but only this set changes `values_`.
    note_user_code();
    for (std::size_t i = 0; i < values_.size(); ++i) {
        PyObject* held = values_[i];
        if (side == EntrySide::Left ? items_equal(held, probe) : items_equal(probe, held)) return true;
    }
    return false;
}

namespace {

// Whether pairwise comparisons between held values and a probe could have
// effects of their own: a Decimal meeting anything but an int or a bool, or
// a dataclass instance's `==` meeting a value whose `__class__` it reads
// through user code.
inline bool families_clash(std::uint8_t held, std::uint8_t probe) noexcept {
    return ((held & Family::Decimal) && (probe & Family::NotIntegral)) ||
           ((held & Family::NotIntegral) && (probe & Family::Decimal)) ||
           ((held & Family::Fields) && (probe & Family::Foreign)) ||
           ((held & Family::Foreign) && (probe & Family::Fields));
}

}  // namespace

inline bool EqualitySet::index_answers(const Hashed& probe) {
    if (!indexed_) return false;
    if (checked_at_ != user_code_epoch() && !held_as_indexed()) return false;
    if (families_clash(families_, probe.family)) return false;
    // The scan would call a dataclass's `==` here, and the interpreter
    // would handle a pending signal on entering it: scanned, so it does.
    return !((families_ | probe.family) & Family::Fields) || !program_work_pending(PyThreadState_GetUnchecked());
}

// User code may have changed the contents of a held list or dict, given a
// held object's class an `__eq__`, or moved the object to such a class:
// from then on only the scan is right.
bool EqualitySet::held_as_indexed() {
    bool unchanged = !(families_ & Family::Mutable);
    for (std::size_t i = 0; unchanged && i < movable_.size(); ++i) unchanged = still_indexable(movable_[i]);
    if (!unchanged) {
        stop_indexing();
        return false;
    }
    checked_at_ = user_code_epoch();
    return true;
}

void EqualitySet::add_to_index(const Hashed& value) {
    index_.add(value);
    hold(value);
}

void EqualitySet::hold(const Hashed& value) {
    families_ |= value.family;
    if (value.family & Family::Movable) movable_.push_back(value.value);
}

bool EqualitySet::contains(PyObject* probe, EntrySide side) {
    Hashed hashed;
    if (indexed_ && hash_probe(probe, hashed) && index_answers(hashed)) return index_.find(hashed, side);
    return scan(probe, side);
}

bool EqualitySet::admit(PyObject* value) {
    Hashed hashed;
    if (indexed_ && hash_probe(value, hashed) && index_answers(hashed)) {
        if (index_.find_or_add(hashed, EntrySide::Left, [&] { values_.push_new(value); })) return false;
        hold(hashed);
        return true;
    }
    if (scan(value, EntrySide::Left)) return false;
    values_.push_new(value);
    // Either indexing had already stopped, or this value is not plain, or
    // it may not meet the held values in the index.
    stop_indexing();
    return true;
}

bool EqualitySet::admit_distinct_indexed(std::span<PyObject* const> items) {
    if (!indexed_) return false;
    // Nothing here runs user code, so what holds for the first item holds
    // for the pass; the items must not clash among themselves either, their
    // duplicates included (the general way compares those too). One pass:
    // the values admitted so far are taken out again should a later item
    // need the general way.
    const std::size_t held_movable = movable_.size();
    const std::uint8_t held_families = families_;
    std::uint8_t families = families_;
    ScratchVec<PyObject*> admitted;
    // The index grows as values come rather than being sized for all the
    // items up front: they often repeat the held values, and a table twice
    // as large as they need costs more in cache misses than the growth.
    for (PyObject* item : items) {
        Hashed value;
        if (!hash_probe(item, value) || !index_answers(value) || families_clash(families, value.family)) {
            for (std::size_t i = admitted.size(); i-- > 0;) {
                hash_probe(admitted[i], value);  // as when it was admitted: nothing ran since
                index_.remove(value);
            }
            movable_.resize(held_movable);
            families_ = held_families;
            return false;
        }
        families |= value.family;
        if (index_.find_or_add(value, EntrySide::Left, [&] { admitted.push_back(item); })) continue;
        hold(value);
    }
    values_.extend_new({admitted.data(), admitted.size()});
    return true;
}

void EqualitySet::append(Ref value) {
    PyObject* appended = value.get();
    values_.push(std::move(value));
    index_appended(appended);
}

void EqualitySet::index_appended(PyObject* value) {
    if (!indexed_) return;
    Hashed hashed;
    if (!hash_probe(value, hashed) || !index_answers(hashed)) {
        stop_indexing();
        return;
    }
    // A value equal to an indexed one stays out of the index, but scans
    // still meet it: it is held all the same.
    if (!index_.find(hashed, EntrySide::Left))
        add_to_index(hashed);
    else
        hold(hashed);
}

void EqualitySet::stop_indexing() noexcept {
    if (!indexed_) return;
    indexed_ = false;
    index_.clear();
    std::vector<PyObject*>().swap(movable_);
}

// ---------------------------------------------------------------------------
// First-occurrence filters
// ---------------------------------------------------------------------------

EqualitySet distinct_set(std::span<PyObject* const> items) {
    EqualitySet kept(items.size());
    for (PyObject* item : items) kept.admit(item);
    return kept;
}

ItemVec distinct_items(std::span<PyObject* const> items) { return distinct_set(items).take(); }

}  // namespace vexo
