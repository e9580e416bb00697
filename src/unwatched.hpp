// Whether a call of a Python function left out on this thread right now
// could be missed by anything: a trace or profile function, a replaced
// frame evaluator, or a recursion limit close enough for the real call to
// fail on it. Code-level monitoring and pending work are the callers' own
// checks, as they know which code would have run.
#pragma once

#include <Python.h>

namespace vexo {

// Room for the left-out frame and for values compared below it.
inline constexpr int unwatched_recursion_margin = 50;

inline bool thread_unwatched(PyThreadState* tstate) {
    return tstate->c_tracefunc == nullptr && tstate->c_profilefunc == nullptr &&
           tstate->py_recursion_remaining >= unwatched_recursion_margin &&
           tstate->c_recursion_remaining >= unwatched_recursion_margin &&
           _PyInterpreterState_GetEvalFrameFunc(tstate->interp) == _PyEval_EvalFrameDefault;
}

}  // namespace vexo
