// The compiled form shared by the compiler and the runner.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace vexo::compiled {

// Scalars whose comparisons, hashes, truth and arithmetic are the built-in
// types' own C code: no user method can be reached through them.
inline bool plain_scalar(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           obj == Py_None;
}

// The deepest value stack a compiled function may use.
inline constexpr int max_stack = 16;

enum class Step : std::uint8_t {
    LoadArg,       // push argument `arg`
    LoadConst,     // push `obj`
    LoadGlobal,    // push the global (or builtin) named `obj`, read now
    LoadAttr,      // top = top.<obj>, resolved through `site`
    Subscr,        // container[key]
    Compare,       // rich comparison `arg`
    Is,            // identity; `arg` 1 negates
    Contains,      // `in`; `arg` 1 negates; `obj` a constant container of plain scalars
    Binary,        // number operator `arg` (the interpreter's NB_ codes)
    Negative,      // -top
    Invert,        // ~top
    Not,           // not top (a bool)
    ToBool,        // top = bool(top)
    BuildTuple,    // tuple of the top `arg` values
    Copy,          // push the `arg`-th value from the top
    Swap,          // swap the top with the `arg`-th value from the top
    Pop,           // drop the top
    JumpIfFalse,   // pop a bool; jump to `arg` when false
    JumpIfTrue,
    JumpIfNone,    // pop; jump to `arg` when it is None
    JumpIfNotNone,
    Jump,          // jump to `arg`
    Return,        // return the top
    ReturnConst,   // return `obj`
    // Fused forms of common runs, written over the first step of the run;
    // the steps after it stay in place for jumps that land among them.
    ArgAttr,       // LoadArg `arg`, LoadAttr `obj` at `site`: two steps
    ArgItem,       // LoadArg `arg`, LoadConst `obj`, Subscr: three steps
    CompareConst,  // LoadConst `obj`, Compare `site` (the operator): two steps
};

// How one attribute load resolves on the last type it met. The type is not
// held: its version tag, unique for the life of the process, vouches for it.
struct AttrSite {
    // Slot: a slot of the instance; Getter: a pure built-in getter; Own: the
    // instance's own attributes, then a plain class attribute.
    enum class Kind : std::uint8_t { Unknown, Slot, Getter, Own, Refused };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::Unknown;
    Py_ssize_t offset = 0;     // Slot: where the reference sits in the instance
    getter get = nullptr;      // Getter: a built-in getter that runs no user code
    void* closure = nullptr;
};

struct Instr {
    Step step;
    int arg = 0;
    PyObject* obj = nullptr;   // a constant or a name, borrowed from the code object
    int site = -1;             // LoadAttr: index into Program::sites
};

// Whole programs common enough to run without the step loop.
enum class Shape : std::uint8_t {
    General,
    ArgAttr,  // lambda o: o.name
    ArgItem,  // lambda r: r[constant]
    ArgAttrCompare,  // lambda o: o.name < constant (any comparison)
    ArgItemCompare,  // lambda r: r[constant] < constant
};

struct Program {
    int arity = 0;
    Shape shape = Shape::General;
    std::vector<Instr> code;
    // Filled as items are met; shared by every call (the interpreter lock
    // serialises them).
    mutable std::vector<AttrSite> sites;
};

}  // namespace vexo::compiled
