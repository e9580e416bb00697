// join: inner equi-join by key text. The inner side is indexed first, then
// each outer item probes the index; pairs come out by outer item, then
// inner item.
#include <cstddef>
#include <limits>
#include <vector>

#include "key_text.hpp"
#include "ops.hpp"

namespace vexo::ops {

namespace {

constexpr std::size_t no_next = std::numeric_limits<std::size_t>::max();

// The inner items chained per key text, in the order of `other`. The chains
// are positions into the inner item vector, so the index holds no
// references of its own.
class InnerIndex {
public:
    InnerIndex(const ItemVec& inner, PyObject* key_func) : next_(inner.size(), no_next) {
        for (std::size_t i = 0; i < inner.size(); ++i) {
            auto [entry, is_new] = chains_.intern(call1(key_func, inner[i]));
            Chain& chain = entry.value;
            if (is_new) {
                chain = Chain{i, i};
            } else {
                next_[chain.last] = i;
                chain.last = i;
            }
        }
    }

    // Calls `visit(position)` for every inner item whose key matches `key`.
    template <class Visit>
    void matches(PyObject* key, Visit&& visit) {
        const auto* entry = chains_.find(key);
        if (entry == nullptr) return;
        for (std::size_t i = entry->value.first; i != no_next; i = next_[i]) visit(i);
    }

private:
    struct Chain {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    KeyIndex<Chain> chains_{/*keep_keys=*/false};
    std::vector<std::size_t> next_;
};

}  // namespace

Ref join(const SeqObject& self, const Args& args) {
    ItemVec inner = coerce_sequence_source(args[0].obj, "Expected VexoSeq, list, or tuple");
    PyObject* outer_key_func = args[1].obj;
    InnerIndex index(inner, args[2].obj);
    ItemVec pairs;
    for (PyObject* outer : self.items()) {
        Ref key = call1(outer_key_func, outer);
        index.matches(key.get(), [&](std::size_t i) { pairs.push(pair_tuple(outer, inner[i])); });
    }
    return make_seq(std::move(pairs));
}

}  // namespace vexo::ops
