// Feature selection by the permutation importance of a shallow boosted-tree
// model: the mean score drops, clipped at 0, as shares of their sum.
#include "../analysis_common.h"

#include <velkor/limits.h>
#include <velkor/model_threads.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// This text is handed to b.method as the help of run. The defaults it lists repeat the ones in
// run's argument list below, so a change to either has to be made in both.
const char* kRunDoc = R"doc(Select features by the permutation importance of a boosted-tree model.

A boosted-tree model of depth 2 with 500 trees (VkXGBRegressor or
VkXGBClassifier, by the task type) is fitted on the data part. Each feature's
importance is the mean drop of the model's score (R2 or accuracy) when the
feature's values are shuffled, over `n_repeats` shuffles; negative drops count
as 0, and the importances are divided by their sum. A feature is selected when
its share is strictly greater than `threshold`. When no feature has a positive
importance, every share is 0, nothing is selected, and the value says so under
"note".

Parameters
----------
dataset : str, default="train"
    The data part: "main", "train", "test" or an extra data set.
n_repeats : int, default=10
    The number of shuffles per feature, from 1 to 10000.
threshold : float, default=0.1
    The share of the total importance above which a feature is selected.
random_state : int, default=0
    The seed of the shuffles.

Returns
-------
ValidationResult
    key : "data_fs_xgbperm"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "selected", the names of the selected features in the
        dataset's feature order (and "note" when no feature has a positive
        importance)
    table : "Name", "Importance" (share) and "Selected" of every feature,
        largest share first, labelled by the feature's position
    options : horizontal bar chart of the importance shares with the
        threshold marked
)doc";

}  // namespace

// The Python modules and classes are looked up once, when the module body runs, and the lambda of
// run captures them by value because it is called after this body has returned. The nb::handle
// copies own no reference and count on kit::keep for their lifetime, while the nb::object copies
// own theirs.
VELKOR_MODULE(xgbperm, m) {
    handle np = kit::keep(kit::import("numpy"));
    handle pd = kit::keep(kit::import("pandas"));
    handle mc = kit::keep(kit::import("plotvane"));
    object permutation_importance = kit::import_attr("sklearn.inspection", "permutation_importance");
    object VkXGBRegressor = kit::import_attr("velkor.models", "VkXGBRegressor");
    object VkXGBClassifier = kit::import_attr("velkor.models", "VkXGBClassifier");
    object REGRESSION = kit::import_attr("velkor.utils.constants", "REGRESSION");
    object CLASSIFICATION = kit::import_attr("velkor.utils.constants", "CLASSIFICATION");
    object ValidationResult = kit::import_attr("velkor.utils.results", "ValidationResult");

    kit::ClassBuilder b(m, "FeatureSelectXGBPERM");
    kit::analysis_init(b, "data_fs_xgbperm");
    b.method(
        "run",
        {arg("self"), arg("dataset", "train").type("str"), arg("n_repeats", 10).type("int"),
         arg("threshold", 0.1).type("float"), arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            // A bad repeat count is refused here, before any data is fetched or any of the 500
            // trees is fitted.
            velkor::limits::count(c["n_repeats"], "n_repeats", velkor::limits::kMaxRepeats);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            object ds = nb::getattr(self, "dataset");
            object task = ds.attr("task_type");
            // The model stays a null object when the task type equals neither constant. The
            // is_valid test below turns that into a readable error, and it has to stay ahead of
            // the first use of model.
            object model;
            if (task.equal(REGRESSION))
                model = VkXGBRegressor(nb::arg("max_depth") = 2, nb::arg("n_estimators") = 500);
            else if (task.equal(CLASSIFICATION))
                model = VkXGBClassifier(nb::arg("max_depth") = 2, nb::arg("n_estimators") = 500);
            nb::tuple xyw = nb::tuple(ds.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"]));
            // The length is checked first so that the indexing on the next line is known to find
            // its items.
            if (nb::len(xyw) != 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
            object X = xyw[0], y = xyw[1];
            if (!model.is_valid())
                kit::raise(PyExc_ValueError, "The task type must be " + kit::repr_of(REGRESSION) + " or " +
                                                 kit::repr_of(CLASSIFICATION) + " to fit a model; got " + kit::repr_of(task) + ".");
            // Declared outside the block so that the result outlives the thread guard, which ends
            // before the shares are computed.
            object pi;
            {
                // The boosting library's thread pools (OpenMP) take the CPUs the package's own
                // workers would, for the fit and for every prediction of the shuffles.
                kit::ModelThreads threads(true);
                model.attr("fit")(X, y);
                // The importances are measured on the same rows the model was fitted on. The cost
                // grows with features times repeats: 20 features with 10 repeats mean 200 shuffled
                // scorings. The random_state reaches only the shuffles, not the model, and ravel
                // makes the target one-dimensional for the scoring.
                pi = permutation_importance(nb::arg("estimator") = model, nb::arg("X") = X,
                                            nb::arg("y") = np.attr("ravel")(y), nb::arg("n_repeats") = c["n_repeats"],
                                            nb::arg("random_state") = c["random_state"]);
            }
            // Mean drops of 0.3, -0.05 and 0.1 become 0.3, 0 and 0.1 with a total of 0.4, so the
            // shares are 0.75, 0 and 0.25. Left unclipped, the negative drop would shrink the
            // total to 0.35 and inflate the other shares.
            object imp = np.attr("clip")(pi.attr("importances_mean"), 0, np.attr("inf"));
            double total = nb::cast<double>(nb::float_(imp.attr("sum")()));
            // Without any positive importance the shares are 0 (not undefined)
            // and the value says why nothing is selected.
            object shares = total > 0.0 ? object(imp / nb::float_(total)) : object(np.attr("zeros_like")(imp, nb::arg("dtype") = "float64"));
            object threshold = nb::borrow(c["threshold"]);
            object names = ds.attr("feature_names");
            nb::list selected;
            size_t i = 0;
            // The counter i pairs each name with the share at the same position, so feature_names
            // must be in the column order of X. The comparison is strict: a share equal to the
            // threshold is not selected.
            for (handle name : names) {
                if (vd::truthy(shares[nb::int_(i)].attr("__gt__")(threshold))) selected.append(name);
                ++i;
            }
            nb::dict value;
            value["selected"] = selected;
            // This is the exact negation of the test that chose the shares, so the note appears
            // whenever they were set to 0, including when the total is NaN.
            if (!(total > 0.0))
                value["note"] = "No feature has a positive permutation importance: shuffling any feature leaves the "
                                "model's score as good or better, so every share is 0 and nothing is selected.";

            nb::dict cols;
            // The columns are in feature order when the frame is built, so its default index is
            // the feature's position, and sorting keeps those labels: shares 0.2, 0.7 and 0.1 give
            // rows labelled 1, 0, 2.
            cols["Name"] = names;
            cols["Importance"] = shares;
            cols["Selected"] = shares.attr("__gt__")(threshold);
            object table = pd.attr("DataFrame")(cols).attr("sort_values")("Importance", nb::arg("ascending") = false);

            // This is the slice [::-1]. It hands the chart the bars with the smallest share first,
            // the reverse of the table, and to_numpy drops the index so that the reversal goes by
            // place.
            nb::slice rev(nb::none(), nb::none(), nb::int_(-1));
            object chart = mc.attr("barplot")(nb::arg("x") = table["Name"].attr("to_numpy")()[rev],
                                              nb::arg("y") = table["Importance"].attr("to_numpy")()[rev],
                                              nb::arg("orient") = "horizontal");
            // The bars are horizontal, so the shares run along the x axis and the threshold is a
            // vertical line.
            chart.attr("add_vline")(threshold, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            chart.attr("set_title")("Feature Selection (XGB-PERM)");
            object options = chart.attr("render")();
            return ValidationResult(nb::arg("key") = nb::getattr(self, "key"), nb::arg("data") = ds.attr("name"),
                                    nb::arg("inputs") = inputs, nb::arg("table") = table, nb::arg("value") = value,
                                    nb::arg("options") = options);
        },
        kRunDoc);
    b.finish();
}
