#include "core/seq.hpp"

#include "core/boundary.hpp"
#include "core/scratch.hpp"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

// The interpreter's header declares these without C linkage (3.13.0).
namespace vexo::traced {
extern "C" int PyTraceMalloc_Track(unsigned int domain, std::uintptr_t ptr, std::size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, std::uintptr_t ptr);
}  // namespace vexo::traced

namespace vexo {

// ---------------------------------------------------------------------------
// Buffer and ItemVec
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t page_bytes = 4096;

// A buffer's header and items; the bound leaves room for a large one's page.
std::size_t bytes_for(std::size_t capacity) {
    if (capacity > (PY_SSIZE_T_MAX - sizeof(Buffer) - page_bytes) / sizeof(PyObject*)) throw std::bad_alloc();
    return sizeof(Buffer) + capacity * sizeof(PyObject*);
}

// Large buffers freed lately, kept for the next large ones. At a million
// items a buffer is 8 MB, and the C allocator hands blocks that size back to
// the system once freed: every run of a pipeline would write into fresh
// pages, a page fault per 4 KiB. A few are kept, within the bounds given
// here; a block in use belongs to its buffer alone, so a call re-entered
// from user code takes others. A kept block is still one of the
// interpreter's allocated blocks (sys.getallocatedblocks), but tracemalloc
// sees it freed when kept and allocated anew where it is taken, as it would
// without the reuse; under ASan it is unaddressable while kept.
constexpr std::size_t large_buffer_bytes = std::size_t(256) << 10;
constexpr unsigned int traced_domain = 0;  // tracemalloc's domain of the interpreter's own allocators

scratch::KeptBlocks large_buffers(/*max_blocks=*/4, /*max_bytes=*/std::size_t(32) << 20,
                                  /*max_block=*/std::size_t(16) << 20, [](scratch::Block block) noexcept {
                                      ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
                                      PyMem_Free(block.data);
                                  });

// Where a large buffer's items start within a page. The C allocator maps a
// large block on its own, 16 bytes into its first page, and a large list's
// items start there too. Copying between two such arrays with the written
// one a few words ahead within the page has every load wait on an earlier
// store to the same offset (4 KiB aliasing): building a sequence from a
// million-item list took a fifth longer. Half a page away, a copy's loads
// and stores never meet.
constexpr std::size_t large_items_offset = page_bytes / 2 + 16;

std::size_t shift_in(void* block) noexcept {
    auto items = reinterpret_cast<std::uintptr_t>(block) + sizeof(Buffer);
    return (large_items_offset - items) % page_bytes;
}

// A kept block for `bytes` and any shift, with no more room to spare than a
// trimmed buffer keeps (the buffer may outlive the call); none below the
// large size or where none fits.
scratch::Block reuse_large(std::size_t bytes) noexcept {
    if (bytes < large_buffer_bytes) return {};
    bytes += page_bytes;
    scratch::Block block = large_buffers.take(bytes, bytes + bytes / 16);
    if (block.data != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(block.data, block.bytes);
        traced::PyTraceMalloc_Track(traced_domain, reinterpret_cast<std::uintptr_t>(block.data), block.bytes);
    }
    return block;
}

// A new block for `bytes`, with room for a large buffer's shift.
scratch::Block new_block(std::size_t bytes) {
    if (bytes >= large_buffer_bytes) bytes += page_bytes;
    void* data = PyMem_Malloc(bytes);
    if (data == nullptr) throw std::bad_alloc();
    return {data, bytes};
}

void free_buffer_memory(Buffer* buffer) noexcept {
    std::size_t bytes = buffer->shift + sizeof(Buffer) + buffer->capacity * sizeof(PyObject*);
    char* block = buffer->block();
    if (bytes < large_buffer_bytes) {
        PyMem_Free(block);
        return;
    }
    traced::PyTraceMalloc_Untrack(traced_domain, reinterpret_cast<std::uintptr_t>(block));
    ASAN_POISON_MEMORY_REGION(block, bytes);
    large_buffers.keep({block, bytes});
}

}  // namespace

Buffer* Buffer::allocate(std::size_t capacity) {
    std::size_t bytes = bytes_for(capacity);
    scratch::Block block = reuse_large(bytes);
    if (block.data == nullptr) block = new_block(bytes);
    std::size_t shift = bytes >= large_buffer_bytes ? shift_in(block.data) : 0;
    auto* buffer = reinterpret_cast<Buffer*>(static_cast<char*>(block.data) + shift);
    buffer->holders = 1;
    buffer->size = 0;
    buffer->capacity = (block.bytes - shift - sizeof(Buffer)) / sizeof(PyObject*);
    buffer->shift = shift;
    return buffer;
}

Buffer* Buffer::resize(Buffer* buffer, std::size_t capacity) {
    std::size_t shift = buffer->shift;
    void* block = PyMem_Realloc(buffer->block(), shift + bytes_for(capacity));
    if (block == nullptr) throw std::bad_alloc();
    auto* grown = reinterpret_cast<Buffer*>(static_cast<char*>(block) + shift);
    grown->capacity = capacity;
    return grown;
}

Buffer* Buffer::trim(Buffer* buffer) noexcept {
    // A large block stays whole for the next large buffer; the items move.
    if (sizeof(Buffer) + buffer->capacity * sizeof(PyObject*) >= large_buffer_bytes) {
        try {
            Buffer* moved = allocate(buffer->size);
            std::memcpy(moved->data(), buffer->data(), buffer->size * sizeof(PyObject*));
            moved->size = buffer->size;
            free_buffer_memory(buffer);
            return moved;
        } catch (std::bad_alloc&) {
            // Trimmed in place instead.
        }
    }
    std::size_t shift = buffer->shift;
    if (void* block = PyMem_Realloc(buffer->block(), shift + bytes_for(buffer->size))) {
        auto* trimmed = reinterpret_cast<Buffer*>(static_cast<char*>(block) + shift);
        trimmed->capacity = trimmed->size;
        return trimmed;
    }
    return buffer;
}

namespace {

// Read once: a release the items start cannot reach a store no one holds,
// so nothing in it changes while they go. Each item's count is asked for
// as far ahead as a copy asks (see count_ahead): a release walks as fast.
void release_in_order(PyObject* const* items, std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + count_ahead < size; ++i) {
        __builtin_prefetch(items[i + count_ahead], 1);
        Py_DECREF(items[i]);
    }
    for (; i < size; ++i) Py_DECREF(items[i]);
}

}  // namespace

HeldRefs::~HeldRefs() { release_in_order(refs_.data() + handed_, refs_.size() - handed_); }

void ItemStore::drop_front(std::size_t count) const noexcept {
    assert(holders() == 1 && count <= size());
    std::size_t& held = size();
    std::memmove(data(), data() + count, (held - count) * sizeof(PyObject*));
    held -= count;
}

namespace {

// Takes a dying receiver's first `count` items off its view and its store,
// their references gone to a result or released.
void drop_given_up(SeqObject& seq, std::size_t count) noexcept {
    if (count == 0) return;
    seq.store.drop_front(count);
    seq.length -= count;
}

}  // namespace

Handover::~Handover() {
    if (given_ != 0) drop_given_up(*seq_, given_);
}

void handed_over_all(const SeqObject& dying) noexcept {
    auto& seq = const_cast<SeqObject&>(dying);  // reached by nothing but its method's call
    drop_given_up(seq, seq.length);
}

void Handover::give_up_through(std::size_t end) noexcept {
    if (!active_) return;
    PyObject* const* items = seq_->first;
    for (; given_ < end; ++given_) {
        PyObject* item = items[given_];
        if (Py_REFCNT(item) == 1) {
            // Its last reference: released by the receiver, in order, as it dies.
            active_ = false;
            return;
        }
        Py_DECREF(item);
    }
}

void Handover::take_back() noexcept {
    active_ = false;
    PyObject* const* items = seq_ != nullptr ? seq_->first : nullptr;
    for (std::size_t i = 0; i < given_; ++i) Py_INCREF(items[i]);
    given_ = 0;
}

void ItemStore::free_items() const noexcept {
    if (is_inline()) {
        InlineItems* items = inline_items();
        release_in_order(items->data(), items->size);
        PyObject_Free(reinterpret_cast<char*>(items) - sizeof(SeqObject));  // the block it shares with its instance
    } else {
        Buffer* held = buffer();
        release_in_order(held->data(), held->size);
        free_buffer_memory(held);
    }
}

namespace {

// Releasing an item can release a buffer, whose items can release another:
// a chain of nested sequences would recurse once per level. Past a modest
// depth, buffers wait on this list and the outermost release frees them.
// Plain statics: every release runs under the interpreter lock. A thread
// that releases while another is suspended mid-release (in a finaliser)
// simply adds to the same depth and list, which the outermost release drains.
constexpr int max_release_depth = 64;
int release_depth = 0;
std::vector<ItemStore> deferred_stores;

}  // namespace

void ItemStore::release_last() const noexcept {
    if (release_depth >= max_release_depth) {
        try {
            deferred_stores.push_back(*this);
            return;
        } catch (...) {
            // No room to defer: release in place, as deep as that goes.
        }
    }
    ++release_depth;
    free_items();
    if (release_depth == 1) {
        while (!deferred_stores.empty()) {
            ItemStore next = deferred_stores.back();
            deferred_stores.pop_back();
            next.free_items();
        }
    }
    --release_depth;
}

void Buffer::release(Buffer* buffer) noexcept { ItemStore::of(buffer).release(); }

ItemVec& ItemVec::operator=(ItemVec&& other) noexcept {
    if (this != &other) {
        Buffer* old = buffer_;
        buffer_ = other.buffer_;
        other.buffer_ = nullptr;
        if (old) Buffer::release(old);
    }
    return *this;
}

void ItemVec::reserve(std::size_t capacity) {
    if (buffer_ == nullptr)
        buffer_ = Buffer::allocate(capacity);
    else if (capacity > buffer_->capacity)
        buffer_ = Buffer::resize(buffer_, capacity);
}

void ItemVec::grow() {
    std::size_t capacity = buffer_ ? buffer_->capacity : 0;
    reserve(capacity < 8 ? 8 : capacity + capacity / 2);
}

void ItemVec::extend_new(std::span<PyObject* const> objs) {
    reserve(size() + objs.size());
    copy_new_refs(buffer_->data() + buffer_->size, objs);
    buffer_->size += objs.size();
}

Buffer* ItemVec::release_buffer() {
    if (buffer_ == nullptr) return nullptr;
    if (buffer_->size == 0) {
        Buffer::release(std::exchange(buffer_, nullptr));
        return nullptr;
    }
    // Operators reserve for the worst case; give back what they did not use.
    if (buffer_->capacity - buffer_->size > buffer_->size / 16 + 4) buffer_ = Buffer::trim(buffer_);
    return std::exchange(buffer_, nullptr);
}

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------

bool is_seq(PyObject* obj) noexcept {
    PyTypeObject* type = seq_type();
    return type != nullptr && (Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type));
}

namespace {

// Instances freed lately, their memory kept for the next ones, as the
// interpreter keeps its own small objects: a loop of take() frees two
// instances a step and makes two, and the allocator's round trip costs
// more than the rest of making one. Few are kept, so the memory blocks this
// holds stop growing once it is full (block counts taken after a warm-up
// stay exact). Used under the interpreter lock only, and only for memory
// from the generic allocator at the size of an instance.
class FreeInstances {
public:
    void* take() noexcept {
        if (count_ == 0) return nullptr;
        void* memory = kept_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(memory, sizeof(SeqObject));
        return memory;
    }
    bool keep(void* memory) noexcept {
        if (count_ == kept_.size()) return false;
        ASAN_POISON_MEMORY_REGION(memory, sizeof(SeqObject));
        kept_[count_++] = memory;
        return true;
    }

private:
    std::array<void*, 8> kept_{};
    std::size_t count_ = 0;
};
FreeInstances free_instances;

// Whether instances of `type` are plain blocks of the object allocator at
// the size of an instance, which this file may allocate and free itself
// (the type never sets its own allocator, items or cycle tracking).
bool plain_blocks(PyTypeObject* type) noexcept {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    return alloc == PyType_GenericAlloc && type->tp_basicsize == Py_ssize_t(sizeof(SeqObject)) &&
           type->tp_itemsize == 0 && !PyType_IS_GC(type) && type->tp_free == PyObject_Free;
}

// The type's allocator. For plain blocks this is what the generic one does
// for an instance without items or cycle tracking, minus the zero fill: the
// caller sets every field.
PyObject* alloc_object(PyTypeObject* type) noexcept {
    if (!plain_blocks(type)) return (type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc)(type, 0);
    void* memory = free_instances.take();
    if (memory == nullptr) memory = PyObject_Malloc(sizeof(SeqObject));
    if (memory == nullptr) return PyErr_NoMemory();
    return PyObject_Init(static_cast<PyObject*>(memory), type);
}

SeqObject* init_fields(PyObject* obj, ItemStore store, PyObject** first, std::size_t length,
                       std::uint64_t pointer) noexcept {
    auto* seq = reinterpret_cast<SeqObject*>(obj);
    seq->store = store;
    seq->first = first;
    seq->length = length;
    seq->pointer = pointer;
    new (&seq->borrow_flag) std::atomic<std::int64_t>(0);
    return seq;
}

// Allocates an instance of `type` viewing `store` (whose share passes in;
// given back if allocation fails).
Ref allocate_instance(PyTypeObject* type, ItemStore store, PyObject** first, std::size_t length,
                      std::uint64_t pointer) {
    PyObject* obj = alloc_object(type);
    if (obj == nullptr) {
        if (store) store.release();
        throw_pending();
    }
    init_fields(obj, store, first, length, pointer);
    return Ref::steal(obj);
}

Ref adopt(PyTypeObject* type, ItemVec&& items, std::uint64_t pointer) {
    std::size_t length = items.size();
    Buffer* buffer = items.release_buffer();
    return allocate_instance(type, buffer ? ItemStore::of(buffer) : ItemStore(), buffer ? buffer->data() : nullptr,
                             length, pointer);
}

// Items kept with their instance: up to the object allocator's largest
// small block (512 bytes), past which a separate buffer costs little more.
constexpr std::size_t most_inline_items = (512 - sizeof(SeqObject) - sizeof(InlineItems)) / sizeof(PyObject*);

bool fits_inline(PyTypeObject* type, std::size_t size) noexcept {
    return size != 0 && size <= most_inline_items && plain_blocks(type);
}

// An instance of a plain type holding `items` in its own block, new
// references to them or, `taking`, the references passed in; the block is
// freed by the items' last holder.
Ref make_with_inline_items(PyTypeObject* type, std::span<PyObject* const> items, bool taking) {
    void* memory = PyObject_Malloc(sizeof(SeqObject) + sizeof(InlineItems) + items.size() * sizeof(PyObject*));
    if (memory == nullptr) throw std::bad_alloc();
    PyObject* obj = PyObject_Init(static_cast<PyObject*>(memory), type);
    auto* stored = reinterpret_cast<InlineItems*>(static_cast<char*>(memory) + sizeof(SeqObject));
    stored->holders = 1;
    stored->size = items.size();
    if (taking)
        std::memcpy(stored->data(), items.data(), items.size() * sizeof(PyObject*));
    else
        copy_new_refs(stored->data(), items);
    init_fields(obj, ItemStore::of(stored), stored->data(), items.size(), 0);
    return Ref::steal(obj);
}

PyTypeObject* result_type() {
    PyTypeObject* type = seq_type();
    if (type == nullptr) {
        PyErr_PrintEx(0);
        throw_internal("failed to create type object for VexoSeq");
    }
    return type;
}

}  // namespace

Ref make_seq(ItemVec&& items, std::uint64_t pointer) {
    return adopt(result_type(), std::move(items), pointer);
}

Ref make_seq_of(std::span<PyObject* const> items) {
    PyTypeObject* type = result_type();
    if (fits_inline(type, items.size())) return make_with_inline_items(type, items, /*taking=*/false);
    ItemVec copied(items.size());
    copied.extend_new(items);
    return adopt(type, std::move(copied), 0);
}

Ref make_seq_taking(std::span<PyObject* const> refs) {
    PyTypeObject* type = result_type();
    if (fits_inline(type, refs.size())) return make_with_inline_items(type, refs, /*taking=*/true);
    if (refs.empty()) return allocate_instance(type, ItemStore(), nullptr, 0, 0);
    // The instance comes first, over a buffer still empty: if it cannot be
    // made, the buffer goes with no item of the caller's.
    Buffer* buffer = Buffer::allocate(refs.size());
    Ref seq = allocate_instance(type, ItemStore::of(buffer), buffer->data(), refs.size(), 0);
    std::memcpy(buffer->data(), refs.data(), refs.size() * sizeof(PyObject*));
    buffer->size = refs.size();
    return seq;
}

Ref make_seq_taking_all(const SeqObject& dying, std::span<PyObject* const> refs) {
    Ref result = make_seq_taking(refs);
    handed_over_all(dying);
    return result;
}

Ref make_view(const SeqObject& source, std::size_t offset, std::size_t length, std::uint64_t pointer) {
    PyTypeObject* type = result_type();
    if (length == 0) return allocate_instance(type, ItemStore(), nullptr, 0, pointer);
    return allocate_instance(type, source.store.retain(), source.first + offset, length, pointer);
}

Ref make_inner_view(const SeqObject& source, std::size_t offset, std::size_t length, std::uint64_t pointer) {
    try {
        return make_view(source, offset, length, pointer);
    } catch (PyFailure& failure) {
        failure.restore();
        throw_api_failed();
    }
}

namespace {
constexpr ArgSpec new_spec{"__new__", {{{"items", Conv::List}}}, 1, 1};
}

PyObject* seq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] {
        Args values = convert_args(new_spec, bind_tuple(new_spec, args, kwargs));
        PyObject* list = values[0].obj;
        // Straight from the list's storage: no Python code runs here.
        ItemVec items(std::size_t(PyList_GET_SIZE(list)));
        items.extend_new({PySequence_Fast_ITEMS(list), std::size_t(PyList_GET_SIZE(list))});
        return adopt(type, std::move(items), 0);
    });
}

void seq_dealloc(PyObject* self) noexcept {
    auto* seq = reinterpret_cast<SeqObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    ItemStore store = seq->store;
    // Items kept in this block: their last holder frees it.
    bool owns_block = store.is_inline_at(reinterpret_cast<char*>(self) + sizeof(SeqObject));
    if (store) store.release();
    if (!owns_block && (!plain_blocks(type) || !free_instances.keep(self))) type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Access discipline
// ---------------------------------------------------------------------------

namespace {

SeqObject* receiver_of(PyObject* obj) {
    if (!is_seq(obj)) throw_conversion_error(obj, "VexoSeq");
    return reinterpret_cast<SeqObject*>(obj);
}

// Every change of a borrow flag is made holding the interpreter lock, which
// no thread gives up between the flag's read and the write after it, so a
// plain read and write suffice (a locked instruction costs more than the
// rest of a short method). A free-threaded build makes each change one
// atomic step.
#if defined(Py_GIL_DISABLED)
// Returns false when exclusive access is held.
bool try_share(SeqObject* seq) noexcept {
    std::int64_t current = seq->borrow_flag.load();
    while (current != -1)
        if (seq->borrow_flag.compare_exchange_weak(current, current + 1)) return true;
    return false;
}
bool try_take_exclusive(SeqObject* seq) noexcept {
    std::int64_t expected = 0;
    return seq->borrow_flag.compare_exchange_strong(expected, -1);
}
void end_share(SeqObject* seq) noexcept { seq->borrow_flag.fetch_sub(1); }
void end_exclusive(SeqObject* seq) noexcept { seq->borrow_flag.store(0); }
#else
bool try_share(SeqObject* seq) noexcept {
    std::int64_t current = seq->borrow_flag.load(std::memory_order_relaxed);
    if (current == -1) return false;
    seq->borrow_flag.store(current + 1, std::memory_order_relaxed);
    return true;
}
bool try_take_exclusive(SeqObject* seq) noexcept {
    if (seq->borrow_flag.load(std::memory_order_relaxed) != 0) return false;
    seq->borrow_flag.store(-1, std::memory_order_relaxed);
    return true;
}
void end_share(SeqObject* seq) noexcept {
    seq->borrow_flag.store(seq->borrow_flag.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}
void end_exclusive(SeqObject* seq) noexcept { seq->borrow_flag.store(0, std::memory_order_relaxed); }
#endif

}  // namespace

AccessGuard::AccessGuard(PyObject* receiver, Access access) : seq_(receiver_of(receiver)), access_(access) {
    if (access == Access::Shared) {
        if (!try_share(seq_)) throw_error(PyExc_RuntimeError, "Already mutably borrowed");
    } else {
        if (!try_take_exclusive(seq_)) throw_error(PyExc_RuntimeError, "Already borrowed");
    }
    Py_INCREF(receiver);
}

AccessGuard AccessGuard::nested(PyObject* obj) {
    auto* seq = reinterpret_cast<SeqObject*>(obj);
    if (!try_share(seq)) throw_internal("Already mutably borrowed: VexoSeq items");
    Py_INCREF(obj);
    return AccessGuard(seq, Access::Shared);
}

AccessGuard::AccessGuard(AccessGuard&& other) noexcept : seq_(other.seq_), access_(other.access_) {
    other.seq_ = nullptr;
}

AccessGuard::~AccessGuard() {
    if (seq_ == nullptr) return;
    if (access_ == Access::Shared)
        end_share(seq_);
    else
        end_exclusive(seq_);
    Py_DECREF(reinterpret_cast<PyObject*>(seq_));
}

// ---------------------------------------------------------------------------
// Other-sequence arguments
// ---------------------------------------------------------------------------

SourceItems::SourceItems(PyObject* source, const char* message) {
    if (is_seq(source)) {
        access_.emplace(AccessGuard::nested(source));
        items_ = (*access_)->items();
    } else if (PyList_Check(source) || PyTuple_Check(source)) {
        items_ = {PySequence_Fast_ITEMS(source), std::size_t(PySequence_Fast_GET_SIZE(source))};
    } else {
        throw_error(PyExc_TypeError, message);
    }
}

ItemVec coerce_sequence_source(PyObject* source, const char* message) {
    SourceItems borrowed(source, message);
    ItemVec items(borrowed.items().size());
    items.extend_new(borrowed.items());
    return items;
}

}  // namespace vexo
