// Reference handles and the one way a Python failure travels through C++.
//
// `Ref` owns one strong reference and releases it when it goes away; every
// transfer is spelled out: `Ref::steal` adopts a new reference, `Ref::borrow`
// takes a new one on a borrowed pointer, `release()` hands ownership back.
// A failing C-API call is turned into a thrown `PyFailure` that carries the
// raised exception object; the method boundary restores it exactly once.
#pragma once

#include <Python.h>

#include <utility>

namespace vexo {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept { Py_CLEAR(ptr_); }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// A Python exception in flight through C++ frames. While it travels no
// exception is set in the interpreter, so destructors that run Python code
// (releasing items, finalisers) cannot clobber it.
class PyFailure {
public:
    explicit PyFailure(Ref exc) noexcept : exc_(std::move(exc)) {}
    // Restores the carried exception as the interpreter's pending one.
    void restore() noexcept { PyErr_SetRaisedException(exc_.release()); }
    PyObject* exception() const noexcept { return exc_.get(); }

private:
    Ref exc_;
};

// Takes the pending exception out of the interpreter and throws it.
// Without a pending exception this is SystemError, as the interpreter's own
// "error return without exception set" would be.
[[noreturn]] void throw_pending();

// Raises `type` with a UTF-8 message.
[[noreturn]] void throw_error(PyObject* type, const char* message);

// Adopts the result of a C-API call that returns a new reference or NULL.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw_pending();
    return Ref::steal(result);
}

// For C-API calls that report failure with -1.
inline int check_status(int status) {
    if (status < 0) throw_pending();
    return status;
}

}  // namespace vexo
