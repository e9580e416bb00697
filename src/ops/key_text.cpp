#include "key_text.hpp"

#include <charconv>

#include "../binding.hpp"

namespace vexo {

namespace {

// repr() of an exact int is its decimal form; writing it directly spares a
// str object per key. Anything else (ints beyond 64 bits included) goes
// through repr() itself.
bool small_int_text(PyObject* key, std::string& out) {
    if (!PyLong_CheckExact(key)) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (overflow != 0) return false;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;  // 20 digits and a sign fit
    out.assign(digits, end);
    return true;
}

}  // namespace

std::string key_text(PyObject* key) {
    std::string text;
    if (small_int_text(key, text)) return text;
    return object_repr(key);
}

std::size_t KeyTextHash::operator()(const std::string& text) const {
    static const PyHash_FuncDef* const interpreter_hash = PyHash_GetFuncDef();
    return static_cast<std::size_t>(interpreter_hash->hash(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref pair_tuple(PyObject* first, PyObject* second) {
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) throw_api_failed();
    PyTuple_SET_ITEM(tuple, 0, Py_NewRef(first));
    PyTuple_SET_ITEM(tuple, 1, Py_NewRef(second));
    return Ref::steal(tuple);
}

}  // namespace vexo
