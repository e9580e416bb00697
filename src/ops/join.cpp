#include "ops.hpp"

namespace vexo::ops {

Ref join(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "join"); }

}  // namespace vexo::ops
