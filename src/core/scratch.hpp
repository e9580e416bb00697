// Working memory of one call (hash slots, table entries, per-item arrays,
// sort buffers) that outlives the call. Fresh memory costs a page fault per
// page the first time it is touched; blocks handed back are kept for the
// next call, so a call of a size seen before writes into pages already
// mapped.
//
// Retention is bounded: at most `max_kept_blocks` blocks and
// `max_kept_bytes` in all are kept between calls, none larger than
// `max_kept_block`; beyond that blocks are freed, the smallest first, and a
// larger block is freed as soon as its call is done with it. The module is
// never torn down, so this bound, not a release at teardown, is what limits
// the memory held.
//
// A block belongs to one holder from `take` to `give_back`: a call re-entered
// from user code (a key function calling group_by on any sequence) finds the
// outer call's blocks gone from the pool and takes blocks of its own. Every
// pool operation runs under the interpreter lock and runs no Python code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vexo {

namespace scratch {

inline constexpr std::size_t max_kept_bytes = std::size_t(16) << 20;
inline constexpr std::size_t max_kept_blocks = 8;
inline constexpr std::size_t max_kept_block = max_kept_bytes / 4;

struct Block {
    void* data = nullptr;
    std::size_t bytes = 0;
};

// Freed blocks of one allocator kept for later calls, by the rule above:
// at most `max_blocks` (up to 8) and `max_bytes` in all, none larger than
// `max_block`; to make room the smallest go first. Runs no Python code.
class KeptBlocks {
public:
    using Free = void (*)(Block) noexcept;
    constexpr KeptBlocks(std::size_t max_blocks, std::size_t max_bytes, std::size_t max_block, Free free) noexcept
        : max_blocks_(std::min(max_blocks, capacity)), max_bytes_(max_bytes), max_block_(max_block), free_(free) {}

    // The smallest kept block of `bytes` to `most` bytes, no longer kept;
    // none if there is no such block.
    Block take(std::size_t bytes, std::size_t most = std::size_t(-1)) noexcept;
    // Keeps the block, within the bounds, or frees it.
    void keep(Block block) noexcept;

private:
    static constexpr std::size_t capacity = 8;
    void forget(std::size_t i) noexcept;

    Block kept_[capacity] = {};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
    std::size_t max_blocks_, max_bytes_, max_block_;
    Free free_;
};

// A block of at least `bytes` (the smallest kept one that is large enough,
// else a new one); throws std::bad_alloc.
Block take(std::size_t bytes);
// Keeps the block for later calls, within the bounds, or frees it.
void give_back(Block block) noexcept;
// The same, for a call about to need much memory of another kind (its
// result, from the object allocator): a block the pool would not keep
// returns its pages to the system at once. The C library may otherwise keep
// a large freed block in its heap, resident (past the size it maps afresh,
// which rises as the process frees mapped blocks), so the call's peak would
// carry it while the result grows elsewhere.
void give_back_now(Block block) noexcept;

}  // namespace scratch

// A growable array of plain values in scratch blocks. Values are copied
// bytewise on growth and never destroyed: only trivially copyable types.
template <class T>
class ScratchVec {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ScratchVec() noexcept = default;
    explicit ScratchVec(std::size_t capacity) { reserve(capacity); }
    ScratchVec(ScratchVec&& other) noexcept
        : block_(std::exchange(other.block_, {})), size_(std::exchange(other.size_, 0)) {}
    ScratchVec& operator=(ScratchVec&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, {});
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ScratchVec(const ScratchVec&) = delete;
    ScratchVec& operator=(const ScratchVec&) = delete;
    ~ScratchVec() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return block_.bytes / sizeof(T); }
    T* data() noexcept { return static_cast<T*>(block_.data); }
    const T* data() const noexcept { return static_cast<const T*>(block_.data); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& back() noexcept { return data()[size_ - 1]; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }

    void reserve(std::size_t capacity) {
        if (capacity <= this->capacity()) return;
        if (capacity > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        scratch::Block grown = scratch::take(capacity * sizeof(T));
        if (size_ != 0) std::memcpy(grown.data, block_.data, size_ * sizeof(T));
        scratch::give_back(std::exchange(block_, grown));
    }
    void push_back(const T& value) {
        if (size_ == capacity()) reserve(size_ < 16 ? 16 : size_ * 2);
        data()[size_++] = value;
    }
    // Appends `count` values, uninitialised; returns the first.
    T* extend(std::size_t count) {
        if (size_ + count > capacity()) reserve(std::max(size_ + count, size_ * 2));
        T* first = data() + size_;
        size_ += count;
        return first;
    }
    // Exactly `count` copies of `value`, replacing the contents.
    void assign(std::size_t count, const T& value) {
        size_ = 0;
        reserve(count);
        T* out = data();
        for (std::size_t i = 0; i < count; ++i) out[i] = value;
        size_ = count;
    }
    void pop_back() noexcept { --size_; }
    void clear() noexcept { size_ = 0; }
    // Empties the vector and gives its block back with `give_back_now`.
    void discard() noexcept {
        if (block_.data != nullptr) scratch::give_back_now(std::exchange(block_, {}));
        size_ = 0;
    }

private:
    void release() noexcept {
        if (block_.data != nullptr) scratch::give_back(std::exchange(block_, {}));
        size_ = 0;
    }

    scratch::Block block_;
    std::size_t size_ = 0;
};

}  // namespace vexo
