// Every operator of the class, by family. The method table (lib.cpp) binds
// each to its argument description; each family lives in its own file.
#pragma once

#include "callable.hpp"
#include "core/binding.hpp"
#include "core/seq.hpp"

namespace vexo::ops {

// conversions.cpp
Ref list(const SeqObject& self, bool dying);
Ref tuple(const SeqObject& self, bool dying);
Ref set(const SeqObject& self);
Ref iter(const SeqObject& self);
Ref len(const SeqObject& self);
Ref empty(const SeqObject& self);

// select_where.cpp
Ref select(const SeqObject& self, const Args& args, bool dying);
Ref where(const SeqObject& self, const Args& args, bool dying);

// of_type_cast.cpp
Ref of_type(const SeqObject& self, const Args& args);
// Calls the type in `args[0]` on each item in order. When the flag `args[1]` is set, an item whose
// call raises an ordinary exception is dropped, so the result can be shorter than the input: `int`
// over "1", "x", "3" gives 1, 3. Without it the same input raises TypeError naming index 1.
// KeyboardInterrupt and MemoryError propagate either way.
Ref cast(const SeqObject& self, const Args& args);

// reshape.cpp
Ref enumerate(const SeqObject& self, const Args& args);
Ref rev(const SeqObject& self, bool dying);
Ref flatten(const SeqObject& self);

// order_by.cpp, group_by.cpp, join.cpp, to_dict.cpp
Ref order_by(const SeqObject& self, const Args& args, bool dying);
Ref group_by(const SeqObject& self, const Args& args);
Ref join(const SeqObject& self, const Args& args);
Ref to_dict(const SeqObject& self, const Args& args, bool dying);

// set_ops.cpp
Ref concat(const SeqObject& self, const Args& args, bool dying);
Ref distinct(const SeqObject& self);
Ref union_(const SeqObject& self, const Args& args);
Ref intersect(const SeqObject& self, const Args& args);
Ref differ(const SeqObject& self, const Args& args);

// set_ops_by.cpp
Ref distinct_by(const SeqObject& self, const Args& args);
Ref except_by(const SeqObject& self, const Args& args);
Ref intersect_by(const SeqObject& self, const Args& args);
Ref union_by(const SeqObject& self, const Args& args);

// element.cpp
Ref at(const SeqObject& self, const Args& args);
Ref first(const SeqObject& self, const Args& args);
Ref last(const SeqObject& self, const Args& args);

// building.cpp
Ref append(const SeqObject& self, const Args& args);
Ref prepend(const SeqObject& self, const Args& args);
Ref chunk(const SeqObject& self, const Args& args);

// cursor.cpp
Ref skip(const SeqObject& self, const Args& args);
Ref restart(const SeqObject& self);
Ref take(const SeqObject& self, const Args& args);
Ref skip_while(const SeqObject& self, const Args& args);
Ref take_while(const SeqObject& self, const Args& args);

// zip.cpp
Ref zip(const SeqObject& self, const Args& args);
Ref zips(const SeqObject& self, const Args& args);

// numeric.cpp
Ref sum(const SeqObject& self);
// Divides by the number of items that converted, not by the size: 1, "x", 3 gives 4 / 2 = 2.0.
// With no numeric item it returns None, whereas `sum` returns 0.0 unless the sequence is empty.
Ref average(const SeqObject& self);
// The first numeric value seeds the result, so a leading NaN stays, as nothing compares greater,
// while a later NaN is ignored. The result is a float even for ints.
Ref max(const SeqObject& self);
// Mirrors `max` with a strict `<`: 0.0 followed by -0.0 keeps 0.0. None when no item is numeric.
Ref min(const SeqObject& self);

// aggregate.cpp
Ref aggregate(const SeqObject& self, const Args& args);

// extremes.cpp
Ref min_by(const SeqObject& self, const Args& args);
Ref max_by(const SeqObject& self, const Args& args);

}  // namespace vexo::ops
