// The binding layer: argument descriptions as data, binding of both calling
// conventions, value conversions, callable invocation, object text and the
// internal-error exception. Every method goes through this file's rules.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/handle.hpp"

namespace vexo {

// How a bound argument is turned into what the operator needs.
enum class Conv : std::uint8_t {
    Any,       // the object itself, no test
    NoneIsOmitted,  // any object; an explicit None counts as omitted
    List,      // list or subclass ("PyList")
    Type,      // any class object ("PyType")
    Flag,      // truth flag ("PyBool"), default False
    Count,     // unsigned 64-bit count, default 0
    Index,     // signed 64-bit index
};

enum class Access : std::uint8_t { Shared, Exclusive };

struct Param {
    const char* name;
    Conv conv;
};

inline constexpr std::size_t max_params = 3;

// One method's argument description. `name` is the Python-visible name
// ("__new__" for the constructor); every parameter is positional-or-keyword.
struct ArgSpec {
    const char* name;
    std::array<Param, max_params> params;
    std::uint8_t count;
    std::uint8_t required;
    Access access = Access::Shared;
};

// Borrowed argument objects by parameter position; NULL where omitted.
using Slots = std::array<PyObject*, max_params>;

// A converted argument. Only the field matching the parameter's Conv is set.
struct Arg {
    PyObject* obj = nullptr;  // Any/NoneIsOmitted/List/Type: borrowed, NULL if omitted
    std::uint64_t count = 0;
    std::int64_t index = 0;
    bool flag = false;
    bool given = false;
};
using Args = std::array<Arg, max_params>;

Slots bind_vector(const ArgSpec& desc, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames);
Slots bind_tuple(const ArgSpec& desc, PyObject* args, PyObject* kwargs);
// Converts every bound argument in parameter order, with the argument rewrap.
Args convert_args(const ArgSpec& desc, const Slots& slots);

// --- conversions (each throws PyFailure) -----------------------------------
[[noreturn]] void throw_conversion_error(PyObject* obj, const char* target);
PyObject* as_list(PyObject* obj);
PyTypeObject* as_type(PyObject* obj);
bool truth_flag(PyObject* obj);
std::string_view as_utf8(PyObject* obj);  // the string conversion ("PyString")
std::uint64_t as_count(PyObject* obj);
std::int64_t as_index(PyObject* obj);

// An interned str for `text`, made once and kept for good.
PyObject* interned(const char* text);

// Qualified type name as UTF-8, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// --- calling user code -------------------------------------------------------
inline Ref call1(PyObject* callable, PyObject* arg) {
    return check(PyObject_CallOneArg(callable, arg));
}
Ref call2(PyObject* callable, PyObject* first, PyObject* second);

// --- object text ---------------------------------------------------------------
// str() (or repr()) as UTF-8, lone surrogates becoming U+FFFD; a raising
// str()/repr() is reported as unraisable and gives "<unprintable T object>".
std::string object_text(PyObject* obj);
std::string object_repr(PyObject* obj);
// UTF-8 of a str object under the same lenient rule; never throws.
bool lenient_utf8(PyObject* str, std::string& out);

// Where a failure of user code counts as an answer (a comparison that is
// "not less", a text that is unprintable), only ordinary exceptions qualify.
// Anything else (KeyboardInterrupt, SystemExit, the internal error, any other
// direct subclass of BaseException) is thrown on unchanged, so that Ctrl-C
// and sys.exit() always reach the caller. So is MemoryError: running out of
// memory says nothing about the values, and taking it as an answer would
// quietly give a wrong result.
void rethrow_unless_ordinary();
// Drops the pending exception if it is ordinary; throws it on otherwise.
inline void discard_ordinary_error() {
    rethrow_unless_ordinary();
    PyErr_Clear();
}

// The pending exception taken out of the interpreter as it is (SystemError
// if none is set), without the resumed-internal-error treatment.
Ref take_raised_exception();

// --- internal errors -------------------------------------------------------------
// The process-wide internal-error exception type (a BaseException subclass),
// created on first need. NULL with an exception set if it cannot be made.
PyObject* internal_error_type();
[[noreturn]] void throw_internal(std::string_view message);
// A C-API constructor failed where no failure was expected.
[[noreturn]] void throw_api_failed();
// Adopts what a constructor the interpreter is expected to satisfy made
// (PyList_New, PyTuple_New, PyLong_From...); NULL is an internal error.
inline Ref expect_made(PyObject* made) {
    if (made == nullptr) throw_api_failed();
    return Ref::steal(made);
}
// Raises `type` with a message given as UTF-8 bytes (may hold NULs).
[[noreturn]] void throw_message(PyObject* type, std::string_view message);

}  // namespace vexo
