// ResidInterpret: where the model errs.  A shallow boosted-tree regressor is
// fitted to the model's absolute residuals on one data part; its
// functional-ANOVA feature and effect importances name the features (and
// pairs) that drive the error.  The result also hands back the residual
// model, a dataset whose target is the absolute residual, and a test suite on
// both, through which every other test can study the residual model.
#include <velkor/data_view.h>
#include <velkor/limits.h>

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

// The docstring of run. A tree of depth 2 tests at most two different features on a path, so each
// tree contributes effects of single features and of pairs, which is what the effect importances
// report.
const char* const kDoc =
    "Explain where the model errs with a shallow boosted-tree model of its absolute residuals.\n\n"
    "A boosted-tree regressor (VkXGBRegressor) is fitted to the absolute residuals of the data\n"
    "part (for classification: |label - class-1 probability|); its functional-ANOVA feature\n"
    "and effect importances show which features, and which pairs, drive the error.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default=\"test\"\n"
    "    The data part whose residuals are modelled.\n"
    "n_estimators : int, default=100\n"
    "    The number of trees of the residual model, from 1 to 100000.\n"
    "max_depth : int, default=2\n"
    "    The depth of the trees of the residual model (1 or 2).\n"
    "**xgb_kwargs\n"
    "    Further hyper-parameters of the boosted-tree model (learning_rate, subsample, ...).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_resid_interpret\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict with \"Model\" (the residual model), \"DataSet\" (the \"train\" and \"test\"\n"
    "        parts, and the extra data sets, with the absolute residual as target), \"VazuZovod\"\n"
    "        (a test suite on both), \"Feature Importance\" and \"Effect Importance\" (each a\n"
    "        dict of \"Name\" and \"Importance\")\n"
    "    options : dict of the bar charts \"feature_importance\" and \"effect_importance\"\n";

// Imported at the first call and kept for later ones, so loading this module does not itself call
// for numpy here.
handle numpy() {
    static handle m = kit::keep(kit::import("numpy"));
    return m;
}

// The absolute residual of the test's model on one part.
object abs_residual(handle self, handle X, handle y) {
    // Used by run for the fitting target and by _load_data for the target column of the new
    // dataset, so both come from one formula. For a classifier, a label of 0 with a class-1
    // probability of 0.35 gives 0.35.
    object dataset = self.attr("dataset"), model = self.attr("model");
    object task = dataset.attr("task_type");
    object prediction;
    // Regression is tested first, so a task type that both predicates accept is predicted with
    // `predict`.
    if (ft::is_regression(task))
        prediction = model.attr("predict")(X);
    else if (ft::is_classification(task))
        prediction = model.attr("predict_proba")(X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
    else
        kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                         " is neither regression nor classification.");
    st::require_target(y);
    return numpy().attr("abs")(st::residuals(y, prediction));
}

// get_X_y_data of a part, unpacked into exactly three items.
void three(handle triple, object& X, object& y, object& w) {
    // Going through list() accepts any iterable, as Python's own unpacking does, and the messages
    // copy Python's wording. The outputs are assigned only after the length check, so a wrong
    // count leaves them untouched.
    nb::list items = nb::borrow<nb::list>(kit::builtin("list")(triple));
    if (nb::len(items) != 3)
        kit::raise(PyExc_ValueError, nb::len(items) > 3 ? "too many values to unpack (expected 3)"
                                                         : "not enough values to unpack (expected 3, got " +
                                                               std::to_string(nb::len(items)) + ")");
    X = items[0], y = items[1], w = items[2];
}

// The same for the (names, importances) pairs that calculate_fi and calculate_ei return.
void two(handle pair, object& a, object& b) {
    nb::list items = nb::borrow<nb::list>(kit::builtin("list")(pair));
    if (nb::len(items) != 2)
        kit::raise(PyExc_ValueError, nb::len(items) > 2 ? "too many values to unpack (expected 2)"
                                                         : "not enough values to unpack (expected 2, got " +
                                                               std::to_string(nb::len(items)) + ")");
    a = items[0], b = items[1];
}

}  // namespace

VELKOR_MODULE(resid_interpret, m) {
    st::TestGlobals g = st::test_globals(m, {});
    object mc = g.mc, pd = g.pd, test_base = g.test_base;
    m.attr("InterpretFANOVA") = kit::import_attr("velkor.vazuzovod.interpret.fanova.base", "InterpretFANOVA");
    m.attr("DataSet") = kit::import_attr("velkor", "DataSet");
    m.attr("VkXGBRegressor") = kit::import_attr("velkor.models", "VkXGBRegressor");
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    // run reads DataSet, VkXGBRegressor and InterpretFANOVA through this handle at call time.
    // VazuZovod is not stored on the module: run imports it when it is needed, so that name need
    // not exist yet while this module loads.
    handle module = m;

    kit::ClassBuilder b(m, "ResidInterpret", {test_base});
    test_class::test_init(b, "diagnose_resid_interpret", "Residual Interpretation");

    b.method(
        "_load_data", {arg("self"), arg("data_name"), arg("residual_name")},
        [pd](Call& c) -> object {
            handle self = c.self();
            object X, y, w;
            // The weights are unpacked to satisfy the count of three, but the table built here
            // holds only the features and the residual.
            three(self.attr("dataset").attr("get_X_y_data")(nb::arg("dataset") = c["data_name"]), X, y, w);
            object residual = abs_residual(self, X, y);
            object features = pd.attr("DataFrame")(X, nb::arg("columns") = self.attr("dataset").attr("feature_names"));
            nb::dict column;
            column[c["residual_name"]] = residual;
            // The residual takes over the index of the features because concat along axis 1
            // matches rows by index label. With differing indexes it would produce extra rows
            // padded with NaN.
            object target = pd.attr("DataFrame")(column, nb::arg("index") = features.attr("index"));
            return pd.attr("concat")(nb::make_tuple(features, target), nb::arg("axis") = 1);
        },
        "The residual table of one data part: its features (the dataset's feature_names) and\n"
        "the model's absolute residual in the column `residual_name`.\n\n"
        "Returns\n-------\npandas.DataFrame");

    b.staticmethod(
        "_visualize", {arg("feature_names"), arg("feature_importance"), arg("title")},
        [mc](Call& c) -> object {
            // Converted to arrays because both are reordered below with an index array, which a
            // plain list does not support.
            object names = numpy().attr("asarray")(c["feature_names"]);
            object importance = numpy().attr("asarray")(c["feature_importance"]);
            // The size of an importance decides its place while the bar keeps its sign: 0.5, -0.7
            // and 0.1 are drawn as 0.1, 0.5, -0.7. The stable sort leaves equal sizes in their
            // given order.
            object order = numpy().attr("argsort")(numpy().attr("abs")(importance), nb::arg("kind") = "stable");
            object chart = mc.attr("barplot")(nb::arg("x") = names[order], nb::arg("y") = importance[order],
                                              nb::arg("orient") = "horizontal");
            chart.attr("set_title")(c["title"]);
            chart.attr("set_xaxis")(nb::arg("axis_name") = "Importance");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            return chart.attr("render")();
        },
        "Horizontal bars of the importances (signed), in ascending order of their absolute\n"
        "values.\n\n"
        "Returns\n-------\ndict\n    The chart options.");

    // run fits the residual model on the requested part, derives its importances there, and then
    // builds the new dataset from all parts. The helpers _load_data and _visualize are called
    // through self, so a subclass can replace them.
    b.method(
        "run",
        {arg("self"), arg("dataset", "test").type("str"), arg("n_estimators", 100).type("int"),
         arg("max_depth", 2).type("int"), kit::varkw("xgb_kwargs")},
        [module, pd](Call& c) -> object {
            kit::check_declared(c);
            velkor::limits::count(c["n_estimators"], "n_estimators", velkor::limits::kMaxTrees);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            object feature_names = dataset.attr("feature_names"), feature_types = dataset.attr("feature_types");

            object X, y, w;
            three(dataset.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"]), X, y, w);
            object residual = abs_residual(self, X, y);

            // Works on a copy, so the two entries added below do not show up in the caller's
            // keyword dict. They are set last and therefore win over entries of the same name.
            nb::dict params = nb::borrow<nb::dict>(nb::borrow<nb::dict>(c["xgb_kwargs"]).attr("copy")());
            params["n_estimators"] = c["n_estimators"];
            params["max_depth"] = c["max_depth"];
            // The C call takes the keywords as a ready dict. It returns null with a Python error
            // pending, which python_error picks up and carries on, or else a new reference, which
            // steal takes over without counting it again.
            PyObject* built = PyObject_Call(module.attr("VkXGBRegressor").ptr(), nb::tuple().ptr(), params.ptr());
            if (!built) throw nb::python_error();
            object resid_model = nb::steal(built);
            // The target is a non-negative number even when the tested model is a classifier, so a
            // regressor serves both task types. The part's sample weights go into the fit.
            resid_model.attr("fit")(X, residual, w);
            // fit receives only the rows, the target and the weights. The feature names and types
            // are handed over here, before the interpreter takes up the model.
            resid_model.attr("extract_model_info")(nb::arg("X") = X, nb::arg("feature_names") = feature_names,
                                                   nb::arg("feature_types") = feature_types);

            // The interpreter gets the test's own dataset, as the residual dataset does not exist
            // yet. The importances are computed on X, the same rows that the residual model was
            // fitted to.
            object interpreter =
                module.attr("InterpretFANOVA")(nb::arg("model") = resid_model, nb::arg("dataset") = dataset);
            object fi_names, fi_values, ei_names, ei_values;
            two(interpreter.attr("calculate_fi")(nb::arg("X") = X), fi_names, fi_values);
            two(interpreter.attr("calculate_ei")(nb::arg("X") = X), ei_names, ei_values);

            // "abs.res", or "abs.res_<k>" when a feature has that name.
            object residual_name = nb::str("abs.res");
            // A second column of the same name would make the target ambiguous. The loop stops at
            // the first free number: with features "abs.res" and "abs.res_1" the name becomes
            // "abs.res_2".
            if (st::truthy(feature_names.attr("__contains__")(residual_name))) {
                long k = 1;
                while (st::truthy(feature_names.attr("__contains__")(nb::str(("abs.res_" + std::to_string(k)).c_str()))))
                    ++k;
                residual_name = nb::str(("abs.res_" + std::to_string(k)).c_str());
            }

            object residual_data = module.attr("DataSet")();
            // Each call runs the tested model on that part, so the residuals of both parts are
            // available whichever part the residual model was fitted to.
            object train = self.attr("_load_data")("train", residual_name);
            object test = self.attr("_load_data")("test", residual_name);
            const size_t n_train = nb::len(train), n_test = nb::len(test);
            // The train rows come first and the index is renumbered from 0, which is what the two
            // ranges below rely on. With 800 train and 200 test rows, train is 0 to 799 and test
            // is 800 to 999.
            object stacked = pd.attr("concat")(nb::make_tuple(train, test), nb::arg("ignore_index") = true);
            residual_data.attr("_set_raw_data")(stacked);
            residual_data.attr("set_train_idx")(nb::arg("train_idx") = numpy().attr("arange")(0, n_train));
            residual_data.attr("set_test_idx")(nb::arg("test_idx") = numpy().attr("arange")(n_train, n_train + n_test));
            for (handle part : dataset.attr("get_data_list")()) {
                std::string name = nb::cast<std::string>(nb::str(part));
                // The train and test rows are already in the stacked table, so only the extra data
                // sets are added here. Each gets its residual column under the same name, as the
                // one target set below has to be found in all of them.
                if (name == "main" || name == "train" || name == "test") continue;
                residual_data.attr("set_raw_extra_data")(nb::arg("name") = part,
                                                         nb::arg("data") = self.attr("_load_data")(part, residual_name));
            }
            residual_data.attr("set_target")(residual_name);

            object suite = kit::import_attr("velkor", "VazuZovod")(nb::arg("dataset") = residual_data,
                                                                  nb::arg("model") = resid_model);
            nb::dict feature_importance, effect_importance;
            // These dicts keep the order in which the importances were calculated. The charts sort
            // arrays of their own, so the two orders can differ.
            feature_importance["Name"] = fi_names;
            feature_importance["Importance"] = fi_values;
            effect_importance["Name"] = ei_names;
            effect_importance["Importance"] = ei_values;
            nb::dict value;
            value["Model"] = resid_model;
            value["DataSet"] = residual_data;
            value["VazuZovod"] = suite;
            value["Feature Importance"] = feature_importance;
            value["Effect Importance"] = effect_importance;
            nb::dict options;
            options["feature_importance"] = self.attr("_visualize")(
                nb::arg("feature_names") = fi_names, nb::arg("feature_importance") = fi_values,
                nb::arg("title") = "Feature Importance for Residual Model");
            options["effect_importance"] = self.attr("_visualize")(
                nb::arg("feature_names") = ei_names, nb::arg("feature_importance") = ei_values,
                nb::arg("title") = "Effect Importance for Residual Model");
            // Unlike the clustering test, this one hands over no table: its results are the
            // objects and importances in value and the two charts.
            return st::validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                           nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs,
                                           nb::arg("value") = value, nb::arg("options") = options);
        },
        kDoc);
    b.finish();
}
