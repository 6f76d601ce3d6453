// CompareSliceFairness: the segment fairness of every model of a list on the
// segments of one feature.  The segments are cut once (for "auto-xgb1" on the
// first model's residuals) and every model runs the segment fairness test on
// those same segments.
#include <velkor/data_view.h>

#include "../diagnose/fairness_common.h"
#include "../diagnose/slice_common.h"
#include "../engine.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The macro is joined to the neighbouring literals at compile time, so it has to expand to a
// string literal, and its text has to end in a newline for "features : str" to start on a line of
// its own.
const char* const kDoc =
    "Compare the models' fairness on the segments of one feature.\n\n"
    "The segments are cut once and the segment fairness test (see `diagnose_slice_fairness`)\n"
    "runs for every model on the same segments.\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "features : str\n"
    "    The feature to slice by.\n"
    "favorable_label : int, default=1\n"
    "    The favourable outcome: the preferred class, or for regression 1 when larger\n"
    "    predictions are favourable and 0 when smaller ones are.\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\", \"SMD\", \"PR\" or \"RR\"; None means \"AIR\" for\n"
    "    classification and \"SMD\" for regression.\n"
    "method : str, default=\"uniform\"\n"
    "    How the segments are cut: \"uniform\", \"quantile\", \"auto-xgb1\" (on the first model's\n"
    "    residuals) or \"precompute\" (the edges given in `bins`).\n"
    "bins : int or dict, default=10\n"
    "    The number of bins, or with the method \"precompute\" a dict from feature name to its\n"
    "    bin edges.\n"
    "n_estimators : int, default=1000\n"
    "    The number of boosting rounds of the \"auto-xgb1\" bins.\n"
    "threshold : float or int, default=None\n"
    "    The fairness value at or beyond which a segment counts as weak; None gives each\n"
    "    model and group its fairness on the whole data part.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"compare_slice_fairness\"\n"
    "    data : the dataset's name\n"
    "    model : the list of the models' names\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from group name to {model name: segment rows}\n"
    "    table : dict from group name to a data frame of the segments (\"Feature\", \"Segment\",\n"
    "        \"Size\") with one fairness column per model\n"
    "    options : dict from group name to its chart, one series per model\n";

}  // namespace

// Names set on the module and objects captured by run's lambda behave differently. SliceFairness,
// get_slicing_bins, deepcopy and CATEGORICAL are looked up on the module at each call, so
// replacing one there changes later calls. numpy, pandas and the slicing base are captured as
// objects, so replacing np or pd on the module does not affect run.
VELKOR_MODULE(slice_fairness, m) {
    object typing = kit::import("typing");
    // The declared types of run are strings such as "Union[int, Dict]"; these are the names such
    // strings refer to, placed in the module's namespace.
    for (const char* t : {"Tuple", "Dict", "Union"}) m.attr(t) = typing.attr(t);
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("deepcopy") = kit::import_attr("copy", "deepcopy");
    object test_base = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("TestBase") = test_base;
    object slicing_base = kit::import_attr("velkor.vazuzovod.utils.slice_base", "SlicingTestBase");
    m.attr("SlicingTestBase") = slicing_base;
    m.attr("SliceFairness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_fairness", "SliceFairness");
    m.attr("get_slicing_bins") = kit::import_attr("velkor.vazuzovod.utils.slice_utils", "get_slicing_bins");
    object constants = kit::import("velkor.utils.constants");
    m.attr("CATEGORICAL") = constants.attr("CATEGORICAL");
    handle module = m;

    // The class derives from TestBase and not from SlicingTestBase, which is why the chart helpers
    // are later fetched from the captured slicing_base and not from self.
    kit::ClassBuilder b(m, "CompareSliceFairness", {test_base});
    test_class::test_init(b, "compare_slice_fairness", "Slicing Fairness Comparison");

    b.method(
        "run",
        {arg("self"), arg("group_config"), arg("features").type("str"), arg("favorable_label", 1).type("int"),
         arg("dataset", "test").type("str"), arg("metric", nullptr).type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"), arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]")},
        [module, np, pd, slicing_base](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self(), part = c["dataset"], method = c["method"], feature = c["features"];
            object dataset = self.attr("dataset");
            // Copied into a list because the models are counted, indexed and then looped over,
            // which a one-pass iterable would not survive. The emptiness check has to come before
            // models[0] is read.
            nb::list models = nb::borrow<nb::list>(kit::builtin("list")(self.attr("model")));
            if (nb::len(models) == 0) kit::raise(PyExc_ValueError, "There is no model to compare.");
            st::validate(feature, dataset, method);

            // One set of segments for every model.
            object first = models[0];
            object data = kit::data_view(dataset, part);
            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            object task = dataset.attr("task_type");
            // The first model predicts here whatever the method is, although the residuals matter
            // only to "auto-xgb1". Reordering the models can therefore move the "auto-xgb1" edges,
            // and with them every model's segments.
            object resid = st::residuals(y, st::residual_prediction(first, task, X));
            object bins_dict = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, X, data, resid, w,
                                                c["bins"], c["n_estimators"])[0];
            // Only the sliced feature's edges are passed on. If `bins` came as a dict with entries
            // for several features, the others are dropped here and the models' tests never see
            // them.
            nb::dict edges;
            edges[feature] = bins_dict[feature];
            // This resolved name is used to read the rows and label the charts, while each test
            // receives the caller's c["metric"], possibly None. Both have to arrive at the same
            // default, because row[metric] below looks the score up under this name.
            object metric = ft::default_fairness_metric(c["metric"], task);

            // value[group][model] = segment rows; each model on its own copy of the groups.
            nb::dict value;
            // Model names serve as dict keys below, so they need to be distinct: with two models
            // both named "A", this list would hold "A" twice while value[group] kept only the
            // second model's rows.
            nb::list names;
            for (handle model : models) {
                object test = module.attr("SliceFairness")(dataset, model);
                nb::dict kwargs;
                kwargs["group_config"] = module.attr("deepcopy")(c["group_config"]);
                kwargs["features"] = feature;
                kwargs["favorable_label"] = c["favorable_label"];
                kwargs["dataset"] = part;
                kwargs["metric"] = c["metric"];
                // "precompute" makes the test take the given edges instead of cutting its own, so
                // the original method and n_estimators are not forwarded. Passing c["method"] here
                // would let "auto-xgb1" cut different segments for each model.
                kwargs["method"] = "precompute";
                kwargs["bins"] = edges;
                kwargs["threshold"] = c["threshold"];
                object result = velkor::engine::call_with(test.attr("run"), kwargs);
                object name = model.attr("name");
                names.append(name);
                // Each test returns its rows by group for one model; the loop turns this round to
                // group first, then model. With models A and B and a group G, value becomes {G:
                // {A: rows, B: rows}}. A group gets its inner dict when it is first seen, so no
                // inner dict stays empty.
                for (auto [group, rows] : nb::borrow<nb::dict>(result.attr("value"))) {
                    if (!value.contains(group)) value[group] = nb::dict();
                    value[group][name] = rows;
                }
            }

            object all_names = dataset.attr("all_feature_names");
            // Names and types are parallel sequences: the feature's position in the first selects
            // its type in the second.
            object type = dataset.attr("all_feature_types")[all_names.attr("index")(feature)];
            const bool categorical = type.equal(module.attr("CATEGORICAL"));
            nb::dict table, options;
            for (auto [group, per_model] : value) {
                nb::dict per = nb::borrow<nb::dict>(per_model);
                // Segment and Size come from the first model's rows alone. That holds because all
                // models ran on the same edges and data part. The other models' scores are matched
                // to these rows by position, not by segment label, so the row order has to agree
                // between models.
                object base_rows = per[nb::borrow<nb::list>(kit::builtin("list")(per))[0]];
                nb::list features_column, segments, sizes;
                for (handle row : base_rows) {
                    features_column.append(feature);
                    segments.append(row["Segment"]);
                    sizes.append(row["Size"]);
                }
                // Insertion order becomes the column order: Feature, Segment, Size, then one
                // column per model. A model whose name equals one of the first three would
                // overwrite that column. The lists must be equally long, or pandas raises a
                // ValueError when the frame is built.
                nb::dict columns;
                columns["Feature"] = features_column;
                columns["Segment"] = segments;
                columns["Size"] = sizes;
                nb::dict scores, labels;
                for (auto [name, rows] : per) {
                    // One score and one label per segment: for a model "A" with three segments, l
                    // becomes ["A", "A", "A"], in step with s.
                    nb::list s, l;
                    for (handle row : rows) {
                        s.append(row[metric]);
                        l.append(nb::str(name));
                    }
                    columns[name] = s;
                    // The explicit dtype turns a score of None into NaN; without it numpy would
                    // build an object array. The table column keeps the list as it was.
                    scores[name] = np.attr("array")(s, nb::arg("dtype") = "float64");
                    labels[name] = np.attr("array")(l);
                }
                table[group] = pd.attr("DataFrame")(columns);
                // Going through the object dtype keeps each segment's own text. For the values 1
                // and 2.5 it gives "1" and "2.5", whereas a direct numeric array would first turn
                // 1 into 1.0.
                object ticks = np.attr("array")(segments, nb::arg("dtype") = "object").attr("astype")("str");
                object chart_name = nb::str("Slicing Fairness Comparison ({})").attr("format")(group);
                // The helper is called on the class, without an instance, and gets keyword
                // arguments only, so it must be callable without self. Every type other than
                // CATEGORICAL takes the numerical chart.
                options[group] = slicing_base.attr(categorical ? "_visualize_1D_categorical_multi"
                                                               : "_visualize_1D_numerical_multi")(
                    nb::arg("scores") = scores, nb::arg("ticks") = ticks,
                    nb::arg("counts") = np.attr("array")(sizes), nb::arg("labels") = labels,
                    nb::arg("feature_name") = feature, nb::arg("name") = chart_name,
                    nb::arg("threshold") = c["threshold"], nb::arg("metric") = metric);
            }
            return st::validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                           nb::arg("model") = names, nb::arg("inputs") = inputs,
                                           nb::arg("value") = value, nb::arg("table") = table,
                                           nb::arg("options") = options);
        },
        kDoc);
    b.finish();
}
