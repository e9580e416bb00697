// Facts of the interpreter's bytecode that the compiler (compiled/compile.cpp)
// and the generated-`==` recogniser (values/generated_eq.cpp) read code by.
// An instruction is two bytes, its opcode and its argument, followed by its
// inline cache entries (two bytes each), which are zero in the unspecialised
// code PyCode_GetCode gives; a reader checks they are, so sizes that are not
// this interpreter's refuse the code instead of misreading it.
#pragma once

#include <Python.h>

#include <opcode.h>

namespace vexo::bytecode {

// Code units of inline cache after each instruction: 3.13's whole table.
constexpr int cache_units(int opcode) {
    switch (opcode) {
        case LOAD_ATTR: return 9;
        case LOAD_GLOBAL:
        case STORE_ATTR: return 4;
        case CALL:
        case TO_BOOL: return 3;
        case BINARY_SUBSCR:
        case COMPARE_OP:
        case CONTAINS_OP:
        case BINARY_OP:
        case FOR_ITER:
        case JUMP_BACKWARD:
        case LOAD_SUPER_ATTR:
        case SEND:
        case STORE_SUBSCR:
        case UNPACK_SEQUENCE:
        case POP_JUMP_IF_FALSE:
        case POP_JUMP_IF_TRUE:
        case POP_JUMP_IF_NONE:
        case POP_JUMP_IF_NOT_NONE: return 1;
        default: return 0;
    }
}

// The instructions that jump by their argument, counted in code units from
// the instruction after their caches: forward, but for the backward jumps.
constexpr bool jumps(int opcode) {
    switch (opcode) {
        case FOR_ITER:
        case JUMP_BACKWARD:
        case JUMP_BACKWARD_NO_INTERRUPT:
        case JUMP_FORWARD:
        case POP_JUMP_IF_FALSE:
        case POP_JUMP_IF_NONE:
        case POP_JUMP_IF_NOT_NONE:
        case POP_JUMP_IF_TRUE:
        case SEND: return true;
        default: return false;
    }
}
constexpr bool jumps_backward(int opcode) { return opcode == JUMP_BACKWARD || opcode == JUMP_BACKWARD_NO_INTERRUPT; }
// The instructions after which control never falls through.
constexpr bool ends_flow(int opcode) {
    switch (opcode) {
        case JUMP_FORWARD:
        case JUMP_BACKWARD:
        case JUMP_BACKWARD_NO_INTERRUPT:
        case RETURN_VALUE:
        case RETURN_CONST:
        case RAISE_VARARGS:
        case RERAISE: return true;
        default: return false;
    }
}

// Flags of code that is not one plain function body: extra positional or
// keyword arguments, a generator or coroutine of any kind.
inline constexpr int unplain_flags =
    CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE | CO_ITERABLE_COROUTINE | CO_ASYNC_GENERATOR;

// COMPARE_OP's argument for `==` whose result is used as is.
inline constexpr int compare_eq = 72;

// Code without exception handlers: an empty exception table.
inline bool handlerless(const PyCodeObject* code) {
    return PyBytes_Check(code->co_exceptiontable) && PyBytes_GET_SIZE(code->co_exceptiontable) == 0;
}

}  // namespace vexo::bytecode
