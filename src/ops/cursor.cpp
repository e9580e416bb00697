#include "ops.hpp"

namespace vexo::ops {

Ref skip(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "skip"); }
Ref restart(const SeqObject&) { throw_error(PyExc_NotImplementedError, "restart"); }
Ref take(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "take"); }
Ref skip_while(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "skip_while"); }
Ref take_while(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "take_while"); }

}  // namespace vexo::ops
