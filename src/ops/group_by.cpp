// group_by: partitions the items by key text, groups in order of first
// appearance of their text.
#include <vector>

#include "key_text.hpp"
#include "ops.hpp"

namespace vexo::ops {

namespace {

struct Group {
    Ref key;  // the key object returned for the group's first item
    ItemVec items;
};

std::vector<Group> partition(const SeqObject& self, PyObject* key_func) {
    std::vector<Group> groups;
    KeyTextMap<std::size_t> group_of;
    for (PyObject* item : self.items()) {
        Ref key = call1(key_func, item);
        auto [slot, inserted] = group_of.try_emplace(key_text(key.get()), groups.size());
        if (inserted) groups.push_back(Group{std::move(key), ItemVec()});
        groups[slot->second].items.push_new(item);
    }
    return groups;
}

}  // namespace

Ref group_by(const SeqObject& self, const Args& args) {
    std::vector<Group> groups = partition(self, args[0].obj);
    ItemVec result(groups.size());
    for (Group& group : groups) {
        Ref members = make_seq(std::move(group.items));
        result.push(pair_tuple(group.key.get(), members.get()));
    }
    return make_seq(std::move(result));
}

}  // namespace vexo::ops
