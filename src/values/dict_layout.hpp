// Where an exact dict keeps what a read of it by an exact str touches, for
// walks that ask for memory before they read it: its key table's head, one
// entry of that table, the value there. The same 3.13 layout as
// values/interpreter_layout.hpp, behind its guard; elsewhere nothing is
// found and so nothing asked for.
//
// Each reader reads only the object it is given: the dict for its table's
// head, the head for an entry's place. A walk that has asked for each before
// reading it then waits on memory only where an ask came too late.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "values/interpreter_layout.hpp"

namespace vexo {

#if VEXO_LAYOUT_313

// The first byte of `dict`'s key table and the size of its head, whose
// fields the entry readers below read.
inline const char* dict_key_table(PyObject* dict) {
    return reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
inline constexpr std::size_t dict_key_table_head = sizeof(layout::DictKeysHead);

// Asks for the first two cache lines of `dict`'s key table: its head and,
// in the small tables rows mostly have, every entry. Asked for without
// reading the head, which would wait for it to arrive; the smallest table
// (eight indices and five entries after its head) spans 120 bytes, so both
// lines are the table's own, except in the shared empty table, where the
// second ask reads nothing the dict holds.
[[gnu::always_inline]] inline void ask_key_table_lines(PyObject* dict) {
    auto table = reinterpret_cast<std::uintptr_t>(dict_key_table(dict));
    __builtin_prefetch(reinterpret_cast<const void*>(table));
    __builtin_prefetch(reinterpret_cast<const void*>(table + 64));
}

// Where entry `entry` lies in a dict whose keys are all exact strs kept
// with their values (see str_key_entry_count); NULL for any other dict and
// for an entry at or beyond its count.
inline const void* str_key_entry_place(PyObject* dict, Py_ssize_t entry) {
    if (entry < 0 || entry >= str_key_entry_count(dict)) return nullptr;
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(dict_key_table(dict));
    return layout::str_key_entries(keys) + entry;
}

#else

inline const char* dict_key_table(PyObject*) { return nullptr; }
inline constexpr std::size_t dict_key_table_head = 0;
inline void ask_key_table_lines(PyObject*) {}
inline const void* str_key_entry_place(PyObject*, Py_ssize_t) { return nullptr; }

#endif

}  // namespace vexo
