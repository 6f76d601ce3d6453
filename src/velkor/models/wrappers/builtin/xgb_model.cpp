// The package's XGBoost models: XGBRegressor and XGBClassifier behind the
// scikit-learn adapter, with the functional-ANOVA mix-in.
//
// An ensemble of depth-one trees (stumps) is decomposed here directly: the
// stumps of one feature add up to a step function of that feature (its main
// effect), with steps at the feature's split points, and there are no
// interactions.  Each main effect is centred on the table it is extracted on;
// the intercept takes the constant part.  Deeper ensembles go to the
// tree-ensemble dispatcher of the mix-in.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/linear_effects.h>
#include <velkor/core/stumps.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Handles own no reference; they are set once when the module loads and stay null until then, so
// nothing here may use them earlier. The lambdas below run only after that.
handle g_np, g_json;

// The stumps of a fitted booster, in tree order.
struct Stumps {
    // Parallel arrays: position i in each describes the same stump. Single-leaf trees are left
    // out, so i is not the tree's number in the booster.
    std::vector<long> feature;
    // Single precision matters at the edge: as a double, 0.1 is below 0.1f and would go left,
    // while as a float the two are equal and the value goes right.
    std::vector<float> threshold;
    std::vector<double> left, right;
    // Bytes instead of bool, because std::vector<bool> is packed and has no plain array to hand to
    // NumPy or to the curve builder.
    std::vector<uint8_t> default_left;
    size_t n_features = 0;
};

// Goes through Python's int() because the JSON model stores many numbers as strings: "3" becomes
// 3. Text that is no integer raises.
long to_long(handle v) { return nb::cast<long>(kit::builtin("int")(v)); }

// Reads the trees of the estimator's booster (those its predictions use).
// False when the model is not a single-output ensemble of depth-one trees
// with numerical splits.
bool read_stumps(handle estimator, Stumps& out) {
    object booster = estimator.attr("get_booster")();
    // The trees are read from the booster's JSON form, parsed into Python dictionaries and lists.
    // This serialises the whole model, so the cost grows with the number of trees.
    object model = g_json.attr("loads")(booster.attr("save_raw")(nb::arg("raw_format") = "json"));
    object learner = model["learner"];
    object params = learner["learner_model_param"];
    // XGBoost writes 0 here for regression and binary tasks, so only a real multi-class model,
    // with several margins per row, is turned away.
    if (to_long(params["num_class"]) > 1) return false;
    // A model without this entry counts as having one target.
    if (to_long(params.attr("get")("num_target", "1")) > 1) return false;
    object gb = learner["gradient_booster"];
    // Other boosters do not fit the sum of leaves used here: dart scales each tree by a weight of
    // its own, and gblinear has no trees.
    if (nb::cast<std::string>(gb["name"]) != "gbtree") return false;
    object trees = gb["model"]["trees"];
    size_t end = nb::len(trees);
    object attributes = learner.attr("get")("attributes", nb::dict());
    // After early stopping, predictions use the trees up to the best iteration only, and the
    // effects have to add up to those predictions.
    if (nb::cast<bool>(attributes.attr("__contains__")("best_iteration"))) {
        long best = to_long(attributes["best_iteration"]);
        object indptr = gb["model"]["iteration_indptr"];
        // Entry i of iteration_indptr is the first tree of iteration i, so the entry after the
        // best one is the end. With three parallel trees it reads 0, 3, 6, 9, and best = 1 gives
        // end = 6. When the list is too short, all trees count.
        if (best + 1 < (long) nb::len(indptr)) end = (size_t) to_long(indptr[best + 1]);
    }
    // Cleared only here, so an earlier return leaves the caller's data untouched, while a false
    // from the loop leaves it partly filled. Use the result only after true.
    out = Stumps();
    out.n_features = (size_t) to_long(params["num_feature"]);
    for (size_t t = 0; t < end; ++t) {
        object tree = trees[t];
        object lc = tree["left_children"], rc = tree["right_children"];
        long l = to_long(lc[0]), r = to_long(rc[0]);
        // The constant is not lost: the extractor's __init__ derives the constant part from a real
        // prediction, which includes such trees.
        if (l == -1) continue;  // a single leaf: a constant
        // Type 0 is a numerical split; for a categorical one the split condition is not a
        // threshold.
        if (to_long(tree["split_type"][0]) != 0) return false;
        // Both children must be leaves, which have -1 as their left child. A left_children of [1,
        // -1, -1] passes; [1, 3, -1, -1, -1] has a split below the root and fails.
        if (to_long(lc[l]) != -1 || to_long(lc[r]) != -1) return false;
        // One array serves two purposes: the threshold at a split node, the output at a leaf. With
        // [0.5, -0.2, 0.3], l = 1 and r = 2, a value below 0.5 yields -0.2 and any other present
        // value 0.3.
        object cond = tree["split_conditions"];
        out.feature.push_back(to_long(tree["split_indices"][0]));
        out.threshold.push_back((float) nb::cast<double>(cond[0]));
        out.left.push_back(nb::cast<double>(cond[l]));
        out.right.push_back(nb::cast<double>(cond[r]));
        // Python's bool() takes the flag whether the JSON holds it as 0/1 or as true/false.
        out.default_left.push_back(nb::cast<bool>(kit::builtin("bool")(tree["default_left"][0])) ? 1 : 0);
    }
    return true;
}

template <typename T>
object array_of(const std::vector<T>& v) {
    // Passes on a temporary copy, so the caller's vector keeps its contents.
    return kit::to_numpy(std::vector<T>(v));
}

// A feature table as float64 rows (a view when it already is one).
kit::Matrix<double> table_of(handle X) {
    // The iloc attribute marks a pandas table, whose columns may differ in type; to_numpy brings
    // them to float64 and raises on text that is no number. Anything else goes to kit::matrix
    // unchanged.
    object arr = nb::hasattr(X, "iloc") ? X.attr("to_numpy")(nb::arg("dtype") = "float64") : object(nb::borrow(X));
    return kit::matrix<double>(arr);
}

// Needed before each X.data + fidx, since that pointer arithmetic has no check of its own. With
// three columns, 0 to 2 pass; a negative index is an error and does not count from the end.
void check_column(long fidx, size_t cols) {
    if (fidx < 0 || (size_t) fidx >= cols)
        kit::raise(PyExc_IndexError,
                   "index " + std::to_string(fidx) + " is out of bounds for axis 1 with size " + std::to_string(cols));
}

struct Curve {
    // k thresholds separate k + 1 steps, so values is one longer than this.
    std::vector<float> thresholds;
    std::vector<double> values;
    double missing = 0.0;
};

// The record's step function, read back from the record.
Curve curve_of(handle record) {
    Curve c;
    object edges = record["splits"][0];
    size_t n = nb::len(edges);
    // Drops the outer edges: [-inf, 0.5, 2, inf] gives [0.5, 2]. Writing i + 1 < n avoids n - 1,
    // which would wrap around for an empty list. The cast back to float is exact because fit
    // widened these numbers from float.
    for (size_t i = 1; i + 1 < n; ++i) c.thresholds.push_back((float) nb::cast<double>(edges[i]));
    auto v = kit::column<double>(record["values"]);
    // Copied into the curve, so that evaluation without the interpreter lock does not read the
    // record's array.
    c.values.assign(v.data, v.data + v.size);
    c.missing = nb::cast<double>(record["missing_value"]);
    return c;
}

// ------------------------------------------------------------ the extractor

object define_stump_effects(nb::module_& m) {
    // The order of use is construct, fit, _predict_effect. Each step leaves its results as Python
    // attributes on the object for the next one, so _predict_effect before fit fails on the absent
    // effects_.
    kit::ClassBuilder b(m, "XGBStumpEffects", {},
                        "Functional-ANOVA decomposition of an XGBoost ensemble of depth-one trees.\n\n"
                        "Every stump splits one feature, so the ensemble is an intercept plus one main effect per\n"
                        "split feature and has no interactions.  A main effect is a step function: a value x lies\n"
                        "in step i when edges[i] <= x < edges[i + 1] (compared in single precision, as the trees\n"
                        "compare); a missing value takes the effect's `missing_value`.\n\n"
                        "Parameters\n----------\n"
                        "model : VkXGBRegressor or VkXGBClassifier\n    A fitted model whose trees have depth one.\n"
                        "feature_names : list of str\n    Names of the model's input columns.\n"
                        "feature_types : list of str\n    Types of the model's input columns.\n\n"
                        "Attributes\n----------\n"
                        "effects_ : dict\n"
                        "    {\"main_effect\": {name: record}, \"interaction\": {}}; a record holds \"fidx\" ([column]),\n"
                        "    \"type\", \"splits\" ([edges], from -inf to inf, the inner ones the split points),\n"
                        "    \"values\" (one centred value per step) and \"missing_value\".  Features that no tree\n"
                        "    splits have no record.\n"
                        "intercept_ : float\n"
                        "    The constant part: the mean raw prediction (margin) over the table given to `fit`.");

    // Everything needed from the model is taken here; fit and _predict_effect read only the stored
    // attributes. After the model is trained again, a new extractor has to be made.
    b.method("__init__", {arg("self"), arg("model"), arg("feature_names"), arg("feature_types")}, [](Call& c) -> object {
        handle self = c.self();
        object est = nb::getattr(c["model"], "estimator");
        Stumps s;
        if (!read_stumps(est, s))
            kit::raise(PyExc_ValueError, "The model is not an ensemble of depth-one trees with numerical splits.");
        // The raw prediction of a row of missing values: the constant part
        // plus every stump's default leaf.
        object nan_row = g_np.attr("full")(nb::make_tuple(1, s.n_features), g_np.attr("nan"));
        // A single-output model gives one margin for the one row; ravel makes it item 0 whatever
        // the shape of the array.
        double at_missing = nb::cast<double>(
            g_np.attr("asarray")(est.attr("predict")(nan_row, nb::arg("output_margin") = true)).attr("ravel")()[0]);
        // What remains after removing every default leaf is the part no split feature explains. A
        // margin of 0.7 with default leaves 0.1 and 0.2 leaves a base of 0.4. Deriving it this way
        // also takes in the single-leaf trees that read_stumps skipped.
        double base = at_missing;
        for (size_t i = 0; i < s.left.size(); ++i) base -= s.default_left[i] ? s.left[i] : s.right[i];
        object missing = est.attr("get_params")()["missing"];
        // The number the estimator treats as missing, such as -999. It is kept because the curves
        // must send the same cells to the missing value as the trees do; None becomes NaN.
        double marker = missing.is_none() ? std::numeric_limits<double>::quiet_NaN() : nb::cast<double>(kit::to_float(missing));

        // The width of long depends on the platform, so the column numbers are stored as int64,
        // the type fit asks for.
        std::vector<int64_t> feature(s.feature.begin(), s.feature.end());
        nb::setattr(self, "feature_names", c["feature_names"]);
        nb::setattr(self, "feature_types", c["feature_types"]);
        nb::setattr(self, "n_features_in_", nb::int_(s.n_features));
        nb::setattr(self, "stump_feature_", array_of(feature));
        nb::setattr(self, "stump_threshold_", array_of(s.threshold));
        nb::setattr(self, "stump_left_", array_of(s.left));
        nb::setattr(self, "stump_right_", array_of(s.right));
        nb::setattr(self, "stump_default_left_", array_of(s.default_left));
        nb::setattr(self, "base_margin_", nb::float_(base));
        nb::setattr(self, "missing_marker_", nb::float_(marker));
        return nb::none();
    });

    b.method("fit", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle self = c.self();
        auto feature = kit::column<int64_t>(self.attr("stump_feature_"));
        auto thr = kit::column<float>(self.attr("stump_threshold_"));
        auto left = kit::column<double>(self.attr("stump_left_"));
        auto right = kit::column<double>(self.attr("stump_right_"));
        auto dleft = kit::column<uint8_t>(self.attr("stump_default_left_"));
        // The arrays are ordinary attributes that Python code can replace, and the loop below
        // indexes all of them by positions in stump_feature_, so unequal lengths must stop here.
        for (auto [size, what] : {std::pair<size_t, const char*>{thr.size, "stump_threshold_"}, {left.size, "stump_left_"},
                                  {right.size, "stump_right_"}, {dleft.size, "stump_default_left_"}})
            kit::check_length(size, feature.size, what);
        double marker = nb::cast<double>(self.attr("missing_marker_"));
        double intercept = nb::cast<double>(self.attr("base_margin_"));
        object names = self.attr("feature_names"), types = self.attr("feature_types");
        // None counts as an empty list, so every column then gets a generated name, or None for
        // its type.
        const long n_names = names.is_none() ? 0 : (long) nb::len(names);
        const long n_types = types.is_none() ? 0 : (long) nb::len(types);
        kit::Matrix<double> X = table_of(c["X"]);

        // The stumps of every feature, features in column order.
        std::map<long, std::vector<size_t>> by_feature;
        // Feature numbers 2, 0, 2 give {0: [1], 2: [0, 2]}: std::map sorts the columns, and the
        // stumps of each one keep their order.
        for (size_t i = 0; i < feature.size; ++i) by_feature[(long) feature.data[i]].push_back(i);

        nb::dict main;
        // One buffer serves every feature and is not cleared in between, which relies on
        // eval_stump_curve writing every row.
        std::vector<double> effect(X.rows);
        for (auto& [fidx, idx] : by_feature) {
            // Catches a table with fewer columns than the trees refer to, before the column
            // pointer is formed.
            check_column(fidx, X.cols);
            std::vector<float> t;
            std::vector<double> l, r;
            std::vector<uint8_t> d;
            for (size_t i : idx) {
                t.push_back(thr.data[i]);
                l.push_back(left.data[i]);
                r.push_back(right.data[i]);
                d.push_back(dleft.data[i]);
            }
            // Each effect is centred on X (kept raw when X has no rows).
            core::StumpCurve curve;
            double centre = 0.0;
            {
                // The interpreter lock is released for this block only, so nothing inside it may
                // touch a Python object; the lists and the record are built after the closing
                // brace.
                kit::nogil release;
                curve = core::build_stump_curve(t.data(), l.data(), r.data(), d.data(), t.size());
                if (X.rows) {
                    // The table is stored row by row, so a column starts at its own index and
                    // advances by X.cols: with three columns, column 1 is at positions 1, 4, 7 and
                    // so on.
                    core::eval_stump_curve(curve.thresholds.data(), curve.thresholds.size(), curve.values.data(),
                                           curve.missing, marker, X.data + fidx, X.rows, X.cols, effect.data());
                    centre = core::mean(effect.data(), effect.size());
                }
                // The mean is taken off every step and, below, off the missing value too, so all
                // rows shift alike. Values -0.2 and 0.3 with one row in the first step and three
                // in the second have mean 0.175 and become -0.375 and 0.125, which average to zero
                // over the rows.
                for (double& v : curve.values) v -= centre;
                curve.missing -= centre;
            }
            // What an effect loses the intercept gains, so the intercept plus all effects still
            // equals the raw prediction of each row.
            intercept += centre;
            // k thresholds give k + 2 edges around k + 1 values. The infinite ends make every
            // present value fall into some step.
            nb::list edges;
            edges.append(-std::numeric_limits<double>::infinity());
            for (float v : curve.thresholds) edges.append((double) v);
            edges.append(std::numeric_limits<double>::infinity());
            // The edges are wrapped in a one-element list, as the column number is below; curve_of
            // and _predict_effect read item 0 of each.
            nb::list splits;
            splits.append(edges);
            nb::list fidx_list;
            fidx_list.append(nb::int_(fidx));
            nb::dict record;
            record["fidx"] = fidx_list;
            // A type list that is absent or too short for this column gives None instead of an
            // error.
            record["type"] = n_types > fidx ? object(types[fidx]) : object(nb::none());
            record["splits"] = splits;
            record["values"] = kit::to_numpy(std::move(curve.values));
            record["missing_value"] = nb::float_(curve.missing);
            // A column without a given name is named like the linear models name it.
            object name = n_names > fidx ? object(names[fidx]) : object(nb::str(("X" + std::to_string(fidx)).c_str()));
            // Records are keyed by name, so the given names must be distinct; a repeated one would
            // replace the earlier record.
            main[name] = record;
        }
        nb::dict effects;
        effects["main_effect"] = main;
        effects["interaction"] = nb::dict();
        // Set only once all features are done, so a fit that raises leaves the results of an
        // earlier one in place.
        nb::setattr(self, "effects_", effects);
        nb::setattr(self, "intercept_", nb::float_(intercept));
        return nb::borrow(self);
    },
             "Compute the main effects, centred on X, and the intercept.\n\n"
             "Parameters\n----------\nX : np.ndarray\n    Feature table, one column per model input.\n\n"
             "Returns\n-------\nself : object\n    The extractor.");

    // Evaluates the stored, centred curve, so the result leaves out the intercept; a row's margin
    // is intercept_ plus the effects of all split features.
    b.method("_predict_effect", {arg("self"), arg("X"), arg("fidx")}, [](Call& c) -> object {
        handle self = c.self();
        std::vector<long> wanted;
        // True for Python integers and NumPy integer scalars alike. Anything else is iterated, so
        // a list, a tuple or an array of columns works.
        if (PyIndex_Check(c["fidx"].ptr())) {
            wanted.push_back(to_long(c["fidx"]));
        } else {
            for (handle p : c["fidx"]) wanted.push_back(to_long(p));
        }
        kit::Matrix<double> X = table_of(c["X"]);
        double marker = nb::cast<double>(self.attr("missing_marker_"));
        // The zeros are already the answer for a pair and for a feature without a record; only a
        // matching record overwrites them.
        std::vector<double> out(X.rows, 0.0);
        // One feature: its main effect; a pair: their interaction, which a
        // depth-one ensemble does not have.
        if (wanted.size() != 1) return kit::to_numpy(std::move(out));
        long fidx = wanted[0];
        check_column(fidx, X.cols);
        // The records are keyed by name while the caller gives a column, so they are searched for
        // the column number.
        for (auto [name, record] : nb::borrow<nb::dict>(self.attr("effects_")["main_effect"])) {
            (void) name;
            if (to_long(record["fidx"][0]) != fidx) continue;
            Curve curve = curve_of(record);
            // Taken after the curve has been copied out of the record. Leaving the loop body
            // destroys it first, so the lock is held again before the Python objects of the loop
            // and the result array are handled.
            kit::nogil release;
            core::eval_stump_curve(curve.thresholds.data(), curve.thresholds.size(), curve.values.data(),
                                   curve.missing, marker, X.data + fidx, X.rows, X.cols, out.data());
            break;
        }
        return kit::to_numpy(std::move(out));
    },
             "Contribution of one effect to the raw prediction (margin) of every row of X.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table, one column per model input.\n"
             "fidx : int or list of int\n"
             "    The column of a main effect (or a one-element list of it); a pair of columns names an\n"
             "    interaction, which is zero for a depth-one ensemble.\n\n"
             "Returns\n-------\nnp.ndarray\n    One value per row; zeros for a feature that no tree splits.");
    // The finished class is returned because extract_model_info creates its extractor from it.
    return b.finish();
}

// ------------------------------------------------------------------- models

struct Twin {
    const char* cls;
    const char* adapter;
    const char* estimator;
    // True adds a fit that encodes labels and a _decision_function; with false both are left to
    // the base classes.
    bool classifier;
};

// The adapter, the estimator class and the mix-in are looked up on m now, not when a model is
// made, so the module body must have set them first.
void define_model(nb::module_& m, const Twin& t, handle stump_effects) {
    object adapter = m.attr(t.adapter);
    object est_cls = m.attr(t.estimator);
    object mixin = m.attr("FANOVATreeInterpretBase");
    std::string doc = std::string("A lightweight wrapper of :class:`xgboost.") + t.estimator +
                      "`.\n\n"
                      "Trees of depth two at most keep the model decomposable into main effects and pairwise\n"
                      "interactions (`extract_model_info`, `interpret`); the depth defaults to 2.\n\n"
                      "Parameters\n----------\n"
                      "name : str, default=None\n    Identifier for the model instance.\n"
                      "max_depth : int, default=2\n    Maximum depth of each tree.\n"
                      "**kwargs\n    Arbitrary keyword arguments passed to the underlying " + t.estimator + " model\n"
                      "    (n_estimators, learning_rate, max_bin, tree_method, monotone_constraints, ...).";
    kit::ClassBuilder b(m, t.cls, {adapter, mixin}, doc.c_str());

    b.method("__init__", {arg("self"), arg("name", nullptr).ann("str"), arg("max_depth", 2), kit::varkw("kwargs")},
             [adapter, est_cls](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 nb::dict kwargs;
                 // An explicit None is passed on, and XGBoost then applies its own default depth
                 // rather than 2.
                 kwargs["max_depth"] = c["max_depth"];
                 kwargs.update(c["kwargs"]);
                 object est = est_cls(**kwargs);
                 // Goes through the adapter class with self given explicitly, because
                 // self.__init__ is this very method.
                 adapter.attr("__init__")(c.self(), nb::arg("name") = c["name"], nb::arg("estimator") = est);
                 return nb::none();
             });

    // Forwards to the XGBoost estimator, so max_depth is part of the result while the wrapper's
    // name is not added.
    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        return nb::getattr(c.self(), "estimator").attr("get_params")(nb::arg("deep") = c["deep"]);
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n    Passed to the estimator's get_params.\n\n"
             "Returns\n-------\nparams : dict\n    The XGBoost estimator's parameters.");

    if (t.classifier) {
        b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
            handle self = c.self();
            // XGBoost wants the classes as 0 .. K-1: the labels are kept in
            // classes_ and the booster learns their positions.
            object y = g_np.attr("asarray")(c["y"]);
            // A column of labels with shape (n, 1) is flattened, so the codes come out one per row
            // in one dimension.
            if (nb::cast<int>(y.attr("ndim")) != 1) y = y.attr("ravel")();
            object classes = g_np.attr("unique")(y);
            // unique returns the labels sorted and each occurs in it, so the binary search finds
            // its exact position. Labels "no", "yes", "no" give classes ["no", "yes"] and codes 0,
            // 1, 0.
            object codes = g_np.attr("searchsorted")(classes, y);
            nb::getattr(self, "estimator").attr("fit")(c["X"], codes, nb::arg("sample_weight") = c["sample_weight"]);
            // Stored after training, so a failed fit does not replace the labels that belong to
            // the earlier booster.
            nb::setattr(self, "classes_", classes);
            return nb::borrow(self);
        },
                 "Fits the estimator to the provided data.\n\n"
                 "Parameters\n----------\n"
                 "X : array-like of shape (n_samples, n_features)\n    Input features.\n"
                 "y : array-like of shape (n_samples,)\n    Class labels of any sortable type.\n"
                 "sample_weight : array-like of shape (n_samples,), default=None\n    Per-row weights.\n\n"
                 "Returns\n-------\nself : object\n    Fitted model instance.");
        // Asks the estimator directly for margins, which need no translation from codes back to
        // the labels in classes_.
        b.method("_decision_function", {arg("self"), arg("X")}, [](Call& c) -> object {
            return nb::getattr(c.self(), "estimator").attr("predict")(c["X"], nb::arg("output_margin") = true);
        },
                 "Computes the decision function for the given input data.\n\n"
                 "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
                 "Returns\n-------\nnp.ndarray\n"
                 "    The raw margin: the log-odds of a binary task, one column per class otherwise.");
    }

    // Takes one of two routes. Models that read_stumps accepts are decomposed by XGBStumpEffects,
    // and the results are copied onto self; the others are handed to the mix-in with the same
    // arguments.
    b.method("extract_model_info", {arg("self"), arg("X"), arg("feature_names"), arg("feature_types")},
             [mixin, stump_effects](Call& c) -> object {
                 handle self = c.self();
                 // Only a model of depth one can be an ensemble of stumps; reading
                 // the trees to find out is left to the extractor otherwise.
                 object depth = nb::getattr(nb::getattr(self, "estimator"), "max_depth", nb::none());
                 // In Python, True is an integer equal to 1, so booleans are excluded explicitly.
                 // None or a NumPy integer also counts as not shallow and takes the mix-in's
                 // route.
                 bool shallow = PyLong_Check(depth.ptr()) && !PyBool_Check(depth.ptr()) && nb::cast<long>(depth) == 1;
                 Stumps probe;
                 // The depth is tested first, so a deeper model is never serialised here. Depth
                 // one alone is not enough: multi-class, dart and categorical models still fail in
                 // read_stumps. The probe is dropped afterwards, and the extractor reads the trees
                 // again for itself.
                 if (!shallow || !read_stumps(nb::getattr(self, "estimator"), probe)) {
                     // Called on the mix-in class because this method overrides it; going through
                     // self would recurse.
                     mixin.attr("extract_model_info")(self, c["X"], c["feature_names"], c["feature_types"]);
                     return nb::none();
                 }
                 object extractor = stump_effects(self, c["feature_names"], c["feature_types"]);
                 extractor.attr("fit")(c["X"]);
                 // Copied only after fit has succeeded, so an error there leaves the model's
                 // earlier effects unchanged.
                 nb::setattr(self, "velkor_effects_", extractor.attr("effects_"));
                 nb::setattr(self, "velkor_intercept_", extractor.attr("intercept_"));
                 // A bound method stored on the instance: it keeps the extractor and its curves
                 // alive. It goes on describing the trees read at this call, so extract again
                 // after refitting the model.
                 nb::setattr(self, "predict_effect", extractor.attr("_predict_effect"));
                 return nb::none();
             },
             "Extract the tree information as functional ANOVA format.\n\n"
             "Sets `velkor_effects_`, `velkor_intercept_` and `predict_effect` (called with the keywords X\n"
             "and fidx).  An ensemble of depth-one trees is decomposed directly: the effects dictionary\n"
             "holds one main effect per split feature, whose \"splits\" item 0 lists the feature's split\n"
             "points between -inf and inf, and no interactions; effects are on the margin scale and\n"
             "centred on X.  Deeper ensembles go to the tree-ensemble dispatcher.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table.\n"
             "feature_names : list of str\n    Names of the columns of X.\n"
             "feature_types : list of str\n    Types of the columns of X.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(xgb_model, m) {
    // Set first, since the methods defined below use both handles when they are called.
    g_np = kit::keep(kit::import("numpy"));
    g_json = kit::keep(kit::import("json"));
    // XGBoost is imported as the module loads, because define_model needs the estimator classes as
    // attributes of m. Without the library this module cannot be imported.
    object xgb = kit::import("xgboost");
    m.attr("XGBRegressor") = xgb.attr("XGBRegressor");
    m.attr("XGBClassifier") = xgb.attr("XGBClassifier");
    m.attr("FANOVATreeInterpretBase") =
        kit::import_attr("velkor.models.wrappers.builtin.anova_model_base", "FANOVATreeInterpretBase");
    object adapters = kit::import("velkor.models.wrappers.sklearn");
    m.attr("VkSKLearnRegressor") = adapters.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = adapters.attr("VkSKLearnClassifier");

    // Created before the models, whose extract_model_info captures it; both classes share this one
    // extractor class.
    object stumps = define_stump_effects(m);
    define_model(m, {"VkXGBRegressor", "VkSKLearnRegressor", "XGBRegressor", false}, stumps);
    define_model(m, {"VkXGBClassifier", "VkSKLearnClassifier", "XGBClassifier", true}, stumps);
}
