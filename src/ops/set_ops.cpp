// Concatenation and the set operations under Python equality.
#include "ops.hpp"

namespace vexo::ops {

Ref concat(const SeqObject& self, const Args& args) {
    ItemVec kept(self.size());
    kept.extend_new(self.items());
    ItemVec other = coerce_sequence_source(args[0].obj, "Expected VexoSeq, list, or tuple for concatenation");
    kept.extend_new(other.items());
    return make_seq(std::move(kept));
}

Ref distinct(const SeqObject&) { throw_error(PyExc_NotImplementedError, "distinct"); }
Ref union_(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "union"); }
Ref intersect(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "intersect"); }
Ref differ(const SeqObject&, const Args&) { throw_error(PyExc_NotImplementedError, "differ"); }

}  // namespace vexo::ops
