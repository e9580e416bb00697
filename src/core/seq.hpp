// The sequence object: an immutable, shared item buffer, the instance that
// views it, the builder operators fill, and the access discipline.
#pragma once

#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/binding.hpp"
#include "core/handle.hpp"
#include "core/scratch.hpp"

namespace vexo {

// Strong references to items, shared by every instance that views them.
// Immutable once handed to an instance; freed (items released in index
// order) when the last holder lets go.
struct Buffer {
    std::size_t holders;
    std::size_t size;
    std::size_t capacity;
    std::size_t shift;  // from the start of its memory block: see Buffer::allocate

    char* block() noexcept { return reinterpret_cast<char*>(this) - shift; }

    PyObject** data() noexcept { return reinterpret_cast<PyObject**>(this + 1); }

    static Buffer* allocate(std::size_t capacity);            // throws std::bad_alloc
    static Buffer* resize(Buffer* buffer, std::size_t capacity);  // throws std::bad_alloc
    // The buffer, held by its maker alone, with no room beyond its items
    // where that can be had.
    static Buffer* trim(Buffer* buffer) noexcept;
    static void release(Buffer* buffer) noexcept;
};
static_assert(sizeof(Buffer) % alignof(PyObject*) == 0);

// A growable vector of strong references that an operator owns until it
// hands it to a result instance. On any failure its destructor releases
// every reference once, in index order.
class ItemVec {
public:
    ItemVec() noexcept = default;
    explicit ItemVec(std::size_t capacity) { reserve(capacity); }
    ItemVec(ItemVec&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
    ItemVec& operator=(ItemVec&& other) noexcept;
    ItemVec(const ItemVec&) = delete;
    ItemVec& operator=(const ItemVec&) = delete;
    ~ItemVec() { if (buffer_) Buffer::release(buffer_); }

    void reserve(std::size_t capacity);
    std::size_t size() const noexcept { return buffer_ ? buffer_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    PyObject* operator[](std::size_t i) const noexcept { return buffer_->data()[i]; }
    std::span<PyObject* const> items() const noexcept {
        return buffer_ ? std::span<PyObject* const>(buffer_->data(), buffer_->size) : std::span<PyObject* const>();
    }

    // Stores a new reference to a borrowed object.
    void push_new(PyObject* obj) {
        make_room();
        buffer_->data()[buffer_->size++] = Py_NewRef(obj);
    }
    // Stores an owned reference.
    void push(Ref obj) {
        make_room();
        buffer_->data()[buffer_->size++] = obj.release();
    }
    // Where `count` more references may be written in place, to be counted
    // by added() once written.
    PyObject** room_for(std::size_t count) {
        // Asked once per run of a walk, mostly with room reserved already.
        if (buffer_ == nullptr || buffer_->capacity - buffer_->size < count) reserve(size() + count);
        return buffer_->data() + buffer_->size;
    }
    void added(std::size_t count) noexcept { buffer_->size += count; }
    // Appends new references to a run of borrowed objects.
    void extend_new(std::span<PyObject* const> objs);
    // Hands over the reference at `i`. None takes its place, so the vector
    // still holds and releases a reference in every slot.
    PyObject* move_out(std::size_t i) noexcept { return std::exchange(buffer_->data()[i], Py_NewRef(Py_None)); }

    // Hands the buffer over (trimmed to size); the vector is left empty.
    Buffer* release_buffer();

private:
    void make_room() {
        if (buffer_ == nullptr || buffer_->size == buffer_->capacity) grow();
    }
    void grow();
    Buffer* buffer_ = nullptr;
};

// The items a small result keeps in the memory block of the instance that
// made them, right after it: one allocation instead of two. Views share
// them as they share a Buffer, and the block outlives that instance until
// its last view is gone.
struct InlineItems {
    std::size_t holders;
    std::size_t size;

    PyObject** data() noexcept { return reinterpret_cast<PyObject**>(this + 1); }
};
static_assert(sizeof(InlineItems) % alignof(PyObject*) == 0);

// One holder's share of the items an instance views: a Buffer or a block's
// InlineItems (told apart by the word's low bit), or nothing for no items.
// A share is taken or given back only while the items have a holder, and
// given back once (both asserted in the debug and sanitizer builds); the
// last one releases the items.
class ItemStore {
public:
    ItemStore() noexcept = default;
    static ItemStore of(Buffer* buffer) noexcept {
        assert((reinterpret_cast<std::uintptr_t>(buffer) & inline_bit) == 0);
        return ItemStore(reinterpret_cast<std::uintptr_t>(buffer));
    }
    static ItemStore of(InlineItems* items) noexcept {
        return ItemStore(reinterpret_cast<std::uintptr_t>(items) | inline_bit);
    }

    explicit operator bool() const noexcept { return bits_ != 0; }
    // Whether these are the InlineItems at `where`.
    bool is_inline_at(const void* where) const noexcept {
        return bits_ == (reinterpret_cast<std::uintptr_t>(where) | inline_bit);
    }
    // A new share for another holder.
    ItemStore retain() const noexcept {
        assert(bits_ != 0 && holders() > 0);  // a share of live items
        ++holders();
        return *this;
    }
    // Whether this is the items' one share, and they are `first[0, length)`.
    bool sole_and_whole(PyObject* const* first, std::size_t length) const noexcept {
        return bits_ != 0 && holders() == 1 && first == data() && length == size();
    }
    // Takes the first `count` items off, by a sole holder whose references
    // to them are gone: the rest move to the front, to be released as ever.
    void drop_front(std::size_t count) const noexcept;
    // Gives this share back; the last one releases the items in index order
    // and frees their memory.
    void release() const noexcept {
        assert(bits_ != 0 && holders() > 0);  // never given back twice
        if (--holders() == 0) release_last();
    }

private:
    static constexpr std::uintptr_t inline_bit = 1;
    explicit ItemStore(std::uintptr_t bits) noexcept : bits_(bits) {}
    bool is_inline() const noexcept { return (bits_ & inline_bit) != 0; }
    Buffer* buffer() const noexcept { return reinterpret_cast<Buffer*>(bits_); }
    InlineItems* inline_items() const noexcept { return reinterpret_cast<InlineItems*>(bits_ & ~inline_bit); }
    std::size_t& holders() const noexcept { return is_inline() ? inline_items()->holders : buffer()->holders; }
    std::size_t& size() const noexcept { return is_inline() ? inline_items()->size : buffer()->size; }
    PyObject** data() const noexcept { return is_inline() ? inline_items()->data() : buffer()->data(); }
    void release_last() const noexcept;
    void free_items() const noexcept;

    std::uintptr_t bits_ = 0;
};

// How many items ahead a walk over items asks for an item's memory. The
// items of a filter's result or a group lie in memory with gaps the
// processor's own read-ahead does not follow: unasked, each item's read
// would wait. A walk that reads through each item (a compiled nested call)
// asks for the item twice as far ahead, and then for what it holds.
inline constexpr std::size_t read_ahead = 8;

// How far ahead a walk that takes a reference to every item of a long run
// asks for the next items' counts: the items of a list built over time lie
// scattered, and each count written waits on memory otherwise.
inline constexpr std::size_t count_ahead = 32;

// New references to `items`, written to `out` in order.
inline void copy_new_refs(PyObject** out, std::span<PyObject* const> items) noexcept {
    std::size_t size = items.size(), i = 0;
    for (; i + count_ahead < size; ++i) {
        __builtin_prefetch(items[i + count_ahead], 1);
        out[i] = Py_NewRef(items[i]);
    }
    for (; i < size; ++i) out[i] = Py_NewRef(items[i]);
}

// Strong references an operator gathers in scratch storage and then hands
// over run by run, front to back (to make_seq_taking): those not handed
// over are released, in order, when it goes.
class HeldRefs {
public:
    HeldRefs() noexcept = default;
    HeldRefs(const HeldRefs&) = delete;
    HeldRefs& operator=(const HeldRefs&) = delete;
    ~HeldRefs();

    // Room for `count` more references (std::bad_alloc before any is
    // held): each must be written, a strong reference, before anything
    // else can fail.
    PyObject** extend(std::size_t count) { return refs_.extend(count); }
    // The next `count` references, still held here until handed_over().
    std::span<PyObject* const> next(std::size_t count) const noexcept { return {refs_.data() + handed_, count}; }
    void handed_over(std::size_t count) noexcept { handed_ += count; }

private:
    ScratchVec<PyObject*> refs_;
    std::size_t handed_ = 0;
};

// The instance. A view on shared items plus its cursor.
struct SeqObject {
    PyObject_HEAD
    ItemStore store;    // this view's share; none for an empty sequence
    PyObject** first;   // first item of this view
    std::size_t length;
    std::uint64_t pointer;
    std::atomic<std::int64_t> borrow_flag;

    std::span<PyObject* const> items() const noexcept { return {first, length}; }
    std::size_t size() const noexcept { return length; }
};

// A dying receiver's references (see values/dying_receiver.hpp), given up
// front to back while its method walks the items, each where it cannot be
// the item's last (so nothing is released); the first that would be ends
// the handover. Before any user code can run, take_back() takes every one
// back, so that user code sees the counts it would otherwise. What is
// given up when the method ends is dropped from the receiver's items, and
// it releases the rest in index order as it dies, as it would have all.
class Handover {
public:
    // `seq`: a receiver that dies as its method returns, or NULL.
    explicit Handover(const SeqObject* seq) noexcept
        : seq_(const_cast<SeqObject*>(seq)), active_(seq != nullptr) {}
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    ~Handover();

    bool active() const noexcept { return active_; }
    // Gives up the receiver's references to its items up to `end` (each
    // has a holder besides it, or the handover ends there).
    void give_up_through(std::size_t end) noexcept;
    // Takes every given-up reference back; nothing more is given up.
    void take_back() noexcept;

private:
    SeqObject* seq_;  // reached by nothing but the method's own call
    std::size_t given_ = 0;
    bool active_;
};

// A dying receiver's items all taken over by a result, reference for
// reference: the receiver has none left to release.
void handed_over_all(const SeqObject& dying) noexcept;
// A result taking over `refs`: all of the dying receiver's references, in
// any order, then any borrowed ones the caller counts for the result as
// soon as it is made. If it cannot be made, the receiver keeps its own.
Ref make_seq_taking_all(const SeqObject& dying, std::span<PyObject* const> refs);

// The VexoSeq type, created on first need.
PyTypeObject* seq_type();
PyTypeObject* create_seq_type();  // NULL with an exception set on failure
bool is_seq(PyObject* obj) noexcept;

// Result instances. `make_seq` adopts the vector; `make_view` shares the
// buffer of `source` (items [offset, offset + length)).
Ref make_seq(ItemVec&& items, std::uint64_t pointer = 0);
// A result with new references to borrowed `items` (no Python code may run
// while it copies them); a small one keeps them in its own memory block.
Ref make_seq_of(std::span<PyObject* const> items);
// A result taking over the strong references in `refs`; if it cannot be
// made, they are still the caller's.
Ref make_seq_taking(std::span<PyObject* const> refs);
Ref make_view(const SeqObject& source, std::size_t offset, std::size_t length, std::uint64_t pointer);
// A view that becomes part of another result (a chunk, half of a pair):
// failing to make it is an internal error rather than the interpreter's.
Ref make_inner_view(const SeqObject& source, std::size_t offset, std::size_t length, std::uint64_t pointer);

// Holds shared or exclusive access to an instance and a reference to it.
class AccessGuard {
public:
    // The receiver of a method: a busy instance gives RuntimeError.
    AccessGuard(PyObject* receiver, Access access);
    // Another instance read during an operator: a busy one is an internal error.
    static AccessGuard nested(PyObject* seq);
    AccessGuard(AccessGuard&& other) noexcept;
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;
    ~AccessGuard();

    const SeqObject& operator*() const noexcept { return *seq_; }
    const SeqObject* operator->() const noexcept { return seq_; }

private:
    AccessGuard(SeqObject* seq, Access access) noexcept : seq_(seq), access_(access) {}
    SeqObject* seq_;
    Access access_;
};

// The items of an argument that stands for another sequence: a VexoSeq,
// a list or a tuple (subclasses included); anything else raises TypeError
// with `message`.
ItemVec coerce_sequence_source(PyObject* source, const char* message);

// The same items borrowed where they stand, with shared access to a VexoSeq
// held meanwhile: valid only while no Python code runs, since a list can
// change under any. Work that may run user code copies them first.
class SourceItems {
public:
    SourceItems(PyObject* source, const char* message);
    std::span<PyObject* const> items() const noexcept { return items_; }

private:
    std::optional<AccessGuard> access_;
    std::span<PyObject* const> items_;
};

}  // namespace vexo

namespace vexo {
// The type's slots.
PyObject* seq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
void seq_dealloc(PyObject* self) noexcept;
}  // namespace vexo
