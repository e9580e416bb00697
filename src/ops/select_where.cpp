// Mapping and filtering through a user callable, one call per item in order.
// The first exception stops the walk; the partial result is released by the
// vector's destructor on the way out.
#include "ops.hpp"

namespace vexo::ops {

Ref select(const SeqObject& self, const Args& args) {
    // Between two calls only the vector grows: no user code.
    UserCodeWatch watch;
    Callable func(args[0].obj, 1, &watch);
    ItemVec mapped(self.size());
    for (PyObject* item : self.items()) mapped.push(func(item));
    return make_seq(std::move(mapped));
}

Ref where(const SeqObject& self, const Args& args) {
    UserCodeWatch watch;
    Callable predicate(args[0].obj, 1, &watch);
    // Reserved for the worst case so the walk never reallocates.
    ItemVec kept(self.size());
    for (PyObject* item : self.items()) {
        Ref answer = predicate(item);
        PyObject* result = answer.get();
        // bool results decided inline; anything else takes the strict rule,
        // whose truth test may be a class's own code. Releasing an answer
        // runs none where it was had without a call (it is a bool, a new
        // number or string, or held by the item), and a real call has
        // already been counted.
        bool accepted = result == Py_True;
        if (!accepted && result != Py_False) {
            watch.may_have_run();
            accepted = truth_flag(result);
        }
        answer.reset();
        if (accepted) kept.push_new(item);
    }
    return make_seq(std::move(kept));
}

}  // namespace vexo::ops
