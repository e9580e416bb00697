// Mapping and filtering through a user callable, one call per item in order.
// The first exception stops the walk; the partial result is released by the
// vector's destructor on the way out.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// How many items a walk over a dying receiver answers between two
// handovers: few enough that they are still in cache when given up (the
// second level's), many enough that the walk's read-ahead, which starts
// afresh with each run, seldom waits on memory at a run's start.
constexpr std::size_t handover_run = 2048;

// Where the walk over `items` from `at` ends before the next handover.
std::size_t run_end(const Handover& handover, std::span<PyObject* const> items, std::size_t at) {
    return handover.active() ? std::min(items.size(), at + handover_run) : items.size();
}

}  // namespace

Ref select(const SeqObject& self, const Args& args, bool dying) {
    // Between two calls only the vector grows: no user code.
    UserCodeWatch watch;
    Callable func(args[0].obj, 1, &watch);
    std::span<PyObject* const> items = self.items();
    ItemVec mapped(items.size());
    Handover handover(dying ? &self : nullptr);
    // Runs answered without a call, each broken by the real call of the item
    // it stopped at; before that call, the handover's references go back.
    for (std::size_t at = 0; at < items.size();) {
        std::size_t end = run_end(handover, items, at);
        at += func.answer_run(items.subspan(at, end - at), mapped.room_for(end - at));
        mapped.added(at - mapped.size());
        if (at == end) {
            handover.give_up_through(at);
            continue;
        }
        handover.take_back();
        mapped.push(func.call(items[at]));
        ++at;
    }
    return make_seq(std::move(mapped));
}

Ref where(const SeqObject& self, const Args& args, bool dying) {
    UserCodeWatch watch;
    Callable predicate(args[0].obj, 1, &watch);
    std::span<PyObject* const> items = self.items();
    // Reserved for the worst case so the walk never reallocates.
    ItemVec kept(items.size());
    Handover handover(dying ? &self : nullptr);
    for (std::size_t at = 0; at < items.size();) {
        std::size_t end = run_end(handover, items, at);
        Filtered run = predicate.keep_run(items.subspan(at, end - at), kept.room_for(end - at));
        kept.added(run.kept);
        at += run.taken;
        if (at == end) {
            // Each kept item holds a reference of the result's own now.
            handover.give_up_through(at);
            continue;
        }
        handover.take_back();
        PyObject* item = items[at];
        Ref answer = run.undecided != nullptr ? Ref::steal(run.undecided) : predicate.call(item);
        bool accepted = answer_truth(answer.get(), watch);
        answer.reset();
        if (accepted) kept.push_new(item);
        ++at;
    }
    return make_seq(std::move(kept));
}

}  // namespace vexo::ops
