// order_by: decorate (one key call per item), stable sort asking only `<`
// of the keys, undecorate.
//
// The keys' `<` is user code and may answer anything, so the sort is safe by
// construction: every index it touches is bounded by the run limits alone,
// never by what a comparison said. Inconsistent answers give some order of
// all the items, never a lost or repeated one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ops.hpp"

namespace vexo::ops {

namespace {

// ---------------------------------------------------------------------------
// The sort
// ---------------------------------------------------------------------------

constexpr std::size_t run_length = 32;

// Stable binary insertion sort of [lo, hi): each entry goes after every
// entry it is not less than.
template <class Entry, class Less>
void insertion_sort(Entry* data, std::size_t lo, std::size_t hi, Less& less) {
    for (std::size_t i = lo + 1; i < hi; ++i) {
        Entry pending = data[i];
        std::size_t left = lo, right = i;
        while (left < right) {
            std::size_t mid = left + (right - left) / 2;
            if (less(pending, data[mid]))
                right = mid;
            else
                left = mid + 1;
        }
        std::memmove(static_cast<void*>(data + left + 1), static_cast<const void*>(data + left),
                     (i - left) * sizeof(Entry));
        data[left] = pending;
    }
}

// Merging the adjacent sorted runs [lo, mid) and [mid, hi) in place, with
// the shorter run copied out to `buffer`. An entry of the right run goes
// before one of the left run only when it is less. Each write lands on a
// slot already read, whatever the comparisons answer, so nothing is lost,
// repeated or touched out of bounds.

// Left run in `buffer`, merged front to back.
template <class Entry, class Less>
void merge_low(Entry* data, Entry* buffer, std::size_t lo, std::size_t mid, std::size_t hi, Less& less) {
    std::size_t left_size = mid - lo;
    std::copy(data + lo, data + mid, buffer);
    std::size_t left = 0, right = mid, out = lo;
    while (left < left_size && right < hi) {
        if (less(data[right], buffer[left]))
            data[out++] = data[right++];
        else
            data[out++] = buffer[left++];
    }
    std::copy(buffer + left, buffer + left_size, data + out);  // the rest of the right run is in place
}

// Right run in `buffer`, merged back to front.
template <class Entry, class Less>
void merge_high(Entry* data, Entry* buffer, std::size_t lo, std::size_t mid, std::size_t hi, Less& less) {
    std::size_t right = hi - mid;
    std::copy(data + mid, data + hi, buffer);
    std::size_t left = mid, out = hi;
    while (left > lo && right > 0) {
        if (less(buffer[right - 1], data[left - 1]))
            data[--out] = data[--left];
        else
            data[--out] = buffer[--right];
    }
    std::copy(buffer, buffer + right, data + lo);  // the rest of the left run is in place
}

template <class Entry, class Less>
void merge_runs(Entry* data, Entry* buffer, std::size_t lo, std::size_t mid, std::size_t hi, Less& less) {
    if (!less(data[mid], data[mid - 1])) return;  // already in order
    if (mid - lo <= hi - mid)
        merge_low(data, buffer, lo, mid, hi, less);
    else
        merge_high(data, buffer, lo, mid, hi, less);
}

// Bottom-up stable merge sort over trivially copyable entries.
template <class Entry, class Less>
void stable_sort(std::vector<Entry>& entries, Less less) {
    std::size_t n = entries.size();
    Entry* data = entries.data();
    for (std::size_t lo = 0; lo < n; lo += run_length) insertion_sort(data, lo, std::min(lo + run_length, n), less);
    if (n <= run_length) return;

    std::unique_ptr<Entry[]> buffer(new Entry[n / 2]);  // the shorter of two runs
    for (std::size_t width = run_length; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n && n - lo > width; lo += 2 * width) {  // while a right run exists
            std::size_t mid = lo + width;
            std::size_t hi = n - mid > width ? mid + width : n;
            merge_runs(data, buffer.get(), lo, mid, hi, less);
        }
    }
}

// ---------------------------------------------------------------------------
// Key comparison
// ---------------------------------------------------------------------------

// Python's `a < b`, where a raising comparison or truth test counts as
// not-less (an ordinary exception is dropped; any other propagates). A stable merge only ever needs
// "is the later entry less than the earlier one", so this one question is
// the whole three-way comparison as far as placement goes.
bool python_less(PyObject* a, PyObject* b) {
    PyObject* answer = PyObject_RichCompare(a, b, Py_LT);
    if (answer == nullptr) {
        discard_ordinary_error();
        return false;
    }
    int truth = answer == Py_True ? 1 : answer == Py_False ? 0 : PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (truth < 0) {
        discard_ordinary_error();
        return false;
    }
    return truth == 1;
}

// Exact str against exact str is code point order, which runs no user code.
bool str_less(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        int order = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(std::min(la, lb)));
        return order < 0 || (order == 0 && la < lb);
    }
    return PyUnicode_Compare(a, b) < 0;  // cannot fail for two str objects
}

// A one-byte-per-character str with its first eight characters packed
// big-endian (zero padded), so most comparisons never touch the string. Equal
// prefixes fall back to the full comparison; unequal ones already decide it,
// since zero padding sorts a shorter text before any longer one it starts.
struct Latin1Key {
    std::uint64_t prefix;
    PyObject* str;
};

Latin1Key latin1_key(PyObject* str) {
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(str));
    std::size_t length = std::size_t(PyUnicode_GET_LENGTH(str));
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < length ? chars[i] : 0u);
    return {prefix, str};
}

bool latin1_less(const Latin1Key& a, const Latin1Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return str_less(a.str, b.str);
}

// ---------------------------------------------------------------------------
// Decorated entries
// ---------------------------------------------------------------------------

// An item with its key. Items are borrowed from the receiver, which holds
// them for the whole call; keys are owned by the key list.
template <class Key>
struct Entry {
    Key key;
    PyObject* item;
};

// One key per item, in item order; releases them all on every exit.
std::vector<Ref> compute_keys(const SeqObject& self, PyObject* key_func) {
    std::vector<Ref> keys;
    keys.reserve(self.size());
    for (PyObject* item : self.items()) keys.push_back(call1(key_func, item));
    return keys;
}

template <class Key, class Convert>
std::vector<Entry<Key>> decorate(const SeqObject& self, const std::vector<Ref>& keys, Convert convert) {
    std::vector<Entry<Key>> entries;
    entries.reserve(keys.size());
    auto items = self.items();
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({convert(keys[i].get()), items[i]});
    return entries;
}

template <class Key>
Ref undecorate(const std::vector<Entry<Key>>& entries) {
    ItemVec sorted(entries.size());
    for (const auto& entry : entries) sorted.push_new(entry.item);
    return make_seq(std::move(sorted));
}

template <class Key, class Convert, class Less>
Ref sort_by(const SeqObject& self, const std::vector<Ref>& keys, Convert convert, Less less) {
    auto entries = decorate<Key>(self, keys, convert);
    stable_sort(entries, [&](const Entry<Key>& a, const Entry<Key>& b) { return less(a.key, b.key); });
    return undecorate(entries);
}

// ---------------------------------------------------------------------------
// Native key kinds: when every key is of one of these exact built-in types,
// `<` between them runs no user code and is answered natively, with exactly
// the interpreter's answers (so NaN is never less and never greater).
// ---------------------------------------------------------------------------

enum class KeyKind { Python, Int, Float, Str, Latin1Str };

bool fits_long_long(PyObject* key) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(key, &overflow);
    return overflow == 0;
}

KeyKind kind_of(const std::vector<Ref>& keys) {
    auto all = [&](auto test) {
        return std::all_of(keys.begin(), keys.end(), [&](const Ref& key) { return test(key.get()); });
    };
    PyObject* first = keys.front().get();
    if (PyLong_CheckExact(first))
        return all([](PyObject* k) { return PyLong_CheckExact(k) && fits_long_long(k); }) ? KeyKind::Int
                                                                                         : KeyKind::Python;
    if (PyFloat_CheckExact(first))
        return all([](PyObject* k) { return PyFloat_CheckExact(k); }) ? KeyKind::Float : KeyKind::Python;
    if (PyUnicode_CheckExact(first)) {
        if (!all([](PyObject* k) { return PyUnicode_CheckExact(k); })) return KeyKind::Python;
        return all([](PyObject* k) { return PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND; }) ? KeyKind::Latin1Str
                                                                                          : KeyKind::Str;
    }
    return KeyKind::Python;
}

}  // namespace

Ref order_by(const SeqObject& self, const Args& args) {
    std::vector<Ref> keys = compute_keys(self, args[0].obj);
    if (keys.size() < 2) {
        ItemVec same(self.size());
        same.extend_new(self.items());
        return make_seq(std::move(same));
    }
    auto as_object = [](PyObject* k) { return k; };
    switch (kind_of(keys)) {
        case KeyKind::Int:
            return sort_by<long long>(
                self, keys, [](PyObject* k) { return PyLong_AsLongLong(k); },
                [](long long a, long long b) { return a < b; });
        case KeyKind::Float:
            return sort_by<double>(
                self, keys, [](PyObject* k) { return PyFloat_AS_DOUBLE(k); }, [](double a, double b) { return a < b; });
        case KeyKind::Str:
            return sort_by<PyObject*>(self, keys, as_object, [](PyObject* a, PyObject* b) { return str_less(a, b); });
        case KeyKind::Latin1Str:
            return sort_by<Latin1Key>(
                self, keys, latin1_key, [](const Latin1Key& a, const Latin1Key& b) { return latin1_less(a, b); });
        case KeyKind::Python:
            break;
    }
    return sort_by<PyObject*>(self, keys, as_object, [](PyObject* a, PyObject* b) { return python_less(a, b); });
}

}  // namespace vexo::ops
