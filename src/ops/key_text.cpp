#include "key_text.hpp"

#include <charconv>

#include "../binding.hpp"

namespace vexo {

// ---------------------------------------------------------------------------
// Key text
// ---------------------------------------------------------------------------

namespace {

// repr() of an exact int is its decimal form; writing it directly spares a
// str object per key. Ints beyond 64 bits go through repr() itself.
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

void append_escaped(std::string& out, char ch, char quote) {
    static constexpr char hex[] = "0123456789abcdef";
    if (ch == quote || ch == '\\') {
        out.push_back('\\');
        out.push_back(ch);
    } else if (ch == '\t') {
        out.append("\\t");
    } else if (ch == '\n') {
        out.append("\\n");
    } else if (ch == '\r') {
        out.append("\\r");
    } else if (ch < ' ' || ch == 0x7f) {
        out.append("\\x");
        out.push_back(hex[(ch >> 4) & 0xf]);
        out.push_back(hex[ch & 0xf]);
    } else {
        out.push_back(ch);
    }
}

// repr() of an exact ASCII str, written directly by the interpreter's own
// rules: single quotes unless the text holds ' and no ", the chosen quote
// and backslash escaped, \t \n \r named, other control characters as \xhh.
// Non-ASCII text (printability rules) goes through repr() itself.
bool ascii_str_text(PyObject* key, std::string& out) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return false;
    std::string_view text(static_cast<const char*>(PyUnicode_DATA(key)), std::size_t(PyUnicode_GET_LENGTH(key)));
    bool has_single = false, has_double = false, has_escapes = false;
    for (char ch : text) {
        has_single |= ch == '\'';
        has_double |= ch == '"';
        has_escapes |= ch == '\\' || ch < ' ' || ch == 0x7f;
    }
    char quote = has_single && !has_double ? '"' : '\'';
    out.reserve(text.size() + 2);
    out.push_back(quote);
    if (!has_escapes && !(has_single && has_double)) {
        out.append(text);
    } else {
        for (char ch : text) append_escaped(out, ch, quote);
    }
    out.push_back(quote);
    return true;
}

}  // namespace

std::string key_text(PyObject* key) {
    std::string text;
    if (small_int_text(key, text) || ascii_str_text(key, text)) return text;
    return object_repr(key);
}

std::size_t key_text_hash(std::string_view text) {
    static const PyHash_FuncDef* const interpreter_hash = PyHash_GetFuncDef();
    return static_cast<std::size_t>(interpreter_hash->hash(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// ---------------------------------------------------------------------------
// Result pairs
// ---------------------------------------------------------------------------

Ref pair_tuple(PyObject* first, PyObject* second) {
    Ref tuple = expect_made(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(first));
    PyTuple_SET_ITEM(tuple.get(), 1, Py_NewRef(second));
    return tuple;
}

}  // namespace vexo
