#include "ops.hpp"

namespace vexo::ops {

Ref to_dict(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "to_dict"); }

}  // namespace vexo::ops
