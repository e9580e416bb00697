// The left fold with a caller-supplied accumulator.
#include "ops/ops.hpp"
#include "values/kinds.hpp"

namespace vexo::ops {

namespace {

// Whether dropping a reference to `obj` surely runs no user code: another
// holder remains, or it is a value whose release reaches no class's code.
bool released_quietly(PyObject* obj) noexcept { return Py_REFCNT(obj) > 1 || plain_scalar(obj); }

}  // namespace

// An empty sequence is refused before `func` is looked at, seed or not.
// Without a seed the first item starts the fold.
Ref aggregate(const SeqObject& self, const Args& args) {
    std::span<PyObject* const> items = self.items();
    if (items.empty()) throw_error(PyExc_ValueError, "Cannot aggregate an empty sequence");
    UserCodeWatch watch;
    Callable func(args[0].obj, 2, &watch);
    PyObject* seed = args[1].obj;

    std::size_t next = seed ? 0 : 1;
    Ref accumulator = Ref::borrow(seed ? seed : items[0]);
    for (; next < items.size(); ++next) {
        Ref folded = func(accumulator.get(), items[next]);
        // The accumulator it replaces goes; its release may run a class's
        // own code unless something else still holds it or it is a plain
        // value.
        if (!released_quietly(accumulator.get())) watch.may_have_run();
        accumulator = std::move(folded);
    }
    return accumulator;
}

}  // namespace vexo::ops
