// Mapping and filtering through a user callable, one call per item in order.
// The first exception stops the walk; the partial result is released by the
// vector's destructor on the way out.
#include "ops/ops.hpp"

namespace vexo::ops {

Ref select(const SeqObject& self, const Args& args) {
    // Between two calls only the vector grows: no user code.
    UserCodeWatch watch;
    Callable func(args[0].obj, 1, &watch);
    std::span<PyObject* const> items = self.items();
    ItemVec mapped(items.size());
    // Runs answered without a call, each broken by the real call of the item it stopped at.
    for (std::size_t at = 0; at < items.size(); ++at) {
        std::size_t answered = func.answer_run(items.subspan(at), mapped.room_for(items.size() - at));
        mapped.added(answered);
        at += answered;
        if (at == items.size()) break;
        mapped.push(func.call(items[at]));
    }
    return make_seq(std::move(mapped));
}

Ref where(const SeqObject& self, const Args& args) {
    UserCodeWatch watch;
    Callable predicate(args[0].obj, 1, &watch);
    std::span<PyObject* const> items = self.items();
    // Reserved for the worst case so the walk never reallocates.
    ItemVec kept(items.size());
    for (std::size_t at = 0; at < items.size(); ++at) {
        Filtered run = predicate.keep_run(items.subspan(at), kept.room_for(items.size() - at));
        kept.added(run.kept);
        at += run.taken;
        if (at == items.size()) break;
        PyObject* item = items[at];
        Ref answer = run.undecided != nullptr ? Ref::steal(run.undecided) : predicate.call(item);
        bool accepted = answer_truth(answer.get(), watch);
        answer.reset();
        if (accepted) kept.push_new(item);
    }
    return make_seq(std::move(kept));
}

}  // namespace vexo::ops
