#include "ops.hpp"

namespace vexo::ops {

Ref min_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "min_by"); }
Ref max_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "max_by"); }

}  // namespace vexo::ops
