// Reshaping without user code: numbering, reversing and flattening.
#include "ops/ops.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vexo::ops {

// ---------------------------------------------------------------------------
// enumerate
// ---------------------------------------------------------------------------

namespace {

Ref pair(Ref index, PyObject* item) {
    Ref tuple = expect_made(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, index.release());
    PyTuple_SET_ITEM(tuple.get(), 1, Py_NewRef(item));
    return tuple;
}

}  // namespace

Ref enumerate(const SeqObject& self, const Args& args) {
    const std::uint64_t start = args[0].count;
    auto items = self.items();
    ItemVec pairs(items.size());
    // Indices up to 2**64 - 1 are made directly; past it they continue as
    // Python ints (2**64, 2**64 + 1, ...), never wrapping around.
    const std::uint64_t native_room = std::numeric_limits<std::uint64_t>::max() - start;
    std::size_t i = 0;
    for (; i < items.size() && i <= native_room; ++i)
        pairs.push(pair(expect_made(PyLong_FromUnsignedLongLong(start + i)), items[i]));
    if (i < items.size()) {
        Ref one = expect_made(PyLong_FromLong(1));
        Ref index = expect_made(PyLong_FromUnsignedLongLong(std::numeric_limits<std::uint64_t>::max()));
        for (; i < items.size(); ++i) {
            index = check(PyNumber_Add(index.get(), one.get()));
            pairs.push(pair(Ref::borrow(index.get()), items[i]));
        }
    }
    return make_seq(std::move(pairs));
}

// ---------------------------------------------------------------------------
// rev
// ---------------------------------------------------------------------------

Ref rev(const SeqObject& self, bool dying) {
    auto items = self.items();
    if (dying && !items.empty()) {
        // The dying receiver's references, in reverse, taken over by the
        // result once it is made (until then they stay the receiver's).
        ScratchVec<PyObject*> reversed;
        PyObject** out = reversed.extend(items.size());
        std::reverse_copy(items.begin(), items.end(), out);
        return make_seq_taking_all(self, {reversed.data(), items.size()});
    }
    ItemVec reversed(items.size());
    for (auto it = items.rbegin(); it != items.rend(); ++it) reversed.push_new(*it);
    return make_seq(std::move(reversed));
}

// ---------------------------------------------------------------------------
// flatten
// ---------------------------------------------------------------------------

namespace {

// The interpreter's own depth guard: self-containing or very deep input
// ends in RecursionError instead of exhausting the native stack.
class DepthGuard {
public:
    DepthGuard() {
        if (Py_EnterRecursiveCall(" while flattening a sequence")) throw_pending();
    }
    ~DepthGuard() { Py_LeaveRecursiveCall(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// A nested sequence's items are copied under shared access, which is let go
// before descending.
ItemVec nested_items(PyObject* seq) {
    AccessGuard access = AccessGuard::nested(seq);
    ItemVec copied(access->size());
    copied.extend_new(access->items());
    return copied;
}

// Depth-first collection of leaves. No Python code runs anywhere in the walk
// (no callable, no container protocol, and every reference dropped is still
// held by the container it came from), so a list or tuple cannot change while
// its storage is read: its elements are visited in place, not copied first.
class Flattener {
public:
    // VexoSeq cannot be subclassed, so an exact type test finds every
    // instance; list and tuple are flag tests. The three kinds never
    // overlap, so the order of the tests is free.
    Flattener() : seq_type_(seq_type()) {}

    void walk(std::span<PyObject* const> elements) {
        for (PyObject* obj : elements) {
            if (PyList_Check(obj))
                open({PySequence_Fast_ITEMS(obj), std::size_t(PyList_GET_SIZE(obj))});
            else if (PyTuple_Check(obj))
                open({PySequence_Fast_ITEMS(obj), std::size_t(PyTuple_GET_SIZE(obj))});
            else if (Py_IS_TYPE(obj, seq_type_))
                open_nested(obj);
            else
                leaves_.push_new(obj);
        }
    }

    ItemVec take() { return std::move(leaves_); }

private:
    void open(std::span<PyObject* const> elements) {
        DepthGuard depth;
        walk(elements);
    }

    void open_nested(PyObject* seq) {
        DepthGuard depth;
        ItemVec copied = nested_items(seq);
        walk(copied.items());
    }

    PyTypeObject* seq_type_;
    ItemVec leaves_;
};

}  // namespace

Ref flatten(const SeqObject& self) {
    Flattener flattener;
    flattener.walk(self.items());
    return make_seq(flattener.take());
}

}  // namespace vexo::ops
