#include "ops.hpp"

namespace vexo::ops {

Ref zip(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "zip"); }
Ref zips(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "zips"); }

}  // namespace vexo::ops
