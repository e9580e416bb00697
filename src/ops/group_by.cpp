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
    std::vector<Group> groups;  // by position in the text index
    KeyTextIndex texts;
    for (PyObject* item : self.items()) {
        Ref key = call1(key_func, item);
        auto [position, is_new] = texts.intern(key_text(key.get()));
        if (is_new) groups.push_back(Group{std::move(key), ItemVec()});
        groups[position].items.push_new(item);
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
