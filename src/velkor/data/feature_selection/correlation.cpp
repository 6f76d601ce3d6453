// Feature selection by the correlation of each input feature with the target.
//
// Numerical features are read as numbers; every other feature, and a
// non-numerical target, by the ordinal codes of its values (ascending order of
// the values).  Each feature's correlation uses the rows where both the
// feature and the target are finite; a feature (or target) that does not vary
// on those rows has no correlation (NaN) and is not selected.
#include "../analysis_common.h"

#include <cctype>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(Select features by their correlation with the target.

Each input feature of the data part is correlated with the target over the rows
where both are present; categorical features (and a categorical target) enter
by the ordinal codes of their values, in ascending order of the values. A
feature is selected when the absolute value of its correlation is at least
`threshold`; a feature that does not vary has no correlation and is not
selected. Sample weights are not used.

Parameters
----------
dataset : str, default="train"
    The data part: "main", "train", "test" or an extra data set.
method : str, default="pearson"
    "pearson", "spearman" or "kendall".
threshold : float, default=0.2
    The smallest absolute correlation of a selected feature, in [0, 1].
random_state : int, default=0
    The random seed (the correlations themselves involve no randomness).

Returns
-------
ValidationResult
    key : "data_fs_corr"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "selected" (the selected feature names, in the dataset's
        feature order) and "correlation" (feature name to correlation)
    table : data frame with the columns "Feature", "Correlation" and
        "Selected", by decreasing absolute correlation (no correlation last)
    options : horizontal bar chart of the correlations with the threshold
        marked on both sides of zero
)doc";

// A column as float64 numbers (NaN where missing or not finite).
object numeric_values(handle column, bool numerical) {
    // Both branches end in one form, a float64 array in which NaN is the single mark of an
    // unusable entry. That lets run find the usable rows of features and target alike with one
    // isnan test.
    handle np = vd::np(), pd = vd::pd();
    object v;
    if (numerical) {
        // Text that does not parse as a number becomes NaN instead of raising, and na_value gives
        // pandas' own missing marker a float form.
        v = pd.attr("to_numeric")(column, nb::arg("errors") = "coerce").attr("to_numpy")(nb::arg("dtype") = "float64",
                                                                                        nb::arg("na_value") = np.attr("nan"));
    } else {
        // The codes are built from the plain values, so a category order stored in the column has
        // no effect: "b", "a", "c", "a" give 1, 0, 2, 0. The cast to float64 yields a new,
        // writable array that can hold NaN, which integer codes cannot.
        object codes = pd.attr("Categorical")(column.attr("to_numpy")()).attr("codes").attr("astype")("float64");
        // Pandas codes a missing value as -1. Left as it is, it would count as a category below
        // the lowest real one.
        codes[codes.attr("__lt__")(0)] = np.attr("nan");
        v = codes;
    }
    // Infinities join the missing values here, since isfinite is false for both; one infinite
    // entry would otherwise turn the means and the correlation into NaN.
    v[np.attr("logical_not")(np.attr("isfinite")(v))] = np.attr("nan");
    return v;
}

}  // namespace

VELKOR_MODULE(correlation, m) {
    object rankdata = kit::import_attr("scipy.stats", "rankdata");
    object kendalltau = kit::import_attr("scipy.stats", "kendalltau");
    object NUMERICAL = kit::import_attr("velkor.utils.constants", "NUMERICAL");

    kit::ClassBuilder b(m, "FeatureSelectCORR");
    kit::analysis_init(b, "data_fs_corr");
    // The target is converted once, then each feature is converted and correlated on its own rows.
    // Selection, table and chart are all derived from the resulting vector, which stays in the
    // dataset's feature order.
    b.method(
        "run",
        {arg("self"), arg("dataset", "train").type("str"), arg("method", "pearson").type("str"),
         arg("threshold", 0.2).type("float"), arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle ds = nb::getattr(c.self(), "dataset");
            handle np = vd::np(), pd = vd::pd();
            std::string method = vd::check_choice(c["method"], "method", {"pearson", "spearman", "kendall"});
            double threshold = vd::check_range(c["threshold"], "threshold", 0.0, 1.0);
            vd::seed_global(c["random_state"]);

            object target = ds.attr("target_feature_name");
            if (target.is_none()) kit::raise(PyExc_ValueError, "Correlation feature selection needs a target; set one with set_target.");
            object frame = ds.attr("get_data_frame")(nb::arg("dataset") = c["dataset"]);
            nb::list names = nb::borrow<nb::list>(ds.attr("feature_names"));
            nb::list types = nb::borrow<nb::list>(ds.attr("feature_types"));
            if (nb::len(names) == 0) kit::raise(PyExc_ValueError, "The dataset has no input feature to select from.");
            // The target's values and its mask of usable rows do not depend on the feature, so
            // they are computed before the loop and reused in it.
            object y = numeric_values(frame[target], nb::borrow(ds.attr("target_feature_type")).equal(NUMERICAL));
            object y_ok = np.attr("logical_not")(np.attr("isnan")(y));

            std::vector<double> corr;
            for (size_t j = 0; j < nb::len(names); ++j) {  // one vectorised computation per feature
                // Names and types are parallel lists: types[j] decides how the column names[j] is
                // read.
                object x = numeric_values(frame[names[j]], nb::borrow(types[j]).equal(NUMERICAL));
                // Rows are dropped per feature, so a gap in one feature does not cost another
                // feature that row. Two correlations may therefore rest on different numbers of
                // rows.
                object ok = np.attr("logical_and")(y_ok, np.attr("logical_not")(np.attr("isnan")(x)));
                object xs = x[ok], ys = y[ok];
                double r = std::nan("");
                // The length is tested first because ptp raises on an empty array. The target's
                // spread must be tested again for each feature: with y = 1, 1, 2 and x = 3, 5, NaN
                // the remaining target values are 1, 1, and r stays NaN.
                if (nb::len(xs) >= 2 && nb::cast<double>(np.attr("ptp")(xs)) > 0 && nb::cast<double>(np.attr("ptp")(ys)) > 0) {
                    if (method == "kendall") {
                        r = nb::cast<double>(kendalltau(xs, ys).attr("statistic"));
                    } else {
                        if (method == "spearman") {
                            // Spearman's coefficient is Pearson's on ranks, with ties sharing
                            // their mean rank: 10, 20, 20 become 1, 2.5, 2.5. Ranking has to
                            // follow the row filter, or dropped rows would leave gaps in the
                            // ranks.
                            xs = rankdata(xs);
                            ys = rankdata(ys);
                        }
                        // corrcoef returns a 2 x 2 matrix with ones on its diagonal; entry (0, 1)
                        // is the correlation of the pair.
                        r = nb::cast<double>(np.attr("corrcoef")(xs, ys)[nb::make_tuple(0, 1)]);
                    }
                    r = std::max(-1.0, std::min(1.0, r));
                }
                corr.push_back(r);
            }
            object corr_arr = np.attr("asarray")(nb::cast(corr), nb::arg("dtype") = "float64");
            object names_arr = np.attr("asarray")(names, nb::arg("dtype") = "object");
            object absval = np.attr("abs")(corr_arr);
            // NaN is replaced by -1, which is below any threshold in [0, 1], so a feature without
            // a correlation stays out even at threshold 0.
            object selected = np.attr("greater_equal")(np.attr("nan_to_num")(absval, nb::arg("nan") = -1.0), threshold);

            // Decreasing absolute correlation, features without one last (stable).
            object order = np.attr("argsort")(-np.attr("nan_to_num")(absval, nb::arg("nan") = -1.0), nb::arg("kind") = "stable");
            nb::dict cols;
            // One index array reorders all three columns, which keeps their rows together.
            // Correlations 0.5, NaN, -0.7 give the sort keys -0.5, 1, -0.7 and so the order 2, 0,
            // 1.
            cols["Feature"] = names_arr[order];
            cols["Correlation"] = corr_arr[order];
            cols["Selected"] = selected[order];
            object table = pd.attr("DataFrame")(cols);

            nb::dict correlation;
            for (size_t j = 0; j < corr.size(); ++j) correlation[names[j]] = nb::float_(corr[j]);
            nb::dict value;
            // The mask is applied to the unsorted names, which keeps the dataset's feature order
            // here while the table is sorted by strength.
            value["selected"] = nb::list(names_arr[selected].attr("tolist")());
            value["correlation"] = correlation;

            // Largest absolute correlation at the top of the horizontal bars.
            object rev = order[nb::slice(nb::none(), nb::none(), nb::int_(-1))];
            object chart = vd::plotvane().attr("barplot")(nb::arg("x") = names_arr[rev].attr("astype")("str"),
                                                          nb::arg("y") = corr_arr[rev], nb::arg("orient") = "horizontal");
            // Selection compares absolute values, so a strong negative correlation counts as well
            // and the limit is drawn at both +threshold and -threshold.
            chart.attr("add_vline")(threshold, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
            chart.attr("add_vline")(-threshold, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
            std::string m_name = method;
            m_name[0] = (char) std::toupper(m_name[0]);
            chart.attr("set_xaxis")(nb::arg("axis_name") = m_name + " Correlation");
            chart.attr("set_title")("Feature Selection (CORR)");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            return vd::make_result("data_fs_corr", ds, inputs, value, table, chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
