// Type-driven operators: the interpreter's instance check, and conversion by
// calling the type itself. Neither special-cases any type.
#include "ops/ops.hpp"

#include <string>

namespace vexo::ops {

Ref of_type(const SeqObject& self, const Args& args) {
    PyObject* ty = args[0].obj;
    ItemVec kept(self.size());
    for (PyObject* item : self.items())
        if (check_status(PyObject_IsInstance(item, ty)) == 1) kept.push_new(item);
    return make_seq(std::move(kept));
}

namespace {

// The exception `ty(item)` just raised, taken out of the interpreter as is.
// Only ordinary exceptions are cast failures: KeyboardInterrupt, SystemExit,
// MemoryError and their like propagate.
Ref take_cast_failure() {
    rethrow_unless_ordinary();
    return take_raised_exception();
}

// "{qualname}: {str(exc)}"; a raising str() must not hide the cast failure.
std::string describe_exception(PyObject* exc) {
    std::string text = type_qualname(Py_TYPE(exc)) + ": ";
    std::string message;
    Ref rendered = Ref::steal(PyObject_Str(exc));
    if (!rendered || !lenient_utf8(rendered.get(), message)) {
        discard_ordinary_error();
        return text + "<exception str() failed>";
    }
    return text + message;
}

[[noreturn]] void throw_cast_error(PyObject* ty, std::size_t index, Ref failure) {
    // A failing name lookup replaces the cast failure, which is dropped.
    Ref name_obj = check(PyObject_GetAttrString(ty, "__name__"));
    std::string message = "Failed to cast item at index " + std::to_string(index) + " to ";
    message += as_utf8(name_obj.get());
    message += ": " + describe_exception(failure.get());
    failure.reset();
    throw_message(PyExc_TypeError, message);
}

}  // namespace

Ref cast(const SeqObject& self, const Args& args) {
    PyObject* ty = args[0].obj;
    bool silent = args[1].flag;
    auto items = self.items();
    ItemVec converted(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Called directly rather than through call1: a failure here is data,
        // not an error to carry out of the operator.
        if (PyObject* result = PyObject_CallOneArg(ty, items[i])) {
            converted.push(Ref::steal(result));
            continue;
        }
        Ref failure = take_cast_failure();
        if (!silent) throw_cast_error(ty, i, std::move(failure));
    }
    return make_seq(std::move(converted));
}

}  // namespace vexo::ops
