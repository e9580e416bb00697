// Could anything notice a call left out? The one place that answers it.
//
// vexo leaves out a call of user code only where no program could tell: a
// compiled function's answer standing in for calling it (compiled/), the
// set index standing in for the `==` calls of a pairwise scan, among them a
// dataclass's generated `==` (values/set_equality.hpp), and the native reads
// of the key table and of order_by, which stand in for repr() and `<`.
//
// Vocabulary. A call is *observed* when something besides its result could
// see it: a trace or profile function, a replaced frame evaluator, a
// sys.monitoring tool, a recursion limit close enough for the call to fail
// on it. Work is *pending* when the interpreter would do it on entering the
// call: a signal to handle, an exception sent to the thread, queued calls,
// and (for the strict test) a thread waiting for the lock, a due collection
// or instrumentation to bring up to date. User code *may have run* since a
// check when anything that could reach a class's own code was done: a real
// call, a pairwise comparison, a repr() of a key, a release of a value
// whose class is the user's. Checks that only user code can upset are
// made again only after that (the one counter below); pending work can
// arrive at any moment and is tested before every item.
//
// What makes a fast path give up, and what the real call then does:
// - Compiled functions (compiled/program.hpp), checked in full
//   (call_unobserved) before the first item and after user code may have
//   run, the pending work before every item:
//   * the callable is not a plain function the compiler took (any other
//     code shape or instruction), its code was replaced, or C code replaced
//     its entry point: the call, always;
//   * a trace or profile function, a replaced frame evaluator, or either
//     recursion budget within `unobserved_recursion_margin` of its limit
//     (thread_unobserved): the call, which the tool sees or which fails;
//   * a sys.monitoring tool on the function's code (code_unobserved): the
//     call, whose events the tool sees;
//   * anything in the eval breaker but the code's instrumentation version
//     (nothing_pending): the call, which handles the signal, switches
//     threads, collects or re-instruments on entry;
//   and at each step, an operand whose operation could reach user code or
//   fail, or that would need an interpreter function that checks for
//   signals (values/native_calls.hpp): the call from the start, which raises
//   where the interpreter raises.
// - The set index, before taking a probe (values/set_equality.hpp): a value
//   it does not take (values/set_index_hash.hpp), families that may not
//   meet (a Decimal and a float, a dataclass and a foreign object), held
//   values that user code may have changed since the last check; and where
//   a dataclass's `==` would be called, a call observed by anything
//   (calls_unobserved: the thread's watchers, or any sys.monitoring tool at
//   all) or program work pending (program_work_pending): the pairwise scan,
//   whose calls are seen and handle the work.
// - Key matching by text (values/key_table.hpp): a key without a value code
//   or too little recursion room for a repr() (repr_has_headroom): the
//   key's own repr().
// - order_by's native order (ops/order_by.cpp): a key of another kind or
//   too little C recursion room (room_for_comparisons): the keys' own `<`.
#pragma once

#include <Python.h>

#include <cstdint>

#include "values/interpreter_layout.hpp"

namespace vexo {

// ---------------------------------------------------------------------------
// User code: the one counter
// ---------------------------------------------------------------------------

// Counts of the places where user code may have run, process-wide (every
// use is under the interpreter lock). `state_changes` also counts the start
// of every set operation: what was learnt of the interpreter's state (see
// generated_eq.hpp) is looked at afresh there.
namespace epochs {
inline std::uint64_t user_code_runs = 0;
inline std::uint64_t state_changes = 0;
}  // namespace epochs

// Marks that user code may have run: a call, or any step between two calls
// that could run some (a hash, a comparison, a release, a repr()).
inline void note_user_code() noexcept {
    ++epochs::user_code_runs;
    ++epochs::state_changes;
}
// Changes whenever `note_user_code` is called.
inline std::uint64_t user_code_epoch() noexcept { return epochs::user_code_runs; }
// Marks that a set operation, or a step of one, begins.
inline void note_new_set() noexcept { ++epochs::state_changes; }
// Changes whenever either of the above is called.
inline std::uint64_t state_epoch() noexcept { return epochs::state_changes; }

// One method call's handle on the counter, handed to its Callables: a real
// call counts as user code; so does any step of the operator's own between
// two calls that could run some, which the operator reports here. Of the
// checks made before answering an item without a call, all but the
// pending-work test can only be upset by user code running, so they hold for
// every item until the counter moves.
class UserCodeWatch {
public:
    void may_have_run() noexcept { note_user_code(); }
    std::uint64_t epoch() const noexcept { return user_code_epoch(); }
};

// ---------------------------------------------------------------------------
// Observed calls
// ---------------------------------------------------------------------------

// Room for the left-out frame and for values compared below it.
inline constexpr int unobserved_recursion_margin = 50;

// No trace or profile function, no replaced frame evaluator, and both
// recursion limits far away: a left-out call is missed by nothing on this
// thread. Code-level monitoring is the callers' own check, as they know
// which code would have run; so is when to ask about pending work.
inline bool thread_unobserved(PyThreadState* tstate) {
    return !thread_traced(tstate) && python_recursion_room(tstate) >= unobserved_recursion_margin &&
           c_recursion_room(tstate) >= unobserved_recursion_margin &&
           _PyInterpreterState_GetEvalFrameFunc(tstate->interp) == _PyEval_EvalFrameDefault;
}

// ---------------------------------------------------------------------------
// Pending work: two policies, and why they differ
// ---------------------------------------------------------------------------
//
// A compiled function's answer stands in for one call: where the strict test
// fails, that one item gets the real call, which does the pending work where
// a call would, and the next item goes natively again. Giving up costs one
// call, so the test is the interpreter's own on entering a function: any
// flag at all (a thread waiting for the lock and a due collection included)
// or a change of instrumentation.
//
// The set index stands in for every `==` call of a pairwise scan, and giving
// up means scanning for the rest of the operation. There only work done for
// the program's own code counts: a signal handler, an exception sent to the
// thread, queued calls. When a thread switch or a collection happens was
// never fixed, and C code holding the lock defers both alike; counting them
// would send any set operation running beside another thread to the scan.
// Instrumentation needs no test there: any sys.monitoring tool registered
// already gives up (calls_unobserved).

// Nothing pending for the interpreter's check on entering `code`: no flag
// set in the eval breaker, and the code up to date with the instrumentation.
inline bool nothing_pending(const PyCodeObject* code, PyThreadState* tstate) {
    return eval_breaker(tstate) == instrumentation_version(code);
}

// Work the interpreter would do for the program's own code on entering a
// left-out function: a signal, an exception sent to this thread, queued calls.
inline bool program_work_pending(PyThreadState* tstate) {
    return (eval_breaker(tstate) & (breaker::signals | breaker::calls_to_do | breaker::async_exception)) != 0;
}

// ---------------------------------------------------------------------------
// The checks the fast paths make
// ---------------------------------------------------------------------------

// Entering `code` now would be seen by nothing at the code's own level:
// nothing pending for the interpreter's entry test, and no sys.monitoring
// tool on the code. Asked before every item of a nested walk.
inline bool code_unobserved(const PyCodeObject* code, PyThreadState* tstate) {
    return nothing_pending(code, tstate) && !code_monitored(code);
}

// A call of `func` made now would be seen by nothing but its result: the
// function still runs `code` through the ordinary entry point (no C code
// replaced it), and neither the code nor the thread is observed. Never runs
// user code or fails.
bool call_unobserved(PyObject* func, PyCodeObject* code, PyThreadState* tstate);

// A call of any Python function left out on this thread now would be seen
// by nothing: the thread is unobserved and no sys.monitoring tool is
// registered at all. Asked afresh once per state epoch.
bool calls_unobserved();

}  // namespace vexo
