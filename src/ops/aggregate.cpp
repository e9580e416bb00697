#include "ops.hpp"

namespace vexo::ops {

Ref aggregate(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "aggregate"); }

}  // namespace vexo::ops
