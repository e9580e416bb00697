// The set operations by key: items are compared through the keys a
// selector gives them, and the result holds items, never keys.
#include "values/set_equality.hpp"
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// A key selector as the set operations call it, item after item: a call
// counts as user code (for the held keys too), unless the key is had without
// running any. Whether a key may be had so is checked in full only after user
// code may have run (a call, or a comparison pair by pair, in this operation
// or another).
class KeySelector {
public:
    explicit KeySelector(PyObject* selector) : selector_(selector, 1, &watch_) {}

    Ref operator()(PyObject* item) {
        // A key had without a call leaves held keys as they were.
        if (Ref key = selector_.answer_without_user_code(item)) return key;
        return selector_.call(item);
    }

private:
    UserCodeWatch watch_;  // before `selector_`, which keeps a pointer to it
    Callable selector_;
};

// The first item for each key, in input order. Below two items the key
// selector is not called; otherwise once per item, in order, each key
// computed before its comparisons.
ItemVec distinct_items_by_key(std::span<PyObject* const> items, KeySelector& key_selector) {
    if (items.size() < 2) {
        ItemVec copy(items.size());
        copy.extend_new(items);
        return copy;
    }
    EqualitySet keys;
    ItemVec kept;
    for (PyObject* item : items) {
        Ref key = key_selector(item);
        if (keys.admit(key.get())) kept.push_new(item);
    }
    return kept;
}

}  // namespace

Ref distinct_by(const SeqObject& self, const Args& args) {
    KeySelector key_selector(args[0].obj);
    return make_seq(distinct_items_by_key(self.items(), key_selector));
}

Ref union_by(const SeqObject& self, const Args& args) {
    ItemVec kept;
    {
        // `other` is taken before any key is computed.
        ItemVec other = coerce_sequence_source(args[0].obj, "Expected VexoSeq, list, or tuple for union_by operation");
        ItemVec combined(self.size() + other.size());
        combined.extend_new(self.items());
        combined.extend_new(other.items());
        KeySelector key_selector(args[1].obj);
        kept = distinct_items_by_key(combined.items(), key_selector);
    }
    return make_seq(std::move(kept));
}

namespace {

// except_by and intersect_by: the receiver's items whose key does (or does
// not) equal a key of `other`'s items, other's key on the left of `==`;
// then the first of those for each key, keyed afresh.
Ref filter_by_other_keys(const SeqObject& self, const Args& args, const char* message, bool keep_found) {
    KeySelector key_selector(args[1].obj);
    ItemVec kept;
    {
        ItemVec other = coerce_sequence_source(args[0].obj, message);
        // Every key of `other` is kept, repeats included: a probe that is
        // not plain is scanned against all of them.
        EqualitySet other_keys(other.size());
        for (PyObject* item : other.items()) other_keys.append(key_selector(item));
        ItemVec candidates;
        for (PyObject* item : self.items()) {
            Ref key = key_selector(item);
            if (other_keys.contains(key.get(), EntrySide::Left) == keep_found) candidates.push_new(item);
        }
        kept = distinct_items_by_key(candidates.items(), key_selector);
    }
    return make_seq(std::move(kept));
}

}  // namespace

Ref except_by(const SeqObject& self, const Args& args) {
    return filter_by_other_keys(self, args, "Expected VexoSeq, list, or tuple for except_by operation", false);
}

Ref intersect_by(const SeqObject& self, const Args& args) {
    return filter_by_other_keys(self, args, "Expected VexoSeq, list, or tuple for intersect_by operation", true);
}

}  // namespace vexo::ops
