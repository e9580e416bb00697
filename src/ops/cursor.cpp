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

}  // namespace

Ref skip(const SeqObject& self, const Args& args) { return with_pointer(self, advance(self, args[0].count)); }

Ref restart(const SeqObject& self) { return with_pointer(self, 0); }

Ref take(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "take"); }
Ref skip_while(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "skip_while"); }
Ref take_while(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "take_while"); }

}  // namespace vexo::ops
