#include "ops.hpp"

namespace vexo::ops {

Ref of_type(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "of_type"); }
Ref cast(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "cast"); }

}  // namespace vexo::ops
