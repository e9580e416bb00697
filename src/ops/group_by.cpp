#include "ops.hpp"

namespace vexo::ops {

Ref group_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "group_by"); }

}  // namespace vexo::ops
