// Texts and objects read as numbers, as float() and as the library's
// to_numeric(errors="coerce") read them: texts by the core's readers on their
// held code points, objects of other types by the interpreter's own float().
#include "common.h"

namespace velkor::data::checks {

namespace {

// Whether a text of 1-byte code points is plain ASCII below DEL.
bool plain_ascii(const cs::Text& t) {
    if (t.width != 1) return false;
    const unsigned char* p = static_cast<const unsigned char*>(t.data);
    for (uint32_t k = 0; k < t.length; ++k)
        if (p[k] >= 127) return false;
    return true;
}

// References to the code points of the text cells: a text `in_place`
// accepts as it is, any other as the ASCII text `mapped` makes of it (false:
// unreadable, an empty reference).
template <typename InPlace, typename Mapped>
std::vector<nt::TextRef> text_refs(const Cells& c, std::deque<std::string>& store, InPlace in_place, Mapped mapped) {
    std::vector<nt::TextRef> refs(c.n);
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kText) continue;
        const cs::Text& t = c.text[i];
        if (in_place(t)) {
            refs[i] = nt::TextRef{static_cast<const char*>(t.data), t.length};
            continue;
        }
        std::string s;
        if (!mapped(t, s)) continue;
        store.push_back(std::move(s));
        refs[i] = nt::TextRef{store.back().data(), store.back().size()};
    }
    return refs;
}

// Texts as float() reads them: ASCII texts as they are; other texts mapped
// to ASCII the way the interpreter maps them (Unicode decimal digits to
// '0'..'9', Unicode blanks to ' '); a text with any other character at or
// above DEL cannot be read (empty reference).  Only the held code points are
// read, never the column's current objects.
std::vector<nt::TextRef> float_refs(const Cells& c, std::deque<std::string>& store) {
    return text_refs(c, store, plain_ascii, [](const cs::Text& t, std::string& s) {
        s.assign(t.length, '\0');
        for (uint32_t k = 0; k < t.length; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch < 127) {
                s[k] = (char) ch;
            } else if (Py_UNICODE_ISSPACE(ch)) {
                s[k] = ' ';
            } else {
                int d = Py_UNICODE_TODECIMAL(ch);
                if (d < 0) return false;
                s[k] = (char) ('0' + d);
            }
        }
        return true;
    });
}

// Texts as the library's to_numeric reads them: their UTF-8 bytes as a C
// string.  A non-ASCII character before the first NUL ends the number, so
// such a text is unreadable, and so is a text that cannot be encoded
// (surrogates); otherwise the ASCII prefix up to and with the first NUL.
std::vector<nt::TextRef> table_refs(const Cells& c, std::deque<std::string>& store) {
    // 1-byte texts as their bytes: one above 127 is no part of a number either.
    auto bytes = [](const cs::Text& t) { return t.width == 1; };
    return text_refs(c, store, bytes, [](const cs::Text& t, std::string& s) {
        for (uint32_t k = 0; k < t.length; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch >= 0xD800 && ch <= 0xDFFF) return false;
        }
        for (uint32_t k = 0; k < t.length; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch >= 128) return false;
            s.push_back((char) ch);
            if (ch == 0) break;
        }
        return true;
    });
}

}  // namespace

// Number of texts that to_numeric(errors="coerce") makes NaN.  Texts of
// 1-byte code points are read in place (a byte above 127 can be no part of a
// number, as in their UTF-8 form); wider texts through their UTF-8 prefix.
size_t unreadable_table_texts(const Cells& c) {
    size_t unreadable = 0;
    std::vector<size_t> wide;
    for (size_t i = 0; i < c.n; ++i)
        if (c.tag[i] == kText && c.text[i].width > 1) wide.push_back(i);
    if (!wide.empty()) {
        std::deque<std::string> store;
        std::vector<nt::TextRef> refs = table_refs(c, store);
        for (size_t i : wide) unreadable += !nt::table_text(refs[i].data, refs[i].size);
    }
    kit::nogil release;
    velkor::core::Blocks blocks(c.n, velkor::core::kRowGrain);
    std::vector<size_t> per_block(blocks.count(), 0);
    velkor::core::parallel_blocks(blocks, [&](size_t lo, size_t hi, size_t b) {
        size_t k = 0;
        for (size_t i = lo; i < hi; ++i) {
            const cs::Text& t = c.text[i];
            if (c.tag[i] == kText && t.width == 1) k += !nt::table_text(static_cast<const char*>(t.data), t.length);
        }
        per_block[b] = k;
    });
    for (size_t k : per_block) unreadable += k;
    return unreadable;
}

void parse_float_cells(const Cells& c, std::vector<uint8_t>& ok, std::vector<double>& value, bool values) {
    std::deque<std::string> store;
    std::vector<nt::TextRef> refs = float_refs(c, store);
    ok.assign(c.n, 0);
    value.assign(values ? c.n : 0, 0.0);
    kit::nogil release;
    // Blocks of rows on the call's workers (each cell is read on its own).
    velkor::core::parallel_blocks(velkor::core::Blocks(c.n, velkor::core::kRowGrain), [&](size_t lo, size_t hi, size_t) {
        nt::float_texts(refs.data() + lo, hi - lo, ok.data() + lo, values ? value.data() + lo : nullptr);
    });
}

int float_of_object(PyObject* o, double* value) {
    PyObject* f = PyNumber_Float(o);
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return 0;
        }
        throw nb::python_error();
    }
    *value = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return 1;
}

[[noreturn]] void raise_float_error(PyObject* o) {
    PyObject* f = PyNumber_Float(o);
    Py_XDECREF(f);
    if (!PyErr_Occurred()) kit::raise(PyExc_ValueError, "could not convert value to float");
    throw nb::python_error();
}

bool text_reads_as_number(PyObject* o, double* value) {
    Cells c;  // the caller's reference keeps the text alive
    c.obj = &o;
    c.n = 1;
    c.tag = {kText};
    c.text = velkor::core::segments::Buffer<cs::Text>(1);
    c.text[0] = text_of(o);
    std::deque<std::string> store;
    std::vector<nt::TextRef> refs = float_refs(c, store);
    return nt::float_text(refs[0].data, refs[0].size, value);
}

bool is_numeric_impl(handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX)
        return text_reads_as_number(o, nullptr);
    double v;
    return float_of_object(o, &v) == 1;
}

}  // namespace velkor::data::checks
