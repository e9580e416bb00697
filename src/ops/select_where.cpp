#include "ops.hpp"

namespace vexo::ops {

Ref select(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "select"); }
Ref where(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "where"); }

}  // namespace vexo::ops
