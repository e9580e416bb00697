#include "values/unobserved.hpp"

#include <cstring>

#include "core/binding.hpp"
#include "core/handle.hpp"

namespace vexo {

namespace {

// The entry point every function gets unless C code replaced it, read off a
// function made for the purpose (no user code runs to make it).
vectorcallfunc ordinary_vectorcall() {
    static vectorcallfunc found = nullptr;
    if (found != nullptr) return found;
    Ref globals = Ref::steal(PyDict_New());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "", 0)));
    if (!globals || !code) return PyErr_Clear(), nullptr;
    Ref func = Ref::steal(PyFunction_New(code.get(), globals.get()));
    if (!func) return PyErr_Clear(), nullptr;
    found = reinterpret_cast<PyFunctionObject*>(func.get())->vectorcall;
    return found;
}

// sys.monitoring.get_tool, where it is the interpreter's own function: a
// built-in of the "sys.monitoring" namespace of that name (a replacement
// could be any callable, and calling it user code).
PyObject* monitoring_get_tool() {
    PyObject* monitoring = PySys_GetObject("monitoring");
    if (monitoring == nullptr || !PyModule_CheckExact(monitoring)) return nullptr;
    PyObject* globals = PyModule_GetDict(monitoring);
    if (!PyDict_CheckExact(globals) || !keys_all_exact_str(globals)) return nullptr;
    static PyObject* const get_tool_name = interned("get_tool");
    PyObject* get_tool = PyDict_GetItemWithError(globals, get_tool_name);
    if (get_tool == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        return nullptr;
    }
    if (!PyCFunction_CheckExact(get_tool) || PyCFunction_GET_SELF(get_tool) != monitoring) return nullptr;
    if (std::strcmp(reinterpret_cast<PyCFunctionObject*>(get_tool)->m_ml->ml_name, "get_tool") != 0) return nullptr;
    PyObject* module_name = PyModule_GetNameObject(monitoring);
    if (module_name == nullptr) return PyErr_Clear(), nullptr;  // a nameless module: not the namespace
    bool own = PyUnicode_CheckExact(module_name) && PyUnicode_CompareWithASCIIString(module_name, "sys.monitoring") == 0;
    Py_DECREF(module_name);
    return own ? get_tool : nullptr;
}

// calls_unobserved() asked afresh.
bool calls_unobserved_now() {
    if (!thread_unobserved(PyThreadState_Get())) return false;
    // Any tool registered with sys.monitoring may be watching calls.
    PyObject* get_tool = monitoring_get_tool();
    if (get_tool == nullptr) return false;
    for (long tool = 0; tool < 6; ++tool) {
        Ref id = check(PyLong_FromLong(tool));
        Ref name = check(PyObject_CallOneArg(get_tool, id.get()));
        if (name.get() != Py_None) return false;
    }
    return true;
}

}  // namespace

bool call_unobserved(PyObject* func, PyCodeObject* code, PyThreadState* tstate) {
    if (!code_unobserved(code, tstate) || !thread_unobserved(tstate)) return false;
    auto* function = reinterpret_cast<PyFunctionObject*>(func);
    if (function->func_code != reinterpret_cast<PyObject*>(code)) return false;
    vectorcallfunc ordinary = ordinary_vectorcall();
    return ordinary != nullptr && function->vectorcall == ordinary;
}

bool calls_unobserved() {
    // Only user code registers a tool or sets a tracer: the last answer
    // holds until some may have run, or a set operation begins.
    static std::uint64_t asked_at = ~std::uint64_t(0);
    static bool unobserved = false;
    if (asked_at != state_epoch()) {
        unobserved = calls_unobserved_now();
        asked_at = state_epoch();
    }
    return unobserved;
}

}  // namespace vexo
