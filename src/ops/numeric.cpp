#include "ops.hpp"

namespace vexo::ops {

Ref sum(const SeqObject&) { throw_error(PyExc_NotImplementedError, "sum"); }
Ref average(const SeqObject&) { throw_error(PyExc_NotImplementedError, "average"); }
Ref max(const SeqObject&) { throw_error(PyExc_NotImplementedError, "max"); }
Ref min(const SeqObject&) { throw_error(PyExc_NotImplementedError, "min"); }

}  // namespace vexo::ops
