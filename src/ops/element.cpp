// Element access by position. Positions count from the first item; the
// cursor plays no part, and a missing item gives the default, never an error.
#include "ops/ops.hpp"

namespace vexo::ops {

namespace {

// The caller's default itself (None when omitted or given as None).
Ref fallback(const Arg& default_arg) { return Ref::borrow(default_arg.obj ? default_arg.obj : Py_None); }

Ref item_at(const SeqObject& self, std::size_t position) { return Ref::borrow(self.items()[position]); }

}  // namespace

Ref at(const SeqObject& self, const Args& args) {
    std::int64_t index = args[0].index;
    std::uint64_t length = self.size();
    if (index >= 0) {
        if (std::uint64_t(index) < length) return item_at(self, std::size_t(index));
    } else {
        // Python-style from the end; negating in unsigned keeps INT64_MIN exact.
        std::uint64_t back = 0 - std::uint64_t(index);
        if (back <= length) return item_at(self, std::size_t(length - back));
    }
    return fallback(args[1]);
}

Ref first(const SeqObject& self, const Args& args) {
    return self.size() > 0 ? item_at(self, 0) : fallback(args[0]);
}

Ref last(const SeqObject& self, const Args& args) {
    return self.size() > 0 ? item_at(self, self.size() - 1) : fallback(args[0]);
}

}  // namespace vexo::ops
