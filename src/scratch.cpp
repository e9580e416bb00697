#include "scratch.hpp"

#include <Python.h>

#include <array>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vexo::scratch {

namespace {

// Small requests still get a block worth keeping.
constexpr std::size_t min_block_bytes = 4096;

// Kept blocks, unordered. Plain statics: every use is under the interpreter
// lock and runs no Python code.
std::array<Block, max_kept_blocks> kept{};
std::size_t kept_count = 0;
std::size_t kept_total = 0;

void forget(std::size_t i) noexcept {
    kept_total -= kept[i].bytes;
    kept[i] = kept[--kept_count];
    kept[kept_count] = {};
}

}  // namespace

Block take(std::size_t bytes) {
    std::size_t best = kept_count;
    for (std::size_t i = 0; i < kept_count; ++i)
        if (kept[i].bytes >= bytes && (best == kept_count || kept[i].bytes < kept[best].bytes)) best = i;
    if (best != kept_count) {
        Block block = kept[best];
        forget(best);
        return block;
    }
    if (bytes < min_block_bytes) bytes = min_block_bytes;
    void* data = PyMem_RawMalloc(bytes);
    if (data == nullptr) throw std::bad_alloc();
    return {data, bytes};
}

void give_back(Block block) noexcept {
    if (block.data == nullptr) return;
    if (block.bytes > max_kept_block) {
        PyMem_RawFree(block.data);
        return;
    }
    // Make room by freeing the smallest kept blocks: a large block serves
    // small requests too, never the other way round.
    while (kept_count == max_kept_blocks || kept_total + block.bytes > max_kept_bytes) {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < kept_count; ++i)
            if (kept[i].bytes < kept[smallest].bytes) smallest = i;
        if (kept[smallest].bytes > block.bytes) {
            PyMem_RawFree(block.data);
            return;
        }
        void* freed = kept[smallest].data;
        forget(smallest);
        PyMem_RawFree(freed);
    }
    kept[kept_count++] = block;
    kept_total += block.bytes;
}

void give_back_now(Block block) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    if (block.bytes > max_kept_block) {
        auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        // Rounds inward to whole pages, since MADV_DONTNEED drops contents and the edge pages may
        // hold neighbouring allocations: with 4096-byte pages, a start of 5000 becomes 8192 and an
        // end of 20000 becomes 16384.
        auto begin = (reinterpret_cast<std::uintptr_t>(block.data) + page - 1) & ~(page - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(block.data) + block.bytes) & ~(page - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
#endif
    give_back(block);
}

}  // namespace vexo::scratch
