// to_dict: a dict built with the dict's own hashing and overwrite rules.
#include "ops.hpp"

namespace vexo::ops {

Ref to_dict(const SeqObject& self, const Args& args) {
    Callable key_func(args[0].obj, 1);
    Callable value_func(args[1].obj, 1);
    Ref dict = check(PyDict_New());
    for (PyObject* item : self.items()) {
        Ref key = key_func(item);
        Ref value = value_func(item);
        check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

}  // namespace vexo::ops
