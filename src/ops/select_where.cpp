// Mapping and filtering through a user callable, one call per item in order.
// The first exception stops the walk; the partial result is released by the
// vector's destructor on the way out.
#include "ops.hpp"

namespace vexo::ops {

Ref select(const SeqObject& self, const Args& args) {
    PyObject* func = args[0].obj;
    ItemVec mapped(self.size());
    for (PyObject* item : self.items()) mapped.push(call1(func, item));
    return make_seq(std::move(mapped));
}

Ref where(const SeqObject& self, const Args& args) {
    PyObject* predicate = args[0].obj;
    // Reserved for the worst case so the walk never reallocates.
    ItemVec kept(self.size());
    for (PyObject* item : self.items()) {
        Ref answer = call1(predicate, item);
        PyObject* result = answer.get();
        // bool results decided inline; anything else takes the strict rule.
        bool accepted = result == Py_True || (result != Py_False && truth_flag(result));
        answer.reset();
        if (accepted) kept.push_new(item);
    }
    return make_seq(std::move(kept));
}

}  // namespace vexo::ops
