// Zipping the receiver with other sequences into rows of tuples.
#include "ops/ops.hpp"

#include <algorithm>
#include <vector>

namespace vexo::ops {

namespace {

// The receiver is immutable, so it is read in place and each row takes a
// new reference to its item. The others are copied by coercion, since Python
// code (a collection run by a tuple allocation) may change a list while the
// rows are built; those copies belong to this call, so their references move
// into the rows instead of being taken again and dropped with the copy.
struct Column {
    std::span<PyObject* const> items;
    ItemVec* copy = nullptr;  // the call's own copy, when the items are one
};

std::size_t row_count(const std::vector<Column>& columns, bool until_exhausted) {
    std::size_t count = columns[0].items.size();
    for (const Column& column : columns)
        count = until_exhausted ? std::max(count, column.items.size()) : std::min(count, column.items.size());
    return count;
}

PyObject* cell(const Column& column, std::size_t i) {
    if (i >= column.items.size()) return Py_NewRef(Py_None);
    return column.copy ? column.copy->move_out(i) : Py_NewRef(column.items[i]);
}

Ref zip_columns(const std::vector<Column>& columns, bool until_exhausted) {
    std::size_t count = row_count(columns, until_exhausted);
    ItemVec rows(count);
    for (std::size_t i = 0; i < count; ++i) {
        Ref row = expect_made(PyTuple_New(Py_ssize_t(columns.size())));
        for (std::size_t c = 0; c < columns.size(); ++c) PyTuple_SET_ITEM(row.get(), c, cell(columns[c], i));
        rows.push(std::move(row));
    }
    return make_seq(std::move(rows));
}

Column copied(ItemVec& copy) { return {copy.items(), &copy}; }

}  // namespace

Ref zip(const SeqObject& self, const Args& args) {
    ItemVec other = coerce_sequence_source(args[0].obj, "Expected VexoSeq, list, or tuple for zip operation");
    return zip_columns({{self.items()}, copied(other)}, args[1].flag);
}

Ref zips(const SeqObject& self, const Args& args) {
    PyObject* others = args[0].obj;
    std::vector<ItemVec> sources;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others); ++i) {
        Ref source = Ref::borrow(PyList_GET_ITEM(others, i));
        sources.push_back(
            coerce_sequence_source(source.get(), "Expected sequences (VexoSeq, list, or tuple) for zip operation"));
    }
    std::vector<Column> columns{{self.items()}};
    columns.reserve(1 + sources.size());
    for (ItemVec& source : sources) columns.push_back(copied(source));
    return zip_columns(columns, args[1].flag);
}

}  // namespace vexo::ops
