// Whether the receiver of a method being called dies as the call returns,
// reached meanwhile by nothing but the call: the one condition under which
// the method may take its items' references over instead of adding its
// own (see Handover in core/seq.hpp).
//
// It holds when, at the method's entry:
// - the receiver's count is two: the reference its access holds and one
//   other;
// - that other is the calling frame's own: the frame the interpreter runs
//   for this thread is executing a plain, uninstrumented CALL of as many
//   arguments as the method got, without keywords, and the method's
//   arguments lie in that frame's value stack right after the receiver,
//   which follows the method's own descriptor: the CALL's callable and self
//   slots. The CALL releases both as the method returns, whatever it
//   returns; an instrumented one would first show the receiver to a tool;
//   A method without arguments (METH_NOARGS) is given no pointer into that
//   stack: its two slots are found at the stack's depth before the CALL
//   (values/stack_depth.hpp), the callable and the receiver on top;
// - no tracer, profiler or replaced frame evaluator is set;
// - the receiver is its items' one holder, and views them all.
// VexoSeq instances are not tracked by the collector and take no weak
// references, so no other path can find the receiver. A method that runs
// user code before it hands over asks again (still_dying): should that
// code have reached the receiver anyway, it holds a count or a view.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/seq.hpp"
#include "values/interpreter_layout.hpp"
#include "values/stack_depth.hpp"
#include "values/unobserved.hpp"

namespace vexo {

// The opcodes a plain call of a method with positional arguments runs as:
// the adaptive CALL, and what it specialises into for such a method.
inline bool plain_call(int opcode) noexcept {
    return opcode == CALL || opcode == CALL_METHOD_DESCRIPTOR_FAST_WITH_KEYWORDS || opcode == CALL_NON_PY_GENERAL;
}

// The conditions on the receiver and the thread, and the running CALL of
// `nargs` arguments, in `call`.
inline bool may_be_dying(PyObject* self, Py_ssize_t nargs, PyObject* descriptor, RunningInstruction& call) noexcept {
    if (descriptor == nullptr || Py_REFCNT(self) != 2 || Py_TYPE(self) != seq_type()) return false;
    const auto& seq = *reinterpret_cast<const SeqObject*>(self);
    if (!seq.store.sole_and_whole(seq.first, seq.length)) return false;
    PyThreadState* tstate = PyThreadState_Get();
    return thread_unobserved(tstate) && running_instruction(tstate, call) && call.oparg == nargs;
}

// A receiver found dying at the method's entry, after user code has run:
// still held by nothing but the call and its access, and still its items'
// one holder.
inline bool still_dying(const SeqObject& seq) noexcept {
    return Py_REFCNT(reinterpret_cast<const PyObject*>(&seq)) == 2 && seq.store.sole_and_whole(seq.first, seq.length);
}

// `descriptor`: the method's own descriptor in the VexoSeq type.
inline bool receiver_dying(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject* descriptor) noexcept {
    RunningInstruction call;
    if (kwnames != nullptr || !may_be_dying(self, nargs, descriptor, call) || !plain_call(call.opcode)) return false;
    // The callable and self slots, then the arguments, inside the stack:
    // compared as addresses until they are known to be there.
    auto at = reinterpret_cast<std::uintptr_t>(args);
    std::uintptr_t slot = sizeof(PyObject*);
    if (at < call.stack_begin + 2 * slot || at + std::uintptr_t(nargs) * slot > call.stack_end) return false;
    return args[-1] == self && args[-2] == descriptor;
}

// The same for a method without arguments, called as `receiver.method()`.
inline bool receiver_dying(PyObject* self, PyObject* descriptor) noexcept {
    RunningInstruction call;
    if (!may_be_dying(self, 0, descriptor, call)) return false;
    if (!plain_call(call.opcode) && call.opcode != CALL_METHOD_DESCRIPTOR_NOARGS) return false;
    int depth = stack_depth_before(call.code, call.unit);
    std::uintptr_t slot = sizeof(PyObject*);
    if (depth < 2 || call.stack_begin + std::uintptr_t(depth) * slot > call.stack_end) return false;
    auto* const* stack = reinterpret_cast<PyObject* const*>(call.stack_begin);
    return stack[depth - 1] == self && stack[depth - 2] == descriptor;
}

}  // namespace vexo
