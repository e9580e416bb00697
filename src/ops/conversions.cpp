// Handing a sequence's items back to Python containers.
#include "ops/ops.hpp"

#include <cstring>
#include <new>

namespace vexo::ops {

namespace {

// A new list of the items, each a reference of the list's own: new ones,
// or (`taking`) the dying receiver's.
Ref list_of(const SeqObject& self, bool taking) {
    auto items = self.items();
    Ref out = expect_made(PyList_New(0));
    if (items.empty()) return out;
    // Fill storage of our own making: PyList_New(n) would zero n slots first,
    // a full extra pass over the memory.
    auto** storage = static_cast<PyObject**>(PyMem_Malloc(items.size() * sizeof(PyObject*)));
    if (storage == nullptr) throw std::bad_alloc();
    if (taking)
        std::memcpy(storage, items.data(), items.size() * sizeof(PyObject*));
    else
        copy_new_refs(storage, items);
    auto* list = reinterpret_cast<PyListObject*>(out.get());
    list->ob_item = storage;
    list->allocated = Py_ssize_t(items.size());
    Py_SET_SIZE(list, Py_ssize_t(items.size()));
    if (taking) handed_over_all(self);
    return out;
}

}  // namespace

Ref list(const SeqObject& self, bool dying) { return list_of(self, dying); }

Ref tuple(const SeqObject& self, bool dying) {
    auto items = self.items();
    Ref out = expect_made(PyTuple_New(Py_ssize_t(items.size())));
    if (dying) {
        std::memcpy(&PyTuple_GET_ITEM(out.get(), 0), items.data(), items.size() * sizeof(PyObject*));
        handed_over_all(self);
        return out;
    }
    for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(items[i]));
    return out;
}

Ref set(const SeqObject& self) {
    Ref out = check(PySet_New(nullptr));
    for (PyObject* item : self.items()) check_status(PySet_Add(out.get(), item));
    return out;
}

Ref iter(const SeqObject& self) {
    Ref snapshot = list_of(self, /*taking=*/false);
    return check(PyObject_GetIter(snapshot.get()));
}

Ref len(const SeqObject& self) { return expect_made(PyLong_FromSize_t(self.size())); }

Ref empty(const SeqObject& self) { return Ref::borrow(self.size() == 0 ? Py_True : Py_False); }

}  // namespace vexo::ops
