#include "values/key_text.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "values/loaded_modules.hpp"

#include "core/binding.hpp"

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
// Value codes
// ---------------------------------------------------------------------------
//
// Each kind's code starts with its own tag and is self-delimiting, so codes
// of different kinds never meet and a tuple's code, its length followed by
// its elements' codes, is unambiguous. The key texts of these kinds are
// disjoint as well (digits, a quote, "(", "True", "None", "datetime.date(",
// or a float's text, which always holds ".", "e", "inf" or "nan"), so the
// code of a key maps one to one onto its text.

namespace {

// Nesting of repr() calls a value-coded key may need: a datetime's repr
// asks its tzinfo's, which asks its offset's, and each tuple adds one.
constexpr int max_repr_depth = 12;

template <class T>
void append_raw(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A timedelta's text is made of its days, seconds and microseconds, all
// three normalised.
void append_delta_fields(std::string& out, PyObject* delta) {
    append_raw(out, std::int32_t(PyDateTime_DELTA_GET_DAYS(delta)));
    append_raw(out, std::int32_t(PyDateTime_DELTA_GET_SECONDS(delta)));
    append_raw(out, std::int32_t(PyDateTime_DELTA_GET_MICROSECONDS(delta)));
}

void append_str_code(PyObject* key, std::string& out);

// The tzinfo part of a datetime's or time's text: nothing, "timezone.utc"
// for that very object, or the timezone's offset and name, printed with
// their own repr() (so both must be exact to run no user code).
bool append_tzinfo_code(PyObject* tzinfo, const PyDateTime_CAPI& types, std::string& out) {
    if (tzinfo == Py_None) {
        out.push_back('-');
        return true;
    }
    if (tzinfo == types.TimeZone_UTC) {
        out.push_back('u');
        return true;
    }
    if (Py_TYPE(tzinfo) != Py_TYPE(types.TimeZone_UTC)) return false;
    Ref args = Ref::steal(PyObject_CallMethod(tzinfo, "__getinitargs__", nullptr));
    if (!args || !PyTuple_CheckExact(args.get())) {
        if (!args) discard_ordinary_error();  // the key then goes by its text, which fails alike
        return false;
    }
    Py_ssize_t size = PyTuple_GET_SIZE(args.get());
    PyObject* offset = size >= 1 ? PyTuple_GET_ITEM(args.get(), 0) : nullptr;
    if (size > 2 || offset == nullptr || Py_TYPE(offset) != types.DeltaType) return false;
    out.push_back(size == 1 ? 'z' : 'Z');
    append_delta_fields(out, offset);
    if (size == 1) return true;
    PyObject* name = PyTuple_GET_ITEM(args.get(), 1);
    if (!PyUnicode_CheckExact(name)) return false;
    append_str_code(name, out);
    return true;
}

// A code of fixed layout, written whole: a tag, then the fields.
template <std::size_t Size>
struct FixedCode {
    char bytes[Size];
    std::size_t used = 0;
    explicit FixedCode(char tag) noexcept : bytes{tag}, used(1) {}
    template <class T>
    void put(T value) noexcept {
        std::memcpy(bytes + used, &value, sizeof value);
        used += sizeof value;
    }
};

// A datetime or time is its fields and then its tzinfo's code; a naive one
// or one in UTC is written in one piece.
template <std::size_t Size>
bool append_with_tzinfo(FixedCode<Size>& code, PyObject* tzinfo, const PyDateTime_CAPI& types, std::string& out) {
    if (tzinfo == Py_None || tzinfo == types.TimeZone_UTC) {
        code.put(tzinfo == Py_None ? '-' : 'u');
        out.append(code.bytes, code.used);
        return true;
    }
    out.append(code.bytes, code.used);
    return append_tzinfo_code(tzinfo, types, out);
}

bool append_temporal_code(PyObject* key, std::string& out) {
    const PyDateTime_CAPI* types = loaded_datetime_api();
    if (types == nullptr) return false;
    PyTypeObject* type = Py_TYPE(key);
    if (type == types->DateTimeType) {
        FixedCode<14> code('D');
        code.put(std::uint16_t(PyDateTime_GET_YEAR(key)));
        code.put(char(PyDateTime_GET_MONTH(key)));
        code.put(char(PyDateTime_GET_DAY(key)));
        code.put(char(PyDateTime_DATE_GET_HOUR(key)));
        code.put(char(PyDateTime_DATE_GET_MINUTE(key)));
        code.put(char(PyDateTime_DATE_GET_SECOND(key)));
        code.put(std::int32_t(PyDateTime_DATE_GET_MICROSECOND(key)));
        code.put(char(PyDateTime_DATE_GET_FOLD(key)));  // fold=1 shows in the text
        return append_with_tzinfo(code, PyDateTime_DATE_GET_TZINFO(key), *types, out);
    }
    if (type == types->DateType) {
        FixedCode<5> code('d');
        code.put(std::uint16_t(PyDateTime_GET_YEAR(key)));
        code.put(char(PyDateTime_GET_MONTH(key)));
        code.put(char(PyDateTime_GET_DAY(key)));
        out.append(code.bytes, code.used);
        return true;
    }
    if (type == types->TimeType) {
        FixedCode<10> code('t');
        code.put(char(PyDateTime_TIME_GET_HOUR(key)));
        code.put(char(PyDateTime_TIME_GET_MINUTE(key)));
        code.put(char(PyDateTime_TIME_GET_SECOND(key)));
        code.put(std::int32_t(PyDateTime_TIME_GET_MICROSECOND(key)));
        code.put(char(PyDateTime_TIME_GET_FOLD(key)));
        return append_with_tzinfo(code, PyDateTime_TIME_GET_TZINFO(key), *types, out);
    }
    if (type == types->DeltaType) {
        out.push_back('x');
        append_delta_fields(out, key);
        return true;
    }
    return false;
}

// A str's text is its repr(), which can be read back into the same str, so
// equal texts mean equal strs, lone surrogates included. Strs are stored
// in their narrowest kind, so equal strs have equal kind and bytes.
void append_str_code(PyObject* key, std::string& out) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    int kind = PyUnicode_KIND(key);
    out.push_back('s');
    out.push_back(char(kind));
    append_raw(out, std::int64_t(length));
    out.append(static_cast<const char*>(PyUnicode_DATA(key)), std::size_t(length) * std::size_t(kind));
}

// A float's text is "nan" for every NaN and otherwise the shortest text that
// reads back to the same bits (so 0.0 and -0.0 differ).
void append_float_code(PyObject* key, std::string& out) {
    double value = PyFloat_AS_DOUBLE(key);
    out.push_back('f');
    append_raw(out, std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
}

bool append_code(PyObject* key, std::string& out, int depth);

// A tuple's text is "(", its elements' texts joined by ", ", a "," after a
// lone element, and ")". Each element's text is one whole expression of the
// language, so the tuple's text can be parsed back into exactly those
// element texts: equal texts mean equal lengths and equal element texts.
bool append_tuple_code(PyObject* key, std::string& out, int depth) {
    Py_ssize_t size = PyTuple_GET_SIZE(key);
    out.push_back('(');
    append_raw(out, std::int64_t(size));
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!append_code(PyTuple_GET_ITEM(key, i), out, depth + 1)) return false;
    return true;
}

// `depth`: how many repr() calls enclose this key's own on the text path.
bool append_code(PyObject* key, std::string& out, int depth) {
    if (depth >= max_repr_depth - 2) return false;  // room for a datetime's tzinfo and offset
    std::int64_t value = 0;
    if (exact_int64(key, value)) {
        out.push_back('i');
        append_raw(out, value);
        return true;
    }
    if (PyLong_CheckExact(key)) return false;  // long ints may be too long to print
    if (PyUnicode_CheckExact(key)) {
        append_str_code(key, out);
        return true;
    }
    if (PyTuple_CheckExact(key)) return append_tuple_code(key, out, depth);
    if (PyFloat_CheckExact(key)) {
        append_float_code(key, out);
        return true;
    }
    if (key == Py_True || key == Py_False || key == Py_None) {
        out.push_back(key == Py_True ? 'T' : key == Py_False ? 'F' : 'N');
        return true;
    }
    return append_temporal_code(key, out);
}

}  // namespace

bool append_value_code(PyObject* key, std::string& out) { return append_code(key, out, 0); }

std::uint64_t fresh_table_seed() {
    static std::atomic<std::uint64_t> tables{0};
    std::uint64_t number = tables.fetch_add(1, std::memory_order_relaxed);
    return key_text_hash(std::string_view(reinterpret_cast<const char*>(&number), sizeof number));
}

bool repr_has_headroom() {
    int entered = 0;
    while (entered < max_repr_depth && Py_EnterRecursiveCall("") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered == max_repr_depth) return true;
    discard_ordinary_error();  // the RecursionError of the probe
    return false;
}

// ---------------------------------------------------------------------------
// Result pairs
// ---------------------------------------------------------------------------

namespace {

// Whether the collector may ever need to look inside `obj`: the rule the
// interpreter itself applies before it untracks a tuple (an untracked exact
// tuple can never become tracked again; any other container can).
bool may_be_tracked(PyObject* obj) noexcept {
    return PyObject_IS_GC(obj) && (!PyTuple_CheckExact(obj) || PyObject_GC_IsTracked(obj));
}

}  // namespace

Ref pair_tuple(PyObject* first, PyObject* second) {
    Ref tuple = expect_made(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(first));
    PyTuple_SET_ITEM(tuple.get(), 1, Py_NewRef(second));
    // A tuple of such objects can be part of no cycle. The collector would
    // untrack it at its first pass; untracked now, it costs that pass nothing.
    if (!may_be_tracked(first) && !may_be_tracked(second)) PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

}  // namespace vexo
