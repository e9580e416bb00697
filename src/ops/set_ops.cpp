// Concatenation and the set operations under Python equality. Results keep
// the receiver's order and the first occurrence of each value.
#include "values/set_equality.hpp"
#include "ops/ops.hpp"

namespace vexo::ops {

Ref concat(const SeqObject& self, const Args& args, bool dying) {
    if (dying) {
        // The receiver's references go to the result as they are; the
        // other's get new ones once it is made. Room first, as below.
        ScratchVec<PyObject*> joined;
        joined.extend(self.size());
        SourceItems other(args[0].obj, "Expected VexoSeq, list, or tuple for concatenation");
        joined.extend(other.items().size());
        std::copy(self.items().begin(), self.items().end(), joined.data());
        std::copy(other.items().begin(), other.items().end(), joined.data() + self.size());
        Ref result = make_seq_taking_all(self, {joined.data(), self.size() + other.items().size()});
        for (PyObject* item : other.items()) Py_INCREF(item);
        return result;
    }
    ItemVec kept(self.size());
    kept.extend_new(self.items());
    SourceItems other(args[0].obj, "Expected VexoSeq, list, or tuple for concatenation");
    kept.extend_new(other.items());
    return make_seq(std::move(kept));
}

Ref distinct(const SeqObject& self) { return make_seq(distinct_items(self.items())); }

Ref union_(const SeqObject& self, const Args& args) {
    // The receiver is deduplicated before `other` is looked at, so its
    // comparisons run even when `other` is then refused.
    EqualitySet kept = distinct_set(self.items());
    const char* message = "Expected VexoSeq, list, or tuple for union";
    // The one-pass admission runs no Python code: `other` is read where it
    // stands. The general way may run user code, so it works on a copy
    // taken after that access is given up.
    bool admitted = kept.admit_distinct_indexed(SourceItems(args[0].obj, message).items());
    if (!admitted) {
        ItemVec other = coerce_sequence_source(args[0].obj, message);
        EqualitySet other_distinct = distinct_set(other.items());
        for (PyObject* item : other_distinct.values()) kept.admit(item);
    }
    return make_seq(kept.take());
}

namespace {

// intersect and differ: the receiver's distinct items that do (or do not)
// equal one of `other`'s, the receiver's item on the left of `==`.
Ref filter_by_other(const SeqObject& self, PyObject* other_arg, const char* message, bool keep_found) {
    ItemVec kept;
    {
        ItemVec other = coerce_sequence_source(other_arg, message);
        EqualitySet other_distinct = distinct_set(other.items());
        ItemVec self_distinct = distinct_items(self.items());
        for (PyObject* item : self_distinct.items())
            if (other_distinct.contains(item, EntrySide::Right) == keep_found) kept.push_new(item);
    }
    return make_seq(std::move(kept));
}

}  // namespace

Ref intersect(const SeqObject& self, const Args& args) {
    return filter_by_other(self, args[0].obj, "Expected VexoSeq, list, or tuple for intersection", true);
}

Ref differ(const SeqObject& self, const Args& args) {
    return filter_by_other(self, args[0].obj, "Expected VexoSeq, list, or tuple for except operation", false);
}

}  // namespace vexo::ops
