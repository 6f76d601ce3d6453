// A random subsample of the rows of a data part, optionally stratified by a
// column, drawn with scikit-learn's train_test_split after seeding the global
// generator.  The chosen rows are returned as positions in the main table, the
// form that `set_active_samples` takes.
#include "../analysis_common.h"

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Draws the sample in terms of positions 0 to n-1 within the data part and translates them only at
// the end. `run` checks the arguments, asks the dataset for the part's row numbers, and lets
// `sample_count` turn `sample_size` into a count k. The sorted positions then index two parallel
// arrays: the row numbers, giving `sample_idx`, and the class labels, giving the sample's side of
// the table and chart. Both arrays must therefore list the part's rows in the same order.
const char* kRunDoc = R"doc(Draw a random subsample of rows.

The rows are drawn without replacement after seeding the random generator with
`random_state`. With `stratify`, every class of that column keeps its share of
the rows (missing values form a class of their own); without `shuffle`, the
first rows of the part are taken.

Parameters
----------
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
sample_size : int or float, default=0.2
    A number of rows (an int from 1 to the number of rows), or a share of the
    rows (a float in (0, 1]; the number of rows is rounded down).
shuffle : bool, default=True
    Shuffle the rows before sampling; False takes the first rows.
stratify : str, default=None
    A column whose classes keep their shares (needs `shuffle`).
random_state : int, default=0
    The random seed.

Returns
-------
ValidationResult
    key : "data_subsample_random"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "sample_idx", the chosen rows (ascending int64 array):
        positions in the main table for "main", "train" and "test" (what
        `set_active_samples` takes), positions in its own table for an extra
        data set
    table : data frame of the row counts and shares per class of the data part
        and of the sample ("Group", "Data Count", "Data Share", "Sample Count",
        "Sample Share"); the classes are those of `stratify`, else of a
        categorical target, else one group "All"
    options : bar chart of the class shares in the data part and in the sample
)doc";

// PyObject_IsInstance reports an error as -1. Turning it into an exception keeps a failed test
// from passing as "no" with a Python error still pending.
bool is_instance(handle o, handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Number of rows a `sample_size` asks for out of n.
size_t sample_count(handle size, size_t n) {
    handle np = vd::np();
    // Must come before the integer test: a Python bool is an int, so True would otherwise ask for
    // one row.
    if (PyBool_Check(size.ptr()) || is_instance(size, np.attr("bool_")))
        kit::raise_arg_type("sample_size", "int or float", size);
    // NumPy integers are not Python ints and need their own test. The type decides the meaning: 1
    // asks for one row, 1.0 for all of them.
    if (PyLong_Check(size.ptr()) || is_instance(size, np.attr("integer"))) {
        object k = nb::int_(size);  // of any size: compared before it is narrowed
        if (k < nb::int_(1) || k > nb::int_(n))
            kit::raise(PyExc_ValueError, "sample_size must lie between 1 and the number of rows (" + std::to_string(n) +
                                             "); got " + kit::str_of(k) + ".");
        return nb::cast<size_t>(k);
    }
    if (PyFloat_Check(size.ptr()) || is_instance(size, np.attr("floating"))) {
        double s = nb::cast<double>(nb::float_(size));
        // Written as a negated condition so that NaN, for which every comparison is false, is
        // refused as well.
        if (!(s > 0.0 && s <= 1.0))
            kit::raise(PyExc_ValueError, "sample_size as a share must lie in (0, 1]; got " + kit::repr_of(size) + ".");
        // The small addition makes up for binary rounding before the floor: 0.29 * 100 gives
        // 28.999999999999996, which would otherwise yield 28 rows instead of 29. Real fractions
        // still round down, so 0.2 of 7 rows (1.4) gives 1.
        size_t k = (size_t) std::floor(s * (double) n + 1e-9);
        if (k > n) k = n;
        // A valid share can still round down to nothing: 0.2 of 4 rows is 0.8, hence 0. Refusing
        // it keeps k at 1 or more, and `run` later divides by k.
        if (k == 0)
            kit::raise(PyExc_ValueError, "sample_size " + kit::repr_of(size) + " of " + std::to_string(n) +
                                             " rows selects no row.");
        return k;
    }
    kit::raise_arg_type("sample_size", "int or float", size);
}

// Class labels (as text, missing as "NaN") of a column of the part.
object group_labels(handle column) {
    // Rebuilding the column as plain objects drops its index and any categorical type, which would
    // not accept "NaN" as a new value.
    object s = vd::pd().attr("Series")(column.attr("to_numpy")(), nb::arg("dtype") = "object");
    // Missing cells are found before the conversion to text, which would turn None into the
    // ordinary word "None". Having text throughout also lets `run` sort the classes of a column
    // with mixed types.
    object missing = s.attr("isna")();
    return s.attr("astype")("str").attr("mask")(missing, "NaN").attr("to_numpy")(nb::arg("dtype") = "object");
}

}  // namespace

VELKOR_MODULE(random, m) {
    object train_test_split = kit::import_attr("sklearn.model_selection", "train_test_split");
    object CATEGORICAL = kit::import_attr("velkor.utils.constants", "CATEGORICAL");

    kit::ClassBuilder b(m, "SubsampleRandom");
    kit::analysis_init(b, "data_subsample_random");
    b.method(
        "run",
        {arg("self"), arg("dataset", "main").type("str"), arg("sample_size", 0.2), arg("shuffle", true).type("bool"),
         arg("stratify", nullptr).type("str"), arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle ds = nb::getattr(c.self(), "dataset");
            handle np = vd::np(), pd = vd::pd();
            bool shuffle = vd::truthy(c["shuffle"]);
            handle stratify = c["stratify"];
            if (!stratify.is_none()) {
                if (!vd::truthy(object(ds.attr("all_feature_names")).attr("__contains__")(stratify)))
                    kit::raise(PyExc_ValueError, "stratify must name a column of the dataset; got " + kit::repr_of(stratify) + ".");
                // Tested here because scikit-learn's own refusal would not be reached when all
                // rows are taken and the split is skipped.
                if (!shuffle) kit::raise(PyExc_ValueError, "A stratified subsample needs shuffle=True.");
            }

            object rows = ds.attr("get_sample_idx")(nb::arg("dataset") = c["dataset"]);
            size_t n = nb::len(rows);
            if (n == 0) kit::raise(PyExc_ValueError, "The data part has no row to sample from.");
            size_t k = sample_count(c["sample_size"], n);

            // The classes shown in the table: the stratifying column, else a categorical target.
            object group_col = nb::borrow(stratify);
            // The categorical target only groups the table and the chart; it does not stratify the
            // draw.
            if (group_col.is_none()) {
                object target = ds.attr("target_feature_name");
                if (!target.is_none() && nb::borrow(ds.attr("target_feature_type")).equal(CATEGORICAL)) group_col = target;
            }
            object labels = group_col.is_none() ? object(np.attr("full")(n, "All", nb::arg("dtype") = "object"))
                                                 : group_labels(ds.attr("get_data_frame")(nb::arg("dataset") = c["dataset"])[group_col]);

            vd::seed_global(c["random_state"]);
            object positions = np.attr("arange")(n);
            object chosen;
            // Taking every row needs its own branch, since train_test_split refuses a split that
            // leaves the other side empty.
            if (k == n) {
                chosen = positions;
            } else {
                nb::dict kw;
                // Passed as an integer, k is a row count and the rounding done in `sample_count`
                // stands; a float would be read as a share.
                kw["train_size"] = nb::int_(k);
                kw["shuffle"] = nb::bool_(shuffle);
                kw["random_state"] = shuffle ? nb::borrow(c["random_state"]) : object(nb::none());
                // Set only when the caller asked for it, so labels taken from the target have no
                // influence here. scikit-learn then needs at least two rows per class and as many
                // rows on each side as there are classes: with 10 rows and 3 classes, k = 9 leaves
                // 1 row over and raises ValueError.
                if (!stratify.is_none()) kw["stratify"] = labels;
                chosen = train_test_split(positions, **kw)[0];
            }
            // A shuffled draw arrives in random order. With `rows` = [4, 7, 9, 12] and a draw of
            // [3, 1], sorting gives [1, 3] and `sample_idx` becomes [7, 12].
            chosen = np.attr("sort")(chosen);
            object sample_idx = rows[chosen].attr("astype")("int64");

            // Class counts and shares in the part and in the sample.
            object all_counts = pd.attr("Series")(labels).attr("value_counts")(nb::arg("sort") = false);
            object sample_counts = pd.attr("Series")(labels[chosen]).attr("value_counts")(nb::arg("sort") = false);
            object groups = all_counts.attr("index").attr("sort_values")();
            all_counts = all_counts.attr("reindex")(groups);
            // A class without a drawn row is absent from `sample_counts`. Filling in 0 keeps its
            // line in the table; the default NaN could not be converted to int64 below.
            sample_counts = sample_counts.attr("reindex")(groups, nb::arg("fill_value") = 0);
            nb::dict cols;
            cols["Group"] = groups.attr("to_numpy")();
            cols["Data Count"] = all_counts.attr("to_numpy")().attr("astype")("int64");
            cols["Data Share"] = all_counts.attr("to_numpy")() / nb::float_((double) n);
            cols["Sample Count"] = sample_counts.attr("to_numpy")().attr("astype")("int64");
            cols["Sample Share"] = sample_counts.attr("to_numpy")() / nb::float_((double) k);
            object table = pd.attr("DataFrame")(cols);

            handle pv = vd::plotvane();
            // The chart takes long-form data, the part's bars first and the sample's after them.
            // For classes A and B, x is A, B, A, B and the labels are Data, Data, Sample, Sample,
            // so `repeat` has to match this order.
            object x = np.attr("concatenate")(vd::list_of({cols["Group"], cols["Group"]}));
            object y = np.attr("concatenate")(vd::list_of({cols["Data Share"], cols["Sample Share"]}));
            object label = np.attr("repeat")(np.attr("array")(vd::list_of({nb::str("Data"), nb::str("Sample")})),
                                             nb::len(groups));
            object chart = pv.attr("barplot")(nb::arg("x") = x, nb::arg("y") = y, nb::arg("label") = label,
                                              nb::arg("orient") = "vertical");
            chart.attr("set_xaxis")(nb::arg("axis_name") = group_col.is_none() ? object(nb::none()) : group_col,
                                    nb::arg("axis_label_rotate") = 20);
            chart.attr("set_yaxis")(nb::arg("axis_name") = "Share");
            chart.attr("set_title")("Random Subsample");
            chart.attr("set_legend")();
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            vd::hide_y_axis_line(chart);

            nb::dict value;
            value["sample_idx"] = sample_idx;
            return vd::make_result("data_subsample_random", ds, inputs, value, table, chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
