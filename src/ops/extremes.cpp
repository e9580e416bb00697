// The item whose key is least or greatest, in one pass.
#include "ops.hpp"

namespace vexo::ops {

namespace {

// A raising truth test of a comparison result counts as false.
bool lenient_truth(PyObject* verdict) {
    int truth = PyObject_IsTrue(verdict);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// The new key is always the left operand and must be strictly better to
// win, so the earliest of equal keys stays. A raising comparison
// propagates.
template <int op>
Ref best_by(const SeqObject& self, const Args& args) {
    std::span<PyObject* const> items = self.items();
    if (items.empty()) return Ref::borrow(Py_None);
    PyObject* key_selector = args[0].obj;

    PyObject* best = items[0];
    Ref best_key = call1(key_selector, best);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Ref key = call1(key_selector, items[i]);
        Ref verdict = check(PyObject_RichCompare(key.get(), best_key.get(), op));
        if (lenient_truth(verdict.get())) {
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
