// Cursor operations: results are views on the receiver's buffer with the
// moved cursor, so a step costs what it takes, not the whole sequence.
#include "ops.hpp"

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

bool satisfies(PyObject* predicate, PyObject* item) { return truth_flag(call1(predicate, item).get()); }

// A result the pair needs; failing to make it is an internal error.
template <class Make>
Ref pair_part(Make&& make) {
    try {
        return make();
    } catch (PyFailure& failure) {
        failure.restore();
        throw_api_failed();
    }
}

// (the `taken` items from the cursor on, the whole sequence past them).
// The taken run is made first.
Ref taken_pair(const SeqObject& self, std::size_t taken) {
    std::size_t start = std::size_t(self.pointer);
    Ref run = pair_part([&] { return make_view(self, start, taken, 0); });
    Ref rest = pair_part([&] { return with_pointer(self, self.pointer + taken); });
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) throw_api_failed();
    PyTuple_SET_ITEM(pair, 0, run.release());
    PyTuple_SET_ITEM(pair, 1, rest.release());
    return Ref::steal(pair);
}

}  // namespace

Ref skip(const SeqObject& self, const Args& args) { return with_pointer(self, advance(self, args[0].count)); }

Ref restart(const SeqObject& self) { return with_pointer(self, 0); }

Ref take(const SeqObject& self, const Args& args) {
    std::uint64_t room = self.size() - self.pointer;
    std::uint64_t n = args[0].count;
    return taken_pair(self, std::size_t(n < room ? n : room));
}

// The run is counted from the first item, not from the cursor, and then
// added to the cursor.
Ref skip_while(const SeqObject& self, const Args& args) {
    PyObject* predicate = args[0].obj;
    auto items = self.items();
    std::size_t run = 0;
    while (run < items.size() && satisfies(predicate, items[run])) ++run;
    return with_pointer(self, advance(self, run));
}

Ref take_while(const SeqObject& self, const Args& args) {
    PyObject* predicate = args[0].obj;
    auto rest = self.items().subspan(std::size_t(self.pointer));
    std::size_t run = 0;
    while (run < rest.size() && satisfies(predicate, rest[run])) ++run;
    return taken_pair(self, run);
}

}  // namespace vexo::ops
