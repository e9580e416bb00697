// What the parts of the runner tell each other: the shape table's use at
// compile time, the step loop, and the methods of a sequence.
#pragma once

#include <Python.h>

#include "compiled/steps.hpp"

namespace vexo::compiled {

// The shape of `program`'s code by the shape table (shapes.cpp): the first
// row that matches it, else General. Fills `terms` where a shape has them.
Shape classify(Program& program);

// run() by the step loop, for every program (step_loop.cpp).
PyObject* run_steps(const Program& program, PyObject* func, PyObject* const* args);

// receiver.<method>(nested) as the call would make it, and `then` (a
// method of its result, fused at compile time) if given: NULL to give up
// (seq_calls.cpp).
PyObject* seq_method(const Instr& instr, const Instr* then, PyObject* receiver, PyObject* func);

}  // namespace vexo::compiled
