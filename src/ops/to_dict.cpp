// to_dict: a dict built with the dict's own hashing and overwrite rules.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// Keys hashed and compared by the interpreter's own code, whatever they meet.
bool key_runs_no_code(PyObject* key) { return PyUnicode_CheckExact(key) || PyLong_CheckExact(key); }

}  // namespace

Ref to_dict(const SeqObject& self, const Args& args) {
    UserCodeWatch watch;
    Callable key_func(args[0].obj, 1, &watch);
    Callable value_func(args[1].obj, 1, &watch);
    Ref dict = check(PyDict_New());
    // An insertion runs no user code while every key so far is plain and it
    // adds an entry (a replaced value is released, which may run some).
    bool keys_plain = true;
    for (PyObject* item : self.items()) {
        Ref key = key_func(item);
        Ref value = value_func(item);
        keys_plain = keys_plain && key_runs_no_code(key.get());
        Py_ssize_t before = PyDict_GET_SIZE(dict.get());
        check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
        if (!keys_plain || PyDict_GET_SIZE(dict.get()) == before) watch.may_have_run();
    }
    return dict;
}

}  // namespace vexo::ops
