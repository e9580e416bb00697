#include "ops.hpp"

namespace vexo::ops {

Ref order_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "order_by"); }

}  // namespace vexo::ops
