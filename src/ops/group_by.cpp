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

using GroupTable = KeyTextTable<Group>;

GroupTable partition(const SeqObject& self, PyObject* key_func) {
    GroupTable groups;
    for (PyObject* item : self.items()) {
        Ref key = call1(key_func, item);
        auto [entry, is_new] = groups.intern(key_text(key.get()));
        if (is_new) entry.value.key = std::move(key);
        entry.value.items.push_new(item);
    }
    return groups;
}

}  // namespace

Ref group_by(const SeqObject& self, const Args& args) {
    GroupTable groups = partition(self, args[0].obj);
    ItemVec result(groups.entries().size());
    for (auto& [text, group] : groups.entries()) {
        Ref members = make_seq(std::move(group.items));
        result.push(pair_tuple(group.key.get(), members.get()));
    }
    return make_seq(std::move(result));
}

}  // namespace vexo::ops
