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

// repr() of an exact ASCII str, written directly by the interpreter's own
// rules: single quotes unless the text holds ' and no ", the chosen quote
// and backslash escaped, \t \n \r named, other control characters as \xhh.
// Non-ASCII text (printability rules) goes through repr() itself.
bool ascii_str_text(PyObject* key, std::string& out) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return false;
    std::string_view text(static_cast<const char*>(PyUnicode_DATA(key)), std::size_t(PyUnicode_GET_LENGTH(key)));
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char quote = has_single && !has_double ? '"' : '\'';
    out.clear();
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (char ch : text) {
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
            static constexpr char hex[] = "0123456789abcdef";
            out.append("\\x");
            out.push_back(hex[(ch >> 4) & 0xf]);
            out.push_back(hex[ch & 0xf]);
        } else {
            out.push_back(ch);
        }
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

// ---------------------------------------------------------------------------
// KeyTextIndex
// ---------------------------------------------------------------------------

std::size_t KeyTextIndex::hash(std::string_view text) {
    static const PyHash_FuncDef* const interpreter_hash = PyHash_GetFuncDef();
    return static_cast<std::size_t>(interpreter_hash->hash(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::size_t KeyTextIndex::probe(std::string_view text, std::size_t hash) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.position == absent || (slot.hash == hash && texts_[slot.position] == text)) return i;
    }
}

void KeyTextIndex::grow() {
    std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity, Slot{0, absent}));
    std::size_t mask = capacity - 1;
    for (const Slot& slot : old) {
        if (slot.position == absent) continue;
        std::size_t i = slot.hash & mask;
        while (slots_[i].position != absent) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

std::pair<std::size_t, bool> KeyTextIndex::intern(std::string&& text) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t h = hash(text);
    Slot& slot = slots_[probe(text, h)];
    if (slot.position != absent) return {slot.position, false};
    texts_.push_back(std::move(text));
    slot = Slot{h, texts_.size() - 1};
    return {slot.position, true};
}

std::size_t KeyTextIndex::find(std::string_view text) const {
    if (slots_.empty()) return absent;
    return slots_[probe(text, hash(text))].position;
}

// ---------------------------------------------------------------------------
// Result pairs
// ---------------------------------------------------------------------------

Ref pair_tuple(PyObject* first, PyObject* second) {
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) throw_api_failed();
    PyTuple_SET_ITEM(tuple, 0, Py_NewRef(first));
    PyTuple_SET_ITEM(tuple, 1, Py_NewRef(second));
    return Ref::steal(tuple);
}

}  // namespace vexo
