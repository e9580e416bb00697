// Mapping and filtering through a user callable, one call per item in order.
// The first exception stops the walk; the partial result is released by the
// vector's destructor on the way out.
#include "ops.hpp"

namespace vexo::ops {

Ref select(const SeqObject& self, const Args& args) {
    Callable func(args[0].obj, 1);
    ItemVec mapped(self.size());
    for (PyObject* item : self.items()) mapped.push(func(item));
    return make_seq(std::move(mapped));
}

Ref where(const SeqObject& self, const Args& args) {
    Callable predicate(args[0].obj, 1);
    // Reserved for the worst case so the walk never reallocates.
    ItemVec kept(self.size());
    for (PyObject* item : self.items()) {
        Ref answer = predicate(item);
        PyObject* result = answer.get();
        // bool results decided inline; anything else takes the strict rule.
        bool accepted = result == Py_True || (result != Py_False && truth_flag(result));
        answer.reset();
        if (accepted) kept.push_new(item);
    }
    return make_seq(std::move(kept));
}

}  // namespace vexo::ops
