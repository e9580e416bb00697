// The item whose key is least or greatest, in one pass.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// A raising truth test of a comparison result counts as false.
bool lenient_truth(PyObject* verdict) {
    int truth = PyObject_IsTrue(verdict);
    if (truth < 0) {
        discard_ordinary_error();
        return false;
    }
    return truth == 1;
}

// Two exact floats, or two small exact ints, compare exactly as the
// interpreter would compare them, and the answer is a plain bool; other
// keys give -1 and go through the rich comparison.
template <int op>
inline int direct_verdict(PyObject* key, PyObject* best_key) {
    double a, b;
    if (PyFloat_CheckExact(key) && PyFloat_CheckExact(best_key)) {
        a = PyFloat_AS_DOUBLE(key);
        b = PyFloat_AS_DOUBLE(best_key);
    } else if (PyLong_CheckExact(key) && PyLong_CheckExact(best_key) &&
               PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(key)) &&
               PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(best_key))) {
        // Compact values fit in 32 bits, so the doubles are exact.
        a = double(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(key)));
        b = double(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(best_key)));
    } else {
        return -1;
    }
    return op == Py_LT ? a < b : a > b;
}

// Whether `key` beats `best_key`; a raising comparison propagates. The
// comparison result is handed out so that it outlives the loser's key. Only
// keys compared by the rich comparison can reach a class's own code (there,
// in its truth test or in the loser's release); two plain numbers reach none.
template <int op>
bool beats(PyObject* key, PyObject* best_key, Ref& verdict, UserCodeWatch& watch) {
    int direct = direct_verdict<op>(key, best_key);
    if (direct >= 0) return direct == 1;
    watch.may_have_run();
    verdict = check(PyObject_RichCompare(key, best_key, op));
    return lenient_truth(verdict.get());
}

// The new key is always the left operand and must be strictly better to
// win, so the earliest of equal keys stays. A raising comparison
// propagates.
template <int op>
Ref best_by(const SeqObject& self, const Args& args) {
    std::span<PyObject* const> items = self.items();
    if (items.empty()) return Ref::borrow(Py_None);
    UserCodeWatch watch;
    Callable key_selector(args[0].obj, 1, &watch);

    PyObject* best = items[0];
    Ref best_key = key_selector(best);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Ref key = key_selector(items[i]);
        Ref verdict;
        if (beats<op>(key.get(), best_key.get(), verdict, watch)) {
            best = items[i];
            best_key = std::move(key);
        } else {
            key.reset();
        }
    }
    return Ref::borrow(best);
}

}  // namespace

Ref min_by(const SeqObject& self, const Args& args) { return best_by<Py_LT>(self, args); }

Ref max_by(const SeqObject& self, const Args& args) { return best_by<Py_GT>(self, args); }

}  // namespace vexo::ops
