#include "ops.hpp"

namespace vexo::ops {

Ref at(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "at"); }
Ref first(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "first"); }
Ref last(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "last"); }

}  // namespace vexo::ops
