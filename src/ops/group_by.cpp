// group_by: partitions the items by key text, groups in order of first
// appearance of their text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "../scratch.hpp"
#include "key_table.hpp"
#include "ops.hpp"

namespace vexo::ops {

namespace {

// 32-bit counts and positions (the table takes at most 2^31 keys): a
// 32-byte entry, and half the memory for the per-item group numbers.
struct Group {
    std::uint32_t size = 0;
    std::uint32_t start = 0;  // where its members begin in the gathered order
};

// Each entry keeps the key object returned for its group's first item.
using GroupTable = KeyIndex<Group>;

// Pass one: the key of every item, in order, and its group's number. This
// pass touches only the table and one flat array, not a vector per group.
// Between two calls only a lookup by key text may run user code.
void number_groups(std::span<PyObject* const> items, PyObject* key_selector, GroupTable& groups,
                   ScratchVec<std::uint32_t>& group_of) {
    UserCodeWatch watch;
    Callable key_func(key_selector, 1, &watch);
    auto& entries = groups.entries();
    for (PyObject* item : items) {
        auto [entry, is_new] = groups.intern(key_func(item));
        if (groups.asks_reprs()) watch.may_have_run();
        ++entry.value.size;
        group_of.push_back(std::uint32_t(&entry - entries.begin()));
    }
}

// The items (borrowed) in group order, each group one run in item order.
void gather_members(std::span<PyObject* const> items, GroupTable& groups, const ScratchVec<std::uint32_t>& group_of,
                    ScratchVec<PyObject*>& members) {
    std::uint32_t start = 0;
    for (auto& entry : groups.entries()) {
        entry.value.start = start;
        start += entry.value.size;
    }
    PyObject** out = members.extend(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[groups.entries()[group_of[i]].value.start++] = items[i];
}

}  // namespace

Ref group_by(const SeqObject& self, const Args& args) {
    auto items = self.items();
    GroupTable groups(/*keep_keys=*/true, items.size());
    ScratchVec<PyObject*> members;
    PyObject* const* run = items.data();  // the members, group after group
    {
        ScratchVec<std::uint32_t> group_of(items.size());
        number_groups(items, args[0].obj, groups, group_of);
        // The peak of the call comes while the result is made: what the
        // lookups needed goes first.
        groups.entries().end_lookups();
        // With a group per item the items are already in group order.
        if (groups.entries().size() != items.size()) {
            members.reserve(items.size());
            gather_members(items, groups, group_of, members);
            run = members.data();
        }
    }
    // Each group's items are copied just before its tuple is made.
    // A group per item comes in item order: the keys alone are needed then,
    // and the entries go before the result is made (at a million groups,
    // most of what the call holds besides its result). The keys are released
    // after the result, on failure, as the table's would be.
    ItemVec keys;
    ItemVec result;
    if (groups.entries().size() == items.size()) {
        keys.reserve(items.size());
        groups.entries().hand_over_keys([&](Ref key) { keys.push(std::move(key)); });
        result.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            Ref seq = make_seq_of({&items[i], 1});
            result.push(pair_tuple(keys[i], seq.get()));
        }
        return make_seq(std::move(result));
    }
    result.reserve(groups.entries().size());
    for (auto& entry : groups.entries()) {
        Ref seq = make_seq_of({run, entry.value.size});
        run += entry.value.size;
        result.push(pair_tuple(entry.key, seq.get()));
    }
    return make_seq(std::move(result));
}

}  // namespace vexo::ops
