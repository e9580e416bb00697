// join: inner equi-join by key text. The inner side is indexed first, then
// each outer item probes the index; pairs come out by outer item, then
// inner item.
//
// Item by item, the outer key is asked for, looked up, and its pairs made.
// Where keys are answered without a call, a run of outer items is answered
// first, then looked up, then paired, so that each stage's reads of the
// index (scattered over memory) are started a run ahead: no program can
// tell, since nothing runs in between that could look (see ProbeRun).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

    // What a run of lookups needs to know of the index (see KeyIndex).
    bool asks_reprs() const noexcept { return runs_.asks_reprs(); }
    bool looks_up_plainly(PyObject* key) const noexcept { return runs_.looks_up_plainly(key); }
    [[gnu::always_inline]] void prefetch_slot(PyObject* key) const noexcept { runs_.prefetch_slot(key); }
    [[gnu::always_inline]] void prefetch_entry(PyObject* key) const noexcept { runs_.prefetch_entry(key); }

private:
    struct Run {
        std::size_t start = 0;
        std::size_t size = 0;
    };
    KeyIndex<Run> runs_;
    ScratchVec<PyObject*> items_;
};

// How many outer items are answered and looked up ahead of their pairs:
// enough for a stage's reads to arrive before the next stage needs them,
// few enough that they are still in cache.
constexpr std::size_t probe_run = 64;
// Of each item's matches, how many inner items are read ahead.
constexpr std::size_t inner_read_ahead = 4;

// The keys of a run of outer items, answered without a call, and their
// matches. Answered ahead is the same as answered in turn while nothing
// between an answer and its turn can run user code or see the difference:
//   - the lookups ahead are of exact strs and ints, while the index is not
//     keyed by texts: hashed and compared by vexo's code and the
//     interpreter's alone (KeyIndex::looks_up_plainly);
//   - making pairs only allocates. The collection an allocation makes due,
//     like any other pending work, is seen where the general walk sees it:
//     the run ends after the item whose pairs changed the eval breaker, and
//     the next item gets the real call, which does the work on entry.
// A key never looked up is released before anything else runs; it is an
// answer had without a call, held by its unchanged item or new, so that
// runs no code.
class ProbeRun {
public:
    ProbeRun() noexcept = default;
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;
    ~ProbeRun() { release(); }

    PyObject** keys() noexcept { return keys_.data(); }
    void answered(std::size_t count) noexcept { answered_ = count; }

    // Looks the answered keys up in order, up to the first that may not be
    // looked up plainly; returns how many were. Each stage starts the reads
    // of the next for the whole run.
    std::size_t look_up(InnerIndex& index, UserCodeWatch& watch) {
        for (std::size_t i = 0; i < answered_; ++i) index.prefetch_slot(keys_[i]);
        for (std::size_t i = 0; i < answered_; ++i) index.prefetch_entry(keys_[i]);
        std::size_t found = 0;
        for (; found < answered_ && index.looks_up_plainly(keys_[found]); ++found) {
            matches_[found] = index.matches(keys_[found], watch);
            __builtin_prefetch(matches_[found].data());
        }
        for (std::size_t i = 0; i < found; ++i) {
            for (PyObject* inner : matches_[i].first(std::min(matches_[i].size(), inner_read_ahead))) {
                // A pair reads its items' counts and collector headers.
                __builtin_prefetch(inner, 1);
                __builtin_prefetch(reinterpret_cast<const char*>(inner) - layout::collector_header_size);
            }
        }
        return found;
    }

    // Makes the pairs of the first `found` items, up to the first item
    // after which the eval breaker changed; returns how many items were
    // paired. Then releases every key.
    std::size_t pair_into(ItemVec& pairs, std::span<PyObject* const> outer, std::size_t found,
                          PyThreadState* tstate) {
        const std::uintptr_t breaker = eval_breaker(tstate);
        std::size_t done = 0;
        while (done < found) {
            for (PyObject* inner : matches_[done]) pairs.push(pair_tuple(outer[done], inner));
            ++done;
            if (eval_breaker(tstate) != breaker) break;
        }
        release();
        return done;
    }

private:
    void release() noexcept {
        for (std::size_t i = 0; i < answered_; ++i) Py_DECREF(keys_[i]);
        answered_ = 0;
    }

    std::array<PyObject*, probe_run> keys_;
    std::array<Matches, probe_run> matches_;
    std::size_t answered_ = 0;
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
    std::span<PyObject* const> items = self.items();
    PyThreadState* tstate = PyThreadState_Get();
    // Runs are tried until a key that may not be looked up plainly: from
    // there on every key would end its run at once.
    bool keys_plain = true;
    ProbeRun run;
    for (std::size_t at = 0; at < items.size();) {
        if (keys_plain && !index.asks_reprs()) {
            std::span<PyObject* const> next = items.subspan(at, std::min(probe_run, items.size() - at));
            std::size_t answered = outer_key_func.answer_run(next, run.keys());
            run.answered(answered);
            std::size_t found = run.look_up(index, watch);
            keys_plain = found == answered;
            std::size_t paired = run.pair_into(pairs, next, found, tstate);
            at += paired;
            if (paired == next.size()) continue;
        }
        // One item the general way: where a run stopped, or for good once a
        // key was not plain.
        PyObject* outer = items[at++];
        Ref key = outer_key_func(outer);
        for (PyObject* inner_item : index.matches(key.get(), watch)) pairs.push(pair_tuple(outer, inner_item));
    }
    return make_seq(std::move(pairs));
}

}  // namespace vexo::ops
