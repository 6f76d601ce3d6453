// Column statistics behind the data summary: the overview of a table and one
// statistics dict per numerical, categorical, mixed or date column.
//
// Numeric figures come from the core in one selection pass per column
// (mean and deviation in the array library's summation order, quantiles by
// selection with its linear interpolation, distinct values by hashing);
// categories are counted by hashing.  Object columns are read by the checks
// module's C-level cell readers.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cs = velkor::core::colstats;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

struct Lib {
    handle np, pd, DataFrame, Series, ndarray, np_dtype, ascontiguousarray, unique, to_datetime, isna, pd_unique;
    handle check_nan, check_inf, count_duplicate, check_type, float_cells, split_cells, split_few_cells, count_cells,
        distinct_cells;
    handle count_cells_many, cell_counts;
    handle NUMERICAL, CATEGORICAL, MIXED, DATE;
} L;

object call_kw(handle f, handle a, const char* key, handle value) {
    nb::dict kw;
    kw[key] = value;
    return f(a, **kw);
}

// An int64 array of the default integer dtype.
object int64_array(std::vector<int64_t>&& v) { return kit::to_numpy(std::move(v)).attr("view")("int64"); }

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

size_t as_size(handle o) { return nb::cast<size_t>(nb::int_(o)); }

bool is_instance(handle o, handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The array behind a Series (or the array itself), flattened.
object values_of(handle data) {
    object v = is_instance(data, L.Series) ? object(data.attr("to_numpy")()) : nb::borrow(data);
    if (nb::len(object(v.attr("shape"))) != 1) v = v.attr("reshape")(-1);
    return v;
}

// Kind letter of a NumPy dtype of at most 8 bytes per item ('\0' otherwise).
char numpy_kind(handle data) {
    object dtype = nb::getattr(data, "dtype", nb::none());
    if (dtype.is_none() || !PyObject_TypeCheck(dtype.ptr(), (PyTypeObject*) L.np_dtype.ptr())) return '\0';
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind == "f" && as_size(dtype.attr("itemsize")) > 8) return '\0';
    return kind[0];
}

kit::Column<double> as_float64(handle values) { return kit::column<double>(values); }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// Bins of the histograms a table summary takes at most.
constexpr long long kMaxHistogramBins = 1000;

// Numbers of a float64 array, read without copying when possible.
std::vector<double> to_vector(handle values) {
    kit::Column<double> c = as_float64(values);
    return std::vector<double>(c.data, c.data + c.size);
}

void put_numbers(nb::dict& d, const cs::Summary& s) {
    d["unique"] = nb::int_(s.unique);
    d["mean"] = nb::float_(s.mean);
    d["std"] = nb::float_(s.std);
    d["min"] = nb::float_(s.q[0]);
    d["25%"] = nb::float_(s.q[1]);
    d["median"] = nb::float_(s.q[2]);
    d["75%"] = nb::float_(s.q[3]);
    d["max"] = nb::float_(s.q[4]);
}

cs::Summary summarize_selected(std::vector<double>& v) {
    kit::nogil release;
    return cs::summarize_values(v.data(), v.size());
}

// ---------------------------------------------------------------------------
// Numerical
// ---------------------------------------------------------------------------

object numerical_dict(handle name, const cs::Summary& s, size_t missing, size_t inf) {
    nb::dict d;
    d["type"] = L.NUMERICAL;
    d["name"] = name;
    d["missing"] = nb::int_(missing);
    d["inf"] = nb::int_(inf);
    put_numbers(d, s);
    return d;
}

object analyze_numerical(handle name, handle data) {
    char kind = numpy_kind(data);
    cs::Summary s;
    size_t missing = 0, inf = 0;
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
        kit::Column<double> x = as_float64(values_of(data));
        {
            kit::nogil release;
            s = cs::summarize_column(x.data, x.size);
        }
        missing = s.missing;
        inf = s.inf;
    } else if (kind == 'O') {
        object cells = L.float_cells(values_of(data));
        kit::Column<uint8_t> state = kit::column<uint8_t>(cells[0]);
        kit::Column<double> number = as_float64(cells[1]);
        std::vector<double> valid;
        valid.reserve(number.size);
        for (size_t i = 0; i < state.size; ++i) {
            if (state.data[i] == 0)
                valid.push_back(number.data[i]);
            else if (state.data[i] == 1)
                ++missing;
            else
                ++inf;
        }
        s = summarize_selected(valid);
    } else {
        // Any other container: the library's masks, then the selection.
        object is_inf = L.check_inf(data).attr("ravel")();
        object is_nan = L.check_nan(data).attr("ravel")();
        missing = as_size(is_nan.attr("sum")());
        inf = as_size(is_inf.attr("sum")());
        object keep = (is_nan | is_inf).attr("__invert__")();
        std::vector<double> valid = to_vector(data[keep].attr("astype")(kit::builtin("float")));
        s = summarize_selected(valid);
    }
    return numerical_dict(name, s, missing, inf);
}

// ---------------------------------------------------------------------------
// Categories
// ---------------------------------------------------------------------------

struct Categories {
    size_t missing = 0;
    object categories;  // ascending distinct values
    object counts;      // int64 counts aligned with them
};

Categories from_counts(handle values, cs::Counts&& c, size_t missing) {
    std::vector<int64_t> first(c.first.begin(), c.first.end());
    return Categories{missing, values.attr("take")(kit::to_numpy(std::move(first))), int64_array(std::move(c.count))};
}

// The library's way: missing cells by the mask, then sorted distinct values
// of the rest with their counts.
Categories library_categories(handle data) {
    object is_nan = L.check_nan(data).attr("ravel")();
    size_t missing = as_size(is_nan.attr("sum")());
    object present = data[is_nan.attr("__invert__")()];
    nb::dict kw;
    kw["return_counts"] = nb::bool_(true);
    object r = L.unique(present, **kw);
    return Categories{missing, r[0], r[1]};
}

Categories count_categories(handle data) {
    char kind = numpy_kind(data);
    if (kind == 'O') {
        object values = values_of(data);
        object r = L.count_cells(values);
        if (!r.is_none()) return Categories{as_size(r[0]), r[1], r[2]};
        return library_categories(data);
    }
    if (kind == 'f') {
        object values = values_of(data);
        kit::Column<double> x = as_float64(values);
        cs::Counts c;
        size_t missing = 0;
        {
            kit::nogil release;
            for (size_t i = 0; i < x.size; ++i) missing += x.data[i] != x.data[i];
            c = cs::count_values(x.data, x.size, true);
        }
        return from_counts(values, std::move(c), missing);
    }
    if (kind == 'i' || kind == 'b' || kind == 'u') {
        object values = values_of(data);
        bool wide = kind == 'u' && as_size(object(values.attr("dtype")).attr("itemsize")) == 8;
        cs::Counts c;
        if (wide) {
            kit::Column<int64_t> x = kit::column<int64_t>(values.attr("view")("int64"));
            const uint64_t* u = reinterpret_cast<const uint64_t*>(x.data);
            kit::nogil release;
            c = cs::count_values(u, x.size);
        } else {
            kit::Column<int64_t> x = kit::column<int64_t>(values);
            kit::nogil release;
            c = cs::count_values(x.data, x.size);
        }
        return from_counts(values, std::move(c), 0);
    }
    return library_categories(data);
}

// Shares of each count in their sum (an empty array when there is none).
object percentages(handle counts, std::vector<int64_t>& out_counts) {
    kit::Column<int64_t> c = kit::column<int64_t>(counts);
    out_counts.assign(c.data, c.data + c.size);
    int64_t total = 0;
    for (int64_t v : out_counts) total += v;
    std::vector<double> share(out_counts.size());
    for (size_t i = 0; i < share.size(); ++i) share[i] = (double) out_counts[i] / (double) total;
    return kit::to_numpy(std::move(share));
}

object categorical_dict(handle name, const Categories& cat) {
    std::vector<int64_t> counts;
    object share = percentages(cat.counts, counts);
    nb::dict d;
    d["type"] = L.CATEGORICAL;
    d["name"] = name;
    d["missing"] = nb::int_(cat.missing);
    d["unique"] = nb::int_(counts.size());
    d["categories"] = cat.categories;
    d["counts"] = cat.counts;
    d["percentage"] = share;
    std::vector<size_t> rank = cs::rank_by_count(counts.data(), counts.size());
    static const char* top[3][2] = {{"top1", "top1-counts"}, {"top2", "top2-counts"}, {"top3", "top3-counts"}};
    for (size_t k = 0; k < 3 && k < rank.size(); ++k) {
        nb::int_ at(rank[k]);
        d[top[k][0]] = cat.categories[at];
        d[top[k][1]] = cat.counts[at];
    }
    return d;
}

object analyze_categorical(handle name, handle data) { return categorical_dict(name, count_categories(data)); }

// ---------------------------------------------------------------------------
// Many columns at once
// ---------------------------------------------------------------------------

// A column whose figures are computed without the interpreter: its numbers
// (float64, or integers taken as float64) summarised, or its values counted.
struct ColumnJob {
    enum What { SummaryOfFloats, SummaryOfInts, CountFloats, CountInts, CountUInts } what;
    size_t at = 0;  // position of the column in the call
    const void* data = nullptr;
    size_t n = 0;
    object owner;   // keeps the buffer alive
    object values;  // the values the categories are taken from
    size_t bins = 0;  // a summary's histogram: its number of even bins
    cs::Summary summary;
    cs::Counts counts;
    size_t missing = 0;

    void run() {
        switch (what) {
            case SummaryOfFloats: summary = cs::summarize_column(static_cast<const double*>(data), n, bins); break;
            case SummaryOfInts: summary = cs::summarize_column(static_cast<const int64_t*>(data), n, bins); break;
            case CountFloats: {
                const double* x = static_cast<const double*>(data);
                for (size_t i = 0; i < n; ++i) missing += x[i] != x[i];
                counts = cs::count_values(x, n, true);
                break;
            }
            case CountInts: counts = cs::count_values(static_cast<const int64_t*>(data), n); break;
            case CountUInts: counts = cs::count_values(static_cast<const uint64_t*>(data), n); break;
        }
    }
};

// ---------------------------------------------------------------------------
// Mixed
// ---------------------------------------------------------------------------

// What a mixed column is made of: its missing and infinite values, the
// numbers it reads as, and the other present values (row order; not kept
// when their categories are counted already).
struct MixedParts {
    size_t missing = 0, inf = 0;
    std::vector<double> numbers;
    object others;
    bool counted = false;  // the categories of `others` are in `cat` already
    Categories cat;
};

MixedParts mixed_parts(handle name, handle data) {
    // The column as a one-column frame of `data` holds it.  A 1-D array of
    // objects becomes the Series of it (which infers dates as the frame
    // does) without the frame around it.
    object df;
    auto frame = [&]() -> object {
        if (!df.is_valid()) {
            nb::list columns;
            columns.append(name);
            df = call_kw(L.DataFrame, data.attr("reshape")(-1, 1), "columns", columns);
        }
        return df;
    };
    const bool objects = is_instance(data, L.ndarray) && nb::cast<int>(data.attr("ndim")) == 1 &&
                         numpy_kind(data) == 'O';
    object column = objects ? call_kw(L.Series, data, "name", name)
                            : object(frame().attr("iloc")[nb::make_tuple(kit::builtin("slice")(nb::none()), 0)]);
    char kind = numpy_kind(column);

    MixedParts p;
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
        // Every present value of a number column is numeric.
        object values = values_of(column);
        kit::Column<double> x = as_float64(values);
        p.numbers.reserve(x.size);
        for (size_t i = 0; i < x.size; ++i) {
            double v = x.data[i];
            if (v != v)
                ++p.missing;
            else if (std::isinf(v))
                ++p.inf;
            else
                p.numbers.push_back(v);
        }
        p.others = values.attr("take")(kit::to_numpy(std::vector<int64_t>()));
    } else {
        object values;
        if (kind == 'O') {
            values = values_of(column);
        } else {
            // Unusual dtypes: the library's masks decide what is missing or
            // infinite; the remaining values are read as objects.
            object is_inf = L.check_inf(frame()).attr("ravel")();
            object is_nan = L.check_nan(frame()).attr("ravel")();
            p.missing = as_size(is_nan.attr("sum")());
            p.inf = as_size(is_inf.attr("sum")());
            object keep = (is_nan | is_inf).attr("__invert__")();
            nb::dict kw;
            kw["dtype"] = kit::builtin("object");
            values = column[keep].attr("to_numpy")(**kw);
        }
        if (kind == 'O') {
            // Columns of a few distinct objects are split and their texts
            // counted in one pass.
            object few = L.split_few_cells(values);
            if (!few.is_none()) {
                p.missing += as_size(few[0]);
                p.inf += as_size(few[1]);
                kit::Column<double> x = as_float64(few[2]);
                p.numbers.assign(x.data, x.data + x.size);
                p.counted = true;
                p.cat = Categories{0, few[3], few[4]};
                return p;
            }
        }
        object split = L.split_cells(values);
        p.missing += as_size(split[0]);
        p.inf += as_size(split[1]);
        kit::Column<double> x = as_float64(split[2]);
        p.numbers.assign(x.data, x.data + x.size);
        p.others = split[3];
    }
    return p;
}

// Categories of the values of a mixed column that are not numbers.
Categories mixed_categories(const MixedParts& p) {
    if (p.counted) return p.cat;
    handle others = p.others;
    if (nb::len(others) == 0) return Categories{0, nb::borrow(others), int64_array(std::vector<int64_t>())};
    object r = L.count_cells(others);
    return r.is_none() ? library_categories(others) : Categories{0, r[1], r[2]};
}

object mixed_dict(handle name, const MixedParts& p, const cs::Summary& s, const Categories& cat) {
    std::vector<int64_t> counts;
    object share = percentages(cat.counts, counts);
    nb::dict d;
    d["type"] = L.MIXED;
    d["name"] = name;
    d["missing"] = nb::int_(p.missing);
    d["inf"] = nb::int_(p.inf);
    put_numbers(d, s);
    d["categories"] = cat.categories;
    d["counts"] = cat.counts;
    d["percentage"] = share;
    return d;
}

object analyze_mixed(handle name, handle data) {
    MixedParts p = mixed_parts(name, data);
    cs::Summary s = summarize_selected(p.numbers);
    Categories cat = mixed_categories(p);
    return mixed_dict(name, p, s, cat);
}

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------

object date_dict(handle name, size_t missing, size_t unique, object lo, object hi, object days) {
    nb::dict d;
    d["type"] = L.DATE;
    d["name"] = name;
    d["missing"] = nb::int_(missing);
    d["unique"] = nb::int_(unique);
    d["min"] = lo;
    d["max"] = hi;
    d["range_days"] = days;
    return d;
}

bool is_ticks(handle parsed) {
    object dtype = nb::getattr(parsed, "dtype", nb::none());
    return !dtype.is_none() && nb::hasattr(parsed, "array") && nb::hasattr(dtype, "kind") &&
           nb::cast<std::string>(dtype.attr("kind")) == "M";
}

// Dates of an object column: each distinct text is read once (the reader
// gives equal texts equal dates), every other present value as it is; the
// figures are then counted over the rows.  None when the reader's result is
// not one timestamp column (left to the general path).
object date_of_objects(handle name, handle values) {
    object cells = L.distinct_cells(values);
    kit::Column<int64_t> codes = kit::column<int64_t>(cells[1]);
    object parsed = call_kw(L.to_datetime, values.attr("take")(cells[0]), "errors", nb::str("coerce"));
    if (!is_ticks(parsed)) return nb::none();
    kit::Column<int64_t> ticks = kit::column<int64_t>(parsed.attr("array").attr("asi8"));
    const int64_t nat = std::numeric_limits<int64_t>::min();
    size_t missing = 0;
    cs::DateSummary s;
    {
        kit::nogil release;
        for (size_t i = 0; i < codes.size; ++i)
            if (codes.data[i] < 0 || ticks.data[codes.data[i]] == nat) ++missing;
        s = cs::summarize_dates(ticks.data, ticks.size);
    }
    if (s.argmin < 0) return date_dict(name, missing, 0, nb::none(), nb::none(), nb::none());
    object lo = parsed[nb::int_(s.argmin)], hi = parsed[nb::int_(s.argmax)];
    return date_dict(name, missing, s.unique, lo, hi, (hi - lo).attr("days"));
}

object analyze_date(handle name, handle data) {
    object series = nb::borrow(data);
    if (is_instance(data, L.ndarray) || is_instance(data, L.DataFrame)) {
        object flat = L.np.attr("asarray")(data).attr("ravel")();
        series = call_kw(L.Series, flat, "name", name);
    }
    if (numpy_kind(series) == 'O') {
        object r = date_of_objects(name, values_of(series));
        if (!r.is_none()) return r;
    }
    // A column of timestamps already is what the reader would give.
    object parsed = is_instance(series, L.Series) && is_ticks(series)
                        ? series
                        : call_kw(L.to_datetime, series, "errors", nb::str("coerce"));
    object dtype = nb::getattr(parsed, "dtype", nb::none());
    bool ticks = !dtype.is_none() && nb::hasattr(parsed, "array") && nb::hasattr(dtype, "kind") &&
                 nb::cast<std::string>(dtype.attr("kind")) == "M";
    if (ticks) {
        kit::Column<int64_t> x = kit::column<int64_t>(parsed.attr("array").attr("asi8"));
        cs::DateSummary s;
        {
            kit::nogil release;
            s = cs::summarize_dates(x.data, x.size);
        }
        if (s.argmin < 0) return date_dict(name, s.missing, 0, nb::none(), nb::none(), nb::none());
        bool is_series = is_instance(parsed, L.Series);
        auto at = [&](long long k) -> object {
            nb::int_ pos(k);
            return is_series ? object(parsed.attr("array")[pos]) : object(parsed[pos]);
        };
        object lo = at(s.argmin), hi = at(s.argmax);
        object days = (hi - lo).attr("days");
        return date_dict(name, s.missing, s.unique, lo, hi, days);
    }
    // Results that are not one timestamp column: the library's operations.
    object is_nan = L.isna(parsed);
    size_t missing = as_size(L.np.attr("sum")(is_nan));
    object valid = parsed[is_nan.attr("__invert__")()];
    if (truthy(valid.attr("empty"))) return date_dict(name, missing, 0, nb::none(), nb::none(), nb::none());
    object lo = valid.attr("min")(), hi = valid.attr("max")();
    return date_dict(name, missing, nb::len(L.pd_unique(valid)), lo, hi, (hi - lo).attr("days"));
}

// ---------------------------------------------------------------------------
// Overview
// ---------------------------------------------------------------------------

// `known`: None, or the missing and infinite counts of columns already read
// (see checks._cell_counts); `duplicated`: the number of repeated rows when
// the caller knows it (-1: counted here).
object analyze_overview(handle data, handle feature_types, handle known = nb::none(), long long duplicated = -1) {
    object counts = L.cell_counts(data, known);
    size_t repeated = duplicated >= 0 ? (size_t) duplicated : nb::cast<size_t>(L.count_duplicate(data));
    object shape = data.attr("shape");
    object samples = shape[0], features = shape[1];

    // Without types, the types of the data's own columns are counted.
    object types = feature_types.is_none() ? object(L.check_type(L.DataFrame(data))[0]) : nb::borrow(feature_types);
    size_t count[4] = {0, 0, 0, 0};
    handle constants[4] = {L.NUMERICAL, L.CATEGORICAL, L.MIXED, L.DATE};
    for (int k = 0; k < 4; ++k)
        for (handle t : types)
            if (nb::borrow(t).equal(constants[k])) ++count[k];

    size_t cells = as_size(counts[0]);
    size_t missing = as_size(counts[1]);
    size_t inf = as_size(counts[2]);
    auto share = [cells](size_t k) { return cells ? (double) k / (double) cells : nan(); };

    nb::dict d;
    d["samples"] = samples;
    d["features"] = features;
    d["numerical"] = nb::int_(count[0]);
    d["categorical"] = nb::int_(count[1]);
    d["mixed"] = nb::int_(count[2]);
    d["date"] = nb::int_(count[3]);
    d["duplicated"] = nb::int_(repeated);
    d["missing cells"] = nb::int_(missing);
    d["missing cells (%)"] = nb::float_(share(missing));
    d["infinite cells"] = nb::int_(inf);
    d["infinite cells (%)"] = nb::float_(share(inf));
    return d;
}

// The overview of a table and the record of each of its columns `names` by
// its type in `types` (None for a column of no summarised type), as
// analyze_overview and the analyze_* functions give them.  The figures of
// number columns (and the counts of categorical number columns) are computed
// on threads of the call, started first, while the calling thread reads the
// other columns; the overview follows them.  The text counts of categorical
// columns of many distinct texts are spread over the workers too.  The same
// values at any number of threads.
object summarize_table(handle frame, handle names_in, handle types_in, size_t histogram_bins) {
    nb::list names = nb::list(names_in), types = nb::list(types_in);
    size_t m = nb::len(names);
    kit::check_length(nb::len(types), m, "types");
    nb::list columns;
    for (handle name : names) columns.append(frame[name]);
    std::vector<object> out(m, nb::none());
    std::vector<ColumnJob> jobs;
    std::vector<size_t> text_at, later;
    nb::list text_values;
    for (size_t j = 0; j < m; ++j) {
        handle name = names[j], data = columns[j];
        object type = nb::borrow(types[j]);
        char kind = numpy_kind(data);
        bool numbers = kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
        if (type.equal(L.NUMERICAL)) {
            if (!numbers) {
                later.push_back(j);
                continue;
            }
            object values = values_of(data);
            bool small_ints = kind == 'i' || (kind == 'u' && as_size(object(values.attr("dtype")).attr("itemsize")) < 8);
            ColumnJob job{small_ints ? ColumnJob::SummaryOfInts : ColumnJob::SummaryOfFloats};
            job.at = j;
            job.bins = histogram_bins;
            if (small_ints) {
                kit::Column<int64_t> x = kit::column<int64_t>(values);
                job.data = x.data, job.n = x.size, job.owner = x.owner;
            } else {
                kit::Column<double> x = as_float64(values);
                job.data = x.data, job.n = x.size, job.owner = x.owner;
            }
            jobs.push_back(std::move(job));
        } else if (type.equal(L.CATEGORICAL)) {
            if (kind == 'O') {
                text_at.push_back(j);
                text_values.append(values_of(data));
                continue;
            }
            if (!numbers) {
                later.push_back(j);
                continue;
            }
            object values = values_of(data);
            ColumnJob job{ColumnJob::CountInts};
            job.at = j;
            job.values = values;
            if (kind == 'f') {
                kit::Column<double> x = as_float64(values);
                job.what = ColumnJob::CountFloats;
                job.data = x.data, job.n = x.size, job.owner = x.owner;
            } else if (kind == 'u' && as_size(object(values.attr("dtype")).attr("itemsize")) == 8) {
                kit::Column<int64_t> x = kit::column<int64_t>(values.attr("view")("int64"));
                job.what = ColumnJob::CountUInts;
                job.data = x.data, job.n = x.size, job.owner = x.owner;
            } else {
                kit::Column<int64_t> x = kit::column<int64_t>(values);
                job.data = x.data, job.n = x.size, job.owner = x.owner;
            }
            jobs.push_back(std::move(job));
        } else if (type.equal(L.MIXED) || type.equal(L.DATE)) {
            later.push_back(j);
        }
    }

    // Missing and infinite counts of the object columns read here, for the
    // overview (the same cells as the table's own test finds).
    nb::dict known;

    // The number columns start on their threads (as many as their values
    // keep busy: a column's summary makes several passes over its values, so
    // a worker takes an eighth of the usual share); this thread does the rest.
    size_t values = 0;
    for (const ColumnJob& job : jobs) values += job.n;
    velkor::core::ParallelTask task(jobs.size(), [&jobs](size_t k) { jobs[k].run(); },
                                    velkor::core::values_bound(values * 8));
    if (!text_at.empty()) {
        object counted = L.count_cells_many(text_values);
        for (size_t k = 0; k < text_at.size(); ++k) {
            size_t j = text_at[k];
            object r = counted[k];
            Categories cat = r.is_none() ? library_categories(columns[j]) : Categories{as_size(r[0]), r[1], r[2]};
            // Texts and missing values only: none is infinite.
            if (!r.is_none()) known[nb::int_(j)] = nb::make_tuple(nb::int_(cat.missing), nb::int_(0));
            out[j] = categorical_dict(names[j], cat);
        }
    }
    // The numbers of a mixed column are summarised beside this thread too.
    struct Mixed {
        size_t at;
        MixedParts parts;
        Categories cat;
        cs::Summary summary;
    };
    std::vector<std::unique_ptr<Mixed>> mixed;
    std::vector<std::unique_ptr<velkor::core::ParallelTask>> beside;  // joined before `mixed` goes
    for (size_t j : later) {
        object type = nb::borrow(types[j]);
        handle name = names[j], data = columns[j];
        if (type.equal(L.NUMERICAL)) {
            out[j] = analyze_numerical(name, data);
        } else if (type.equal(L.CATEGORICAL)) {
            out[j] = analyze_categorical(name, data);
        } else if (type.equal(L.MIXED)) {
            mixed.push_back(std::make_unique<Mixed>());
            Mixed* x = mixed.back().get();
            x->at = j;
            x->parts = mixed_parts(name, data.attr("to_numpy")());
            if (numpy_kind(data) == 'O')
                known[nb::int_(j)] = nb::make_tuple(nb::int_(x->parts.missing), nb::int_(x->parts.inf));
            beside.push_back(std::make_unique<velkor::core::ParallelTask>(1, [x](size_t) {
                x->summary = cs::summarize_values(x->parts.numbers.data(), x->parts.numbers.size());
            }, velkor::core::values_bound(x->parts.numbers.size())));
            x->cat = mixed_categories(x->parts);
        } else {
            out[j] = analyze_date(name, data);
        }
    }
    // (positions of `names` are the table's own when its columns are those)
    bool same_columns = nb::borrow(frame.attr("columns").attr("tolist")()).equal(names);
    {
        kit::nogil release;
        task.join();
        for (auto& t : beside) t->join();
    }
    // The overview comes after the number columns: it takes the missing and
    // infinite counts they found, and a column that tells every row apart
    // spares the search for repeated rows (which has the workers to itself).
    for (const ColumnJob& job : jobs)
        if (job.what == ColumnJob::SummaryOfFloats || job.what == ColumnJob::SummaryOfInts)
            known[nb::int_(job.at)] = nb::make_tuple(nb::int_(job.summary.missing), nb::int_(job.summary.inf));
    // A column of the table whose cells are all different numbers (none
    // missing or infinite): no row repeats.
    const size_t rows = nb::len(frame);
    bool distinct = false;
    for (const ColumnJob& job : jobs)
        distinct = distinct || ((job.what == ColumnJob::SummaryOfFloats || job.what == ColumnJob::SummaryOfInts) &&
                                job.n == rows && job.summary.missing == 0 && job.summary.inf == 0 &&
                                job.summary.unique == rows);
    object overview = analyze_overview(frame, types, same_columns ? handle(known) : handle(nb::none()),
                                       same_columns && distinct ? 0 : -1);
    for (auto& x : mixed) out[x->at] = mixed_dict(names[x->at], x->parts, x->summary, x->cat);

    nb::dict histograms;
    for (ColumnJob& job : jobs) {
        handle name = names[job.at];
        switch (job.what) {
            case ColumnJob::SummaryOfFloats:
            case ColumnJob::SummaryOfInts:
                out[job.at] = numerical_dict(name, job.summary, job.summary.missing, job.summary.inf);
                if (!job.summary.edges.empty())
                    histograms[name] = nb::make_tuple(kit::to_numpy(std::move(job.summary.edges)),
                                                      kit::to_numpy(std::move(job.summary.counts)));
                break;
            default:
                out[job.at] = categorical_dict(name, from_counts(job.values, std::move(job.counts), job.missing));
        }
    }
    nb::list records;
    for (object& r : out) records.append(r);
    return nb::make_tuple(overview, records, histograms);
}

const char* kColumnParams =
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The name of the feature.\n"
    "data : np.ndarray or pd.Series\n"
    "    The data to be analyzed. It should be only one feature.\n";

}  // namespace

VELKOR_MODULE(statistics, m) {
    m.attr("__doc__") = "Column statistics behind the data summary.";
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    object checks = kit::import("velkor.data.utils.checks");
    object consts = kit::import("velkor.utils.constants");
    m.attr("np") = np;
    m.attr("pd") = pd;
    for (const char* f : {"check_inf", "check_nan", "check_duplicate", "is_numeric"}) m.attr(f) = checks.attr(f);
    for (const char* c : {"NUMERICAL", "CATEGORICAL", "MIXED", "DATE"}) m.attr(c) = consts.attr(c);

    L.np = kit::keep(np);
    L.pd = kit::keep(pd);
    L.DataFrame = kit::keep(pd.attr("DataFrame"));
    L.Series = kit::keep(pd.attr("Series"));
    L.ndarray = kit::keep(np.attr("ndarray"));
    L.np_dtype = kit::keep(np.attr("dtype"));
    L.ascontiguousarray = kit::keep(np.attr("ascontiguousarray"));
    L.unique = kit::keep(np.attr("unique"));
    // Reading a text column as dates is a test here: pandas' notice that it
    // could not guess a date format is expected and not shown.
    L.to_datetime = kit::keep(kit::silence_warnings(pd.attr("to_datetime"), "Could not infer format"));
    L.isna = kit::keep(pd.attr("isna"));
    L.pd_unique = kit::keep(pd.attr("unique"));
    L.check_nan = kit::keep(checks.attr("check_nan"));
    L.check_inf = kit::keep(checks.attr("check_inf"));
    L.count_duplicate = kit::keep(checks.attr("_count_duplicate"));
    L.check_type = kit::keep(checks.attr("check_type"));
    L.float_cells = kit::keep(checks.attr("_float_cells"));
    L.split_cells = kit::keep(checks.attr("_split_cells"));
    L.split_few_cells = kit::keep(checks.attr("_split_few_cells"));
    L.count_cells = kit::keep(checks.attr("_count_cells"));
    L.distinct_cells = kit::keep(checks.attr("_distinct_cells"));
    L.count_cells_many = kit::keep(checks.attr("_count_cells_many"));
    L.cell_counts = kit::keep(checks.attr("_cell_counts"));
    L.NUMERICAL = kit::keep(consts.attr("NUMERICAL"));
    L.CATEGORICAL = kit::keep(consts.attr("CATEGORICAL"));
    L.MIXED = kit::keep(consts.attr("MIXED"));
    L.DATE = kit::keep(consts.attr("DATE"));

    kit::def(m, "analyze_overview", {arg("data"), arg("feature_types", nullptr)},
             [](Call& c) -> object { return analyze_overview(c["data"], c["feature_types"]); },
             "Analyze the whole dataset.\n\n"
             "Parameters\n----------\n"
             "data : np.ndarray or pd.DataFrame\n    The data to be analyzed.\n"
             "feature_types : list or tuple, default=None\n"
             "    The feature types of the data's columns, one per column. When None, the types\n"
             "    found by `check_type` are used.\n\n"
             "Returns\n-------\ndict\n"
             "    \"samples\", \"features\", the number of columns of each type, \"duplicated\",\n"
             "    \"missing cells\", \"missing cells (%)\", \"infinite cells\" and \"infinite cells (%)\".\n");

    kit::def(m, "analyze_numerical", {arg("name"), arg("data")},
             [](Call& c) -> object { return analyze_numerical(c["name"], c["data"]); },
             (std::string("Analyze one numerical feature.\n\n") + kColumnParams +
              "\nReturns\n-------\ndict\n"
              "    \"type\", \"name\", \"missing\", \"inf\", \"unique\", \"mean\", \"std\", \"min\", \"25%\",\n"
              "    \"median\", \"75%\" and \"max\" of the values that are neither missing nor infinite.\n")
                 .c_str());

    kit::def(m, "analyze_categorical", {arg("name"), arg("data")},
             [](Call& c) -> object { return analyze_categorical(c["name"], c["data"]); },
             (std::string("Analyze one categorical feature.\n\n") + kColumnParams +
              "\nReturns\n-------\ndict\n"
              "    \"type\", \"name\", \"missing\", \"unique\", \"categories\", \"counts\", \"percentage\",\n"
              "    and \"top1\" to \"top3\" with their counts for the most frequent categories.\n")
                 .c_str());

    kit::def(m, "_summarize_table", {arg("frame"), arg("names"), arg("types"), arg("histogram_bins", 0)},
             [](Call& c) -> object {
                 size_t bins = (size_t) kit::to_integer(c["histogram_bins"], "histogram_bins", 0, kMaxHistogramBins);
                 return summarize_table(c["frame"], c["names"], c["types"], bins);
             },
             "(overview, records, histograms): the overview of `frame` and the statistics of its columns `names` "
             "by their types, None for a column of another type; with `histogram_bins`, histograms maps the name "
             "of a number column summarised on the workers to the (edges, counts) of its summarised values in that "
             "many even bins (what plotvane's histplot counts), when it has any.");

    kit::def(m, "analyze_mixed", {arg("name"), arg("data")},
             [](Call& c) -> object { return analyze_mixed(c["name"], c["data"]); },
             (std::string("Analyze one mixed type feature.\n\n") + kColumnParams +
              "\nReturns\n-------\ndict\n"
              "    The numerical statistics of the numeric values and the categories, counts and\n"
              "    percentages of the other values.\n")
                 .c_str());

    kit::def(m, "analyze_date", {arg("name"), arg("data")},
             [](Call& c) -> object { return analyze_date(c["name"], c["data"]); },
             (std::string("Analyze one date feature.\n\n") + kColumnParams +
              "\nReturns\n-------\ndict\n"
              "    \"type\", \"name\", \"missing\", \"unique\", \"min\", \"max\" and \"range_days\".\n")
                 .c_str());
}
