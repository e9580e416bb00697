// order_by: decorate (one key call per item), stable sort asking only `<`
// of the keys, undecorate.
//
// The keys' `<` is user code and may answer anything, so the sort is safe by
// construction: every index it touches is bounded by the run limits alone,
// never by what a comparison said. Inconsistent answers give some order of
// all the items, never a lost or repeated one.
//
// Keys of a few exact built-in kinds (ints, floats, texts, tuples of these,
// dates and times) are compared natively, with the interpreter's answers
// (values/native_order.hpp).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ops/ops.hpp"
#include "values/dying_receiver.hpp"
#include "values/native_order.hpp"

namespace vexo::ops {

namespace {

using namespace native_order;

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
std::vector<Ref> compute_keys(const SeqObject& self, PyObject* key_selector) {
    // Between two calls only the reserved list grows: no user code.
    UserCodeWatch watch;
    Callable key_func(key_selector, 1, &watch);
    std::vector<Ref> keys;
    keys.reserve(self.size());
    for (PyObject* item : self.items()) keys.push_back(key_func(item));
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

// The items in sorted order, each given a new reference: in memory they lie
// in item order, so each count written would wait on memory unasked. A
// dying receiver's own references are taken over instead, untouched: the
// keys of a native sort release nothing that runs code afterwards.
template <class Key>
Ref undecorate(const std::vector<Entry<Key>>& entries, const SeqObject* dying) {
    if (dying != nullptr) {
        ScratchVec<PyObject*> order;
        PyObject** out = order.extend(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].item;
        return make_seq_taking_all(*dying, {order.data(), entries.size()});
    }
    ItemVec sorted(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + count_ahead < entries.size()) __builtin_prefetch(entries[i + count_ahead].item, 1);
        sorted.push_new(entries[i].item);
    }
    return make_seq(std::move(sorted));
}

// `dying`: a receiver whose references the result may take over, given
// only where nothing released after the sort can run code.
template <class Key, class Convert, class Less>
Ref sort_by(const SeqObject& self, const std::vector<Ref>& keys, Convert convert, Less less,
            const SeqObject* dying = nullptr) {
    auto entries = decorate<Key>(self, keys, convert);
    stable_sort(entries, [&](const Entry<Key>& a, const Entry<Key>& b) { return less(a.key, b.key); });
    return undecorate(entries, dying);
}

std::optional<Ref> sort_scalars(const SeqObject& self, const std::vector<Ref>& keys, const SeqObject* dying) {
    switch (scalar_kind(keys)) {
        case ScalarKind::Int:
            return sort_by<long long>(
                self, keys, [](PyObject* k) { return PyLong_AsLongLong(k); },
                [](long long a, long long b) { return a < b; }, dying);
        case ScalarKind::Float:
            return sort_by<double>(
                self, keys, [](PyObject* k) { return PyFloat_AS_DOUBLE(k); }, [](double a, double b) { return a < b; }, dying);
        case ScalarKind::Str:
            return sort_by<PyObject*>(
                self, keys, [](PyObject* k) { return k; }, [](PyObject* a, PyObject* b) { return str_less(a, b); }, dying);
        case ScalarKind::Latin1Str:
            return sort_by<Latin1Key>(
                self, keys, latin1_key, [](const Latin1Key& a, const Latin1Key& b) { return latin1_less(a, b); }, dying);
        case ScalarKind::None:
            break;
    }
    return std::nullopt;
}

std::optional<Ref> sort_tuples(const SeqObject& self, const std::vector<Ref>& keys, const SeqObject* dying) {
    std::optional<TuplePlan> plan = plan_tuples(keys);
    if (!plan || !room_for_comparisons(plan->levels)) return std::nullopt;
    return sort_by<TupleKey>(
        self, keys, [&](PyObject* k) { return tuple_key(*plan, k); },
        [&](const TupleKey& a, const TupleKey& b) { return tuple_key_less(*plan, a, b); }, dying);
}

std::optional<Ref> sort_temporals(const SeqObject& self, const std::vector<Ref>& keys, const SeqObject* dying) {
    std::optional<Temporal> kind = temporal_kind(keys);
    if (!kind || !room_for_comparisons(temporal_levels)) return std::nullopt;
    TimezoneOffsets offsets;
    return sort_by<Image>(
        self, keys, [&](PyObject* k) { return temporal_image(*kind, k, offsets); },
        [](const Image& a, const Image& b) { return compare_images(a, b) == Order::Less; }, dying);
}

std::optional<Ref> sort_natively(const SeqObject& self, const std::vector<Ref>& keys, const SeqObject* dying) {
    if (PyTuple_CheckExact(keys.front().get())) return sort_tuples(self, keys, dying);
    if (!room_for_comparisons(0)) return std::nullopt;
    if (auto sorted = sort_scalars(self, keys, dying)) return sorted;
    return sort_temporals(self, keys, dying);
}

}  // namespace

Ref order_by(const SeqObject& self, const Args& args, bool dying) {
    std::vector<Ref> keys = compute_keys(self, args[0].obj);
    if (keys.size() < 2) {
        ItemVec same(self.size());
        same.extend_new(self.items());
        return make_seq(std::move(same));
    }
    // The key calls were user code: the receiver is asked again.
    const SeqObject* taking = dying && still_dying(self) ? &self : nullptr;
    if (auto sorted = sort_natively(self, keys, taking)) return std::move(*sorted);
    return sort_by<PyObject*>(
        self, keys, [](PyObject* k) { return k; }, [](PyObject* a, PyObject* b) { return python_less(a, b); });
}

}  // namespace vexo::ops
