// The date test of a column (`is_date_column`): a datetime dtype is dates, a
// number dtype is not, an object column's values are read by the library's
// own converter, each distinct text once.
#include "common.h"

namespace velkor::data::checks {

namespace {

bool text_is(const cs::Text& t, const std::string& s) {
    return t.width == 1 && t.length == s.size() && std::memcmp(t.data, s.data(), s.size()) == 0;
}

}  // namespace

// Whether every value of an object column reads as a date.  A missing value,
// an empty text or a not-a-time text can never read as one.  Otherwise the
// distinct texts (in order of first appearance) and all other values are
// read by the library's own converter, in growing chunks that each repeat the
// leading values it takes its format guess from; the first chunk with an
// unreadable value decides.
bool object_dates(const Cells& c, handle values) {
    if (c.missing > 0) return false;
    size_t longest_nat = 0;
    for (const std::string& s : lib.nat_texts) longest_nat = std::max(longest_nat, s.size());
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kText) continue;
        const cs::Text& t = c.text[i];
        if (t.length == 0) return false;
        if (t.length <= longest_nat)
            for (const std::string& s : lib.nat_texts)
                if (text_is(t, s)) return false;
    }
    static const std::string now = "now", today = "today";
    cs::TextIndex seen(c.n);
    std::vector<size_t> prefix, chunk;
    bool prefix_done = false;
    size_t i = 0, target = 8;
    while (i < c.n) {
        chunk = prefix;
        size_t added = 0;
        {
            kit::nogil release;
            for (; i < c.n && added < target; ++i) {
                if (i + kAhead < c.n) __builtin_prefetch(c.text[i + kAhead].data);
                if (c.tag[i] == kText) {
                    size_t before = seen.size();
                    seen.id(c.text[i]);
                    if (seen.size() == before) continue;  // a text already read
                }
                chunk.push_back(i);
                ++added;
                if (!prefix_done) {
                    prefix.push_back(i);
                    prefix_done = !(c.tag[i] == kText && (text_is(c.text[i], now) || text_is(c.text[i], today)));
                }
            }
        }
        if (added == 0) break;
        object part = values.attr("take")(positions_array(chunk));
        object converted = call_kw(lib.to_datetime, part, "errors", nb::str("coerce"));
        if (!truthy(converted.attr("notna")().attr("all")())) return false;
        target *= 8;
    }
    return true;
}

bool is_date_column_impl(handle series) {
    if (truthy(lib.is_datetime64_any_dtype(series))) return true;
    if (truthy(lib.is_numeric_dtype(series))) return false;
    if (PyObject_IsInstance(series.ptr(), lib.Series.ptr()) == 1) {
        Column col = read_values(series);
        if (col.kind == Kind::Object) {
            Cells c = scan_cells(col.objects(), col.n);
            return object_dates(c, col.arr);
        }
    }
    object converted = call_kw(lib.to_datetime, series, "errors", nb::str("coerce"));
    return truthy(converted.attr("notna")().attr("all")());
}

}  // namespace velkor::data::checks
