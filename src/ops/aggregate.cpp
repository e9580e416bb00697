// The left fold with a caller-supplied accumulator.
#include "ops.hpp"

namespace vexo::ops {

// An empty sequence is refused before `func` is looked at, seed or not.
// Without a seed the first item starts the fold.
Ref aggregate(const SeqObject& self, const Args& args) {
    std::span<PyObject* const> items = self.items();
    if (items.empty()) throw_error(PyExc_ValueError, "Cannot aggregate an empty sequence");
    Callable func(args[0].obj, 2);
    PyObject* seed = args[1].obj;

    std::size_t next = seed ? 0 : 1;
    Ref accumulator = Ref::borrow(seed ? seed : items[0]);
    for (; next < items.size(); ++next) accumulator = func(accumulator.get(), items[next]);
    return accumulator;
}

}  // namespace vexo::ops
