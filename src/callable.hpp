// A user callable as one method call invokes it: the operators' one way of
// calling user code item after item. Where the callable is a plain function
// the compiler took, an item is answered without a call whenever nothing
// could notice the call left out (see values/unobserved.hpp); otherwise the
// callable is called for real. Sits above the compiler and below the
// operators, which reach the compiler through it alone.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "compiled/program.hpp"
#include "compiled/steps.hpp"
#include "core/binding.hpp"
#include "core/handle.hpp"
#include "values/kinds.hpp"
#include "values/unobserved.hpp"

namespace vexo {

// The truth of a predicate's answer by the strict rule: a bool decided
// inline, anything else by a test that may be a class's own code, which the
// watch is told of. Releasing the answer afterwards runs none where it was
// had without a call (a bool, a new number or string, or held by the item),
// and a real call has already been counted.
inline bool answer_truth(PyObject* answer, UserCodeWatch& watch) {
    if (int verdict = bool_verdict(answer); verdict >= 0) return verdict == 1;
    watch.may_have_run();
    return truth_flag(answer);
}

// A filter's run answered without calls (see compiled::keep_items).
using Filtered = compiled::Filtered;

// A user callable as one method call invokes it, item after item. Where it is
// a plain function compiled by src/compiled, an item is answered without a
// call whenever no program could tell the difference; otherwise, and for any
// item the compiled form gives up on, the callable is called (call1, call2).
// Without a watch every item is checked in full.
class Callable {
public:
    Callable(PyObject* callable, int arity, UserCodeWatch* watch = nullptr) noexcept
        : callable_(callable), watch_(watch) {
        program_ = compiled::program_for(callable, arity);
        if (program_ != nullptr) {
            code_ = Ref::borrow(PyFunction_GET_CODE(callable));
            tstate_ = PyThreadState_Get();
        }
    }
    Callable(const Callable&) = delete;
    Callable& operator=(const Callable&) = delete;

    Ref operator()(PyObject* arg) const {
        if (PyObject* answer = native(&arg)) return Ref::steal(answer);
        user_code_runs();
        return call1(callable_, arg);
    }
    Ref operator()(PyObject* first, PyObject* second) const {
        PyObject* args[] = {first, second};
        if (PyObject* answer = native(args)) return Ref::steal(answer);
        user_code_runs();
        return call2(callable_, first, second);
    }
    // The real call, for an item a run below stopped at.
    Ref call(PyObject* arg) const {
        user_code_runs();
        return call1(callable_, arg);
    }
    // Runs over many items (compiled::answer_items, keep_items), for a
    // callable of one argument with a watch: none where it is not compiled
    // or is observed.
    std::size_t answer_run(std::span<PyObject* const> items, PyObject** out) const {
        if (refuses(items.front()) || !run_unobserved()) return 0;
        return compiled::answer_items(*program_, callable_, tstate_, items, out);
    }
    Filtered keep_run(std::span<PyObject* const> items, PyObject** out) const {
        if (refuses(items.front()) || !run_unobserved()) return {};
        return compiled::keep_items(*program_, callable_, tstate_, items, out);
    }
    // The answer for `arg` where it is had without running any user code;
    // NULL otherwise (nothing called, no exception set).
    Ref answer_without_user_code(PyObject* arg) const { return Ref::steal(native(&arg)); }

private:
    // Where the program is known to give up on `arg` at once, nothing is
    // checked or tried: the real call follows.
    bool refuses(PyObject* arg) const { return program_ != nullptr && compiled::refuses_at_once(*program_, arg); }
    PyObject* native(PyObject* const* args) const {
        if (program_ == nullptr || refuses(args[0])) return nullptr;
        auto* code = reinterpret_cast<PyCodeObject*>(code_.get());
        if (watch_ != nullptr && checked_in_ == watch_->epoch()) {
            if (!nothing_pending(code, tstate_)) return nullptr;
        } else {
            if (!call_unobserved(callable_, code, tstate_)) return nullptr;
            if (watch_ != nullptr) checked_in_ = watch_->epoch();
        }
        return compiled::run(*program_, callable_, args);
    }
    // The full check, made only where user code may have run since the last.
    bool run_unobserved() const {
        if (program_ == nullptr || watch_ == nullptr) return false;
        if (checked_in_ == watch_->epoch()) return true;
        auto* code = reinterpret_cast<PyCodeObject*>(code_.get());
        if (!call_unobserved(callable_, code, tstate_)) return false;
        checked_in_ = watch_->epoch();
        return true;
    }
    // A real call is user code, watched or not.
    void user_code_runs() const noexcept { note_user_code(); }

    PyObject* callable_;  // borrowed from the method's arguments
    UserCodeWatch* watch_;
    const compiled::Program* program_ = nullptr;
    Ref code_;  // keeps the program alive should the function be given new code
    PyThreadState* tstate_ = nullptr;
    // The epoch of the last full check; none at first.
    static constexpr std::uint64_t never_checked = ~std::uint64_t(0);
    mutable std::uint64_t checked_in_ = never_checked;
};

}  // namespace vexo
