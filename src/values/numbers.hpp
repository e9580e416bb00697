// Numbers: the value of an item where it can be read without calling out,
// and the one fold of the numeric aggregates (sum, average, max, min), used
// by the operators (ops/numeric.cpp) and by compiled nested calls
// (compiled/seq_calls.cpp) alike.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace vexo {

// Exact floats and small exact ints, read in place without calling out;
// an int's own float conversion gives the same double for them.
inline bool direct_value(PyObject* item, double& value) {
    if (PyFloat_CheckExact(item)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number)) {
            value = double(PyUnstable_Long_CompactValue(number));
            return true;
        }
    }
    return false;
}

// direct_value, bools included (True is 1.0, False 0.0, as their float
// conversion gives): every value a numeric aggregate reads without calling out.
inline bool value_without_call(PyObject* item, double& value) {
    if (direct_value(item, value)) return true;
    if (!PyBool_Check(item)) return false;
    value = item == Py_True ? 1.0 : 0.0;
    return true;
}

enum class NumericAggregate : std::uint8_t { Sum, Average, Max, Min };

// One numeric aggregate over doubles, value by value. The total is summed in
// order; a later value replaces the extreme only when strictly beyond it, so
// ties keep the earlier value and a later NaN never wins.
template <NumericAggregate kind>
class NumericFold {
public:
    void add(double value) noexcept {
        if constexpr (kind == NumericAggregate::Sum || kind == NumericAggregate::Average) {
            total_ += value;
        } else {
            bool beyond = kind == NumericAggregate::Max ? value > best_ : value < best_;
            if (count_ == 0 || beyond) best_ = value;
        }
        ++count_;
    }
    std::size_t count() const noexcept { return count_; }
    // The aggregate of the values added (a sum of none is 0.0; the others
    // need at least one).
    double value() const noexcept {
        if constexpr (kind == NumericAggregate::Sum) return total_;
        if constexpr (kind == NumericAggregate::Average) return total_ / double(count_);
        return best_;
    }

private:
    double total_ = 0.0;
    double best_ = 0.0;
    std::size_t count_ = 0;
};

}  // namespace vexo
