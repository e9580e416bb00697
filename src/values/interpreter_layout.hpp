// Readers of the interpreter's own structures, for the places that decide
// without calling out: every read of a layout that is the 3.13 interpreter's
// (and no other's) stands in this header, behind the one guard below. On any
// other interpreter each reader gives the answer that makes the caller take
// the general way ("not plain", "pending", "watched").
//
// What the generic attribute lookup meets on its way to an instance's own
// attribute, for the places that read attributes without running it: which
// class attributes cannot act on the lookup, which slots read plainly, and
// whether looking an exact str up among the instance's own attributes can
// reach anything but exact strs (whose comparison is the interpreter's own).
// Where they are plain, it also says where an instance keeps an attribute,
// so that it can be read straight from there. Then the thread state's
// watchers and recursion budgets, its pending-work word, and a code object's
// instrumentation, which values/unobserved.hpp turns into its checks.
#pragma once

#include <Python.h>
#include <opcode.h>

#include <cstddef>
#include <cstdint>
#include <utility>

// The one guard: the layouts below are those of 3.13 with the interpreter lock.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define VEXO_LAYOUT_313 1
#else
#define VEXO_LAYOUT_313 0
#endif

namespace vexo {

// A class attribute that cannot act on the lookup now or later: none, or an
// object of a built-in type without `__get__` (a class of the user's could
// gain one without the owner's version changing).
inline bool inert_class_attribute(PyObject* descr) {
    if (descr == nullptr) return true;
    PyTypeObject* type = Py_TYPE(descr);
    return type->tp_descr_get == nullptr && (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0;
}

// A slot of `type`'s instances read the way the generic lookup reads it:
// an object member of a class `type` derives from, without an audit hook.
inline bool plain_slot(PyTypeObject* type, PyObject* descr) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type) || !PyType_IsSubtype(type, PyDescr_TYPE(descr))) return false;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    return member->type == Py_T_OBJECT_EX && (member->flags & Py_AUDIT_READ) == 0;
}

// Where instances of a class keep one of their attributes, found once per
// class (version tag): a plain slot at an offset, or a position among the
// values kept inline under the class's shared keys. `Lookup`: only the
// generic lookup can tell.
struct AttributePlace {
    enum class Kind : std::uint8_t { Lookup, Slot, Inline };
    Kind kind = Kind::Lookup;
    Py_ssize_t at = 0;
};

// The place of a slot that `plain_slot` took.
inline AttributePlace slot_place(PyObject* descr) {
    return {AttributePlace::Kind::Slot, reinterpret_cast<PyMemberDescrObject*>(descr)->d_member->offset};
}

// The flag bits of the thread's eval breaker (see eval_breaker) for work done
// for the program itself: a signal to handle, calls queued for the thread,
// an exception sent to it.
namespace breaker {
inline constexpr std::uintptr_t signals = 1u << 1, calls_to_do = 1u << 2, async_exception = 1u << 3;
}  // namespace breaker

// The instruction a thread's innermost frame runs (its opcode as it stands
// and its one-byte argument, none extended), and where that frame's value
// stack may lie: see running_instruction.
struct RunningInstruction {
    int opcode;
    int oparg;
    PyCodeObject* code;
    int unit;  // the instruction's place in the code, in code units
    std::uintptr_t stack_begin;
    std::uintptr_t stack_end;
};

#if VEXO_LAYOUT_313

namespace layout {
// The head of a dict's key table: its kind says whether every key is an
// exact str. Its entries follow the hash table of indices.
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
static_assert(sizeof(DictKeysHead) == 3 * sizeof(Py_ssize_t) + 8, "the entries' place depends on it");
inline constexpr std::uint8_t dict_keys_general = 0;
inline constexpr std::uint8_t dict_keys_unicode = 1;
inline constexpr std::uint8_t dict_keys_split = 2;
// An entry of a table whose keys are all strs.
struct StrKeyEntry {
    PyObject* key;
    PyObject* value;
};
inline const StrKeyEntry* str_key_entries(const DictKeysHead* keys) {
    const char* indices = reinterpret_cast<const char*>(keys) + sizeof(DictKeysHead);
    return reinterpret_cast<const StrKeyEntry*>(indices + (std::size_t(1) << keys->log2_index_bytes));
}

// The head of the attribute values stored inline in an instance of an
// ordinary class, under the class's shared keys (all exact strs); no longer
// valid once the instance has a dict of its own.
struct InlineValuesHead {
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
};
// The values themselves follow the head, one per shared key, in the
// keys' order; NULL for an attribute the instance lacks.
inline PyObject* const* inline_values(const InlineValuesHead* head) {
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(head) + sizeof(PyObject*));
}
inline const InlineValuesHead* inline_values_head(PyObject* obj) {
    return reinterpret_cast<const InlineValuesHead*>(reinterpret_cast<const char*>(obj) + sizeof(PyObject));
}
// Where an instance of an ordinary class keeps its own dict, if it has one.
inline constexpr Py_ssize_t managed_dict_offset = -3 * Py_ssize_t(sizeof(PyObject*));
// The collector's header that comes before an object it tracks: two words.
inline constexpr std::size_t collector_header_size = 2 * sizeof(PyObject*);
}  // namespace layout

// Whether every key of `dict` is an exact str: a lookup by an exact str then
// compares only by identity and code points.
inline bool keys_all_exact_str(PyObject* dict) {
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->kind != layout::dict_keys_general;
}

// The number of entries of `dict` where its keys are all exact strs kept
// with their values (no values kept apart); 0 for any other dict.
inline Py_ssize_t str_key_entry_count(PyObject* dict) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(mp->ma_keys);
    return keys->kind == layout::dict_keys_unicode && mp->ma_values == nullptr ? keys->nentries : 0;
}

// The key and value of entry `entry` of such a dict, below its count (a
// removed entry holds no key: NULL).
inline std::pair<PyObject*, PyObject*> str_key_entry(PyObject* dict, Py_ssize_t entry) {
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    const layout::StrKeyEntry& found = layout::str_key_entries(keys)[entry];
    return {found.key, found.value};
}

// Whether looking an exact str up among `obj`'s own attributes compares it
// only with exact strs: inline values under the shared keys, no dict at
// all, or a dict whose keys are all exact strs.
inline bool own_attributes_plain(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    char* base = reinterpret_cast<char*>(obj);
    PyObject* dict;
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) {
        if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0 && layout::inline_values_head(obj)->valid) return true;
        dict = *reinterpret_cast<PyObject**>(base + layout::managed_dict_offset);
    } else if (type->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(base + type->tp_dictoffset);
    } else {
        return type->tp_dictoffset == 0;
    }
    return dict == nullptr || keys_all_exact_str(dict);
}

// Where instances of `type` keep their own attribute `name` when stored
// inline: its position among the class's shared keys, which keeps every
// key where it was first put for as long as the class lives.
inline AttributePlace inline_place(PyTypeObject* type, PyObject* name) {
    constexpr unsigned long inline_flags = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES;
    if ((type->tp_flags & inline_flags) != inline_flags || !PyUnicode_CheckExact(name)) return {};
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (keys == nullptr || keys->kind != layout::dict_keys_split) return {};
    const layout::StrKeyEntry* entries = layout::str_key_entries(keys);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject* key = entries[i].key;
        // Shared keys are exact strs: comparing them runs nothing.
        if (key == name || (key != nullptr && PyUnicode_Compare(key, name) == 0))
            return {AttributePlace::Kind::Inline, i};
    }
    return {};
}

// The value of the attribute at `place` in `obj`, an instance of the class
// the place was found for (and unchanged since: same version tag), as the
// generic lookup would find it; NULL when only that lookup can tell. An
// inline value counts while the instance's values are valid (no dict has
// taken them over), and a missing one may be the class's default: the
// checks the interpreter's own specialised attribute load makes.
inline PyObject* read_place(PyObject* obj, AttributePlace place) {
    switch (place.kind) {
        case AttributePlace::Kind::Slot:
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + place.at);
        case AttributePlace::Kind::Inline: {
            const layout::InlineValuesHead* head = layout::inline_values_head(obj);
            return head->valid ? layout::inline_values(head)[place.at] : nullptr;
        }
        default:
            return nullptr;
    }
}

// An exact str's hash as the str keeps it once computed; -1 before that.
inline Py_hash_t cached_str_hash(PyObject* str) { return reinterpret_cast<PyASCIIObject*>(str)->hash; }

// Whether the thread has a trace or a profile function set.
inline bool thread_traced(PyThreadState* tstate) {
    return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
}
// The room left below the thread's Python and C recursion limits.
inline int python_recursion_room(PyThreadState* tstate) { return tstate->py_recursion_remaining; }
inline int c_recursion_room(PyThreadState* tstate) { return tstate->c_recursion_remaining; }

// The thread's eval breaker: flag bits for work the interpreter does at its
// next check, above them the instrumentation version of the thread.
inline std::uintptr_t eval_breaker(PyThreadState* tstate) {
    return __atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED);
}
// The instrumentation version a code object was last brought up to; the
// breaker equals it exactly when no flag is set and the code is up to date.
inline std::uintptr_t instrumentation_version(const PyCodeObject* code) { return code->_co_instrumentation_version; }
// Whether any sys.monitoring tool watches events of `code` itself.
inline bool code_monitored(const PyCodeObject* code) {
    const _PyCoMonitoringData* monitoring = code->_co_monitoring;
    if (monitoring == nullptr) return false;
    for (std::uint8_t tools : monitoring->active_monitors.tools)
        if (tools != 0) return true;
    return false;
}

namespace layout {
// One code unit of the bytecode a code object runs: an opcode and its
// argument (or an inline cache entry).
struct CodeUnit {
    std::uint8_t code;
    std::uint8_t arg;
};
// The head of a frame the interpreter runs, its locals and value stack
// after it; owned by the thread (not a generator's or a frame object's)
// when `owner` is 0.
struct InterpreterFrame {
    PyObject* executable;
    void* previous;
    PyObject* funcobj;
    PyObject* globals;
    PyObject* builtins;
    PyObject* locals;
    PyObject* frame_obj;
    CodeUnit* instr_ptr;
    int stacktop;
    std::uint16_t return_offset;
    char owner;
    PyObject* localsplus[1];
};
}  // namespace layout

// The instruction the thread's innermost frame runs; false where the frame
// is not one the interpreter runs for the thread.
inline bool running_instruction(PyThreadState* tstate, RunningInstruction& out) {
    auto* frame = reinterpret_cast<layout::InterpreterFrame*>(tstate->current_frame);
    if (frame == nullptr || frame->owner != 0 || frame->executable == nullptr || !PyCode_Check(frame->executable))
        return false;
    auto* code = reinterpret_cast<PyCodeObject*>(frame->executable);
    auto* start = reinterpret_cast<layout::CodeUnit*>(code->co_code_adaptive);
    layout::CodeUnit* at = frame->instr_ptr;
    if (at < start || at >= start + Py_SIZE(code) || (at > start && at[-1].code == EXTENDED_ARG)) return false;
    out.opcode = at->code;
    out.oparg = at->arg;
    out.code = code;
    out.unit = int(at - start);
    out.stack_begin = reinterpret_cast<std::uintptr_t>(frame->localsplus + code->co_nlocalsplus);
    out.stack_end = out.stack_begin + std::uintptr_t(code->co_stacksize) * sizeof(PyObject*);
    return true;
}

// PyDict_SetItem, taking the references it is given: 3.13's PyDict_SetItem
// is this function called with a new reference to each (it releases both on
// failure too).
extern "C" int _PyDict_SetItem_Take2(PyDictObject* dict, PyObject* key, PyObject* value);
inline int dict_set_taking(PyObject* dict, PyObject* key, PyObject* value) {
    return _PyDict_SetItem_Take2(reinterpret_cast<PyDictObject*>(dict), key, value);
}

#else

namespace layout {
inline constexpr std::size_t collector_header_size = 0;
}  // namespace layout

inline int dict_set_taking(PyObject* dict, PyObject* key, PyObject* value) {
    int status = PyDict_SetItem(dict, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return status;
}

inline bool running_instruction(PyThreadState*, RunningInstruction&) { return false; }
inline bool keys_all_exact_str(PyObject*) { return false; }
inline bool own_attributes_plain(PyObject*) { return false; }
inline Py_ssize_t str_key_entry_count(PyObject*) { return 0; }
inline std::pair<PyObject*, PyObject*> str_key_entry(PyObject*, Py_ssize_t) { return {nullptr, nullptr}; }
inline AttributePlace inline_place(PyTypeObject*, PyObject*) { return {}; }
inline PyObject* read_place(PyObject*, AttributePlace) { return nullptr; }
inline Py_hash_t cached_str_hash(PyObject*) { return -1; }
inline bool thread_traced(PyThreadState*) { return true; }
inline int python_recursion_room(PyThreadState*) { return 0; }
inline int c_recursion_room(PyThreadState*) { return 0; }
inline std::uintptr_t eval_breaker(PyThreadState*) { return ~std::uintptr_t(0); }
inline std::uintptr_t instrumentation_version(const PyCodeObject*) { return 0; }
inline bool code_monitored(const PyCodeObject*) { return true; }

#endif

}  // namespace vexo
