#include "ops.hpp"

namespace vexo::ops {

Ref distinct_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "distinct_by"); }
Ref except_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "except_by"); }
Ref intersect_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "intersect_by"); }
Ref union_by(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "union_by"); }

}  // namespace vexo::ops
