// Repeated rows of a table (`check_duplicate`): every column keyed by its
// numbers, texts or the library's codes, the rows compared by the core.
#include "common.h"

namespace velkor::data::checks {

namespace {

// The rows of `df` (a data frame) that have at least one identical row: a
// boolean mask in row order, as `duplicated(keep=False)` gives it.
object duplicated_mask(handle df) {
    size_t n = nb::len(df);
    size_t m = nb::len(object(df.attr("columns")));
    if (n == 0 || m == 0) {
        nb::dict kw;
        kw["keep"] = nb::bool_(false);
        return df.attr("duplicated")(**kw);
    }
    // A single column is compared the way the library compares the values of
    // one column (for objects: Python equality, NaN floats equal, None apart
    // from NaN); only texts without missing values keep to the native path.
    if (m == 1) {
        object series = nb::borrow(*df.attr("items")().begin())[1];
        Column c = read_values(series);
        bool native = c.kind == Kind::Float || c.kind == Kind::Int || c.kind == Kind::UInt || c.kind == Kind::Bool ||
                      c.kind == Kind::Ticks;
        if (c.kind == Kind::Object) {
            Cells cells = scan_cells(c.objects(), c.n);
            native = cells.texts == c.n;
        }
        if (!native) {
            nb::dict kw;
            kw["keep"] = nb::bool_(false);
            return series.attr("duplicated")(**kw).attr("to_numpy")();
        }
    }
    // Keep alive everything the keys point into.
    std::vector<Column> cols;
    std::vector<Cells> cells;
    std::vector<object> owned;
    std::vector<cs::KeyColumn> keys;
    cols.reserve(m);
    cells.reserve(m);
    std::vector<object> all_series;
    for (handle item : df.attr("items")()) all_series.push_back(nb::borrow(item)[1]);
    // Number and timestamp columns first: when they already tell every row
    // apart, no row repeats and the other columns need not be read.
    {
        std::vector<Column> cheap;
        std::vector<cs::KeyColumn> cheap_keys;
        for (const object& series : all_series) {
            Column c = read_values(series);
            cs::KeyColumn k;
            if (c.kind == Kind::Float) {
                k.kind = cs::KeyColumn::Float;
                k.f = c.floats();
            } else if (c.kind == Kind::Int || c.kind == Kind::UInt || c.kind == Kind::Ticks) {
                k.kind = cs::KeyColumn::Int;
                k.i = c.ints();
            } else {
                continue;
            }
            cheap_keys.push_back(k);
            cheap.push_back(std::move(c));
        }
        bool distinct;
        {
            kit::nogil release;
            distinct = cs::rows_distinct(cheap_keys.data(), cheap_keys.size(), n);
        }
        if (distinct) return bool_mask(std::vector<uint8_t>(n, 0));
    }
    for (const object& series : all_series) {
        Column c = read_values(series);
        cs::KeyColumn k;
        switch (c.kind) {
            case Kind::Float:
                k.kind = cs::KeyColumn::Float;
                k.f = c.floats();
                break;
            case Kind::Int:
            case Kind::UInt:
            case Kind::Ticks:
                k.kind = cs::KeyColumn::Int;
                k.i = c.ints();
                break;
            case Kind::Bool: {
                object as_int = call_kw(lib.ascontiguousarray, c.arr, "dtype", nb::str("int64"));
                owned.push_back(as_int);
                k.kind = cs::KeyColumn::Int;
                k.i = static_cast<const int64_t*>(buffer_of(as_int));
                break;
            }
            case Kind::Object: {
                cells.push_back(scan_cells(c.objects(), c.n));
                const Cells& cl = cells.back();
                if (cl.numbers == 0 && cl.others == 0) {
                    k.kind = cs::KeyColumn::Texts;
                    k.t = cl.text.data();  // missing cells have width 0: equal to each other
                    break;
                }
                [[fallthrough]];
            }
            default: {
                // Same codes as the library's own duplicate search uses.
                object codes = lib.factorize(series.attr("values"))[0];
                codes = call_kw(lib.ascontiguousarray, codes, "dtype", nb::str("int64"));
                owned.push_back(codes);
                k.kind = cs::KeyColumn::Int;
                k.i = static_cast<const int64_t*>(buffer_of(codes));
            }
        }
        keys.push_back(k);
        cols.push_back(std::move(c));
    }
    std::vector<uint8_t> flags(n, 0);
    {
        kit::nogil release;
        cs::duplicated_rows(keys.data(), keys.size(), n, flags.data());
    }
    return bool_mask(std::move(flags));
}

}  // namespace

object duplicated_rows(handle data) {
    object df = lib.DataFrame(data);
    return df.attr("loc")[duplicated_mask(df)];
}

// The number of rows duplicated_rows gives, without selecting them: a table
// of many repeated rows would otherwise be copied whole to be counted.
size_t duplicated_count(handle data) {
    object mask = duplicated_mask(lib.DataFrame(data));
    return nb::cast<size_t>(mask.attr("sum")());
}

}  // namespace velkor::data::checks
