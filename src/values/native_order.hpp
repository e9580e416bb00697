// order_by's relation: the order keys are sorted by. The sort asks one
// question only, whether a later key is less than an earlier one, by the
// interpreter's `<` where a raising comparison or truth test counts as
// not-less (python_less). When every key is of one native kind (exact ints
// within 64 bits, floats, strs, tuples of these, or one datetime type), that
// `<` runs no user code and is answered here, with exactly the interpreter's
// answers, while the C recursion budget leaves room for the comparisons the
// interpreter would nest. Most native keys get an image in two words whose
// order is theirs, so most comparisons never leave the sort's entries.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/binding.hpp"
#include "core/handle.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"
#include "values/loaded_modules.hpp"

namespace vexo::native_order {

// ---------------------------------------------------------------------------
// Key comparison
// ---------------------------------------------------------------------------

// Python's `a < b`, where a raising comparison or truth test counts as
// not-less (an ordinary exception is dropped; any other propagates). A stable merge only ever needs
// "is the later entry less than the earlier one", so this one question is
// the whole three-way comparison as far as placement goes.
inline bool python_less(PyObject* a, PyObject* b) {
    PyObject* answer = PyObject_RichCompare(a, b, Py_LT);
    if (answer == nullptr) {
        discard_ordinary_error();
        return false;
    }
    int truth = bool_verdict(answer);
    if (truth < 0) truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (truth < 0) {
        discard_ordinary_error();
        return false;
    }
    return truth == 1;
}

// Exact str against exact str is code point order, which runs no user code:
// negative, zero or positive.
inline int str_order(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        int order = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(std::min(la, lb)));
        return order != 0 ? order : (la > lb) - (la < lb);
    }
    return PyUnicode_Compare(a, b);  // cannot fail for two str objects
}

bool str_less(PyObject* a, PyObject* b) { return str_order(a, b) < 0; }

// A one-byte-per-character str with its first eight characters packed
// big-endian (zero padded), so most comparisons never touch the string. Equal
// prefixes fall back to the full comparison; unequal ones already decide it,
// since zero padding sorts a shorter text before any longer one it starts.
struct Latin1Key {
    std::uint64_t prefix;
    PyObject* str;
};

// Eight characters of a one-byte-per-character str from `start`,
// big-endian from the top byte, zero padded past its end.
inline std::uint64_t pack_latin1(PyObject* str, std::size_t start) {
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(str));
    std::size_t end = std::size_t(PyUnicode_GET_LENGTH(str));
    std::uint64_t packed = 0;
    for (std::size_t i = start; i < start + 8; ++i) packed = (packed << 8) | (i < end ? chars[i] : 0u);
    return packed;
}

Latin1Key latin1_key(PyObject* str) { return {pack_latin1(str, 0), str}; }

inline bool latin1_less(const Latin1Key& a, const Latin1Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return str_less(a.str, b.str);
}

// ---------------------------------------------------------------------------
// Native keys: when every key is of one of the kinds below, `<` between them
// runs no user code and is answered natively, with exactly the interpreter's
// answers (so NaN is never less and never greater).
// ---------------------------------------------------------------------------

// The interpreter counts nested comparisons against the thread's C recursion
// budget and raises RecursionError (here: not-less) when it runs out. Native
// answers are the interpreter's only while that cannot happen, so they are
// taken only with room to spare for `levels` nested comparisons.
bool room_for_comparisons(int levels) { return c_recursion_room(PyThreadState_Get()) > levels + 2; }

inline bool fits_long_long(PyObject* key) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(key, &overflow);
    return overflow == 0;
}

enum class ScalarKind { None, Int, Float, Str, Latin1Str };

inline ScalarKind scalar_kind(const std::vector<Ref>& keys) {
    auto all = [&](auto test) {
        return std::all_of(keys.begin(), keys.end(), [&](const Ref& key) { return test(key.get()); });
    };
    PyObject* first = keys.front().get();
    if (PyLong_CheckExact(first))
        return all([](PyObject* k) { return PyLong_CheckExact(k) && fits_long_long(k); }) ? ScalarKind::Int
                                                                                         : ScalarKind::None;
    if (PyFloat_CheckExact(first))
        return all([](PyObject* k) { return PyFloat_CheckExact(k); }) ? ScalarKind::Float : ScalarKind::None;
    if (PyUnicode_CheckExact(first)) {
        if (!all([](PyObject* k) { return PyUnicode_CheckExact(k); })) return ScalarKind::None;
        return all([](PyObject* k) { return PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND; }) ? ScalarKind::Latin1Str
                                                                                          : ScalarKind::Str;
    }
    return ScalarKind::None;
}

// ---------------------------------------------------------------------------
// Native values: exact int within 64 bits, exact float, exact str and exact
// tuples of these. Between two of them the interpreter's `==` and `<` run no
// user code, and `compare_values` gives both answers at once.
// ---------------------------------------------------------------------------

// Equal: `==` holds (with the interpreter's identity shortcut, so a NaN
// object equals itself). Less or Greater: `<` holds one way. Unordered:
// neither holds either way, or `<` raises TypeError (an int against a str),
// which counts as not-less just the same.
enum class Order { Less, Equal, Greater, Unordered };

template <class T>
Order three_way(T a, T b) {
    return a < b ? Order::Less : b < a ? Order::Greater : Order::Equal;
}

inline Order reversed(Order order) {
    return order == Order::Less ? Order::Greater : order == Order::Greater ? Order::Less : order;
}

inline long long int_value(PyObject* v) {
    auto* number = reinterpret_cast<PyLongObject*>(v);
    if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number);
    return PyLong_AsLongLong(v);  // known to fit
}

inline Order compare_doubles(double a, double b) {
    if (a < b) return Order::Less;
    if (b < a) return Order::Greater;
    return a == b ? Order::Equal : Order::Unordered;
}

// The interpreter compares an int with a float exactly, never by rounding
// the int to a float.
inline Order compare_int_float(long long i, double d) {
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(d)) return Order::Unordered;
    if (d >= two_to_63) return Order::Less;
    if (d < -two_to_63) return Order::Greater;
    double whole = std::trunc(d);
    Order order = three_way(i, static_cast<long long>(whole));  // exact: -2**63 <= whole < 2**63
    return order != Order::Equal ? order : three_way(0.0, d - whole);  // the fraction, exact, decides
}

Order compare_values(PyObject* a, PyObject* b);

// The interpreter's tuple order: the first position whose elements are not
// equal decides by `<`; when one tuple runs out first, the shorter is less.
// Positions before `start` are known to be equal.
inline Order compare_tuples(PyObject* a, PyObject* b, Py_ssize_t start) {
    Py_ssize_t size_a = PyTuple_GET_SIZE(a), size_b = PyTuple_GET_SIZE(b);
    for (Py_ssize_t i = start; i < size_a && i < size_b; ++i) {
        Order order = compare_values(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i));
        if (order != Order::Equal) return order;
    }
    return three_way(size_a, size_b);
}

inline Order compare_values(PyObject* a, PyObject* b) {
    if (a == b) return Order::Equal;
    PyTypeObject* type_a = Py_TYPE(a);
    PyTypeObject* type_b = Py_TYPE(b);
    if (type_a == &PyLong_Type) {
        if (type_b == &PyLong_Type) return three_way(int_value(a), int_value(b));
        if (type_b == &PyFloat_Type) return compare_int_float(int_value(a), PyFloat_AS_DOUBLE(b));
    } else if (type_a == &PyFloat_Type) {
        if (type_b == &PyFloat_Type) return compare_doubles(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
        if (type_b == &PyLong_Type) return reversed(compare_int_float(int_value(b), PyFloat_AS_DOUBLE(a)));
    } else if (type_a == &PyUnicode_Type) {
        if (type_b == &PyUnicode_Type) return three_way(str_order(a, b), 0);
    } else if (type_a == &PyTuple_Type) {
        if (type_b == &PyTuple_Type) return compare_tuples(a, b, 0);
    }
    return Order::Unordered;
}

// Bounds the walk below; deeper keys are left to the interpreter.
inline constexpr int deepest_nesting = 16;

// Whether `value` is a native value; `levels` grows to the deepest tuple
// nesting met.
inline bool is_native_value(PyObject* value, int depth, int& levels) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) return fits_long_long(value);
    if (type == &PyFloat_Type || type == &PyUnicode_Type) return true;
    if (type != &PyTuple_Type || depth == deepest_nesting) return false;
    levels = std::max(levels, depth + 1);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i)
        if (!is_native_value(PyTuple_GET_ITEM(value, i), depth + 1, levels)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Images: an order-preserving image of a key in two unsigned words, compared
// high word first, so that most comparisons never leave the entry.
// ---------------------------------------------------------------------------

struct Image {
    std::uint64_t high = 0, low = 0;
};

inline Order compare_images(const Image& a, const Image& b) {
    if (a.high != b.high) return a.high < b.high ? Order::Less : Order::Greater;
    return three_way(a.low, b.low);
}

inline constexpr std::uint64_t sign_bit = std::uint64_t(1) << 63;

std::uint64_t int_image(long long v) { return std::uint64_t(v) ^ sign_bit; }

// Every float but NaN, in order; 0.0 and -0.0 are equal and share an image.
inline std::uint64_t float_image(double d) {
    auto bits = std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
    return (bits & sign_bit) ? ~bits : bits | sign_bit;
}

// A one-byte-per-character str in `count` words: its characters zero
// padded, so that differing images order as the texts do. When every text
// of its kind is shorter than the image (`exact`), the length goes in the
// last byte and equal images mean equal texts: zero padding puts a text
// after every text it starts with except itself padded with NULs, and the
// length then puts the shorter first.
inline void text_image(PyObject* str, std::uint64_t* words, std::size_t count, bool exact) {
    for (std::size_t w = 0; w < count; ++w) words[w] = pack_latin1(str, 8 * w);
    if (exact) words[count - 1] |= std::uint64_t(PyUnicode_GET_LENGTH(str));  // that byte held no character
}

// ---------------------------------------------------------------------------
// Tuple keys: all exact tuples of native values. The image holds the
// leading positions where every key has an element of one imageable kind:
// ints and floats take a word each; texts take the words that hold them
// exactly, or all that are left, then holding a prefix. Equal images fall
// back to the native walk from the first position the image does not settle.
// ---------------------------------------------------------------------------

inline constexpr std::size_t image_words = 2;

enum class ColumnKind { Unseen, Int, Float, Latin1, Mixed };

inline ColumnKind column_of(PyObject* element) {
    PyTypeObject* type = Py_TYPE(element);
    if (type == &PyLong_Type) return ColumnKind::Int;
    if (type == &PyFloat_Type) return std::isnan(PyFloat_AS_DOUBLE(element)) ? ColumnKind::Mixed : ColumnKind::Float;
    if (type == &PyUnicode_Type && PyUnicode_KIND(element) == PyUnicode_1BYTE_KIND) return ColumnKind::Latin1;
    return ColumnKind::Mixed;
}

struct ColumnPlan {
    ColumnKind kind = ColumnKind::Unseen;
    Py_ssize_t longest_text = 0;
    std::size_t first_word = 0, words = 0;
    bool exact = false;  // equal images mean equal elements

    void add(PyObject* element) {
        ColumnKind next = column_of(element);
        kind = kind == ColumnKind::Unseen || kind == next ? next : ColumnKind::Mixed;
        if (kind == ColumnKind::Latin1) longest_text = std::max(longest_text, PyUnicode_GET_LENGTH(element));
    }

    // Takes words from `next_word` on; false when nothing is left to image.
    bool place(std::size_t& next_word) {
        if (kind == ColumnKind::Mixed || kind == ColumnKind::Unseen || next_word == image_words) return false;
        std::size_t left = image_words - next_word;
        std::size_t needed = kind == ColumnKind::Latin1 ? std::size_t(longest_text) / 8 + 1 : 1;  // room for the length
        first_word = next_word;
        words = std::min(needed, left);
        exact = needed <= left;
        next_word += words;
        return true;
    }

    void image(PyObject* element, std::uint64_t* image) const {
        std::uint64_t* out = image + first_word;
        switch (kind) {
            case ColumnKind::Int: *out = int_image(int_value(element)); break;
            case ColumnKind::Float: *out = float_image(PyFloat_AS_DOUBLE(element)); break;
            case ColumnKind::Latin1: text_image(element, out, words, exact); break;
            default: break;
        }
    }
};

struct TuplePlan {
    int levels = 0;  // deepest nesting
    ColumnPlan columns[image_words];
    Py_ssize_t shortest = PY_SSIZE_T_MAX, longest = 0;
    Py_ssize_t imaged = 0;       // columns in the image
    Py_ssize_t settled = 0;      // leading columns whose images decide equality
    bool image_decides = false;  // equal images mean equal keys
};

inline std::optional<TuplePlan> plan_tuples(const std::vector<Ref>& keys) {
    TuplePlan plan;
    for (const Ref& ref : keys) {
        PyObject* key = ref.get();
        if (!PyTuple_CheckExact(key) || !is_native_value(key, 0, plan.levels)) return std::nullopt;
        Py_ssize_t size = PyTuple_GET_SIZE(key);
        plan.shortest = std::min(plan.shortest, size);
        plan.longest = std::max(plan.longest, size);
        for (Py_ssize_t c = 0; c < Py_ssize_t(image_words); ++c) {
            if (c < size)
                plan.columns[c].add(PyTuple_GET_ITEM(key, c));
            else
                plan.columns[c].kind = ColumnKind::Mixed;  // some key ends before it
        }
    }
    std::size_t next_word = 0;
    while (plan.imaged < Py_ssize_t(image_words) && plan.columns[plan.imaged].place(next_word)) {
        if (!plan.columns[plan.imaged++].exact) break;  // nothing after an unsettled column can be imaged
        plan.settled = plan.imaged;
    }
    plan.image_decides = plan.settled == plan.shortest && plan.shortest == plan.longest;
    return plan;
}

struct TupleKey {
    Image image;
    PyObject* tuple;
};

inline TupleKey tuple_key(const TuplePlan& plan, PyObject* tuple) {
    std::uint64_t words[image_words] = {0, 0};
    for (Py_ssize_t c = 0; c < plan.imaged; ++c) plan.columns[c].image(PyTuple_GET_ITEM(tuple, c), words);
    return {{words[0], words[1]}, tuple};
}

inline bool tuple_key_less(const TuplePlan& plan, const TupleKey& a, const TupleKey& b) {
    Order order = compare_images(a.image, b.image);
    if (order == Order::Equal && !plan.image_decides) order = compare_tuples(a.tuple, b.tuple, plan.settled);
    return order == Order::Less;
}

// ---------------------------------------------------------------------------
// Dates and times: keys all of one exact type of the datetime module,
// imaged exactly, so that the image alone answers `<`. Naive datetimes and
// times compare by their fields (not `fold`); datetimes whose tzinfo is a
// `timezone` compare by their instant. Anything else (naive against aware,
// other tzinfo types, aware times, a date against a datetime) is left to the
// interpreter.
// ---------------------------------------------------------------------------

enum class Temporal { Date, NaiveDateTime, AwareDateTime, NaiveTime, TimeDelta };

bool is_naive(PyObject* value) { return !_PyDateTime_HAS_TZINFO(value); }

inline std::optional<Temporal> temporal_kind(const std::vector<Ref>& keys) {
    const PyDateTime_CAPI* api = loaded_datetime_api();
    if (api == nullptr) return std::nullopt;
    PyTypeObject* type = Py_TYPE(keys.front().get());
    auto all = [&](auto test) {
        return std::all_of(keys.begin(), keys.end(), [&](const Ref& key) { return test(key.get()); });
    };
    if (!all([&](PyObject* k) { return Py_TYPE(k) == type; })) return std::nullopt;
    if (type == api->DateType) return Temporal::Date;
    if (type == api->DeltaType) return Temporal::TimeDelta;
    if (type == api->TimeType && all(is_naive)) return Temporal::NaiveTime;
    if (type == api->DateTimeType) {
        if (all(is_naive)) return Temporal::NaiveDateTime;
        PyTypeObject* timezone = Py_TYPE(api->TimeZone_UTC);
        if (all([&](PyObject* k) { return !is_naive(k) && Py_TYPE(PyDateTime_DATE_GET_TZINFO(k)) == timezone; }))
            return Temporal::AwareDateTime;
    }
    return std::nullopt;
}

inline constexpr long long micros_per_second = 1'000'000;
inline constexpr long long seconds_per_day = 86'400;

// Days from 0001-01-01 to the given date in the proleptic Gregorian calendar.
inline long long days_before(int year, int month, int day) {
    static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long y = year - 1;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return y * 365 + y / 4 - y / 100 + y / 400 + before_month[month - 1] + (leap && month > 2) + (day - 1);
}

inline long long micros_of(long long days, long long seconds, long long micros) {
    return (days * seconds_per_day + seconds) * micros_per_second + micros;
}

inline long long date_days(PyObject* date) {
    return days_before(PyDateTime_GET_YEAR(date), PyDateTime_GET_MONTH(date), PyDateTime_GET_DAY(date));
}

// Microseconds from 0001-01-01 00:00 to the datetime's fields; at most
// about 3.2e17, far inside 64 bits.
inline long long local_micros(PyObject* dt) {
    long long seconds = PyDateTime_DATE_GET_HOUR(dt) * 3600LL + PyDateTime_DATE_GET_MINUTE(dt) * 60LL +
                        PyDateTime_DATE_GET_SECOND(dt);
    return micros_of(date_days(dt), seconds, PyDateTime_DATE_GET_MICROSECOND(dt));
}

inline long long delta_micros(PyObject* delta) {
    return micros_of(PyDateTime_DELTA_GET_DAYS(delta), PyDateTime_DELTA_GET_SECONDS(delta),
                     PyDateTime_DELTA_GET_MICROSECONDS(delta));
}

// UTC offsets of the `timezone` objects met so far, by identity; keys seldom
// carry more than a few. A `timezone`'s utcoffset() is its fixed offset and
// runs no user code.
class TimezoneOffsets {
public:
    long long micros(PyObject* timezone) {
        for (const auto& [known, offset] : known_)
            if (known == timezone) return offset;
        Ref delta = check(PyObject_CallMethod(timezone, "utcoffset", "O", Py_None));
        long long offset = delta_micros(delta.get());
        if (known_.size() < capacity) known_.push_back({timezone, offset});
        return offset;
    }

private:
    static constexpr std::size_t capacity = 16;
    std::vector<std::pair<PyObject*, long long>> known_;  // borrowed from the keys
};

inline Image temporal_image(Temporal kind, PyObject* key, TimezoneOffsets& offsets) {
    switch (kind) {
        case Temporal::Date: return {int_image(date_days(key)), 0};
        case Temporal::NaiveDateTime: return {int_image(local_micros(key)), 0};
        case Temporal::AwareDateTime:
            return {int_image(local_micros(key) - offsets.micros(PyDateTime_DATE_GET_TZINFO(key))), 0};
        case Temporal::NaiveTime: {
            long long seconds = PyDateTime_TIME_GET_HOUR(key) * 3600LL + PyDateTime_TIME_GET_MINUTE(key) * 60LL +
                                PyDateTime_TIME_GET_SECOND(key);
            return {int_image(micros_of(0, seconds, PyDateTime_TIME_GET_MICROSECOND(key))), 0};
        }
        case Temporal::TimeDelta:  // days reach 1e9: two words, days first
            return {int_image(PyDateTime_DELTA_GET_DAYS(key)),
                    std::uint64_t(micros_of(0, PyDateTime_DELTA_GET_SECONDS(key),
                                            PyDateTime_DELTA_GET_MICROSECONDS(key)))};
    }
    return {};
}

// Comparing two aware datetimes may call utcoffset(): one more level.
inline constexpr int temporal_levels = 1;

}  // namespace vexo::native_order
