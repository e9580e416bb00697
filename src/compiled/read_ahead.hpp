// Staged read-ahead for the walks of a one-argument program over items that
// lie apart in memory: a group's members, a filter's kept rows, rows made
// over time. What a run reads of an item lies a chain of objects deep (a
// dict, its key table, an entry there, the value it holds), each found only
// through the one before, so asking for the item alone leaves the rest of
// the chain to wait on memory one link after another.
//
// At `far` places on the item itself is asked for; at nearer places, each
// stage asks for the next link of the chain of the item there:
//
//   far       the item
//   3/4 far   a dict's key table (its head)
//   1/2 far   the entries where the dicts keep the keys the program reads by
//             constant (Program::entries)
//   1/4 far   the values those entries hold
//
// and, at a place the walk chooses, a tuple's field read at a constant index
// and the value of an attribute read in place: reading the object for them
// must wait long enough after it was asked for, a time the walk's own pace
// sets (its steps are fast or slow).
//
// Each stage reads only what an earlier one asked for (a read then waits
// only where an ask was dropped or late) and only memory certainly alive
// and in bounds: the items the walked sequence holds, a dict's table and an
// entry below its count while the dict holds them, what an entry or a field
// holds. No user code runs within a walk, so nothing is freed meanwhile.
// Asking changes nothing a program can see, only when memory arrives.
//
// Internal to each runner file that includes it, as reads.hpp is.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "compiled/reads.hpp"
#include "compiled/steps.hpp"
#include "values/dict_layout.hpp"

namespace vexo::compiled {

namespace {

class ReadAhead {
public:
    // For a walk of `program` over `items` that asks for each item `far`
    // places ahead, and for an object's or a tuple's field `fields_at` places
    // ahead. The dict stages are for walks whose first item is a dict: rows
    // are mostly of one kind, and a walk over tuples need not test for dicts.
    ReadAhead(const Program& program, std::span<PyObject* const> items, std::size_t far,
              std::size_t fields_at) noexcept
        : program_(program),
          items_at_(far),
          tables_at_(far * 3 / 4),
          entries_at_(far / 2),
          values_at_(far / 4),
          fields_at_(fields_at) {
        for (const Instr& step : program.code) {
            if (step.arg != 0) continue;
            if (step.step == Step::ArgItem && item_count_ < item_steps_.size()) {
                Py_ssize_t index;
                indices_[item_count_] = word_index(step.obj, index) ? index : no_index;
                item_steps_[item_count_++] = &step;
            }
            else if (step.step == Step::ArgAttr && attr_count_ < attr_steps_.size())
                attr_steps_[attr_count_++] = &step;
        }
        dict_rows_ = item_count_ > 0 && !items.empty() && PyDict_CheckExact(items.front());
    }

    // The asks of every stage, for the walk standing at item `at`.
    [[gnu::always_inline]] void operator()(std::span<PyObject* const> items, std::size_t at) const noexcept {
        const std::size_t size = items.size();
        if (at + items_at_ < size) __builtin_prefetch(items[at + items_at_]);
        if (!reads_through()) return;
        if (dict_rows_) {
            if (at + tables_at_ < size) ask_table(items[at + tables_at_]);
            if (at + entries_at_ < size) ask_places(items[at + entries_at_]);
            if (at + values_at_ < size) ask_values(items[at + values_at_]);
        }
        if (at + fields_at_ < size) ask_fields(items[at + fields_at_]);
    }

private:
    // Whether the program reads anything of its argument by a constant key,
    // index or name: there is a chain to ask for.
    bool reads_through() const noexcept { return item_count_ + attr_count_ > 0; }

    // Inline, each: a function whose only effect is a prefetch is taken for
    // one without effects, and a call of it dropped.
    [[gnu::always_inline]] void ask_table(PyObject* item) const noexcept {
        if (!PyDict_CheckExact(item)) return;
        if (const char* table = dict_key_table(item)) {
            __builtin_prefetch(table);
            __builtin_prefetch(table + dict_key_table_head - 1);
        }
    }

    [[gnu::always_inline]] void ask_places(PyObject* item) const noexcept {
        if (!PyDict_CheckExact(item)) return;
        for (std::size_t k = 0; k < item_count_; ++k)
            if (const void* place = str_key_entry_place(item, entry_of(*item_steps_[k]))) __builtin_prefetch(place);
    }

    [[gnu::always_inline]] void ask_values(PyObject* item) const noexcept {
        if (!PyDict_CheckExact(item)) return;
        for (std::size_t k = 0; k < item_count_; ++k) {
            Py_ssize_t entry = entry_of(*item_steps_[k]);
            if (str_key_entry_place(item, entry) == nullptr) continue;
            if (PyObject* value = str_key_entry(item, entry).second) __builtin_prefetch(value);
        }
    }

    [[gnu::always_inline]] void ask_fields(PyObject* item) const noexcept {
        if (item_count_ > 0 && PyTuple_CheckExact(item)) {
            for (std::size_t k = 0; k < item_count_; ++k)
                if (indices_[k] != no_index)
                    if (PyObject* field = held_at(item, /*tuple=*/true, indices_[k])) __builtin_prefetch(field);
        }
        for (std::size_t k = 0; k < attr_count_; ++k)
            if (PyObject* value = held_attr(program_.sites[std::size_t(attr_steps_[k]->site)], item))
                __builtin_prefetch(value);
    }

    Py_ssize_t entry_of(const Instr& step) const noexcept { return program_.entries[std::size_t(step.site)]; }

    const Program& program_;
    std::size_t items_at_, tables_at_, entries_at_, values_at_, fields_at_;
    std::array<const Instr*, 3> item_steps_{};
    // Each item step's constant as a tuple index, read once for the walk.
    static constexpr Py_ssize_t no_index = PY_SSIZE_T_MIN;
    std::array<Py_ssize_t, 3> indices_{};
    std::array<const Instr*, 3> attr_steps_{};
    std::size_t item_count_ = 0, attr_count_ = 0;
    bool dict_rows_ = false;
};

}  // namespace

}  // namespace vexo::compiled
