// to_dict: a dict built with the dict's own hashing and overwrite rules.
//
// Item by item, the key is asked for, then the value, then the pair goes in.
// While nothing but answers had without a call has happened, a run of items
// is answered key run first, then value run, and then inserted: no program
// can tell, since nothing runs in between that could look (see PairRun).
#include <array>

#include "ops/ops.hpp"
#include "values/interpreter_layout.hpp"

namespace vexo::ops {

namespace {

// Keys hashed and compared by the interpreter's own code, whatever they meet.
bool key_runs_no_code(PyObject* key) { return PyUnicode_CheckExact(key) || PyLong_CheckExact(key); }

// How many items are answered ahead of their insertion: few enough that
// their answers are still in cache when they go in.
constexpr std::size_t pair_run = 256;

// The keys and values of a run of items, answered without a call, until
// they go into the dict. Answered ahead of insertion is the same as answered
// in turn only while neither an insertion nor a release can run user code:
//   - every key met so far is an exact str or int, so an insertion hashes
//     and compares by the interpreter's code alone;
//   - no user code has run in this to_dict, so every value the dict holds
//     is an answer had without a call, held by its unchanged item (or a new
//     number, string or tuple of held ones): replacing one releases nothing
//     that runs code.
// An answer never inserted is released before anything else runs, while
// the same holds of it.
class PairRun {
public:
    PairRun() noexcept = default;
    PairRun(const PairRun&) = delete;
    PairRun& operator=(const PairRun&) = delete;
    ~PairRun() { release_from(0); }

    PyObject** keys() noexcept { return keys_.data(); }
    PyObject** values() noexcept { return values_.data(); }
    void answered(std::size_t keys, std::size_t values) noexcept {
        key_count_ = keys;
        value_count_ = values;
    }
    // Inserts the answered pairs in order, up to the first key that is not
    // plain or the first failure; returns how many went in. The rest are
    // released. A replaced value runs no code on release here (see above),
    // so the watch is not told of it.
    std::size_t insert_into(PyObject* dict) {
        std::size_t pairs = std::min(key_count_, value_count_);
        std::size_t done = 0;
        for (; done < pairs && key_runs_no_code(keys_[done]); ++done) {
            PyObject* key = std::exchange(keys_[done], nullptr);
            PyObject* value = std::exchange(values_[done], nullptr);
            if (dict_set_taking(dict, key, value) < 0) {
                release_from(done + 1);
                throw_pending();
            }
        }
        release_from(done);
        return done;
    }

private:
    void release_from(std::size_t at) noexcept {
        for (std::size_t i = at; i < key_count_; ++i) Py_XDECREF(std::exchange(keys_[i], nullptr));
        for (std::size_t i = at; i < value_count_; ++i) Py_XDECREF(std::exchange(values_[i], nullptr));
        key_count_ = value_count_ = 0;
    }

    std::array<PyObject*, pair_run> keys_;
    std::array<PyObject*, pair_run> values_;
    std::size_t key_count_ = 0;
    std::size_t value_count_ = 0;
};

}  // namespace

Ref to_dict(const SeqObject& self, const Args& args, bool dying) {
    UserCodeWatch watch;
    Callable key_func(args[0].obj, 1, &watch);
    Callable value_func(args[1].obj, 1, &watch);
    Ref dict = check(PyDict_New());
    std::span<PyObject* const> items = self.items();
    // An insertion runs no user code while every key so far is plain and it
    // adds an entry (a replaced value is released, which may run some).
    bool keys_plain = true;
    const std::uint64_t quiet = watch.epoch();
    PairRun run;
    // A dying receiver gives up its items' references run by run; they are
    // taken back before the first item that goes the general way.
    Handover handover(dying ? &self : nullptr);
    for (std::size_t at = 0; at < items.size();) {
        if (keys_plain && watch.epoch() == quiet) {
            std::span<PyObject* const> next = items.subspan(at, std::min(pair_run, items.size() - at));
            std::size_t keys = key_func.answer_run(next, run.keys());
            run.answered(keys, 0);
            if (keys > 0) run.answered(keys, value_func.answer_run(next.first(keys), run.values()));
            std::size_t inserted = run.insert_into(dict.get());
            at += inserted;
            if (inserted == next.size()) {
                handover.give_up_through(at);
                continue;
            }
        }
        handover.take_back();
        // One item the general way: where a run stopped, or for good once
        // user code may have run or a key was not plain.
        PyObject* item = items[at++];
        Ref key = key_func(item);
        Ref value = value_func(item);
        keys_plain = keys_plain && key_runs_no_code(key.get());
        Py_ssize_t before = PyDict_GET_SIZE(dict.get());
        check_status(dict_set_taking(dict.get(), key.release(), value.release()));
        if (!keys_plain || PyDict_GET_SIZE(dict.get()) == before) watch.may_have_run();
    }
    return dict;
}

}  // namespace vexo::ops
