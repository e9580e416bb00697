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

// The interpreter's own keyed string hash over a text. Its secret is drawn
// per process from the OS random source, so hostile keys cannot be chosen
// to collide.
std::size_t key_text_hash(std::string_view text);

// A table from key text to a Value, whose entries stay in order of first
// appearance. Open addressing over a flat slot array, with each text stored
// next to its value, keeps a lookup to a few cache lines even with a million
// distinct texts.
template <class Value>
class KeyTextTable {
public:
    struct Entry {
        std::string text;
        Value value;
    };

    // The entry for `text`, added with a default Value if absent; the flag
    // says whether it was added. The reference lasts until the next intern.
    std::pair<Entry&, bool> intern(std::string&& text) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t hash = key_text_hash(text);
        Slot& slot = slots_[probe(text, hash)];
        if (slot.position != absent) return {entries_[slot.position], false};
        entries_.push_back(Entry{std::move(text), Value()});
        slot = Slot{hash, entries_.size() - 1};
        return {entries_.back(), true};
    }

    // The entry for `text`, or null.
    const Entry* find(std::string_view text) const {
        if (slots_.empty()) return nullptr;
        std::size_t position = slots_[probe(text, key_text_hash(text))].position;
        return position == absent ? nullptr : &entries_[position];
    }

    std::vector<Entry>& entries() noexcept { return entries_; }

private:
    static constexpr std::size_t absent = static_cast<std::size_t>(-1);
    struct Slot {
        std::size_t hash;
        std::size_t position;  // absent: empty slot
    };

    // The slot holding `text`, or the empty slot where it would go.
    std::size_t probe(std::string_view text, std::size_t hash) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == absent || (slot.hash == hash && entries_[slot.position].text == text)) return i;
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

// The (first, second) tuples both operators return; takes new references.
Ref pair_tuple(PyObject* first, PyObject* second);

}  // namespace vexo
