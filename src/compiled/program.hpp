// Plain Python functions that are one pure expression over their arguments,
// run without a frame wherever no program could tell the difference.
//
// A function's code is compiled once, and kept with the code object, into a
// short list of steps. A run checks at every step the conditions under which
// the interpreter itself would run no user code and meet no failure, and
// gives up at the first one that does not hold; the caller then makes the
// real call, which does everything from the start as the interpreter would.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace vexo::compiled {

struct Program;

// The compiled form of `func`'s current code when `func` is a plain function
// of exactly `arity` positional parameters whose code takes only steps the
// compiler knows; NULL otherwise. Never runs user code or fails. The program
// lives as long as the code object.
const Program* program_for(PyObject* func, int arity);

// A new reference to what a call of `func` (running the program's code) on
// `args` would return; NULL, with no exception set, when some step would run
// user code or could fail.
PyObject* run(const Program& program, PyObject* func, PyObject* const* args);


// Runs over the items of one method call, for a function of one argument
// checked call_unobserved() just before the first item. Each item is answered
// as run() answers it, after the pending-work test the call would make on
// entry, and the walk stops before the first item that needs the real call.

// The answers, as new references, in `out[0..n)`; returns n.
std::size_t answer_items(const Program& program, PyObject* func, PyThreadState* tstate,
                         std::span<PyObject* const> items, PyObject** out);

// A filter's walk: the items whose answer is True, as new references, in
// `out[0..kept)`; `taken` items were decided. Where the walk stopped at an
// answer that is not a bool, `undecided` owns that answer for the item at
// `taken`, to be judged by the caller as any other answer.
struct Filtered {
    std::size_t taken = 0;
    std::size_t kept = 0;
    PyObject* undecided = nullptr;
};
Filtered keep_items(const Program& program, PyObject* func, PyThreadState* tstate, std::span<PyObject* const> items,
                    PyObject** out);

}  // namespace vexo::compiled
