// group_by: partitions the items by key text, groups in order of first
// appearance of their text.
#include <vector>

#include "key_text.hpp"
#include "ops.hpp"

namespace vexo::ops {

namespace {

struct Group {
    std::size_t size = 0;
};

// Each entry keeps the key object returned for its group's first item.
using GroupTable = KeyIndex<Group>;

// Pass one: the key of every item, in order, and its group's number. The
// members are gathered afterwards into buffers of exact size, so this pass
// touches only the table and one flat array, not a growing vector per group.
GroupTable number_groups(const SeqObject& self, PyObject* key_func, std::vector<std::size_t>& group_of) {
    GroupTable groups(/*keep_keys=*/true);
    group_of.reserve(self.size());
    for (PyObject* item : self.items()) {
        auto [entry, is_new] = groups.intern(call1(key_func, item));
        ++entry.value.size;
        group_of.push_back(std::size_t(&entry - groups.entries().data()));
    }
    return groups;
}

}  // namespace

Ref group_by(const SeqObject& self, const Args& args) {
    std::vector<std::size_t> group_of;
    GroupTable groups = number_groups(self, args[0].obj, group_of);
    std::vector<ItemVec> members;
    members.reserve(groups.entries().size());
    for (auto& entry : groups.entries()) members.emplace_back(entry.value.size);
    auto items = self.items();
    for (std::size_t i = 0; i < items.size(); ++i) members[group_of[i]].push_new(items[i]);

    ItemVec result(members.size());
    for (std::size_t g = 0; g < members.size(); ++g) {
        Ref group = make_seq(std::move(members[g]));
        result.push(pair_tuple(groups.entries()[g].key.get(), group.get()));
    }
    return make_seq(std::move(result));
}

}  // namespace vexo::ops
