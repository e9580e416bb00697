// The table group_by and join keep their keys in during one call: compact
// entries in order of first appearance, open-addressing slots, both in
// scratch storage reused from call to call.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/handle.hpp"
#include "core/scratch.hpp"
#include "values/interpreter_layout.hpp"
#include "values/key_text.hpp"
#include "values/str_equal.hpp"

namespace vexo {

// A code or key text as an entry holds it: up to 15 bytes in place (the
// last byte its size), a longer one as its place in the table's text store.
// Two short codes are equal exactly when their 16 bytes are.
class StoredCode {
public:
    static constexpr std::size_t inline_capacity = 15;

    static StoredCode packed(std::string_view code) noexcept {
        StoredCode stored;
        std::memcpy(stored.bytes_, code.data(), code.size());
        stored.bytes_[15] = static_cast<unsigned char>(code.size());
        return stored;
    }
    static StoredCode in_store(std::size_t offset, std::size_t size) noexcept {
        StoredCode stored;
        std::uint64_t where = offset, length = size;
        std::memcpy(stored.bytes_, &where, 8);
        std::memcpy(stored.bytes_ + 8, &length, 7);  // 56 bits of size
        stored.bytes_[15] = long_mark;
        return stored;
    }

    // A code that equals no packed one.
    static StoredCode none() noexcept {
        StoredCode stored;
        stored.bytes_[15] = long_mark;
        return stored;
    }

    bool is_inline() const noexcept { return bytes_[15] != long_mark; }
    bool same_bytes(const StoredCode& other) const noexcept { return std::memcmp(bytes_, other.bytes_, 16) == 0; }
    // The stored text of a long code.
    std::string_view in(const char* store) const noexcept {
        std::uint64_t where = 0, length = 0;
        std::memcpy(&where, bytes_, 8);
        std::memcpy(&length, bytes_ + 8, 7);
        return {store + where, std::size_t(length)};
    }

private:
    static constexpr unsigned char long_mark = 0xff;
    unsigned char bytes_[16] = {};
};

// A table from key (an int, a str, a value code or a key text, by its mode)
// to a Value, whose entries stay in order of first appearance. Open
// addressing over a flat array of 8-byte slots (32 bits of the key's hash,
// which place it, and its entry's position) keeps a lookup to a few cache
// lines even with a million distinct keys; an int is kept in its entry as
// an 8-byte code.
template <class Value>
class KeyTable {
    static_assert(std::is_trivially_copyable_v<Value>);

public:
    struct Entry {
        StoredCode code;  // keyed by ints, the int's 8 bytes; by strs, a short str's text (str_code)
        PyObject* key;    // owned by the table: the first key object with this code, where kept; else null
        Value value;
    };

    // `most_entries`: as many entries as the table can get (the number of
    // keys to come), which bounds its slots.
    KeyTable(KeyMode mode, std::size_t most_entries) : mode_(mode), seed_(fresh_table_seed()) {
        // Positions are numbered in 31 bits (a table that large would not fit in memory).
        if (most_entries > most_positions) throw std::bad_alloc();
        entries_.reserve(most_entries);
        std::size_t capacity = 8;
        while (capacity < 1024 && capacity < most_entries * 2) capacity *= 2;
        slots_.assign(capacity, Slot{0, absent});
    }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        for (Entry& entry : entries_) Py_XDECREF(entry.key);
    }

    KeyMode mode() const noexcept { return mode_; }

    // The entry for a key, added with a default Value and no key object if
    // absent; the flag says whether it was added. The reference lasts until
    // the next intern.
    std::pair<Entry&, bool> intern_int(std::int64_t value) {
        return intern(int_hash(std::uint64_t(value)), probe_of_int(value));
    }
    // By the str's own hash (keyed per process, as dicts use it).
    std::pair<Entry&, bool> intern_str(PyObject* str) { return intern(str_hash(str), probe_of_str(str)); }
    std::pair<Entry&, bool> intern(std::string_view code) { return intern(code_hash(code), probe_of(code)); }

    // The entry for a key, or null.
    const Entry* find_int(std::int64_t value) const {
        return find(int_hash(std::uint64_t(value)), probe_of_int(value));
    }
    const Entry* find_str(PyObject* str) const { return find(str_hash(str), probe_of_str(str)); }
    const Entry* find(std::string_view code) const { return find(code_hash(code), probe_of(code)); }

    // Start the first reads a lookup by this hash makes, reading nothing
    // else and changing nothing: its first slot,
    [[gnu::always_inline]] void prefetch_slot(std::size_t hash) const noexcept {
        __builtin_prefetch(&slots_[tag_of(hash) & (slots_.size() - 1)]);
    }
    // and (with that slot in cache) the entry it points to, where it holds
    // the key's tag (at most half the slots are used, so mostly it does).
    [[gnu::always_inline]] void prefetch_entry(std::size_t hash) const noexcept {
        std::uint32_t tag = tag_of(hash);
        const Slot& slot = slots_[tag & (slots_.size() - 1)];
        if (slot.tag == tag && slot.position != absent) __builtin_prefetch(&entries_[slot.position]);
    }
    // The hash a lookup of an int or an exact str uses.
    std::size_t hash_of_int(std::int64_t value) const noexcept { return int_hash(std::uint64_t(value)); }
    static std::size_t hash_of_str(PyObject* str) noexcept { return str_hash(str); }

    // Gives an added entry its key object.
    static void keep_key(Entry& entry, Ref key) noexcept { entry.key = key.release(); }

    // Moves the table on to a later mode: every entry's code becomes
    // `new_code(entry)`, and the table is reindexed. The new codes must be as
    // distinct as the old keys were.
    template <class NewCode>
    void recode(KeyMode mode, NewCode&& new_code) {
        mode_ = mode;
        store_.clear();
        std::fill(slots_.begin(), slots_.end(), Slot{0, absent});
        for (std::size_t position = 0; position < entries_.size(); ++position) {
            std::string code = new_code(entries_[position]);
            entries_[position].code = stored(code);
            std::uint32_t tag = tag_of(code_hash(code));
            slots_[free_slot(tag)] = Slot{tag, std::uint32_t(position)};
        }
    }

    // A table still empty when its first key is a str is keyed by strs:
    // matched by the str's own hash and its code points.
    void key_by_strs() noexcept { mode_ = KeyMode::Strs; }

    // Gives back the slots and the long codes once no more lookups come:
    // only the entries remain, and neither intern nor find may follow.
    void end_lookups() noexcept {
        slots_.discard();
        store_.discard();
    }

    // Hands each entry's key object to `sink` (as a Ref), in order, then
    // gives back the entries: only the keys remain, and nothing but `size`
    // may follow. For a caller that needs nothing else of them from here on.
    template <class Sink>
    void hand_over_keys(Sink&& sink) {
        for (Entry& entry : entries_) sink(Ref::steal(std::exchange(entry.key, nullptr)));
        entries_.discard();
    }

    std::size_t size() const noexcept { return entries_.size(); }
    Entry* begin() noexcept { return entries_.begin(); }
    Entry* end() noexcept { return entries_.end(); }
    Entry& operator[](std::size_t position) noexcept { return entries_[position]; }

private:
    static constexpr std::uint32_t absent = ~std::uint32_t(0);
    static constexpr std::size_t most_positions = std::size_t(1) << 31;
    struct Slot {
        std::uint32_t tag;       // the key's hash folded to 32 bits; its low bits place the slot
        std::uint32_t position;  // absent: empty slot
    };
    // What a lookup compares entries with, beyond the slot word.
    struct Probe {
        StoredCode packed;      // a short code, packed
        std::string_view code;  // a long code (empty for a short one)
        PyObject* str = nullptr;
    };

    static Probe probe_of_int(std::int64_t value) noexcept {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        return Probe{StoredCode::packed({bytes, sizeof bytes}), {}, nullptr};
    }

    // A str of one byte a character and at most 15 of them is matched by its
    // packed text, kept in the entry: a lookup then reads no entry's str.
    // Two exact strs are equal exactly when their kinds, lengths and code
    // units are (values/str_equal.hpp), so a str with a packed text never
    // equals one without.
    static Probe probe_of_str(PyObject* str) noexcept {
        Py_ssize_t length = PyUnicode_GET_LENGTH(str);
        if (PyUnicode_KIND(str) != PyUnicode_1BYTE_KIND || std::size_t(length) > StoredCode::inline_capacity)
            return Probe{StoredCode::none(), {}, str};
        return Probe{StoredCode::packed({static_cast<const char*>(PyUnicode_DATA(str)), std::size_t(length)}), {}, str};
    }

    static Probe probe_of(std::string_view code) noexcept {
        if (code.size() <= StoredCode::inline_capacity) return Probe{StoredCode::packed(code), {}, nullptr};
        return Probe{{}, code, nullptr};
    }

    StoredCode stored(std::string_view code) {
        if (code.size() <= StoredCode::inline_capacity) return StoredCode::packed(code);
        std::size_t offset = store_.size();
        std::memcpy(store_.extend(code.size()), code.data(), code.size());
        return StoredCode::in_store(offset, code.size());
    }

    std::size_t int_hash(std::uint64_t value) const noexcept { return mix_word(seed_, value); }
    // An exact str keeps its hash once computed; computing it cannot fail.
    static std::size_t str_hash(PyObject* str) noexcept {
        Py_hash_t hash = cached_str_hash(str);
        return std::size_t(hash != -1 ? hash : PyObject_Hash(str));
    }
    static std::uint32_t tag_of(std::size_t hash) noexcept {
        return std::uint32_t(std::uint64_t(hash) ^ (std::uint64_t(hash) >> 32));
    }
    std::size_t code_hash(std::string_view code) const {
        return mode_ == KeyMode::Texts ? key_text_hash(code) : value_code_hash(code, seed_);
    }

    std::pair<Entry&, bool> intern(std::size_t hash, const Probe& probe) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        // At most half the slots used, so a probe ends at an empty one.
        assert((entries_.size() + 1) * 2 <= slots_.size() && (slots_.size() & (slots_.size() - 1)) == 0);
        std::uint32_t tag = tag_of(hash);
        std::size_t at = this->probe(tag, probe);
        if (slots_[at].position != absent) return {entries_[slots_[at].position], false};
        assert(entries_.size() < most_positions);
        StoredCode code = probe.code.empty() ? probe.packed : stored(probe.code);
        entries_.push_back(Entry{code, nullptr, Value()});
        slots_[at] = Slot{tag, std::uint32_t(entries_.size() - 1)};
        return {entries_.back(), true};
    }

    const Entry* find(std::size_t hash, const Probe& probe) const {
        std::uint32_t position = slots_[this->probe(tag_of(hash), probe)].position;
        return position == absent ? nullptr : &entries_[position];
    }

    // The slot holding the key, or the empty slot where it would go.
    std::size_t probe(std::uint32_t tag, const Probe& probe) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == absent) return i;
            if (slot.tag == tag && matches(entries_[slot.position], probe)) return i;
        }
    }

    // Whether an entry whose slot tag equals the key's is the key's entry.
    bool matches(const Entry& entry, const Probe& probe) const noexcept {
        if (mode_ == KeyMode::Strs) {
            if (entry.code.is_inline() || probe.packed.is_inline()) return entry.code.same_bytes(probe.packed);
            // Keyed by strs, every entry keeps its str, and every probe is one.
            assert(entry.key != nullptr && probe.str != nullptr);
            return exact_strs_equal(entry.key, probe.str);
        }
        if (probe.code.empty()) return entry.code.same_bytes(probe.packed);
        return !entry.code.is_inline() && entry.code.in(store_.data()) == probe.code;
    }

    std::size_t free_slot(std::uint32_t tag) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = tag & mask;
        while (slots_[i].position != absent) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        ScratchVec<Slot> old = std::exchange(slots_, ScratchVec<Slot>());
        slots_.assign(old.size() * 2, Slot{0, absent});
        for (const Slot& slot : old)
            if (slot.position != absent) slots_[free_slot(slot.tag)] = slot;
    }

    ScratchVec<Entry> entries_;
    ScratchVec<Slot> slots_;  // a power of two in size (at most 2^32), at most half full
    ScratchVec<char> store_;  // the texts of long codes
    KeyMode mode_;
    std::uint64_t seed_;
};

// Where group_by and join keep their keys during one call: by int value
// while every key is a 64-bit int, by the str itself while every key is an
// exact str, by value code while every key has one,
// then, from the first key without one, by key text for good. At each move
// the stored keys are recoded from their key objects; those reprs run no
// user code and cannot fail, so the moves are invisible, and every key text
// of the call is still computed at the moment its key arrives, in order.
template <class Value>
class KeyIndex {
public:
    using Entry = typename KeyTable<Value>::Entry;

    // `keep_keys`: whether every entry keeps its first key object. Without
    // it, entries keep theirs only while they may need a text later.
    // `most_keys`: how many keys can come.
    KeyIndex(bool keep_keys, std::size_t most_keys)
        : table_(repr_has_headroom() ? KeyMode::Ints : KeyMode::Texts, most_keys), keep_keys_(keep_keys) {}

    // The entry for `key`, added if absent (taking the key); the flag says
    // whether it was added.
    std::pair<Entry&, bool> intern(Ref key) {
        read(key.get());
        auto added = table_.mode() == KeyMode::Ints   ? table_.intern_int(int_)
                     : table_.mode() == KeyMode::Strs ? table_.intern_str(key.get())
                                                      : table_.intern(code_);
        if (added.second && (keep_keys_ || table_.mode() != KeyMode::Texts))
            KeyTable<Value>::keep_key(added.first, std::move(key));
        return added;
    }

    // The entry for `key`, or null.
    const Entry* find(PyObject* key) {
        read(key);
        if (table_.mode() == KeyMode::Ints) return table_.find_int(int_);
        return table_.mode() == KeyMode::Strs ? table_.find_str(key) : table_.find(code_);
    }

    KeyTable<Value>& entries() noexcept { return table_; }

    // Starts the reads `find(key)` will make first (see KeyTable), where
    // the key is of the kind the table is keyed by now; else does nothing.
    // Changes nothing, so a key looked up later may move the table on.
    [[gnu::always_inline]] void prefetch_slot(PyObject* key) const noexcept {
        if (std::size_t hash; plain_hash(key, hash)) table_.prefetch_slot(hash);
    }
    [[gnu::always_inline]] void prefetch_entry(PyObject* key) const noexcept {
        if (std::size_t hash; plain_hash(key, hash)) table_.prefetch_entry(hash);
    }

    // Whether looking keys up may now run user code: keyed by texts, a
    // key's repr() may be a class's own. Keys of the other modes are exact
    // built-ins, read, hashed, compared and released without any.
    bool asks_reprs() const noexcept { return table_.mode() == KeyMode::Texts; }
    // Whether looking `key` up now surely runs no user code: an exact str,
    // or an exact int within 64 bits, while the table is not keyed by texts.
    bool looks_up_plainly(PyObject* key) const noexcept {
        std::int64_t value;
        return !asks_reprs() && (PyUnicode_CheckExact(key) || exact_int64(key, value));
    }

private:
    bool plain_hash(PyObject* key, std::size_t& hash) const noexcept {
        std::int64_t value;
        if (table_.mode() == KeyMode::Ints && exact_int64(key, value)) {
            hash = table_.hash_of_int(value);
            return true;
        }
        if (table_.mode() != KeyMode::Strs || !PyUnicode_CheckExact(key)) return false;
        hash = KeyTable<Value>::hash_of_str(key);
        return true;
    }

    // Takes what the table is keyed by from `key`, first moving the table on
    // to the mode that can hold it.
    void read(PyObject* key) {
        if (table_.mode() == KeyMode::Ints) {
            if (exact_int64(key, int_)) return;
            if (table_.size() == 0 && PyUnicode_CheckExact(key)) {
                table_.key_by_strs();
                return;
            }
            table_.recode(KeyMode::Codes, value_code_of);
        }
        if (table_.mode() == KeyMode::Strs) {
            if (PyUnicode_CheckExact(key)) return;
            table_.recode(KeyMode::Codes, value_code_of);
        }
        if (table_.mode() == KeyMode::Codes) {
            code_.clear();
            if (append_value_code(key, code_)) return;
            table_.recode(KeyMode::Texts, [](const Entry& entry) { return key_text(entry.key); });
        }
        code_ = key_text(key);
    }

    static std::string value_code_of(const Entry& entry) {
        std::string code;
        append_value_code(entry.key, code);
        return code;
    }

    KeyTable<Value> table_;
    std::int64_t int_ = 0;  // the current key, while keyed by ints
    std::string code_;      // the current key's code or text, reused from key to key
    bool keep_keys_;
};

}  // namespace vexo
