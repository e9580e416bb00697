// Handing a sequence's items back to Python containers.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// A container the interpreter is expected to always hand us.
Ref expect(PyObject* made) {
    if (made == nullptr) throw_api_failed();
    return Ref::steal(made);
}

}  // namespace

Ref list(const SeqObject& self) {
    auto items = self.items();
    Ref out = expect(PyList_New(Py_ssize_t(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef(items[i]));
    return out;
}

Ref tuple(const SeqObject& self) {
    auto items = self.items();
    Ref out = expect(PyTuple_New(Py_ssize_t(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(items[i]));
    return out;
}

Ref set(const SeqObject& self) {
    Ref out = check(PySet_New(nullptr));
    for (PyObject* item : self.items()) check_status(PySet_Add(out.get(), item));
    return out;
}

Ref iter(const SeqObject& self) {
    Ref snapshot = list(self);
    return check(PyObject_GetIter(snapshot.get()));
}

Ref len(const SeqObject& self) { return expect(PyLong_FromSize_t(self.size())); }

Ref empty(const SeqObject& self) { return Ref::borrow(self.size() == 0 ? Py_True : Py_False); }

}  // namespace vexo::ops
