// Whether a call of a Python function left out on this thread right now
// could be missed by anything: a trace or profile function, a replaced
// frame evaluator, or a recursion limit close enough for the real call to
// fail on it. Code-level monitoring is the callers' own check, as they know
// which code would have run; so is when to ask about pending work.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexo {

// Room for the left-out frame and for values compared below it.
inline constexpr int unwatched_recursion_margin = 50;

inline bool thread_unwatched(PyThreadState* tstate) {
    return tstate->c_tracefunc == nullptr && tstate->c_profilefunc == nullptr &&
           tstate->py_recursion_remaining >= unwatched_recursion_margin &&
           tstate->c_recursion_remaining >= unwatched_recursion_margin &&
           _PyInterpreterState_GetEvalFrameFunc(tstate->interp) == _PyEval_EvalFrameDefault;
}

// Work the interpreter would do for the program on entering a left-out
// function: a signal to handle (Ctrl-C), an exception sent to this thread,
// or calls queued for it. A request to let another thread run, or a
// collection that is due, is not counted: when either happens was never
// fixed, and C code holding the lock defers both alike.
inline bool program_work_pending(PyThreadState* tstate) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
    constexpr std::uintptr_t signals = 1u << 1, calls_to_do = 1u << 2, async_exception = 1u << 3;
    std::uintptr_t breaker = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED);
    return (breaker & (signals | calls_to_do | async_exception)) != 0;
#else
    (void)tstate;
    return true;
#endif
}

}  // namespace vexo
