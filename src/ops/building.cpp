// Building by one item (append, prepend) or in pieces (chunk).
#include "ops/ops.hpp"

namespace vexo::ops {

// append and prepend carry the receiver's cursor over unchanged: after
// prepend the same number names the item one place earlier.
Ref append(const SeqObject& self, const Args& args) {
    ItemVec items(self.size() + 1);
    items.extend_new(self.items());
    items.push_new(args[0].obj);
    return make_seq(std::move(items), self.pointer);
}

Ref prepend(const SeqObject& self, const Args& args) {
    ItemVec items(self.size() + 1);
    items.push_new(args[0].obj);
    items.extend_new(self.items());
    return make_seq(std::move(items), self.pointer);
}

namespace {

// ceil(length / size) without forming length + size - 1, which could wrap.
std::size_t chunk_count(std::size_t length, std::uint64_t size) {
    return std::size_t(length / size + (length % size != 0));
}

}  // namespace

Ref chunk(const SeqObject& self, const Args& args) {
    std::uint64_t size = args[0].count;
    if (size == 0) throw_error(PyExc_ValueError, "Chunk size must be greater than 0");
    std::size_t length = self.size();
    // Each chunk is a view on the receiver's buffer: no item is copied.
    ItemVec chunks(chunk_count(length, size));
    for (std::size_t offset = 0; offset < length;) {
        std::size_t remaining = length - offset;
        std::size_t taken = size < remaining ? std::size_t(size) : remaining;
        chunks.push(make_inner_view(self, offset, taken, 0));
        offset += taken;
    }
    return make_seq(std::move(chunks));
}

}  // namespace vexo::ops
