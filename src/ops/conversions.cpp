// Handing a sequence's items back to Python containers.
#include "ops/ops.hpp"

#include <new>

namespace vexo::ops {

Ref list(const SeqObject& self) {
    auto items = self.items();
    Ref out = expect_made(PyList_New(0));
    if (items.empty()) return out;
    // Fill storage of our own making: PyList_New(n) would zero n slots first,
    // a full extra pass over the memory.
    auto** storage = static_cast<PyObject**>(PyMem_Malloc(items.size() * sizeof(PyObject*)));
    if (storage == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < items.size(); ++i) storage[i] = Py_NewRef(items[i]);
    auto* list = reinterpret_cast<PyListObject*>(out.get());
    list->ob_item = storage;
    list->allocated = Py_ssize_t(items.size());
    Py_SET_SIZE(list, Py_ssize_t(items.size()));
    return out;
}

Ref tuple(const SeqObject& self) {
    auto items = self.items();
    Ref out = expect_made(PyTuple_New(Py_ssize_t(items.size())));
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

Ref len(const SeqObject& self) { return expect_made(PyLong_FromSize_t(self.size())); }

Ref empty(const SeqObject& self) { return Ref::borrow(self.size() == 0 ? Py_True : Py_False); }

}  // namespace vexo::ops
