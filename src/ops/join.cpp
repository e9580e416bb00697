// join: inner equi-join by key text. The inner side is indexed first, then
// each outer item probes the index; pairs come out by outer item, then
// inner item.
#include <cstddef>
#include <span>

#include "core/scratch.hpp"
#include "values/key_table.hpp"
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

using Matches = std::span<PyObject* const>;

// The inner items grouped by key, each group one run of a flat array in the
// order of `other`, so a probe reads one run instead of chasing a chain. The
// runs borrow the inner vector's references.
class InnerIndex {
public:
    InnerIndex(const ItemVec& inner, PyObject* key_selector, UserCodeWatch& watch)
        : runs_(/*keep_keys=*/false, inner.size()) {
        Callable key_func(key_selector, 1, &watch);
        ScratchVec<std::size_t> run_of(inner.size());
        for (PyObject* item : inner.items()) {
            auto [entry, is_new] = runs_.intern(key_func(item));
            if (runs_.asks_reprs()) watch.may_have_run();
            ++entry.value.size;
            run_of.push_back(std::size_t(&entry - runs_.entries().begin()));
        }
        std::size_t start = 0;
        for (auto& entry : runs_.entries()) {
            entry.value.start = start;
            start += std::exchange(entry.value.size, 0);
        }
        items_.extend(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            Run& run = runs_.entries()[run_of[i]].value;
            items_[run.start + run.size++] = inner[i];
        }
    }

    // The inner items whose key matches `key`, in the order of `other`.
    Matches matches(PyObject* key, UserCodeWatch& watch) {
        const auto* entry = runs_.find(key);
        if (runs_.asks_reprs()) watch.may_have_run();
        return entry == nullptr ? Matches() : Matches(items_.data() + entry->value.start, entry->value.size);
    }

private:
    struct Run {
        std::size_t start = 0;
        std::size_t size = 0;
    };
    KeyIndex<Run> runs_;
    ScratchVec<PyObject*> items_;
};

}  // namespace

Ref join(const SeqObject& self, const Args& args) {
    ItemVec inner = coerce_sequence_source(args[0].obj, "Expected VexoSeq, list, or tuple");
    // Between two calls of either key function only a lookup by key text
    // may run user code.
    UserCodeWatch watch;
    Callable outer_key_func(args[1].obj, 1, &watch);
    InnerIndex index(inner, args[2].obj, watch);
    // Pairs are made while the outer item is fresh in the cache.
    ItemVec pairs;
    for (PyObject* outer : self.items()) {
        Ref key = outer_key_func(outer);
        for (PyObject* inner_item : index.matches(key.get(), watch)) pairs.push(pair_tuple(outer, inner_item));
    }
    return make_seq(std::move(pairs));
}

}  // namespace vexo::ops
