// SliceFairness: where in the data a model is less fair.  A data part is cut
// into the segments of one feature (or the cells of a pair), a fairness metric
// between each group's protected and reference rows is computed in every
// segment, and the segments at or beyond a threshold on the unfair side are
// weak.  Without a threshold each group's threshold is its fairness over the
// whole part, which the run writes into the caller's `group_config` under
// "Threshold".
//
// The segments, weak flags, tables and charts are the slicing base's; this
// test adds the fairness score function and the per-group assembly.
#include <velkor/data_view.h>

#include "fairness_common.h"
#include "slice_common.h"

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

// The docstring of `run`. Its paragraphs on `features`, `method`, `bins` and `n_estimators` carry
// the same text as the two documentation macros of slice_common.h but are spelled out here, so a
// wording change there does not reach this string.
const char* const kDoc =
    "Find the segments where the model is unfair: a fairness metric per group on the segments of features.\n\n"
    "Every segment's fairness compares the group's protected and reference rows inside it;\n"
    "a segment is weak when its fairness is at or beyond the threshold on the unfair side\n"
    "(at or below it, or for \"SMD\" with `favorable_label` 0 at or above it).\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "    Each group's entry receives the threshold used, under \"Threshold\".\n"
    "features : str or tuple, default=None\n"
    "    The feature to slice by, a tuple of one or two features (one slicing over that\n"
    "    feature or pair), or a tuple of one-feature tuples (each feature sliced alone);\n"
    "    None slices by every feature, one at a time.\n"
    "favorable_label : int, default=1\n"
    "    The favourable outcome: the preferred class, or for regression 1 when larger\n"
    "    predictions are favourable and 0 when smaller ones are.\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\", \"SMD\", \"PR\" or \"RR\"; None means \"AIR\" for\n"
    "    classification and \"SMD\" for regression.\n"
    "method : str, default=\"uniform\"\n"
    "    How the segments are cut: \"uniform\" (equal-width bins), \"quantile\" (equal-count\n"
    "    bins), \"auto-xgb1\" (the split points of boosted stumps) or \"precompute\" (the edges\n"
    "    given in `bins`).\n"
    "bins : int or dict, default=10\n"
    "    The number of bins per feature, or with the method \"precompute\" a dict from feature\n"
    "    name to its bin edges (its categories for a categorical feature).\n"
    "n_estimators : int, default=1000\n"
    "    The number of boosting rounds of the \"auto-xgb1\" bins.\n"
    "threshold : float or int, default=None\n"
    "    The fairness value at or beyond which a segment counts as weak; None gives each\n"
    "    group its fairness on the whole data part.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_slice_fairness\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from group name to its segment rows (one feature or one pair), or\n"
    "        from feature name to such a dict (a batch of features)\n"
    "    table : dict from group name to the data frame of its segments, the least fair first\n"
    "    options : segment charts, by group (and by feature first in a batch)\n";

// Column order of a batch table. The null entry marks the place of the metric's own column, whose
// name is known only at run time.
const char* const kBatchColumns[] = {"Feature", "Segment", "Size", nullptr, "Threshold", "Weak"};

// Fills the null slot with the metric's name: for "AIR" the list is Feature, Segment, Size, AIR,
// Threshold, Weak. `run` selects these columns from every frame, so each name has to match a key
// of the segment rows that `_run` returns.
nb::list batch_columns(handle metric_key) {
    nb::list cols;
    for (const char* c : kBatchColumns) {
        if (c) cols.append(c);
        else cols.append(metric_key);
    }
    return cols;
}

}  // namespace

VELKOR_MODULE(slice_fairness, m) {
    object typing = kit::import("typing");
    for (const char* t : {"Tuple", "Dict", "Union"}) m.attr(t) = typing.attr(t);
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    object fairness_utils = kit::import("velkor.vazuzovod.utils.fairness_utils");
    m.attr("calculate_metric") = fairness_utils.attr("calculate_metric");
    m.attr("parse_group_config") = fairness_utils.attr("parse_group_config");
    // Also sets the module's `get_slicing_bins`, which `run` looks up later, and yields the base
    // that the class builder needs below.
    object base = st::segment_test_base(m);
    m.attr("validate_features") = kit::import_attr("velkor.utils.arg_checks", "validate_features");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    // A plain handle holds no reference to the module. `run` captures it and looks up
    // `get_slicing_bins`, `parse_group_config` and `calculate_metric` through it on each call, so
    // a global replaced after import takes effect; `np` and `pd` are captured as objects instead.
    handle module = m;

    kit::ClassBuilder b(m, "SliceFairness", {base});
    test_class::test_init(b, "diagnose_slice_fairness", "Slicing Fairness Test");

    b.staticmethod(
        "_get_score_func", {arg("score_func"), arg("metric")},
        [](Call& c) -> object {
            // The returned function outlives this call, so it captures owning references rather
            // than the call's handles.
            object score_func = nb::borrow(c["score_func"]), metric = nb::borrow(c["metric"]);
            kit::FunctionDef fdef;
            fdef.name = "_score_func";
            fdef.qualname = "SliceFairness._get_score_func.<locals>._score_func";
            fdef.module = "velkor.vazuzovod.diagnose.slice_fairness";
            fdef.params = {arg("sample_idx"), arg("y"), arg("prediction"), arg("protected"), arg("reference"),
                           arg("favorable_label", 1).type("int")};
            fdef.doc = "The fairness metric of the rows at `sample_idx` between the protected and the reference group.";
            fdef.has_doc = true;
            // The 5 and 6 agree with the parameter list above: five parameters without a default,
            // six in all. A change to that list has to be carried over here. The function applies
            // the same row positions to all four arrays, so target, prediction and both group
            // arrays must be in the same row order.
            return ft::counted_function(std::move(fdef), 5, 6, [score_func, metric](Call& s) -> object {
                kit::check_declared(s);
                handle idx = s["sample_idx"];
                return score_func(nb::arg("metric") = metric, nb::arg("y") = s["y"][idx],
                                  nb::arg("prediction") = s["prediction"][idx],
                                  nb::arg("protected") = s["protected"][idx],
                                  nb::arg("reference") = s["reference"][idx],
                                  nb::arg("favorable_label") = s["favorable_label"]);
            });
        },
        "Segment score function of a fairness metric function.\n\n"
        "Parameters\n----------\n"
        "score_func : callable\n    Called with the keywords metric, y, prediction, protected, reference and\n"
        "    favorable_label (e.g. calculate_metric).\n"
        "metric : str\n    The fairness metric handed to `score_func`.\n\n"
        "Returns\n-------\ncallable\n"
        "    `_score_func(sample_idx, y, prediction, protected, reference, favorable_label=1)`,\n"
        "    the metric of the rows at `sample_idx`.");

    kit::FunctionDef run_def = b.fdef(
        "run",
        {arg("self"), arg("group_config"), arg("features", nullptr).type("Union[str, Tuple]"),
         arg("favorable_label", 1).type("int"), arg("dataset", "test").type("str"), arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"), arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"), arg("threshold", nullptr).type("Union[float, int]")},
        kDoc);
    // The 2 and 10 again agree with the parameters: `self` and `group_config` have no default, and
    // there are ten in all.
    b.attr("run", ft::counted_function(std::move(run_def), 2, 10, [module, np, pd](Call& c) -> object {
        kit::check_declared(c);
        // Taken before any defaulting, so a `features` or `metric` of None is recorded as None.
        // The record holds the `group_config` object itself, not a copy, so the thresholds written
        // below show up in it too.
        nb::dict inputs = st::inputs_record(c);
        handle self = c.self();
        object dataset = self.attr("dataset"), model = self.attr("model");
        handle method = c["method"], part = c["dataset"], group_config = c["group_config"];
        handle favorable = c["favorable_label"];

        // Validation has to see the argument as received: it recognises a batch by its being a
        // tuple, and the normalised form is a list.
        st::validate(c["features"], dataset, method);
        nb::list features = st::normalised_features(c["features"], dataset);

        object data = kit::data_view(dataset, part);
        object xyw = kit::X_y_view(dataset, part);
        object X = xyw[0], y = xyw[1], w = xyw[2];
        // Must precede the residuals, which subtract the prediction from `y`.
        st::require_target(y);
        object task = dataset.attr("task_type");
        // Computed whatever the method is, and refuses a task type that is neither regression nor
        // classification. For classification it uses the class-1 probability, so a target of 1
        // predicted at 0.8 leaves 0.2.
        object resid = st::residuals(y, st::residual_prediction(model, task, X));

        std::string method_name = nb::cast<std::string>(method);
        bool known = method_name == "uniform" || method_name == "quantile" || method_name == "auto-xgb1" ||
                     method_name == "precompute";
        object bins_dict = nb::none();
        // An unknown method leaves `bins_dict` None here; the error is raised further down, after
        // the thresholds are set and the shape of the features is checked. The helper returns bins
        // and counts, of which only the bins are kept.
        if (known)
            bins_dict = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, X, data, resid, w, c["bins"],
                                         c["n_estimators"])[0];

        object protected_data = dataset.attr("get_protected_data")(nb::arg("dataset") = part);
        // The fairness metric works on the output of `predict`, for classification too; the
        // class-1 probability above serves only the residuals.
        object prediction = model.attr("predict")(X);
        object group_info = module.attr("parse_group_config")(
            nb::arg("data") = protected_data, nb::arg("feature_names") = dataset.attr("protected_feature_names"),
            nb::arg("group_config") = group_config);
        // The metric computed, and the side on which its values read unfair,
        // follow the metric actually computed (the task's default for None).
        object metric = ft::default_fairness_metric(c["metric"], task);
        object score_func = self.attr("_get_score_func")(module.attr("calculate_metric"), metric);
        // A positive sign means that low values are the unfair ones, so an ascending sort puts the
        // least fair segment first; otherwise the highest value leads.
        const int sign = ft::fairness_sign(metric, favorable);
        const bool ascending = sign > 0;
        object all_rows = np.attr("arange")(nb::len(X));

        // Every group's threshold must be in place before `slice` runs, because it reads it back
        // from `group_config`. Entries are changed in place, so each must accept item assignment,
        // and a "Threshold" left by an earlier run is overwritten, never reused.
        for (handle group : group_config) {
            object entry = group_config[group];
            if (!c["threshold"].is_none()) {
                entry["Threshold"] = c["threshold"];
                continue;
            }
            // The whole part is scored as one segment holding every row position, through the same
            // score function as the real segments, so threshold and segment scores are comparable.
            // Element 1 of the result is the score.
            object info = group_info[group];
            object pair = self.attr("_evaluate_segment")(
                nb::arg("score_func") = score_func, nb::arg("sample_idx") = all_rows, nb::arg("y") = y,
                nb::arg("prediction") = prediction, nb::arg("protected") = info["protected"],
                nb::arg("reference") = info["reference"], nb::arg("favorable_label") = favorable);
            entry["Threshold"] = pair[1];
        }

        // A mix of names and tuples is refused here, ahead of the unknown-method error on the next
        // line.
        st::Shape shape = st::shape_of(features, dataset.attr("all_feature_names"));
        if (!known) kit::raise(PyExc_ValueError, st::method_error());

        // Runs one slicing, over a feature or a pair, for one group. The callers below use element
        // 0 of the result as the segment rows, 1 as the table and 2 as the chart options.
        auto slice = [&](handle feature_list, handle group) {
            object info = group_info[group];
            return self.attr("_run")(
                nb::arg("X") = data, nb::arg("dataset") = part, nb::arg("features") = feature_list,
                nb::arg("bins_dict") = bins_dict, nb::arg("metric") = metric,
                nb::arg("threshold") = group_config[group]["Threshold"], nb::arg("score_sign") = nb::int_(sign),
                nb::arg("score_func") = score_func, nb::arg("favorable_label") = favorable, nb::arg("y") = y,
                nb::arg("prediction") = prediction, nb::arg("protected") = info["protected"],
                nb::arg("reference") = info["reference"],
                nb::arg("name") = nb::str("Slicing Fairness Test ({})").attr("format")(group));
        };

        nb::dict value, table, options;
        if (shape == st::Shape::One) {
            for (handle group : group_config) {
                object out = slice(features, group);
                value[group] = out[0];
                table[group] = out[1];
                options[group] = out[2];
            }
        } else {
            // In a batch, values and options are nested by feature and then group, while tables
            // are keyed by group alone. Two features and three groups make six `_run` calls and
            // three tables of two joined frames each.
            nb::list columns = batch_columns(metric);
            nb::dict frames;
            for (handle group : group_config) frames[group] = nb::list();
            for (handle item : features) {
                object feature = item[0];
                nb::list one;
                one.append(feature);
                nb::dict feature_value, feature_options;
                for (handle group : group_config) {
                    object out = slice(one, group);
                    feature_value[group] = out[0];
                    feature_options[group] = out[2];
                    // The frame is rebuilt from the segment rows, and the table in `out[1]` is not
                    // used in a batch. Selecting the columns gives all features' frames one layout
                    // for the join.
                    object frame = pd.attr("DataFrame")(out[0]);
                    frames[group].attr("append")(frame[columns]);
                }
                value[feature] = feature_value;
                options[feature] = feature_options;
            }
            for (handle group : group_config) {
                // `pd.concat` rejects an empty list, but there is at least one frame per group:
                // with no features at all `shape_of` answers `One`, and this branch is not
                // entered.
                object joined = pd.attr("concat")(frames[group])[columns];
                // Sorting runs across all features, so segments of different features interleave
                // by fairness; pandas places NaN scores last in either direction. The joined
                // frames repeat their row labels (0, 1, 0, 1 for two features of two segments),
                // hence the fresh index.
                table[group] = joined.attr("sort_values")(metric, nb::arg("ascending") = ascending)
                                   .attr("reset_index")(nb::arg("drop") = true);
            }
        }
        return st::test_result(self, dataset, model, inputs, value, table, options);
    }));
    b.finish();
}
