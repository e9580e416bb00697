// Cursor operations: results are views on the receiver's buffer with the
// moved cursor, so a step costs what it takes, not the whole sequence.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// The cursor `steps` past `pointer`, stopping at the end; no overflow.
std::uint64_t advance(const SeqObject& self, std::uint64_t steps) {
    std::uint64_t room = self.size() - self.pointer;
    return self.pointer + (steps < room ? steps : room);
}

Ref with_pointer(const SeqObject& self, std::uint64_t pointer) {
    return make_view(self, 0, self.size(), pointer);
}

// The length of the run of items from the cursor on that satisfy `predicate`.
// Between two calls only the answer's truth test may run user code.
std::size_t run_from_cursor(const SeqObject& self, PyObject* predicate_obj) {
    UserCodeWatch watch;
    Callable predicate(predicate_obj, 1, &watch);
    auto rest = self.items().subspan(std::size_t(self.pointer));
    std::size_t run = 0;
    while (run < rest.size() && answer_truth(predicate(rest[run]).get(), watch)) ++run;
    return run;
}

// (the `taken` items from the cursor on, the whole sequence past them).
// The taken run is made first.
Ref taken_pair(const SeqObject& self, std::size_t taken) {
    std::size_t start = std::size_t(self.pointer);
    Ref run = make_inner_view(self, start, taken, 0);
    Ref rest = make_inner_view(self, 0, self.size(), self.pointer + taken);
    Ref pair = expect_made(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, run.release());
    PyTuple_SET_ITEM(pair.get(), 1, rest.release());
    return pair;
}

}  // namespace

Ref skip(const SeqObject& self, const Args& args) { return with_pointer(self, advance(self, args[0].count)); }

Ref restart(const SeqObject& self) { return with_pointer(self, 0); }

Ref take(const SeqObject& self, const Args& args) {
    std::uint64_t room = self.size() - self.pointer;
    std::uint64_t n = args[0].count;
    return taken_pair(self, std::size_t(n < room ? n : room));
}

Ref skip_while(const SeqObject& self, const Args& args) {
    return with_pointer(self, self.pointer + run_from_cursor(self, args[0].obj));
}

Ref take_while(const SeqObject& self, const Args& args) { return taken_pair(self, run_from_cursor(self, args[0].obj)); }

}  // namespace vexo::ops
