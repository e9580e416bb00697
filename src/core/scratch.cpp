#include "core/scratch.hpp"

#include <Python.h>

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vexo::scratch {

void KeptBlocks::forget(std::size_t i) noexcept {
    total_ -= kept_[i].bytes;
    kept_[i] = kept_[--count_];
    kept_[count_] = {};
}

Block KeptBlocks::take(std::size_t bytes, std::size_t most) noexcept {
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i)
        if (kept_[i].bytes >= bytes && kept_[i].bytes <= most && (best == count_ || kept_[i].bytes < kept_[best].bytes))
            best = i;
    if (best == count_) return {};
    Block block = kept_[best];
    forget(best);
    return block;
}

void KeptBlocks::keep(Block block) noexcept {
    if (block.data == nullptr) return;
    if (block.bytes > max_block_ || max_blocks_ == 0) {
        free_(block);
        return;
    }
    // Make room by freeing the smallest kept blocks: a large block serves
    // small requests too, never the other way round.
    while (count_ == max_blocks_ || total_ + block.bytes > max_bytes_) {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < count_; ++i)
            if (kept_[i].bytes < kept_[smallest].bytes) smallest = i;
        if (kept_[smallest].bytes > block.bytes) {
            free_(block);
            return;
        }
        Block freed = kept_[smallest];
        forget(smallest);
        free_(freed);
    }
    kept_[count_++] = block;
    total_ += block.bytes;
}

namespace {

// Small requests still get a block worth keeping.
constexpr std::size_t min_block_bytes = 4096;

// Plain static: every use is under the interpreter lock.
KeptBlocks kept(max_kept_blocks, max_kept_bytes, max_kept_block, [](Block block) noexcept { PyMem_RawFree(block.data); });

}  // namespace

Block take(std::size_t bytes) {
    if (Block block = kept.take(bytes); block.data != nullptr) return block;
    if (bytes < min_block_bytes) bytes = min_block_bytes;
    void* data = PyMem_RawMalloc(bytes);
    if (data == nullptr) throw std::bad_alloc();
    return {data, bytes};
}

void give_back(Block block) noexcept { kept.keep(block); }

void give_back_now(Block block) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    if (block.bytes > max_kept_block) {
        auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        auto begin = (reinterpret_cast<std::uintptr_t>(block.data) + page - 1) & ~(page - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(block.data) + block.bytes) & ~(page - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
#endif
    give_back(block);
}

}  // namespace vexo::scratch
