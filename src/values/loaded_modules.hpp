// What already imported modules hold, read without importing anything: an
// import may run user hooks, and a value of a module's types means the
// module is loaded anyway.
#pragma once

#include <Python.h>

#include <datetime.h>  // after Python.h

#include "core/handle.hpp"

namespace vexo {

// A global of an already imported module, from its dictionary; NULL if the
// module is not loaded or has no such global.
Ref loaded_module_global(const char* module, const char* name);

// The C interface of the datetime types once their module is loaded, through
// its capsule; NULL before that (or under the pure-Python implementation).
const PyDateTime_CAPI* loaded_datetime_api();

}  // namespace vexo
