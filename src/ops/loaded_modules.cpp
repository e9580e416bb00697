#include "loaded_modules.hpp"

namespace vexo {

namespace {

Ref loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return Ref();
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
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(found.get()), name, &value) < 0) throw_pending();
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
