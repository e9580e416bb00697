#include "ops.hpp"

namespace vexo::ops {

Ref append(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "append"); }
Ref prepend(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "prepend"); }
Ref chunk(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "chunk"); }

}  // namespace vexo::ops
