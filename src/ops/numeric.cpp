// The lenient numeric aggregates: items that cannot be read as numbers are
// skipped with a warning on the process's standard error descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "values/numbers.hpp"
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// ---------------------------------------------------------------------------
// Numeric value of an item
// ---------------------------------------------------------------------------

// Anything the interpreter's float conversion accepts. A failed conversion
// is dropped here: non-numeric items warn, they never raise (MemoryError and
// exceptions outside Exception, such as KeyboardInterrupt, still do).
bool converted_value(PyObject* item, double& value) {
    value = PyLong_CheckExact(item) ? PyLong_AsDouble(item) : PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) {
        discard_ordinary_error();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

// All of `text` to file descriptor 2, unbuffered and past sys.stderr.
// A process without that descriptor loses the text silently.
void write_stderr(std::string_view text) {
    const char* next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, next, left);
        if (written > 0) {
            next += written;
            left -= std::size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EBADF) return;
        // A zero-byte write makes no progress; report it rather than spin.
        int code = written < 0 ? errno : EIO;
        throw_internal(std::string("failed printing to stderr: ") + std::strerror(code));
    }
}

// One call's warnings: the header before the first item line only.
class Warnings {
public:
    explicit Warnings(const char* operation) noexcept : operation_(operation) {}

    void non_numeric(std::size_t index, PyObject* item) {
        if (!header_written_) {
            header_written_ = true;
            write_stderr(std::string("Warning: Non-numeric value found in sequence during ") + operation_ +
                         " operation\n");
        }
        write_stderr("  at index " + std::to_string(index) + ": " + object_repr(item) + "\n");
    }

private:
    const char* operation_;
    bool header_written_ = false;
};

// ---------------------------------------------------------------------------
// The walk shared by the four aggregates
// ---------------------------------------------------------------------------

// Feeds every numeric value to `fold` in item order; indices in the
// warnings count from the first item, whatever the cursor. Runs of directly
// readable items go through an inner loop that calls nothing, so the
// running state stays in registers.
template <class Fold>
void fold_numeric(const SeqObject& self, const char* operation, Fold&& fold) {
    Warnings warnings(operation);
    std::span<PyObject* const> items = self.items();
    std::size_t i = 0;
    while (i < items.size()) {
        double value;
        for (; i < items.size() && direct_value(items[i], value); ++i) fold(value);
        if (i == items.size()) break;
        if (converted_value(items[i], value))
            fold(value);
        else
            warnings.non_numeric(i, items[i]);
        ++i;
    }
}

Ref none() { return Ref::borrow(Py_None); }

Ref make_float(double value) { return expect_made(PyFloat_FromDouble(value)); }

// The aggregate of the numeric values; None where there are none.
template <NumericAggregate kind>
Ref aggregate_of(const SeqObject& self, const char* operation) {
    NumericFold<kind> fold;
    fold_numeric(self, operation, [&](double value) { fold.add(value); });
    return fold.count() == 0 ? none() : make_float(fold.value());
}

}  // namespace

// A sum of items none of which is numeric is 0.0; only an empty sequence
// has no sum.
Ref sum(const SeqObject& self) {
    if (self.size() == 0) return none();
    NumericFold<NumericAggregate::Sum> fold;
    fold_numeric(self, "sum", [&](double value) { fold.add(value); });
    return make_float(fold.value());
}

Ref average(const SeqObject& self) { return aggregate_of<NumericAggregate::Average>(self, "average"); }

Ref max(const SeqObject& self) { return aggregate_of<NumericAggregate::Max>(self, "max"); }

Ref min(const SeqObject& self) { return aggregate_of<NumericAggregate::Min>(self, "min"); }

}  // namespace vexo::ops
