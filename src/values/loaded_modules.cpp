#include "values/loaded_modules.hpp"

#include "values/interpreter_layout.hpp"

namespace vexo {

namespace {

// A dict that may hold a key of the program's could meet it on a lookup
// by str (same hash), and compare it: such dicts are not read.
bool read_plainly(PyObject* dict) { return dict != nullptr && PyDict_CheckExact(dict) && keys_all_exact_str(dict); }

Ref loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (!read_plainly(modules)) return Ref();
    PyObject* module = nullptr;
    if (PyDict_GetItemStringRef(modules, name, &module) < 0) throw_pending();
    Ref held = Ref::steal(module);
    if (module == nullptr || !PyModule_CheckExact(module)) return Ref();
    return held;
}

}  // namespace

Ref loaded_module_global(const char* module, const char* name) {
    Ref found = loaded_module(module);
    if (!found) return Ref();
    PyObject* globals = PyModule_GetDict(found.get());
    if (!read_plainly(globals)) return Ref();
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(globals, name, &value) < 0) throw_pending();
    return Ref::steal(value);
}

const PyDateTime_CAPI* loaded_datetime_api() {
    // The interface and its types are static in the module's library, which
    // is never unloaded, so the first find is kept for good.
    static const PyDateTime_CAPI* found = nullptr;
    if (found != nullptr) return found;
    Ref capsule = loaded_module_global("_datetime", "datetime_CAPI");
    if (capsule && PyCapsule_IsValid(capsule.get(), PyDateTime_CAPSULE_NAME))
        found = static_cast<const PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
    return found;
}

}  // namespace vexo
