// Key text: the UTF-8 of a key's repr(), by which group_by and join match
// keys (never by the keys' own hashing or equality); value codes, the cheaper
// stand-in for it on keys of exact built-in kinds; and the index that looks
// keys up by either.
#pragma once

#include <Python.h>

#include <algorithm>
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

// The interpreter's own keyed string hash over a text. Its secret is drawn
// per process from the OS random source, so hostile keys cannot be chosen
// to collide.
std::size_t key_text_hash(std::string_view text);

// A table from match code (a key text or a value code) to a Value, whose
// entries stay in order of first appearance. Open addressing over a flat slot
// array, with each code stored next to its value, keeps a lookup to a few
// cache lines even with a million distinct codes.
template <class Value>
class KeyTable {
public:
    struct Entry {
        std::string code;
        Ref key;  // the first key object with this code, where it is kept
        Value value;
    };

    // The entry for `code`, added with a default Value if absent; the flag
    // says whether it was added. The reference lasts until the next intern.
    std::pair<Entry&, bool> intern(std::string_view code) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t hash = key_text_hash(code);
        Slot& slot = slots_[probe(code, hash)];
        if (slot.position != absent) return {entries_[slot.position], false};
        entries_.push_back(Entry{std::string(code), Ref(), Value()});
        slot = Slot{hash, entries_.size() - 1};
        return {entries_.back(), true};
    }

    // The entry for `code`, or null.
    const Entry* find(std::string_view code) const {
        if (slots_.empty()) return nullptr;
        std::size_t position = slots_[probe(code, key_text_hash(code))].position;
        return position == absent ? nullptr : &entries_[position];
    }

    // Replaces every entry's code by `new_code(entry)` and reindexes. The new
    // codes must be as distinct as the old ones were.
    template <class NewCode>
    void recode(NewCode&& new_code) {
        std::fill(slots_.begin(), slots_.end(), Slot{0, absent});
        std::size_t mask = slots_.size() - 1;
        for (std::size_t position = 0; position < entries_.size(); ++position) {
            Entry& entry = entries_[position];
            entry.code = new_code(entry);
            std::size_t hash = key_text_hash(entry.code);
            std::size_t i = hash & mask;
            while (slots_[i].position != absent) i = (i + 1) & mask;
            slots_[i] = Slot{hash, position};
        }
    }

    std::vector<Entry>& entries() noexcept { return entries_; }

private:
    static constexpr std::size_t absent = static_cast<std::size_t>(-1);
    struct Slot {
        std::size_t hash;
        std::size_t position;  // absent: empty slot
    };

    // The slot holding `code`, or the empty slot where it would go.
    std::size_t probe(std::string_view code, std::size_t hash) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == absent || (slot.hash == hash && entries_[slot.position].code == code)) return i;
        }
    }

    void grow() {
        std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity, Slot{0, absent}));
        std::size_t mask = capacity - 1;
        for (const Slot& slot : old) {
            if (slot.position == absent) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].position != absent) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // size zero or a power of two, at most half full
};

// Value codes. A key of an exact built-in kind whose repr() runs no user
// code and cannot fail gets a value code: a compact form that two such keys
// share exactly when their key texts are equal, found without building any
// text. Appends the code of `key` to `out` and says whether it has one.
bool append_value_code(PyObject* key, std::string& out);

// Whether a repr() made here could nest as deep as the reprs of value-coded
// keys do without reaching the interpreter's recursion limit (which would
// make such a key unprintable). The same at every key of one call.
bool repr_has_headroom();

// Where group_by and join keep their keys during one call: matched by value
// code while every key has one, then, from the first key without one, by key
// text for good. At that switch the stored codes are replaced by the texts
// of their key objects; those reprs run no user code and cannot fail, so the
// switch is invisible, and every key text of the call is still computed at
// the moment its key arrives, in the same order.
template <class Value>
class KeyIndex {
public:
    using Entry = typename KeyTable<Value>::Entry;

    // `keep_keys`: whether every entry keeps its first key object. Without
    // it, entries keep theirs only while they may need a text later.
    explicit KeyIndex(bool keep_keys) : keep_keys_(keep_keys), by_text_(!repr_has_headroom()) {}

    // The entry for `key`, added if absent (taking the key); the flag says
    // whether it was added.
    std::pair<Entry&, bool> intern(Ref key) {
        auto added = table_.intern(code_of(key.get()));
        if (added.second && (keep_keys_ || !by_text_)) added.first.key = std::move(key);
        return added;
    }

    // The entry for `key`, or null.
    const Entry* find(PyObject* key) { return table_.find(code_of(key)); }

    std::vector<Entry>& entries() noexcept { return table_.entries(); }

private:
    std::string_view code_of(PyObject* key) {
        if (!by_text_) {
            code_.clear();
            if (append_value_code(key, code_)) return code_;
            by_text_ = true;
            table_.recode([](const Entry& entry) { return key_text(entry.key.get()); });
        }
        code_ = key_text(key);
        return code_;
    }

    KeyTable<Value> table_;
    std::string code_;  // the current key's code, reused from key to key
    bool keep_keys_;
    bool by_text_;
};

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
