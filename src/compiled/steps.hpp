// The compiled form shared by the compiler and the runner.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <vector>

#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"

namespace vexo::compiled {

// The deepest value stack a compiled function may use.
inline constexpr int max_stack = 16;

enum class Step : std::uint8_t {
    LoadArg,       // push argument `arg`
    LoadConst,     // push `obj`
    LoadGlobal,    // push the global (or builtin) named `obj`, read now
    LoadDeref,     // push the contents of closure cell `arg`, read now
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
    // A method of the receiver on top called with its arguments, all in one
    // step: `arg` the method, `nested` the compiled function passed to it
    // (made from a constant code object), and as many Nop steps after it as
    // it stands for.
    SeqCall,
    Nop,
    // A method of a built-in type (`site`, a PureMethod named `obj`) on the
    // receiver below `arg` arguments, which must be of that exact type.
    CallMethod,
    // The builtin below `arg` arguments (pushed by LoadBuiltin) called.
    CallBuiltin,
    LoadBuiltin,   // push the global or builtin named `obj`, which must be builtin `site`
    // Only while compiling: the parts of a method call SeqCall replaces.
    MethodLoad,    // the method form of LOAD_ATTR, `obj` the name
    MakeFunction,
    Call,          // `arg` positional arguments
    // Fused forms of common runs, written over the first step of the run;
    // the steps after it stay in place for jumps that land among them.
    ArgAttr,       // LoadArg `arg`, LoadAttr `obj` at `site`: two steps
    ArgItem,       // LoadArg `arg`, LoadConst `obj`, Subscr: three steps; `site` as for LoadAttr
    CompareConst,  // LoadConst `obj`, Compare `site` (the operator): two steps
    CompareCell,   // LoadDeref `arg`, Compare `site`: two steps
    CompareGlobal, // LoadGlobal `obj`, Compare `site`: two steps
};

// The fields of the datetime types whose built-in getters make an int of a
// field of the C structure and do nothing else, by the structure they read.
enum class DateField : std::uint8_t {
    None,
    Year, Month, Day,                                                      // date, datetime
    Hour, Minute, Second, Microsecond, Fold,                               // datetime
    TimeHour, TimeMinute, TimeSecond, TimeMicrosecond, TimeFold,           // time
    Days, Seconds, Microseconds,                                           // timedelta
};

// How one attribute load resolves on the last type it met. The type is not
// held: its version tag, unique for the life of the process, vouches for it.
struct AttrSite {
    // Slot: a slot of the instance; Getter: a datetime field's getter; Own:
    // the instance's own attributes, then a plain class attribute.
    enum class Kind : std::uint8_t { Unknown, Slot, Getter, Own, Refused };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::Unknown;
    DateField field = DateField::None;  // Getter: the field its getter reads
    Py_ssize_t offset = 0;     // Slot: where the reference sits in the instance
    AttributePlace place;      // Own: where instances keep it inline, if they do
};

// The methods of a sequence a compiled function may call: each runs no
// user code but the function passed to it, and that only where it is itself
// compiled.
enum class SeqMethod : int { Select, Where, Sum, Average, Max, Min, Len, Empty };

// Methods of built-in types that run no user code for the arguments they
// are given, and builtins likewise.
enum class PureMethod : int { Lower, Upper, Strip, LStrip, RStrip, StartsWith, EndsWith, Get };
enum class PureBuiltin : int { Len, Abs, Str };

struct Program;

struct Instr {
    Step step;
    int arg = 0;
    PyObject* obj = nullptr;   // a constant or a name, borrowed from the code object
    int site = -1;             // LoadAttr: index into Program::sites
    const Program* nested = nullptr;  // SeqCall: lives as long as its code, a constant of ours
};

// Whole programs common enough to run without the step loop, each with its
// row in the shape table (shapes.cpp), in this order.
enum class Shape : std::uint8_t {
    General,
    ArgAttr,  // lambda o: o.name
    ArgItem,  // lambda r: r[constant]
    ArgAttrCompare,  // lambda o: o.name < constant, cell or global (any comparison)
    ArgItemCompare,  // lambda r: r[constant] < constant, cell or global
    TermCompare,     // lambda o: o.a.b < constant: one term with loads after its head (terms[0])
    And,             // lambda o: <term> and <term>
    Or,              // lambda o: <term> or <term>
};

// A value read off an argument by one run of steps: an attribute or a
// constant subscript of it (ArgAttr, ArgItem), up to two attribute loads of
// that, and perhaps a fused comparison of the result. Positions in the code.
struct Term {
    int head = -1;
    std::array<int, 2> attrs{};
    int attr_count = 0;
    int compare = -1;  // a CompareConst, CompareCell or CompareGlobal step, or none
};

struct Program {
    PyCodeObject* source = nullptr;  // borrowed: the code object keeps the program
    // Reads nothing but its arguments: no globals, closure cells or method
    // calls, so it runs the same as a function made anywhere from its code.
    bool self_contained = true;
    Shape shape = Shape::General;
    std::vector<Instr> code;
    std::array<Term, 2> terms;  // And, Or: the two sides
    // Filled as items are met; shared by every call (the interpreter lock
    // serialises them).
    mutable std::vector<AttrSite> sites;
    // ArgItem: the entry where the last dict met kept the key, by site.
    mutable std::vector<Py_ssize_t> entries;
    // The site of the attribute load every run starts with, if it starts
    // with one of its argument's (see refuses_at_once).
    const AttrSite* first_load = nullptr;
};

// Whether a run of the program on `arg` would give up at its first step
// for as long as the item's class stays as it is: that step loads an
// attribute of `arg` which its site found is not read natively on that
// class (a property, `__getattr__`, ...). A few loads, asked before
// anything else: a function that gives up on every item then costs what a
// refused one does.
inline bool refuses_at_once(const Program& program, PyObject* arg) noexcept {
    const AttrSite* site = program.first_load;
    if (site == nullptr || site->kind != AttrSite::Kind::Refused) return false;
    PyTypeObject* type = Py_TYPE(arg);
    return type == site->type && type->tp_version_tag == site->version;
}

}  // namespace vexo::compiled
