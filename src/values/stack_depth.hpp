// The depth of a frame's value stack before one of its code's instructions,
// as the compiler laid the code out: at every instruction the stack holds
// the same number of values whichever way control reached it, so a walk
// over the code from its entry and from each exception handler, adding
// each instruction's stack effect (PyCompile_OpcodeStackEffectWithJump,
// with the jump and without), finds it.
//
// The code read is PyCode_GetCode's: unspecialised, its inline caches zero.
// The walk refuses the code (depth -1 everywhere) where anything does not
// match what it knows of 3.13's bytecode: a cache unit that is not zero, an
// opcode without a stack effect, a jump out of the code, two depths for one
// instruction, a negative depth, or a deepest point other than the one the
// compiler recorded (co_stacksize). Generators and coroutines are refused
// by their frames' owner before this is asked.
#pragma once

#include <Python.h>

namespace vexo {

// The depth before the instruction at code unit `unit` of `code`; -1 where
// it cannot be told. Runs no user code; the answers are kept with the code.
int stack_depth_before(PyCodeObject* code, int unit) noexcept;

}  // namespace vexo
