// Summary statistics of a data part: the overview of the table and one
// statistics record per column, computed by velkor.data.utils.statistics on
// each column by its type, with a chart of the missing values and one
// distribution chart per numerical or categorical column.
#include "../analysis_common.h"
#include <velkor/records_table.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(Summary statistics of a data part.

Every column of the data part (input features, target, sample weight and
prediction columns alike) is summarised by its feature type: numerical columns
by their missing and infinite counts, distinct values, mean, standard deviation
and quantiles; categorical columns by their missing count, distinct categories
and the three most frequent categories; mixed and date columns by their own
statistics, kept in the result's value.

Parameters
----------
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.

Returns
-------
ValidationResult
    key : "data_summary"
    data : the dataset's name
    inputs : the arguments of this call
    value : dict with "summary" (the overview of the part) and "numerical",
        "categorical", "mixed", "date" (column name to its statistics)
    table : dict of three data frames: "summary", one row of the overview
        ("samples", "features", "numerical", "categorical", "mixed", "date",
        "duplicated", "missing cells", "missing cells (%)", "infinite cells",
        "infinite cells (%)"); "numerical", one row per numerical column with
        "type", "missing", "inf", "unique", "mean", "std", "min", "25%",
        "median", "75%", "max"; "categorical", one row per categorical column
        with "type", "missing", "unique", "top1", "top1-counts" and "top2",
        "top2-counts", "top3", "top3-counts" where a column has a second or
        third category (all of them when there is no categorical column); both
        feature frames are indexed by the column name, the index named "name"
    options : dict with "missing" (bar chart of the missing values per column)
        and "features" (column name to the 10-bin histogram of a numerical
        column or the bar chart of the category shares of a categorical one,
        at most the 30 most frequent categories)
)doc";

// Both the keys looked up in each numerical record and the column order of the "numerical" frame.
// A name that no record holds gives a column without values and raises no error.
const char* kNumCols[] = {"type", "missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"};
// The columns present for any categorical data; `run` appends the second and third category after
// these when they are needed.
const char* kCatBase[] = {"type", "missing", "unique", "top1", "top1-counts"};
// Limits the bars of a category chart; the shares are still taken of all categories.
const size_t kMaxBars = 30;

// A frame of statistics records (dicts) with the given columns, indexed by name.
object stats_frame(const nb::list& records, const nb::list& columns) {
    handle pd = vd::pd();
    nb::list index;
    nb::list rows;
    for (handle r : records) {
        // The record's "name" becomes the row label and is not among the columns, so each record
        // must carry it.
        index.append(r["name"]);
        nb::dict row;
        for (handle col : columns) {
            // Keys that a record lacks are left out rather than looked up. A column with a single
            // category has no "top2", and its cell stays empty where another column brought "top2"
            // into the frame.
            if (vd::truthy(r.attr("__contains__")(col))) row[col] = r[col];
        }
        rows.append(row);
    }
    // The object type keeps the column names as they are, whether they are strings or numbers, and
    // gives an empty index the same type as a filled one.
    object idx = pd.attr("Index")(index, nb::arg("name") = "name", nb::arg("dtype") = "object");
    // Without records the frame still has its full set of columns, so code that selects a column
    // by name works on an empty result.
    if (nb::len(rows) == 0) return pd.attr("DataFrame")(nb::arg("columns") = columns, nb::arg("index") = idx);
    object built = velkor::records_table::records_frame(rows, columns, idx);
    // An invalid object means that the records builder made no frame. pandas then builds it from
    // the same rows, columns and index, so the two paths have to stay interchangeable.
    if (built.is_valid()) return built;
    return pd.attr("DataFrame")(rows, nb::arg("columns") = columns, nb::arg("index") = idx);
}

// Used for the bins counted along with the statistics and for the histograms drawn from the column
// itself, so that both kinds of chart have the same number of bins.
const size_t kHistogramBins = 10;

// The histogram of the finite values of a numerical column; `record` its
// statistics, `counted_bins` None or the (edges, counts) of its values in the
// histogram's bins, taken with its statistics.
object numeric_chart(handle name, handle column, handle record, handle counted_bins) {
    handle np = vd::np(), pd = vd::pd();
    object v;
    // A NumPy dtype is required because pandas' extension types, such as Int64, also report a kind
    // but can hold pd.NA. They leave `kind` empty and take the converting branch below.
    object dtype = nb::getattr(column, "dtype", nb::none());
    std::string kind = nb::hasattr(dtype, "kind") && nb::isinstance(dtype, np.attr("dtype"))
                           ? nb::cast<std::string>(dtype.attr("kind"))
                           : std::string();
    object chart;
    // Must be tested first: when the bins are already counted, the caller passes None as the
    // column, and the other branches would fail on it.
    if (!counted_bins.is_none()) {
        chart = vd::plotvane().attr("charts").attr("_histplot_of_counts")(counted_bins[0], counted_bins[1]);
    } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
        // Numbers as they are: the record counts the values that are neither
        // missing nor infinite, and the histogram leaves out the others.
        size_t counted = nb::len(column) - nb::cast<size_t>(record["missing"]) - nb::cast<size_t>(record["inf"]);
        // None tells the caller that there is nothing to draw. A column of 100 rows with 90
        // missing and 10 infinite values ends here. The subtraction is unsigned, so the record's
        // counts must come from this very column and not exceed its length.
        if (counted == 0) return nb::none();
        v = column.attr("to_numpy")(nb::arg("dtype") = "float64");
    } else {
        // Text that reads as a number is converted and the rest becomes NaN: "12" gives 12.0 and
        // "abc" gives NaN. `na_value` is needed because pd.NA has no float64 form of its own.
        v = pd.attr("to_numeric")(column, nb::arg("errors") = "coerce")
                .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
        // Here the unusable values are dropped before counting, since the conversion may have
        // turned more cells into NaN than the record counts as missing.
        v = v[np.attr("isfinite")(v)];
        if (nb::len(v) == 0) return nb::none();
    }
    // The chart is already set when it came from the counted bins; the two other branches have
    // filled `v` and still need theirs.
    if (!chart.is_valid()) chart = vd::plotvane().attr("histplot")(nb::arg("x") = v, nb::arg("bins") = kHistogramBins);
    chart.attr("set_xaxis")(nb::arg("axis_name") = name, nb::arg("axis_label_rotate") = 20);
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
    chart.attr("set_title")(nb::str("Histogram of {}").format(name));
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    vd::hide_y_axis_line(chart);
    return chart.attr("render")();
}

// "counts" and "categories" of the record are parallel arrays: position i of both describes the
// same category, so one order has to be applied to the two of them.
object category_chart(handle name, handle stats) {
    handle np = vd::np();
    object counts = stats["counts"];
    if (nb::len(counts) == 0) return nb::none();
    // Sorting the negated counts puts the largest first, and the stable sort keeps ties in their
    // given order: counts of 5, 9 and 5 give the order 1, 0, 2. The slice then keeps the first 30
    // positions.
    object order = np.attr("argsort")(-counts, nb::arg("kind") = "stable")[nb::slice(nb::none(), nb::int_(kMaxBars), nb::none())];
    // Summed before the cut to the largest categories, so the bars are shares of all counted
    // values and add up to less than 1 when categories with values are left out. Counts of 5, 9
    // and 5 give 9/19, 5/19 and 5/19.
    object total = counts.attr("sum")();
    // Converted to text so that numeric categories also reach the chart as labels.
    object labels = nb::borrow(stats["categories"])[order].attr("astype")("str");
    object shares = counts[order] / total;
    object chart = vd::plotvane().attr("barplot")(nb::arg("x") = labels, nb::arg("y") = shares, nb::arg("orient") = "vertical");
    chart.attr("set_xaxis")(nb::arg("axis_name") = name, nb::arg("axis_label_rotate") = 20);
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Percentage", nb::arg("percent") = true);
    chart.attr("set_title")(nb::str("Histogram of {}").format(name));
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    vd::hide_y_axis_line(chart);
    return chart.attr("render")();
}

// The rows of a data part with every column: the main table itself (no
// copy) when the part is all of its rows in order, else get_data_frame's.
object part_frame(handle ds, handle dataset) {
    if (nb::isinstance<nb::str>(dataset) && nb::cast<std::string>(dataset) == "main") {
        // Each attribute is read with None as the default, so a dataset object that lacks one of
        // them goes to the general path instead of failing.
        object data = nb::getattr(ds, "data", nb::none());
        object raw = nb::getattr(ds, "raw_data", nb::none());
        object meta = nb::getattr(ds, "column_meta", nb::none());
        // Equal lengths show that no rows of the raw data are left out of `data`; the list of
        // inactive samples must be empty as well. With 1000 raw rows and 990 in `data`, or with a
        // single inactive sample, the part comes from get_data_frame.
        if (!data.is_none() && !raw.is_none() && !meta.is_none() && nb::len(data) == nb::len(raw)) {
            object inactive = nb::getattr(meta, "inactive_sample_idx", nb::none());
            // This is the dataset's own table and not a copy, so callers may read it but must not
            // write to it.
            if (inactive.is_none() || nb::len(inactive) == 0) return data;
        }
    }
    return ds.attr("get_data_frame")(nb::arg("dataset") = dataset);
}

}  // namespace

// The statistics module and the four type constants are looked up once, and the lambda of `run`
// keeps its own references to them through the capture by value.
VELKOR_MODULE(summary, m) {
    object stats = kit::import("velkor.data.utils.statistics");
    object consts = kit::import("velkor.utils.constants");
    object NUMERICAL = consts.attr("NUMERICAL"), CATEGORICAL = consts.attr("CATEGORICAL");
    object MIXED = consts.attr("MIXED"), DATE = consts.attr("DATE");

    kit::ClassBuilder b(m, "DataSummary");
    kit::analysis_init(b, "data_summary");
    // One pass over the columns sorts the computed records by feature type and draws the charts.
    // The frames, the value dict and the chart of missing values are then assembled from what that
    // pass collected.
    b.method(
        "run", {arg("self"), arg("dataset", "main").type("str")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            // The call makes many small records, frames and charts and calls no
            // code of the user's: the cyclic collector would only walk live objects.
            kit::GcPause building;
            nb::dict inputs = vd::sorted_inputs(c);
            handle ds = nb::getattr(c.self(), "dataset");
            handle pd = vd::pd();
            nb::list names = nb::borrow<nb::list>(ds.attr("all_feature_names"));
            nb::list types = nb::borrow<nb::list>(ds.attr("all_feature_types"));
            object frame = part_frame(ds, c["dataset"]);
            // The loop below addresses name, type and record by one index, so the frame's columns
            // must be in the order of `names`. The selection is skipped when the order already
            // matches, which spares building a second frame.
            if (!nb::borrow(frame.attr("columns").attr("tolist")()).equal(names)) frame = frame[names];

            // Every column at once, the number columns on the call's workers.
            object both = stats.attr("_summarize_table")(frame, names, types, kHistogramBins);
            // The result holds three things: the overview of the table, a list with one record per
            // column in the order of `names`, and a dict from column name to the (edges, counts)
            // of histograms already counted.
            object overview = both[0];
            nb::list computed = nb::borrow<nb::list>(both[1]);
            nb::dict histograms = nb::borrow<nb::dict>(both[2]);
            // The slots are 0 numerical, 1 categorical, 2 mixed and 3 date. `records` uses the
            // first two numbers in the same way, because mixed and date columns get no frame of
            // their own.
            nb::dict by_type[4];
            nb::list records[2];
            nb::list missing_names, missing_counts;
            nb::dict feature_charts;
            for (size_t j = 0; j < nb::len(names); ++j) {
                handle name = names[j];
                object type = nb::borrow(types[j]);
                object record;
                if (type.equal(NUMERICAL)) {
                    record = computed[j];
                    by_type[0][name] = record;
                    records[0].append(record);
                    // The column itself only where its histogram is not counted yet.
                    const bool counted = histograms.contains(name);
                    // Exactly one of the two sources is given: None and the counted bins, or the
                    // column and None. `numeric_chart` relies on this to choose its branch.
                    object chart = numeric_chart(name, counted ? object(nb::none()) : object(frame[name]), record,
                                                 counted ? handle(histograms[name]) : handle(nb::none()));
                    // A numerical column without a finite value has no chart, so its name is
                    // absent from "features" while its record still appears in the table.
                    if (!chart.is_none()) feature_charts[name] = chart;
                } else if (type.equal(CATEGORICAL)) {
                    record = computed[j];
                    by_type[1][name] = record;
                    records[1].append(record);
                    // The record alone is enough here, as it already holds the categories and
                    // their counts.
                    object chart = category_chart(name, record);
                    if (!chart.is_none()) feature_charts[name] = chart;
                } else if (type.equal(MIXED)) {
                    record = computed[j];
                    by_type[2][name] = record;
                } else if (type.equal(DATE)) {
                    record = computed[j];
                    by_type[3][name] = record;
                } else {
                    // A column of any other type is left out altogether, from the value, the
                    // frames and the chart of missing values.
                    continue;
                }
                // Reached for all four known types, so mixed and date columns have a bar too. The
                // two lists grow together to keep each name beside its count, and a count of zero
                // is kept.
                missing_names.append(name);
                missing_counts.append(record["missing"]);
            }

            nb::list num_cols, cat_cols;
            for (const char* k : kNumCols) num_cols.append(k);
            for (const char* k : kCatBase) cat_cols.append(k);
            // A pair of columns is added when at least one record holds the category. Two columns
            // with one and two categories give "top2" and "top2-counts" but no "top3".
            for (const char* top : {"top2", "top3"}) {
                // Starts as true when there are no categorical columns, so the empty frame shows
                // the full set of columns.
                bool any = nb::len(records[1]) == 0;
                for (handle r : records[1])
                    if (vd::truthy(r.attr("__contains__")(top))) any = true;
                if (any) {
                    cat_cols.append(top);
                    cat_cols.append(std::string(top) + "-counts");
                }
            }
            nb::dict table;
            {
                nb::list one = vd::list_of({overview});
                // The overview's own key order decides the column order of the one-row frame.
                nb::list keys = nb::list(overview.attr("keys")());
                object built = velkor::records_table::records_frame(one, keys, pd.attr("RangeIndex")(1));
                // Same fallback as in `stats_frame`: pandas builds the frame when the records
                // builder returns none.
                table["summary"] = built.is_valid() ? built : object(pd.attr("DataFrame")(one));
            }
            table["numerical"] = stats_frame(records[0], num_cols);
            table["categorical"] = stats_frame(records[1], cat_cols);

            nb::dict value;
            value["summary"] = overview;
            // These dicts hold the records themselves with all their keys, while the frames above
            // carry just the listed columns.
            value["numerical"] = by_type[0];
            value["categorical"] = by_type[1];
            value["mixed"] = by_type[2];
            value["date"] = by_type[3];

            object bars = vd::plotvane().attr("barplot")(nb::arg("x") = missing_names, nb::arg("y") = missing_counts,
                                                         nb::arg("orient") = "vertical");
            bars.attr("set_xaxis")(nb::arg("axis_label_rotate") = 20);
            bars.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
            bars.attr("set_title")("Missing Values");
            bars.attr("set_tooltip")(nb::arg("precision") = 4);
            vd::hide_y_axis_line(bars);
            nb::dict options;
            options["missing"] = bars.attr("render")();
            options["features"] = feature_charts;
            // The key is written out here and also given to `analysis_init` above; the two must
            // stay equal.
            return vd::make_result("data_summary", ds, inputs, value, table, options);
        },
        kRunDoc);
    b.finish();
}
