// Two-sample drift test between two data parts of a dataset (or chosen rows
// of them): the distance between the distributions of every active feature
// and of the target, from velkor.vazuzovod.utils.distance_utils.
#include "../analysis_common.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Handed to b.method below as the text for run. The defaults quoted here are written out again in
// the argument list there, so a change to one has to be made in both.
const char* kRunDoc = R"doc(Test two samples of the dataset for distribution drift, column by column.

The distribution of every active feature and of the target in the first
sample is compared with that in the second sample. A sample is a data part,
or the rows of a data part at the given positions.

Parameters
----------
dataset1 : str, default="train"
    The data part of the first sample: "main", "train", "test" or an extra
    data set.
dataset2 : str, default="test"
    The data part of the second sample.
sample_idx1 : tuple of int or np.ndarray, default=None
    Row positions within `dataset1` that form the first sample (a list,
    tuple or integer array, in the given order, repeats included); None
    uses every row.
sample_idx2 : tuple of int or np.ndarray, default=None
    Row positions within `dataset2` that form the second sample; None uses
    every row.
name1 : str, default=None
    The name of the first sample in the charts; None uses `dataset1`.
name2 : str, default=None
    The name of the second sample; None uses `dataset2`. The two names must
    differ.
distance_metric : str, default="PSI"
    "PSI" (population stability index), "WD1" (Wasserstein-1 distance) or
    "KS" (Kolmogorov-Smirnov statistic).
psi_method : str, default="uniform"
    The bins of the PSI of a numerical column, taken on both samples
    together: "uniform" (equal width) or "quantile" (equal counts).
psi_bins : int, default=10
    The number of PSI bins of a numerical column.

Returns
-------
ValidationResult
    key : "drift_check"
    data : the dataset's name
    inputs : the arguments of this call as given, keys in alphabetical order
    value : dict with "Distance_Scores", the distance of every column by
        name, largest first
    table : the columns ("Name") with their distances ("Distance_Scores"),
        largest first
    options : dict with "summary" (horizontal bar chart of the distances) and
        "density" (per column name, the density curves of a numerical column
        or the category shares of the others in the two samples)
)doc";

// Set by the module initialiser before run can call sample(). A handle holds no reference of its
// own, which is why the import goes through kit::keep.
handle np;

// The rows `idx` (a list, tuple or array of positions; None: every row) of
// the part's features with its target as the last column.
object sample(handle ds, handle part, handle idx, const char* which) {
    object got = ds.attr("get_X_y_data")(nb::arg("dataset") = part);
    // Any iterable is turned into a tuple, then its length is checked, which gives the error
    // Python raises when unpacking into three names. The third item is not used here.
    nb::tuple xyw = nb::tuple(got);
    if (nb::len(xyw) != 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    object X = np.attr("asarray")(xyw[0]);
    object y = np.attr("asarray")(xyw[1]);
    // A flat target of shape (100,) becomes (100, 1), because hstack can only join it to a
    // two-dimensional X if it has two dimensions as well.
    y = y.attr("reshape")(nb::len(y), -1);
    if (!idx.is_none()) {
        object rows = np.attr("asarray")(idx);
        // numpy turns an empty list into a float64 array and refuses floats as indices. The cast
        // lets an empty selection reach the row check below, which names the sample at fault.
        if (nb::cast<size_t>(rows.attr("size")) == 0) rows = rows.attr("astype")("int64");
        // Flattening turns a single position or a column of positions into a one-dimensional
        // index, so X stays two-dimensional after the selection.
        rows = rows.attr("reshape")(-1);
        // Indexing with an integer array keeps order and repeats: positions [2, 0, 2] give three
        // rows, the first and last equal. The target must take the same rows, or features and
        // targets would no longer belong together.
        X = X[rows];
        y = y[rows];
    }
    if (nb::len(X) == 0)
        kit::raise(PyExc_ValueError, std::string("The ") + which + " sample (" + kit::str_of(part) +
                                         ") has no rows: there is nothing to compare.");
    // With k features the result has k + 1 columns, the target last. run appends the target's name
    // and type last to match.
    return np.attr("hstack")(vd::list_of({X, y}));
}

}  // namespace

VELKOR_MODULE(drift_check, m) {
    np = kit::keep(kit::import("numpy"));
    kit::import("typing");
    kit::import("pandas");
    // Both objects are looked up once at import and captured by value in the lambda, so each call
    // to run uses these references without another lookup.
    object get_data_distance = kit::import_attr("velkor.vazuzovod.utils.distance_utils", "get_data_distance");
    object ValidationResult = kit::import_attr("velkor.utils.results", "ValidationResult");

    kit::ClassBuilder b(m, "DriftCheckTest");
    kit::analysis_init(b, "drift_check");
    b.method("run",
             {arg("self"), arg("dataset1", "train").type("str"), arg("dataset2", "test").type("str"),
              arg("sample_idx1", nullptr).type("Union[Tuple[int], np.ndarray]"),
              arg("sample_idx2", nullptr).type("Union[Tuple[int], np.ndarray]"), arg("name1", nullptr).type("str"),
              arg("name2", nullptr).type("str"), arg("distance_metric", "PSI").type("str"),
              arg("psi_method", "uniform").type("str"), arg("psi_bins", 10).type("int")},
             [get_data_distance, ValidationResult](Call& c) -> object {
                 kit::check_declared(c);
                 // Taken before the names are defaulted, so a name1 left as None is reported as
                 // None in the result and not as the part name.
                 nb::dict inputs = vd::sorted_inputs(c);
                 object name1 = c["name1"].is_none() ? nb::borrow(c["dataset1"]) : nb::borrow(c["name1"]);
                 object name2 = c["name2"].is_none() ? nb::borrow(c["dataset2"]) : nb::borrow(c["name2"]);
                 // Comparing two row sets of one part needs explicit names: "train" against
                 // "train" with both names None stops here, while name2="late" passes. The test
                 // comes before any data is fetched.
                 if (name1.equal(name2)) kit::raise(PyExc_ValueError, "name1 and name2 should be different.");
                 handle ds = nb::getattr(c.self(), "dataset");
                 // Each index applies to its own part; None takes the whole part.
                 object X1 = sample(ds, c["dataset1"], c["sample_idx1"], "first");
                 object X2 = sample(ds, c["dataset2"], c["sample_idx2"], "second");
                 // The list call makes a new list, so the append leaves the dataset's own feature
                 // names untouched.
                 nb::list names = nb::borrow<nb::list>(kit::builtin("list")(ds.attr("feature_names")));
                 names.append(ds.attr("target_feature_name"));
                 // Copied for the same reason. Names, types and sample columns are matched by
                 // position, so all three must keep the features in order with the target at the
                 // end.
                 nb::list types = nb::borrow<nb::list>(kit::builtin("list")(ds.attr("feature_types")));
                 types.append(ds.attr("target_feature_type"));
                 // X and Y are the first and second sample here, not features and target; each
                 // already contains its target column.
                 object res = get_data_distance(nb::arg("X") = X1, nb::arg("Y") = X2, nb::arg("x_name") = name1,
                                                nb::arg("y_name") = name2, nb::arg("feature_names") = names,
                                                nb::arg("feature_types") = types,
                                                nb::arg("distance_metric") = c["distance_metric"],
                                                nb::arg("psi_method") = c["psi_method"], nb::arg("psi_bins") = c["psi_bins"]);
                 nb::tuple pair = nb::tuple(res);
                 if (nb::len(pair) != 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
                 object distances = pair[0];
                 nb::dict value;
                 value["Distance_Scores"] = distances;
                 nb::dict cols;
                 // Keys and values of a dict come out in the same order, so each name stays beside
                 // its distance. Nothing is sorted here: the table keeps the order in which
                 // get_data_distance returned the columns.
                 cols["Name"] = kit::builtin("list")(distances.attr("keys")());
                 cols["Distance_Scores"] = kit::builtin("list")(distances.attr("values")());
                 object table = vd::pd().attr("DataFrame")(cols);
                 // The second item of the pair is passed on unchanged as the options.
                 return ValidationResult(nb::arg("key") = nb::getattr(c.self(), "key"), nb::arg("data") = ds.attr("name"),
                                         nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = pair[1],
                                         nb::arg("inputs") = inputs);
             },
             kRunDoc);
    b.finish();
}
