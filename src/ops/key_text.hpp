// Key text: the UTF-8 of a key's repr(), by which group_by and join match
// keys (never by the keys' own hashing or equality); value codes, the cheaper
// stand-in for it on keys of exact built-in kinds; and the index that looks
// keys up by either.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../handle.hpp"
#include "str_equal.hpp"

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

// A table from key (an int, a value code or a key text, by its mode) to a
// Value, whose entries stay in order of first appearance. Open addressing
// over a flat slot array keeps a lookup to a few cache lines even with a
// million distinct keys; ints are matched in the slot itself.
template <class Value>
class KeyTable {
public:
    struct Entry {
        std::string code;  // empty while the table is keyed by ints
        Ref key;           // the first key object with this code, where it is kept
        Value value;
    };

    explicit KeyTable(KeyMode mode) : mode_(mode), seed_(fresh_table_seed()) {}

    KeyMode mode() const noexcept { return mode_; }

    // The entry for a key, added with a default Value if absent; the flag
    // says whether it was added. The reference lasts until the next intern.
    std::pair<Entry&, bool> intern_int(std::int64_t value) {
        return intern(int_hash(std::uint64_t(value)), std::uint64_t(value), {});
    }
    // By the str's own cached hash (keyed per process, as dicts use it).
    std::pair<Entry&, bool> intern_str(PyObject* str) {
        std::size_t hash = std::size_t(PyObject_Hash(str));  // cannot fail for an exact str
        return intern(hash, hash, {}, str);
    }
    std::pair<Entry&, bool> intern(std::string_view code) {
        std::size_t hash = code_hash(code);
        return intern(hash, hash, code);
    }

    // The entry for a key, or null.
    const Entry* find_int(std::int64_t value) const {
        return find(int_hash(std::uint64_t(value)), std::uint64_t(value), {});
    }
    const Entry* find_str(PyObject* str) const {
        std::size_t hash = std::size_t(PyObject_Hash(str));
        return find(hash, hash, {}, str);
    }
    const Entry* find(std::string_view code) const {
        std::size_t hash = code_hash(code);
        return find(hash, hash, code);
    }

    // Moves the table on to a later mode: every entry's code becomes
    // `new_code(entry)`, and the table is reindexed. The new codes must be as
    // distinct as the old keys were.
    template <class NewCode>
    void recode(KeyMode mode, NewCode&& new_code) {
        mode_ = mode;
        std::fill(slots_.begin(), slots_.end(), Slot{0, absent});
        for (std::size_t position = 0; position < entries_.size(); ++position) {
            Entry& entry = entries_[position];
            entry.code = new_code(entry);
            std::size_t hash = code_hash(entry.code);
            slots_[free_slot(hash)] = Slot{hash, position};
        }
    }

    // A table still empty when its first key is a str is keyed by strs:
    // matched by the str's own hash and its code points.
    void key_by_strs() noexcept { mode_ = KeyMode::Strs; }

    std::vector<Entry>& entries() noexcept { return entries_; }

private:
    static constexpr std::size_t absent = static_cast<std::size_t>(-1);
    struct Slot {
        std::uint64_t word;    // the int itself while keyed by ints, else the code's hash
        std::size_t position;  // absent: empty slot
    };

    std::size_t int_hash(std::uint64_t value) const noexcept { return mix_word(seed_, value); }
    std::size_t code_hash(std::string_view code) const {
        return mode_ == KeyMode::Texts ? key_text_hash(code) : value_code_hash(code, seed_);
    }

    std::pair<Entry&, bool> intern(std::size_t hash, std::uint64_t word, std::string_view code,
                                   PyObject* str = nullptr) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[probe(hash, word, code, str)];
        if (slot.position != absent) return {entries_[slot.position], false};
        entries_.push_back(Entry{std::string(code), Ref(), Value()});
        slot = Slot{word, entries_.size() - 1};
        return {entries_.back(), true};
    }

    const Entry* find(std::size_t hash, std::uint64_t word, std::string_view code, PyObject* str = nullptr) const {
        if (slots_.empty()) return nullptr;
        std::size_t position = slots_[probe(hash, word, code, str)].position;
        return position == absent ? nullptr : &entries_[position];
    }

    // The slot holding the key, or the empty slot where it would go.
    std::size_t probe(std::size_t hash, std::uint64_t word, std::string_view code, PyObject* str) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == absent) return i;
            if (slot.word == word && matches(entries_[slot.position], code, str)) return i;
        }
    }

    // Whether an entry whose slot word equals the key's is the key's entry.
    bool matches(const Entry& entry, std::string_view code, PyObject* str) const noexcept {
        switch (mode_) {
            case KeyMode::Ints: return true;  // the word is the int itself
            case KeyMode::Strs: return exact_strs_equal(entry.key.get(), str);
            default: return entry.code == code;
        }
    }

    std::size_t free_slot(std::size_t hash) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].position != absent) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity, Slot{0, absent}));
        for (const Slot& slot : old) {
            if (slot.position == absent) continue;
            slots_[free_slot(mode_ == KeyMode::Ints ? int_hash(slot.word) : slot.word)] = slot;
        }
    }

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // size zero or a power of two, at most half full
    KeyMode mode_;
    std::uint64_t seed_;
};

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
    explicit KeyIndex(bool keep_keys)
        : table_(repr_has_headroom() ? KeyMode::Ints : KeyMode::Texts), keep_keys_(keep_keys) {}

    // The entry for `key`, added if absent (taking the key); the flag says
    // whether it was added.
    std::pair<Entry&, bool> intern(Ref key) {
        read(key.get());
        auto added = table_.mode() == KeyMode::Ints   ? table_.intern_int(int_)
                     : table_.mode() == KeyMode::Strs ? table_.intern_str(key.get())
                                                      : table_.intern(code_);
        if (added.second && (keep_keys_ || table_.mode() != KeyMode::Texts)) added.first.key = std::move(key);
        return added;
    }

    // The entry for `key`, or null.
    const Entry* find(PyObject* key) {
        read(key);
        if (table_.mode() == KeyMode::Ints) return table_.find_int(int_);
        return table_.mode() == KeyMode::Strs ? table_.find_str(key) : table_.find(code_);
    }

    std::vector<Entry>& entries() noexcept { return table_.entries(); }

private:
    // Takes what the table is keyed by from `key`, first moving the table on
    // to the mode that can hold it.
    void read(PyObject* key) {
        if (table_.mode() == KeyMode::Ints) {
            if (exact_int64(key, int_)) return;
            if (table_.entries().empty() && PyUnicode_CheckExact(key)) {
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
            table_.recode(KeyMode::Texts, [](const Entry& entry) { return key_text(entry.key.get()); });
        }
        code_ = key_text(key);
    }

    static std::string value_code_of(const Entry& entry) {
        std::string code;
        append_value_code(entry.key.get(), code);
        return code;
    }

    KeyTable<Value> table_;
    std::int64_t int_ = 0;  // the current key, while keyed by ints
    std::string code_;      // the current key's code or text, reused from key to key
    bool keep_keys_;
};

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
