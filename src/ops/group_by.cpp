// group_by: partitions the items by key text, groups in order of first
// appearance of their text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/scratch.hpp"
#include "values/dict_layout.hpp"
#include "values/key_table.hpp"
#include "ops/ops.hpp"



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

// References to the items at the front taken by the key pass, each as its
// key is read, while the item is at hand: the walk that gathers the groups
// then need not touch the items again. A program could see the counts, so
// this lasts only while no user code can run: before any does, the
// references taken are given back and no more are taken. The source holds
// every item meanwhile, so giving them back cannot be the last release of
// any, and it runs no code.
class FrontRefs {
public:
    explicit FrontRefs(std::span<PyObject* const> items) noexcept : items_(items) {}
    FrontRefs(const FrontRefs&) = delete;
    FrontRefs& operator=(const FrontRefs&) = delete;
    ~FrontRefs() { give_back(); }

    bool taking() const noexcept { return taking_; }
    // Takes the next item's reference.
    void take_next() noexcept { Py_INCREF(items_[taken_++]); }
    // Before user code runs.
    void stop() noexcept {
        give_back();
        taking_ = false;
    }
    // How many items at the front have one, handed over or not.
    std::size_t taken() const noexcept { return taken_; }
    // Hands the first reference still held to the caller.
    void hand_over_next() noexcept { ++handed_; }
    void hand_over_all() noexcept { handed_ = taken_; }

private:
    void give_back() noexcept {
        for (std::size_t i = handed_; i < taken_; ++i) Py_DECREF(items_[i]);
        taken_ = handed_ = 0;
    }

    std::span<PyObject* const> items_;
    std::size_t taken_ = 0;   // items_[0..taken_) have one
    std::size_t handed_ = 0;  // of which the first handed_ are the caller's
    bool taking_ = true;
};

// Read-ahead for the key pass, whose items lie apart in memory (a filter's
// kept rows) and whose key is mostly read out of a dict row: the dict, its
// key table, the entry, the key, each found through the one before. The key
// function is not known here, but a key read out of a row is the very object
// an entry of it holds: the entry that held the last row's key stands for
// the rows ahead (rows made alike keep their keys in one order). At
// `items_at` places on the row is asked for, then nearer its key table, the
// entry, and the key there: each stage reads only what a farther one asked
// for, in rows the sequence holds and entries below their dict's count.
// Asking changes nothing a program can see.
class KeyReadAhead {
public:
    static constexpr std::size_t items_at = 2 * read_ahead;

    // Inline: a function whose only effect is a prefetch is taken for one
    // without effects, and a call of it dropped.
    [[gnu::always_inline]] void operator()(std::span<PyObject* const> items, std::size_t at) const noexcept {
        const std::size_t size = items.size();
        if (at + items_at < size) __builtin_prefetch(items[at + items_at]);
        if (entry_ < 0) return;
        if (PyObject* row = row_at(items, at + items_at * 3 / 4)) {
            const char* table = dict_key_table(row);
            __builtin_prefetch(table);
            __builtin_prefetch(table + dict_key_table_head - 1);
        }
        if (PyObject* row = row_at(items, at + items_at / 2))
            if (const void* place = str_key_entry_place(row, entry_)) __builtin_prefetch(place);
        if (PyObject* row = row_at(items, at + items_at / 4))
            if (str_key_entry_place(row, entry_) != nullptr)
                if (PyObject* key = str_key_entry(row, entry_).second) __builtin_prefetch(key);
    }

    // After `key` was had for `item`: where such rows keep it.
    void learn(PyObject* item, PyObject* key) noexcept {
        if (!PyDict_CheckExact(item)) return;
        if (holds(item, entry_, key)) return;
        entry_ = -1;
        for (Py_ssize_t i = 0, n = std::min(str_key_entry_count(item), max_scan); i < n; ++i)
            if (holds(item, i, key)) {
                entry_ = i;
                return;
            }
    }

private:
    static constexpr Py_ssize_t max_scan = 16;

    static PyObject* row_at(std::span<PyObject* const> items, std::size_t at) noexcept {
        return at < items.size() && PyDict_CheckExact(items[at]) ? items[at] : nullptr;
    }
    static bool holds(PyObject* dict, Py_ssize_t entry, PyObject* key) noexcept {
        return str_key_entry_place(dict, entry) != nullptr && str_key_entry(dict, entry).second == key;
    }

    Py_ssize_t entry_ = -1;
};

// Pass one: the key of every item, in order, and its group's number. This
// pass touches only the table and one flat array, not a vector per group.
// Between two calls only a lookup by key text may run user code.
void number_groups(std::span<PyObject* const> items, PyObject* key_selector, GroupTable& groups,
                   ScratchVec<std::uint32_t>& group_of, FrontRefs& front) {
    UserCodeWatch watch;
    Callable key_func(key_selector, 1, &watch);
    auto& entries = groups.entries();
    KeyReadAhead ahead;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        ahead(items, i);
        Ref key = key_func.answer_without_user_code(item);
        if (!key) {
            front.stop();
            key = key_func.call(item);
        } else if (front.taking() && !groups.looks_up_plainly(key.get())) {
            front.stop();
        }
        ahead.learn(item, key.get());
        if (front.taking()) front.take_next();
        auto [entry, is_new] = groups.intern(std::move(key));
        if (groups.asks_reprs()) watch.may_have_run();
        ++entry.value.size;
        group_of.push_back(std::uint32_t(&entry - entries.begin()));
    }
}

// References to the items in group order, each group one run in item
// order: those the key pass took, then new ones, taken in item order (the
// items read front to back, not group by group all over memory).
void gather_members(std::span<PyObject* const> items, GroupTable& groups, const ScratchVec<std::uint32_t>& group_of,
                    FrontRefs& front, HeldRefs& members) {
    std::uint32_t start = 0;
    for (auto& entry : groups.entries()) {
        entry.value.start = start;
        start += entry.value.size;
    }
    PyObject** out = members.extend(items.size());
    std::size_t taken = front.taken();
    front.hand_over_all();
    auto place = [&](std::size_t i, PyObject* ref) { out[groups.entries()[group_of[i]].value.start++] = ref; };
    for (std::size_t i = 0; i < taken; ++i) place(i, items[i]);
    for (std::size_t i = taken; i < items.size(); ++i) {
        if (i + read_ahead < items.size()) __builtin_prefetch(items[i + read_ahead], 1);
        place(i, Py_NewRef(items[i]));
    }
}

}  // namespace

Ref group_by(const SeqObject& self, const Args& args) {
    auto items = self.items();
    GroupTable groups(/*keep_keys=*/true, items.size());
    FrontRefs front(items);
    HeldRefs members;
    {
        ScratchVec<std::uint32_t> group_of(items.size());
        number_groups(items, args[0].obj, groups, group_of, front);
        // The peak of the call comes while the result is made: what the
        // lookups needed goes first.
        groups.entries().end_lookups();
        // With a group per item the items are already in group order.
        if (groups.entries().size() != items.size()) gather_members(items, groups, group_of, front, members);
    }
    // Each group's sequence is made just before its tuple.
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
            Ref seq;
            if (i < front.taken()) {  // the key pass took its reference
                seq = make_seq_taking({&items[i], 1});
                front.hand_over_next();
            } else {
                seq = make_seq_of({&items[i], 1});
            }
            result.push(pair_tuple(keys[i], seq.get()));
        }
        return make_seq(std::move(result));
    }
    result.reserve(groups.entries().size());
    for (auto& entry : groups.entries()) {
        Ref seq = make_seq_taking(members.next(entry.value.size));
        members.handed_over(entry.value.size);
        result.push(pair_tuple(entry.key, seq.get()));
    }
    return make_seq(std::move(result));
}

}  // namespace vexo::ops
