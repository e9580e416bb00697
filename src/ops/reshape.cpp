#include "ops.hpp"

namespace vexo::ops {

Ref enumerate(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "enumerate"); }
Ref rev(const SeqObject&) { throw_error(PyExc_NotImplementedError, "rev"); }
Ref flatten(const SeqObject&) { throw_error(PyExc_NotImplementedError, "flatten"); }

}  // namespace vexo::ops
