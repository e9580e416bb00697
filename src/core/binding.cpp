#include "core/binding.hpp"

#include <cstring>

namespace vexo {

// ---------------------------------------------------------------------------
// Raising and carrying exceptions
// ---------------------------------------------------------------------------

namespace {

PyObject* cached_internal_error = nullptr;

PyObject* take_raised() {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exc = PyErr_GetRaisedException();
    }
    return exc;
}

// Sets `type(message)` as the pending exception. False if the message
// could not be made; the exception of that failure is then pending.
bool set_error(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
    if (!text) return false;
    PyErr_SetObject(type, text.get());
    return true;
}

// An internal error raised by a nested call (through user code) is reported
// with its traceback and replaced by a fresh one carrying the same message.
PyObject* resume_internal_error(PyObject* exc) {
    std::string message;
    Ref text = Ref::steal(PyObject_Str(exc));
    if (!text || !lenient_utf8(text.get(), message)) {
        PyErr_Clear();
        message = "internal error (its message could not be read)";
    }
    PySys_WriteStderr("vexo: resuming an internal error raised in a nested call\n");
    PySys_WriteStderr("Python stack trace below:\n");
    PyErr_SetRaisedException(exc);
    PyErr_PrintEx(0);
    if (PyObject* type = internal_error_type()) set_error(type, message);
    return take_raised();
}

}  // namespace

Ref take_raised_exception() { return Ref::steal(take_raised()); }

void rethrow_unless_ordinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw_pending();
}

void throw_pending() {
    PyObject* exc = take_raised();
    if (cached_internal_error != nullptr && Py_IS_TYPE(exc, (PyTypeObject*)cached_internal_error))
        exc = resume_internal_error(exc);
    throw PyFailure(Ref::steal(exc));
}

void throw_message(PyObject* type, std::string_view message) {
    if (!set_error(type, message)) throw_api_failed();
    throw PyFailure(Ref::steal(take_raised()));
}

void throw_error(PyObject* type, const char* message) {
    throw_message(type, std::string_view(message));
}

PyObject* internal_error_type() {
    if (cached_internal_error == nullptr) {
        cached_internal_error = PyErr_NewExceptionWithDoc(
            "vexo.InternalError",
            "An internal failure of the vexo module (not a user error).",
            PyExc_BaseException, nullptr);
    }
    return cached_internal_error;
}

void throw_internal(std::string_view message) {
    if (PyObject* type = internal_error_type()) set_error(type, message);
    throw PyFailure(Ref::steal(take_raised()));
}

void throw_api_failed() {
    if (PyErr_Occurred()) PyErr_Print();
    throw_internal("Python API call failed");
}

// ---------------------------------------------------------------------------
// Object text
// ---------------------------------------------------------------------------

bool lenient_utf8(PyObject* str, std::string& out) {
    Py_ssize_t size = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(str, &size)) {
        out.assign(p, std::size_t(size));
        return true;
    }
    PyErr_Clear();
    // Lone surrogates: encode them as they are, then decode with U+FFFD.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    Ref fixed = Ref::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace"));
    const char* p = fixed ? PyUnicode_AsUTF8AndSize(fixed.get(), &size) : nullptr;
    if (p == nullptr) return false;
    out.assign(p, std::size_t(size));
    return true;
}

namespace {

std::string unprintable_text(PyObject* obj) {
    std::string name;
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    Ref text = Ref::steal(type_name ? PyObject_Str(type_name.get()) : nullptr);
    if (!text || !lenient_utf8(text.get(), name)) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return "<unprintable " + name + " object>";
}

std::string text_of(PyObject* obj, PyObject* (*render)(PyObject*)) {
    Ref rendered = Ref::steal(render(obj));
    std::string out;
    if (!rendered || !lenient_utf8(rendered.get(), out)) {
        rethrow_unless_ordinary();
        PyErr_WriteUnraisable(obj);
        return unprintable_text(obj);
    }
    return out;
}

}  // namespace

std::string object_text(PyObject* obj) { return text_of(obj, PyObject_Str); }
std::string object_repr(PyObject* obj) { return text_of(obj, PyObject_Repr); }

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_pending();
    return name;  // kept for good
}

std::string type_qualname(PyTypeObject* type) {
    Ref name = Ref::steal(PyType_GetQualName(type));
    Py_ssize_t size = 0;
    const char* p = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (p == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(p, std::size_t(size));
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

void throw_conversion_error(PyObject* obj, const char* target) {
    std::string message = "'" + type_qualname(Py_TYPE(obj)) + "' object cannot be converted to '" + target + "'";
    throw_message(PyExc_TypeError, message);
}

PyObject* as_list(PyObject* obj) {
    if (!PyList_Check(obj)) throw_conversion_error(obj, "PyList");
    return obj;
}

PyTypeObject* as_type(PyObject* obj) {
    if (!PyType_Check(obj)) throw_conversion_error(obj, "PyType");
    return reinterpret_cast<PyTypeObject*>(obj);
}

namespace {

bool str_equals(PyObject* str, const char* text) {
    return str != nullptr && PyUnicode_Check(str) && PyUnicode_CompareWithASCIIString(str, text) == 0;
}

// numpy's boolean scalar, recognised by module and type name only. Static
// types never go away, so a positive answer for one can be remembered.
bool is_numpy_bool_type(PyTypeObject* type) {
    static PyTypeObject* known = nullptr;
    if (type == known) return true;
    bool result = false;
    if (str_equals(Ref::steal(PyType_GetModuleName(type)).get(), "numpy")) {
        Ref name = Ref::steal(PyType_GetName(type));
        result = str_equals(name.get(), "bool_") || str_equals(name.get(), "bool");
    }
    PyErr_Clear();
    if (result && !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) known = type;
    return result;
}

}  // namespace

bool truth_flag(PyObject* obj) {
    if (PyBool_Check(obj)) return obj == Py_True;
    PyTypeObject* type = Py_TYPE(obj);
    if (!is_numpy_bool_type(type)) throw_conversion_error(obj, "PyBool");
    auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    PyErr_Clear();
    if (nb_bool == nullptr) {
        std::string message = "object of type '" + object_text(reinterpret_cast<PyObject*>(type)) +
                              "' does not define a '__bool__' conversion";
        throw_message(PyExc_TypeError, message);
    }
    int answer = nb_bool(obj);
    if (answer < 0) throw_pending();
    return answer == 1;
}

std::string_view as_utf8(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_conversion_error(obj, "PyString");
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &size);
    if (p == nullptr) throw_pending();
    return {p, std::size_t(size)};
}

std::uint64_t as_count(PyObject* obj) {
    Ref index;
    if (!PyLong_Check(obj)) {
        index = check(PyNumber_Index(obj));
        obj = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return value;
}

std::int64_t as_index(PyObject* obj) {
    long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) throw_pending();
    return value;
}

Ref call2(PyObject* callable, PyObject* first, PyObject* second) {
    // The spare leading slot lets a bound method prepend `self` in place.
    PyObject* args[] = {nullptr, first, second};
    return check(PyObject_Vectorcall(callable, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------

namespace {

std::string full_name(const ArgSpec& desc) { return std::string("VexoSeq.") + desc.name + "()"; }

[[noreturn]] void too_many_positional(const ArgSpec& desc, Py_ssize_t given) {
    std::string message = full_name(desc) + " takes ";
    if (desc.required == desc.count)
        message += std::to_string(desc.count);
    else
        message += "from " + std::to_string(desc.required) + " to " + std::to_string(desc.count);
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    throw_message(PyExc_TypeError, message);
}

// Index of the parameter named `name`, or -1. A name that is not readable
// as UTF-8 matches nothing.
int find_param(const ArgSpec& desc, PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    for (int i = 0; i < desc.count; ++i) {
        const char* param = desc.params[std::size_t(i)].name;
        if (std::strlen(param) == std::size_t(size) && std::memcmp(param, text, std::size_t(size)) == 0) return i;
    }
    return -1;
}

void bind_keyword(const ArgSpec& desc, Slots& slots, PyObject* name, PyObject* value) {
    int i = find_param(desc, name);
    if (i < 0)
        throw_message(PyExc_TypeError,
                      full_name(desc) + " got an unexpected keyword argument '" + object_text(name) + "'");
    if (slots[std::size_t(i)] != nullptr)
        throw_message(PyExc_TypeError, full_name(desc) + " got multiple values for argument '" +
                                           desc.params[std::size_t(i)].name + "'");
    slots[std::size_t(i)] = value;
}

std::string quoted_list(const std::array<const char*, max_params>& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

void check_required(const ArgSpec& desc, const Slots& slots, Py_ssize_t positional) {
    std::array<const char*, max_params> missing{};
    std::size_t count = 0;
    for (Py_ssize_t i = positional; i < desc.required; ++i)
        if (slots[std::size_t(i)] == nullptr) missing[count++] = desc.params[std::size_t(i)].name;
    if (count == 0) return;
    throw_message(PyExc_TypeError, full_name(desc) + " missing " + std::to_string(count) +
                                       " required positional " + (count == 1 ? "argument" : "arguments") +
                                       ": " + quoted_list(missing, count));
}

Slots bind_positional(const ArgSpec& desc, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > desc.count) too_many_positional(desc, nargs);
    // Spelled out for the three slots there are: a loop here becomes a
    // string copy, which costs more than the whole binding of a short call.
    static_assert(max_params == 3);
    Slots slots{};
    if (nargs > 0) slots[0] = args[0];
    if (nargs > 1) slots[1] = args[1];
    if (nargs > 2) slots[2] = args[2];
    return slots;
}

}  // namespace

Slots bind_vector(const ArgSpec& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Slots slots = bind_positional(desc, args, nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(desc, slots, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    check_required(desc, slots, nargs);
    return slots;
}

Slots bind_tuple(const ArgSpec& desc, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Slots slots = bind_positional(desc, &PyTuple_GET_ITEM(args, 0), nargs);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(kwargs, &pos, &name, &value)) bind_keyword(desc, slots, name, value);
    }
    check_required(desc, slots, nargs);
    return slots;
}

namespace {

Arg convert_one(Conv conv, PyObject* obj) {
    Arg arg;
    arg.given = obj != nullptr;
    if (obj == nullptr) return arg;
    switch (conv) {
        case Conv::Any: arg.obj = obj; break;
        case Conv::NoneIsOmitted:
            if (obj == Py_None) arg.given = false;
            else arg.obj = obj;
            break;
        case Conv::List: arg.obj = as_list(obj); break;
        case Conv::Type: arg.obj = reinterpret_cast<PyObject*>(as_type(obj)); break;
        case Conv::Flag: arg.flag = truth_flag(obj); break;
        case Conv::Count: arg.count = as_count(obj); break;
        case Conv::Index: arg.index = as_index(obj); break;
    }
    return arg;
}

// A plain TypeError from a conversion is re-raised naming the argument; its
// __cause__ carries over, the original is dropped.
[[noreturn]] void rewrap(const char* name, PyFailure& failure) {
    PyObject* caught = failure.exception();
    if (!Py_IS_TYPE(caught, (PyTypeObject*)PyExc_TypeError)) throw;
    std::string message = std::string("argument '") + name + "': " + object_text(caught);
    PyObject* cause = PyException_GetCause(caught);
    try {
        throw_message(PyExc_TypeError, message);
    } catch (PyFailure& replacement) {
        if (cause != nullptr) PyException_SetCause(replacement.exception(), cause);
        throw;
    }
}

}  // namespace

Args convert_args(const ArgSpec& desc, const Slots& slots) {
    Args args{};
    for (std::size_t i = 0; i < desc.count; ++i) {
        try {
            args[i] = convert_one(desc.params[i].conv, slots[i]);
        } catch (PyFailure& failure) {
            rewrap(desc.params[i].name, failure);
        }
    }
    return args;
}

}  // namespace vexo
