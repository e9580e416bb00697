// From a function's unspecialised bytecode to the steps of steps.hpp: only
// straight-line code with forward jumps, over the function's own arguments
// and constants, made of instructions whose every effect the runner can
// check before taking it.
#include <opcode.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "core/handle.hpp"
#include "values/bytecode.hpp"
#include "compiled/program.hpp"
#include "compiled/runners.hpp"
#include "compiled/steps.hpp"

namespace vexo::compiled {

namespace {

// Only its parameters as locals, and the cells of an enclosing function
// read as they are, no cells of its own, no handlers: a frame that holds
// nothing but the arguments, the captured cells and the value stack.
bool compilable_code(PyCodeObject* code) {
    return (code->co_flags & bytecode::unplain_flags) == 0 && code->co_kwonlyargcount == 0 && code->co_argcount >= 1 &&
           code->co_argcount <= 2 && code->co_ncellvars == 0 &&
           code->co_nlocalsplus == code->co_argcount + code->co_nfreevars && code->co_stacksize <= max_stack &&
           bytecode::handlerless(code);
}

// A constant tuple or frozenset of plain scalars: membership in it runs only
// the scalars' own comparisons and hashes.
bool scalar_constant_collection(PyObject* obj) {
    if (!PyTuple_CheckExact(obj) && !PyFrozenSet_CheckExact(obj)) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) return PyErr_Clear(), false;
    while (PyObject* member = PyIter_Next(iterator.get())) {
        bool plain = plain_scalar(member);
        Py_DECREF(member);
        if (!plain) return false;
    }
    if (PyErr_Occurred()) return PyErr_Clear(), false;
    return true;
}

// The methods and builtins a compiled function may call, with the numbers
// of arguments taken.
struct KnownCall {
    const char* name;
    int id;
    int fewest;
    int most;
};

// Methods of a sequence, each call taken whole: those taking one argument
// take a function of one item.
constexpr KnownCall sequence_methods[] = {
    {"select", int(SeqMethod::Select), 1, 1}, {"where", int(SeqMethod::Where), 1, 1},
    {"sum", int(SeqMethod::Sum), 0, 0},       {"average", int(SeqMethod::Average), 0, 0},
    {"max", int(SeqMethod::Max), 0, 0},       {"min", int(SeqMethod::Min), 0, 0},
    {"len", int(SeqMethod::Len), 0, 0},       {"empty", int(SeqMethod::Empty), 0, 0},
};

constexpr KnownCall pure_methods[] = {
    {"lower", int(PureMethod::Lower), 0, 0},           {"upper", int(PureMethod::Upper), 0, 0},
    {"strip", int(PureMethod::Strip), 0, 0},           {"lstrip", int(PureMethod::LStrip), 0, 0},
    {"rstrip", int(PureMethod::RStrip), 0, 0},         {"startswith", int(PureMethod::StartsWith), 1, 1},
    {"endswith", int(PureMethod::EndsWith), 1, 1},     {"get", int(PureMethod::Get), 1, 2},
};

constexpr KnownCall pure_builtins[] = {
    {"len", int(PureBuiltin::Len), 1, 1}, {"abs", int(PureBuiltin::Abs), 1, 1}, {"str", int(PureBuiltin::Str), 1, 1}};

template <std::size_t N>
const KnownCall* known_call(const KnownCall (&table)[N], PyObject* name) {
    for (const KnownCall& known : table)
        if (PyUnicode_CompareWithASCIIString(name, known.name) == 0) return &known;
    return nullptr;
}

// A call under way: what its CALL will call.
struct OpenCall {
    enum class Kind { Sequence, Method, Builtin } kind;
    const KnownCall* known;  // Method, Builtin
    PyObject* name;
};

struct Translation {
    std::vector<OpenCall> open_calls;
    std::vector<Instr> code;
    std::vector<int> jump_units;      // per instruction: target code unit, or -1
    std::vector<int> first_of_unit;   // code unit -> first instruction, or -1
    int sites = 0;                    // attribute sites numbered so far

    void emit(Step step, int arg = 0, PyObject* obj = nullptr, int target = -1) {
        code.push_back(Instr{step, arg, obj, -1});
        jump_units.push_back(target);
    }
};

// Reads of the arguments, constants and closure cells.
bool translate_local(PyCodeObject* code, int opcode, int oparg, Translation& out) {
    const int arity = code->co_argcount;
    switch (opcode) {
        case LOAD_FAST:
            if (oparg >= arity) return false;
            out.emit(Step::LoadArg, oparg);
            return true;
        case LOAD_FAST_LOAD_FAST:
            if ((oparg >> 4) >= arity || (oparg & 15) >= arity) return false;
            out.emit(Step::LoadArg, oparg >> 4);
            out.emit(Step::LoadArg, oparg & 15);
            return true;
        case LOAD_CONST:
        case RETURN_CONST:
            if (oparg >= PyTuple_GET_SIZE(code->co_consts)) return false;
            out.emit(opcode == LOAD_CONST ? Step::LoadConst : Step::ReturnConst, 0,
                     PyTuple_GET_ITEM(code->co_consts, oparg));
            return true;
        case LOAD_DEREF: {
            // Free variables sit after the arguments (there are no cells).
            int cell = oparg - code->co_argcount;
            if (cell < 0 || cell >= code->co_nfreevars) return false;
            out.emit(Step::LoadDeref, cell);
            return true;
        }
        default:
            return false;
    }
}

// The name at `index` of the code's names, where it is an exact str.
PyObject* exact_name(PyCodeObject* code, int index) {
    if (index >= PyTuple_GET_SIZE(code->co_names)) return nullptr;
    PyObject* name = PyTuple_GET_ITEM(code->co_names, index);
    return PyUnicode_CheckExact(name) ? name : nullptr;
}

bool translate_global(PyCodeObject* code, int oparg, Translation& out) {
    PyObject* name = exact_name(code, oparg >> 1);
    if (name == nullptr) return false;
    // The form that pushes a NULL for a call: only a pure builtin.
    if ((oparg & 1) != 0) {
        const KnownCall* known = known_call(pure_builtins, name);
        if (known == nullptr) return false;
        out.emit(Step::LoadBuiltin, 0, name);
        out.code.back().site = known->id;
        out.open_calls.push_back({OpenCall::Kind::Builtin, known, name});
        return true;
    }
    out.emit(Step::LoadGlobal, 0, name);
    return true;
}

bool translate_attr(PyCodeObject* code, int oparg, Translation& out) {
    PyObject* name = exact_name(code, oparg >> 1);
    if (name == nullptr) return false;
    // The method form: a method of a sequence, whose call is taken whole, or
    // a pure method of a built-in type, called by CALL with the receiver
    // left where it is.
    if ((oparg & 1) != 0) {
        if (known_call(sequence_methods, name) != nullptr) {
            out.emit(Step::MethodLoad, 0, name);
            out.open_calls.push_back({OpenCall::Kind::Sequence, nullptr, name});
            return true;
        }
        const KnownCall* known = known_call(pure_methods, name);
        if (known == nullptr) return false;
        out.open_calls.push_back({OpenCall::Kind::Method, known, name});
        return true;
    }
    out.emit(Step::LoadAttr, 0, name);
    out.code.back().site = out.sites++;
    return true;
}

// The CALL of the call under way.
bool translate_call(int oparg, Translation& out) {
    if (out.open_calls.empty()) return false;
    OpenCall call = out.open_calls.back();
    out.open_calls.pop_back();
    if (call.kind == OpenCall::Kind::Sequence) {
        out.emit(Step::Call, oparg);
        return true;
    }
    if (oparg < call.known->fewest || oparg > call.known->most) return false;
    out.emit(call.kind == OpenCall::Kind::Method ? Step::CallMethod : Step::CallBuiltin, oparg, call.name);
    out.code.back().site = call.known->id;
    return true;
}

// Instructions that are one step each, their argument unread.
constexpr std::pair<int, Step> plain_steps[] = {
    {BINARY_SUBSCR, Step::Subscr}, {UNARY_NEGATIVE, Step::Negative}, {UNARY_INVERT, Step::Invert},
    {UNARY_NOT, Step::Not},        {TO_BOOL, Step::ToBool},          {POP_TOP, Step::Pop},
    {RETURN_VALUE, Step::Return},  {MAKE_FUNCTION, Step::MakeFunction},
};

// Forward jumps: the step, to the unit after the instruction plus the argument.
constexpr std::pair<int, Step> jump_steps[] = {
    {POP_JUMP_IF_FALSE, Step::JumpIfFalse}, {POP_JUMP_IF_TRUE, Step::JumpIfTrue},
    {POP_JUMP_IF_NONE, Step::JumpIfNone},   {POP_JUMP_IF_NOT_NONE, Step::JumpIfNotNone},
    {JUMP_FORWARD, Step::Jump},
};

// The steps of plain_steps and jump_steps.
bool translate_table(int opcode, int oparg, int next_unit, Translation& out) {
    for (auto [known, step] : plain_steps)
        if (opcode == known) return out.emit(step), true;
    for (auto [known, step] : jump_steps)
        if (opcode == known) return out.emit(step, 0, nullptr, next_unit + oparg), true;
    return false;
}

// Operators and stack instructions whose argument says more than the step.
bool translate_with_arg(int opcode, int oparg, Translation& out) {
    switch (opcode) {
        case COMPARE_OP:
            if ((oparg >> 5) > Py_GE) return false;
            out.emit(Step::Compare, oparg >> 5);
            return true;
        case IS_OP:
            if (oparg > 1) return false;
            out.emit(Step::Is, oparg);
            return true;
        case CONTAINS_OP: {
            if (oparg > 1) return false;
            const Instr* last = out.code.empty() ? nullptr : &out.code.back();
            bool known = last != nullptr && last->step == Step::LoadConst && scalar_constant_collection(last->obj);
            out.emit(Step::Contains, oparg, known ? last->obj : nullptr);
            return true;
        }
        case BINARY_OP:
            if (oparg > NB_XOR || oparg == NB_MATRIX_MULTIPLY) return false;
            out.emit(Step::Binary, oparg);
            return true;
        case BUILD_TUPLE:
            if (oparg > max_stack) return false;
            out.emit(Step::BuildTuple, oparg);
            return true;
        case COPY:
            if (oparg < 1) return false;
            out.emit(Step::Copy, oparg);
            return true;
        case SWAP:
            if (oparg < 2) return false;
            out.emit(Step::Swap, oparg);
            return true;
        default:
            return false;
    }
}

// One instruction into steps; false refuses the code.
bool translate_one(PyCodeObject* code, int opcode, int oparg, int next_unit, Translation& out) {
    switch (opcode) {
        case RESUME: return oparg == 0;
        case NOP: return true;
        case COPY_FREE_VARS: return oparg == code->co_nfreevars;
        case LOAD_FAST:
        case LOAD_FAST_LOAD_FAST:
        case LOAD_CONST:
        case RETURN_CONST:
        case LOAD_DEREF: return translate_local(code, opcode, oparg, out);
        case LOAD_GLOBAL: return translate_global(code, oparg, out);
        case LOAD_ATTR: return translate_attr(code, oparg, out);
        case CALL: return translate_call(oparg, out);
        // The two take disjoint opcodes: false from both is a refusal.
        default: return translate_table(opcode, oparg, next_unit, out) || translate_with_arg(opcode, oparg, out);
    }
}

// The value stack each step pops (at least) and leaves, and where control
// goes next.
struct Effect {
    int needs;
    int delta;
    bool falls_through;
};

Effect effect_of(const Instr& instr) {
    switch (instr.step) {
        case Step::LoadArg:
        case Step::LoadConst:
        case Step::LoadGlobal:
        case Step::LoadDeref: return {0, 1, true};
        case Step::SeqCall: return {1, 0, true};
        case Step::LoadBuiltin: return {0, 1, true};
        case Step::CallMethod:
        case Step::CallBuiltin: return {instr.arg + 1, -instr.arg, true};
        case Step::Nop: return {0, 0, true};
        case Step::LoadAttr:
        case Step::Negative:
        case Step::Invert:
        case Step::Not:
        case Step::ToBool: return {1, 0, true};
        case Step::Subscr:
        case Step::Compare:
        case Step::Is:
        case Step::Contains:
        case Step::Binary: return {2, -1, true};
        case Step::BuildTuple: return {instr.arg, 1 - instr.arg, true};
        case Step::Copy: return {instr.arg, 1, true};
        case Step::Swap: return {instr.arg, 0, true};
        case Step::Pop:
        case Step::JumpIfFalse:
        case Step::JumpIfTrue:
        case Step::JumpIfNone:
        case Step::JumpIfNotNone: return {1, -1, true};
        case Step::Jump: return {0, 0, false};
        case Step::Return: return {1, -1, false};
        case Step::ReturnConst: return {0, 0, false};
        // Fused only after these checks.
        case Step::ArgAttr:
        case Step::ArgItem:
        case Step::CompareConst:
        case Step::CompareCell:
        case Step::CompareGlobal:
        // Replaced before these checks.
        case Step::MethodLoad:
        case Step::MakeFunction:
        case Step::Call: break;
    }
    return {0, 0, false};
}

// Every reachable step finds the values it takes on a stack of one known
// depth, never deeper than the runner's, and control only moves forward.
bool stack_checks(const std::vector<Instr>& code) {
    const int size = static_cast<int>(code.size());
    std::vector<int> depth(code.size(), -1);
    if (size == 0) return false;
    depth[0] = 0;
    auto reach = [&](int at, int from, int d) {
        if (at <= from || at >= size) return false;
        if (depth[at] < 0) depth[at] = d;
        return depth[at] == d;
    };
    for (int i = 0; i < size; ++i) {
        if (depth[i] < 0) continue;
        Effect effect = effect_of(code[i]);
        int after = depth[i] + effect.delta;
        if (depth[i] < effect.needs || after > max_stack) return false;
        if (effect.falls_through && !reach(i + 1, i, after)) return false;
        bool jumps = code[i].step >= Step::JumpIfFalse && code[i].step <= Step::Jump;
        if (jumps && !reach(code[i].arg, i, after)) return false;
    }
    return true;
}

const Program* program_for_code(PyCodeObject* code, int arity);

// The function a method is given, made from constant code with no defaults,
// closure or annotations: compiled, and reading nothing but its argument, so
// that running it stands for making it and calling it.
const Program* nested_program(PyObject* code) {
    if (!PyCode_Check(code) || reinterpret_cast<PyCodeObject*>(code)->co_nfreevars != 0) return nullptr;
    const Program* nested = program_for_code(reinterpret_cast<PyCodeObject*>(code), 1);
    return nested != nullptr && nested->self_contained ? nested : nullptr;
}

// Takes each method call whole: `receiver.m()` or `receiver.m(lambda ...)`
// becomes one SeqCall followed by Nops where the other steps stood. Any
// other use of the call steps, or a jump into the middle of one, refuses
// the code.
bool fuse_method_calls(std::vector<Instr>& code, const std::vector<int>& jump_units,
                       const std::vector<int>& first_of_unit) {
    std::vector<bool> inside(code.size(), false);
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i].step == Step::MakeFunction || code[i].step == Step::Call) return false;
        if (code[i].step != Step::MethodLoad) continue;
        const KnownCall* known = known_call(sequence_methods, code[i].obj);
        const bool takes_function = known->most == 1;
        std::size_t span = takes_function ? 4 : 2;
        if (i + span > code.size() || code[i + span - 1].step != Step::Call ||
            code[i + span - 1].arg != known->most)
            return false;
        const Program* nested = nullptr;
        if (takes_function) {
            if (code[i + 1].step != Step::LoadConst || code[i + 2].step != Step::MakeFunction) return false;
            nested = nested_program(code[i + 1].obj);
            if (nested == nullptr) return false;
        }
        code[i] = Instr{Step::SeqCall, known->id, code[i].obj, -1, nested};
        for (std::size_t k = 1; k < span; ++k) {
            code[i + k] = Instr{Step::Nop};
            inside[i + k] = true;
        }
        i += span - 1;
    }
    std::vector<bool> targeted(code.size(), false);
    for (int target : jump_units)
        if (target >= 0 && first_of_unit[target] >= 0) targeted[first_of_unit[target]] = true;
    for (std::size_t i = 0; i < code.size(); ++i)
        if (targeted[i] && inside[i]) return false;
    // select(...) straight into a numeric aggregate, where(...) into len():
    // one walk, no sequence between (the aggregate's step is skipped).
    for (std::size_t i = 0; i + 4 < code.size(); ++i) {
        const Instr& next = code[i + 4];
        if (code[i].step != Step::SeqCall || next.step != Step::SeqCall || targeted[i + 4]) continue;
        auto first = static_cast<SeqMethod>(code[i].arg);
        auto then = static_cast<SeqMethod>(next.arg);
        bool numeric_then = then == SeqMethod::Sum || then == SeqMethod::Average || then == SeqMethod::Max ||
                            then == SeqMethod::Min;
        if ((first == SeqMethod::Select && numeric_then) || (first == SeqMethod::Where && then == SeqMethod::Len))
            code[i].site = static_cast<int>(i + 4);
    }
    return true;
}

// Writes the fused forms over the first step of each run they stand for.
void fuse(std::vector<Instr>& code, int& sites) {
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
        Instr& first = code[i];
        const Instr& second = code[i + 1];
        if (first.step == Step::LoadArg && second.step == Step::LoadAttr) {
            first = Instr{Step::ArgAttr, first.arg, second.obj, second.site};
        } else if (first.step == Step::LoadArg && second.step == Step::LoadConst && i + 2 < code.size() &&
                   code[i + 2].step == Step::Subscr) {
            first = Instr{Step::ArgItem, first.arg, second.obj, sites++};
        } else if (first.step == Step::LoadConst && second.step == Step::Compare) {
            first = Instr{Step::CompareConst, 0, first.obj, second.arg};
        } else if (first.step == Step::LoadDeref && second.step == Step::Compare) {
            first = Instr{Step::CompareCell, first.arg, nullptr, second.arg};
        } else if (first.step == Step::LoadGlobal && second.step == Step::Compare) {
            first = Instr{Step::CompareGlobal, 0, first.obj, second.arg};
        }
    }
}

std::unique_ptr<Program> compile(PyCodeObject* code) {
    Ref bytes = Ref::steal(PyCode_GetCode(code));
    if (!bytes) {
        PyErr_Clear();
        return nullptr;
    }
    // Code units of two bytes: the opcode, then its argument.
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    const int count = static_cast<int>(PyBytes_GET_SIZE(bytes.get()) / 2);
    Translation out;
    out.first_of_unit.assign(count + 1, -1);
    for (int unit = 0; unit < count;) {
        int opcode = units[2 * unit];
        int oparg = units[2 * unit + 1];
        int next = unit + 1 + bytecode::cache_units(opcode);
        if (next > count) return nullptr;
        // The unspecialised code has its caches zeroed: anything else means
        // the cache sizes above are not this interpreter's.
        for (int c = unit + 1; c < next; ++c)
            if (units[2 * c] != CACHE) return nullptr;
        out.first_of_unit[unit] = static_cast<int>(out.code.size());
        if (!translate_one(code, opcode, oparg, next, out)) return nullptr;
        unit = next;
    }
    for (std::size_t i = 0; i < out.code.size(); ++i) {
        int target = out.jump_units[i];
        if (target < 0) continue;
        if (target >= count || out.first_of_unit[target] < 0) return nullptr;
        out.code[i].arg = out.first_of_unit[target];
    }
    if (!out.open_calls.empty()) return nullptr;
    if (!fuse_method_calls(out.code, out.jump_units, out.first_of_unit)) return nullptr;
    if (!stack_checks(out.code)) return nullptr;
    auto program = std::make_unique<Program>();
    program->source = code;
    // Before fusing, while every read has a step of its own.
    program->self_contained = std::none_of(out.code.begin(), out.code.end(), [](const Instr& instr) {
        return instr.step == Step::LoadGlobal || instr.step == Step::LoadBuiltin || instr.step == Step::LoadDeref ||
               instr.step == Step::SeqCall;
    });
    fuse(out.code, out.sites);
    program->code = std::move(out.code);
    program->shape = classify(*program);
    program->sites.resize(out.sites);
    program->entries.assign(std::size_t(out.sites), -1);
    // The shapes that read a term first start with the first term's head.
    const Instr& head = program->code[0];
    bool head_first = program->shape == Shape::General || program->shape == Shape::ArgAttr ||
                      program->shape == Shape::ArgAttrCompare || program->terms[0].head == 0;
    if (head.step == Step::ArgAttr && head.arg == 0 && head_first) program->first_load = &program->sites[head.site];
    return program;
}

// Marks a code object the compiler has looked at and refused.
char refused;

void free_extra(void* extra) {
    if (extra != &refused) delete static_cast<Program*>(extra);
}

Py_ssize_t extra_index() {
    static Py_ssize_t index = -2;
    if (index == -2) index = PyUnstable_Eval_RequestCodeExtraIndex(free_extra);
    return index;
}

const Program* program_for_code(PyCodeObject* code, int arity) {
    if (code->co_argcount != arity) return nullptr;
    Py_ssize_t index = extra_index();
    if (index < 0) return nullptr;
    void* extra = nullptr;
    if (PyUnstable_Code_GetExtra(reinterpret_cast<PyObject*>(code), index, &extra) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (extra == nullptr) {
        if (!compilable_code(code)) {
            extra = &refused;
        } else {
            try {
                std::unique_ptr<Program> made = compile(code);
                extra = made ? made.release() : static_cast<void*>(&refused);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        if (PyUnstable_Code_SetExtra(reinterpret_cast<PyObject*>(code), index, extra) < 0) {
            PyErr_Clear();
            free_extra(extra);
            return nullptr;
        }
    }
    return extra == &refused ? nullptr : static_cast<const Program*>(extra);
}

}  // namespace

const Program* program_for(PyObject* func, int arity) {
    if (!PyFunction_Check(func)) return nullptr;
    return program_for_code(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func)), arity);
}

}  // namespace vexo::compiled
