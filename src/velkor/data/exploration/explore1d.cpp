// One-variable exploration: the distribution of one column of a data part as
// a density curve or a histogram (numerical) or as the shares of its
// categories (categorical).  Rows are sampled but not cleaned; the categories
// are counted in one pass over the column (missing values are no category).
#include "../analysis_common.h"

#include <velkor/core/colstats.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Handed to b.method after the lambda as the text of run. The defaults it states, such as 10 bins
// and a density plot, have to be kept in step with the argument list there.
const char* kRunDoc = R"doc(Chart the distribution of one variable.

Parameters
----------
feature : str
    The column to chart, a name of the dataset's `all_feature_names`.
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
plot_type : str, default="density"
    For a numerical column: "density" (a filled kernel density curve) or
    "histogram". A categorical column is always drawn as bars of the shares
    (fractions of 1) of its categories, in ascending order of the categories;
    missing values are not counted.
bins : int, default=10
    The number of histogram bins.
sample_size : int, default=None
    The largest number of rows used; a part with more rows is sampled (without
    replacement, after seeding NumPy's global generator with `random_state`).
    None uses every row.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "data_explore_1d"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    options : the chart
)doc";

// Categories of a column in ascending order and how often each occurs
// (missing values left out).  An object column is first counted by object
// identity (the cells of a category are mostly one shared object), then the
// few distinct objects are merged by value; a column of mostly distinct
// objects is counted by value directly.
std::pair<object, object> category_counts(handle name, handle values, handle analyze_categorical) {
    handle np = vd::np();
    size_t n = nb::len(values);
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    // Only an object array stores pointers that can be counted by identity; other dtypes, and
    // object columns under 4096 rows, go straight to the count by value at the end.
    if (kind == "O" && n >= 4096) {
        // The pointer loop needs the cells packed one after another, which a strided view does not
        // give. The array must stay alive while ptrs is in use, since the address taken from it
        // holds no reference.
        object arr = np.attr("ascontiguousarray")(values);
        object data = arr.attr("__array_interface__")["data"];
        const uint64_t* ptrs = reinterpret_cast<const uint64_t*>(nb::cast<uintptr_t>(data[0]));
        static_assert(sizeof(PyObject*) == sizeof(uint64_t), "object pointers are read as 64-bit keys");
        // The cells are compared as plain integers, so no Python comparison runs here. Two equal
        // strings stored as separate objects count as two keys at this stage.
        velkor::core::colstats::Counts by_object = velkor::core::colstats::count_values(ptrs, n);
        size_t k = by_object.first.size();
        // The shortcut is kept only when at most one cell in eight is a distinct object: with 4096
        // rows, up to 512 of them. Above that the merge by value would save little, and the whole
        // column is counted instead.
        if (k <= n / 8) {
            std::vector<int64_t> first(by_object.first.begin(), by_object.first.end());
            // One representative cell per distinct object, in the same order as the weights below;
            // the two arrays must stay parallel for the masking further down.
            object objects = arr.attr("take")(kit::to_numpy(std::move(first)));
            object weights = kit::to_numpy(std::move(by_object.count)).attr("astype")("float64");
            // Only the categories are taken from this result. Its counts would see each
            // representative once, not the number of rows that share it.
            object stats = analyze_categorical(name, objects);
            object categories = stats["categories"];
            // Gives each representative its position among the categories, or -1 where it matches
            // none, as with a missing value.
            object idx = vd::pd().attr("Index")(categories, nb::arg("dtype") = "object").attr("get_indexer")(objects);
            object present = np.attr("greater_equal")(idx, 0);
            // bincount refuses negative positions, so the -1 entries are masked out of positions
            // and weights alike. Weights that fall on one category add up: two equal strings held
            // by 3000 and 1000 rows give 4000. The minimum length keeps a count for each category
            // even if nothing lands on the last ones.
            object counts = np.attr("bincount")(idx[present], nb::arg("weights") = weights[present],
                                                nb::arg("minlength") = nb::len(categories));
            return {categories, counts};
        }
    }
    object stats = analyze_categorical(name, values);
    // Converted to float64 so that both ways out return the same dtype, as the weighted bincount
    // gives floats too.
    return {stats["categories"], np.attr("asarray")(stats["counts"], nb::arg("dtype") = "float64")};
}

}  // namespace

VELKOR_MODULE(explore1d, m) {
    // These objects are looked up once, when the module is set up, and the lambda below captures
    // them by value, so each holds its own reference for as long as run exists.
    object consts = kit::import("velkor.utils.constants");
    object NUMERICAL = consts.attr("NUMERICAL"), CATEGORICAL = consts.attr("CATEGORICAL");
    object analyze_categorical = kit::import_attr("velkor.data.utils.statistics", "analyze_categorical");

    kit::ClassBuilder b(m, "Explore1D", {}, "One-variable exploration: the distribution of one column.");
    kit::analysis_init(b, "data_explore_1d");
    b.method(
        "run",
        {arg("self"), arg("feature").type("str"), arg("dataset", "main").type("str"),
         arg("plot_type", "density").type("str"), arg("bins", 10).type("int"), arg("sample_size", nullptr).type("int"),
         arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            handle pv = vd::plotvane();
            handle feature = c["feature"];
            object names = ds.attr("all_feature_names");
            // The position also serves to read the type further down, as the names and types of
            // the dataset are parallel lists. Looking it up first refuses an unknown name before
            // any data is read.
            size_t fidx = vd::feature_position(names, feature);
            object data = vd::part_matrix(ds, c["dataset"], vd::list_of({feature}));
            object sub = vd::take_rows(data, vd::sample_positions(nb::len(data), c["sample_size"], c["random_state"]));
            // The matrix was requested with a single feature, so the column is at position 0
            // whatever its place in the dataset.
            object values = vd::column(sub, 0);

            object type = ds.attr("all_feature_types")[nb::int_(fidx)];
            std::string name = kit::str_of(feature);
            object chart;
            if (type.equal(NUMERICAL)) {
                object x = vd::as_float(values);
                // The plot type is checked in this branch alone; a categorical column is drawn as
                // bars whatever was passed.
                std::string kind = vd::check_choice(c["plot_type"], "plot_type", {"density", "histogram"});
                if (kind == "density") {
                    chart = pv.attr("kdeplot")(nb::arg("x") = x, nb::arg("common_norm") = false, nb::arg("fill_area") = true);
                    chart.attr("set_yaxis")(nb::arg("axis_name") = "Density");
                    chart.attr("set_title")("Density of " + name);
                } else {
                    chart = pv.attr("histplot")(nb::arg("x") = x, nb::arg("bins") = c["bins"], nb::arg("show_label") = nb::none());
                    chart.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
                    chart.attr("set_title")("Histogram of " + name);
                }
            } else if (type.equal(CATEGORICAL)) {
                auto [categories, counts] = category_counts(feature, values, analyze_categorical);
                object total = counts.attr("sum")();
                // With counts 3 and 1 the total is 4 and the shares are 0.75 and 0.25. When
                // nothing was counted the total is 0, and the counts are kept as they are to avoid
                // dividing by zero.
                object shares = vd::truthy(total) ? object(counts / total) : counts;
                // Categories may be numbers or other objects; as text they serve as bar labels, so
                // a category 1 is labelled "1".
                object labels = vd::np().attr("asarray")(categories, nb::arg("dtype") = "object").attr("astype")("str");
                chart = pv.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = shares, nb::arg("orient") = "vertical");
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Percentage", nb::arg("percent") = true);
                chart.attr("set_title")("Histogram of " + name);
            } else {
                // Raising here keeps the shared styling below from running on a chart that was
                // never assigned.
                kit::raise(PyExc_ValueError, name + " is of type " + kit::str_of(type) +
                                                 ", which cannot be visualized using explore_1d.");
            }
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            vd::hide_y_axis_line(chart);
            chart.attr("set_xaxis")(nb::arg("axis_name") = feature, nb::arg("axis_label_rotate") = 20);
            // The empty handle stands where explore_correlation passes its table: this result has
            // a chart only.
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, handle(), chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
