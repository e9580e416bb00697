// What the generic attribute lookup meets on its way to an instance's own
// attribute, for the places that read attributes without running it: which
// class attributes cannot act on the lookup, which slots read plainly, and
// whether looking an exact str up among the instance's own attributes can
// reach anything but exact strs (whose comparison is the interpreter's own).
// The layouts mirrored here are the 3.13 interpreter's; elsewhere every
// answer is "not plain".
#pragma once

#include <Python.h>

#include <cstdint>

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

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)

namespace layout {
// The head of a dict's key table: its kind says whether every key is an
// exact str.
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
};
inline constexpr std::uint8_t dict_keys_general = 0;

// The head of the attribute values stored inline in an instance of an
// ordinary class, under the class's shared keys (all exact strs); no longer
// valid once the instance has a dict of its own.
struct InlineValuesHead {
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
};
// Where an instance of an ordinary class keeps its own dict, if it has one.
inline constexpr Py_ssize_t managed_dict_offset = -3 * Py_ssize_t(sizeof(PyObject*));
}  // namespace layout

// Whether every key of `dict` is an exact str: a lookup by an exact str then
// compares only by identity and code points.
inline bool keys_all_exact_str(PyObject* dict) {
    const auto* keys = reinterpret_cast<const layout::DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->kind != layout::dict_keys_general;
}

// Whether looking an exact str up among `obj`'s own attributes compares it
// only with exact strs: inline values under the shared keys, no dict at
// all, or a dict whose keys are all exact strs.
inline bool own_attributes_plain(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    char* base = reinterpret_cast<char*>(obj);
    PyObject* dict;
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) {
        if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0 &&
            reinterpret_cast<const layout::InlineValuesHead*>(base + sizeof(PyObject))->valid)
            return true;
        dict = *reinterpret_cast<PyObject**>(base + layout::managed_dict_offset);
    } else if (type->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(base + type->tp_dictoffset);
    } else {
        return type->tp_dictoffset == 0;
    }
    return dict == nullptr || keys_all_exact_str(dict);
}

#else

inline bool keys_all_exact_str(PyObject*) { return false; }
inline bool own_attributes_plain(PyObject*) { return false; }

#endif

}  // namespace vexo
