// Interpreter of ReLU networks by their local linear models: at every input
// the network is the linear model of its activation pattern, and the rows of
// a split group into the local linear models (LLMs) they fall in.
#include "../fanova/view_common.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
namespace test_class = velkor::test_class;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The views show the most populated local linear models.
const size_t kTopModels = 10;

// The local linear models of a split, most populated first.
struct Llms {
    // Holds a model's coefficients once per member row, not once per model. The views therefore
    // read a model's slopes from its first member row, which relies on rows with the same pattern
    // having the same linear model.
    kit::Matrix<double> coef;       // rows x features
    kit::Column<double> intercept;  // per row
    // The position in the outer vector is the model's rank, so members[0] is shown as "LLM 1". The
    // inner indices refer to rows of the X given to llms_of and are ascending.
    std::vector<std::vector<size_t>> members;  // rows of each model, most populated first
    // Fewer than ten when the rows fall into fewer models, and 0 when there are no rows; loops
    // over the views' models must use this bound.
    size_t top() const { return std::min(members.size(), kTopModels); }
};

// Asks the model for a triple: coefficients, intercepts and a pattern id per row. It then groups
// row numbers by id. Ids are expected to count from 0 with each one in use, because callers read
// members[m][0] without testing for an empty group.
Llms llms_of(handle self, handle X) {
    object got = self.attr("model").attr("local_linear_models")(X);
    Llms l;
    l.coef = kit::matrix<double>(got[0]);
    l.intercept = kit::column<double>(got[1]);
    auto pattern = kit::column<int64_t>(got[2]);
    size_t k = 0;
    // The largest id plus one is the number of groups. Ids 0, 2, 1, 2 give k = 3 and the groups
    // {0}, {2}, {1, 3}, which the sort below turns into {1, 3}, {0}, {2}.
    for (size_t i = 0; i < pattern.size; ++i) k = std::max(k, (size_t) pattern.data[i] + 1);
    l.members.assign(k, {});
    for (size_t i = 0; i < pattern.size; ++i) l.members[(size_t) pattern.data[i]].push_back(i);
    // Stable, so models with equally many rows stay in the order of their ids and the "LLM n"
    // labels are the same in each view of the same split.
    std::stable_sort(l.members.begin(), l.members.end(),
                     [](const std::vector<size_t>& a, const std::vector<size_t>& b) { return a.size() > b.size(); });
    return l;
}

nb::list feature_names(handle self) {
    // list() builds a new list, so what ends up in a result is not the dataset's own list object.
    return nb::borrow<nb::list>(kit::builtin("list")(self.attr("dataset").attr("feature_names")));
}

// Decided by the presence of predict_proba, not by type; it selects the metric, the target coding
// and the kind of prediction.
bool is_classifier(handle model) { return nb::hasattr(model, "predict_proba"); }

object llm_labels(size_t k) {
    nb::list out;
    // Labels count from 1 while the code counts from 0: members[0] is "LLM 1".
    for (size_t i = 0; i < k; ++i) out.append(nb::str(("LLM " + std::to_string(i + 1)).c_str()));
    return out;
}

// The model m's output at every row of X.
std::vector<double> scores_of(const Llms& l, size_t m, const kit::Matrix<double>& X) {
    // The first member row stands for the whole model. X.cols is also used as the stride into the
    // coefficients, so X must have the same columns as the data the models came from.
    const size_t first = l.members[m][0], p = X.cols;
    // Every row starts at the intercept and then adds its products: intercept 0.5, slopes (2, -1)
    // and x = (1, 3) give 0.5 + 2 - 3 = -0.5. Rows outside the model are scored too, which the
    // global metric needs. No link function is applied for a classifier; AUC depends only on the
    // order of the scores, so an increasing link would not change it.
    std::vector<double> out(X.rows, l.intercept.data[first]);
    for (size_t i = 0; i < X.rows; ++i)
        for (size_t j = 0; j < p; ++j) out[i] += l.coef.data[first * p + j] * X.data[i * p + j];
    return out;
}

// Groups the rows with llms_of, then scores each top model twice with the same metric: on its own
// rows and on the whole of X. A large gap between the two shows how local the model is.
object summarize(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    object numpy = vw::np();
    kit::Matrix<double> X = kit::matrix<double>(numpy.attr("asarray")(c["X"], nb::arg("dtype") = "float64"));
    // The model receives the caller's X as given, while the float64 matrix above is used for the
    // scoring here. Both must keep the same row order, because the members index the matrix.
    Llms l = llms_of(self, c["X"]);
    bool classifier = is_classifier(model);
    object y = numpy.attr("asarray")(c["y"]).attr("reshape")(-1);
    // A classifier's labels become 1 for classes_[1] and 0 otherwise, whatever their original
    // type. The "response mean" is then the weighted share of that second class.
    object target = classifier ? object(y.attr("__eq__")(model.attr("classes_")[nb::int_(1)])) : y;
    auto yv = kit::column<double>(numpy.attr("asarray")(target, nb::arg("dtype") = "float64"));
    // Unit weights when none are given, so the weighted formulas below reduce to the plain ones
    // and need no separate branch.
    std::vector<double> w(X.rows, 1.0);
    if (!c["sample_weight"].is_none()) {
        auto wc = kit::column<double>(c["sample_weight"]);
        // The weights are indexed by row number further down, so the length has to match before
        // any is read.
        if (wc.size != X.rows) kit::raise(PyExc_ValueError, "sample_weight must hold one weight per row.");
        w.assign(wc.data, wc.data + wc.size);
    }
    object auc = kit::import_attr("sklearn.metrics", "roc_auc_score");
    // Takes row numbers and a score vector covering all of X, so the same function serves a
    // model's own rows and the full set.
    auto metric = [&](const std::vector<size_t>& rows, const std::vector<double>& score) -> double {
        if (!classifier) {
            double s = 0, sw = 0;
            for (size_t i : rows) {
                double d = score[i] - yv.data[i];
                s += w[i] * d * d;
                sw += w[i];
            }
            // Weighted mean of squared errors: errors 1 and 3 with weights 3 and 1 give (3 + 9) /
            // 4 = 3. Rows whose weights sum to zero give NaN instead of a division by zero.
            return sw > 0 ? s / sw : NAN;
        }
        // AUC needs both classes, and the rows of a small local model often hold just one. Such a
        // cell becomes NaN, so one pure model does not stop the whole summary.
        bool pos = false, neg = false;
        for (size_t i : rows) (yv.data[i] > 0.5 ? pos : neg) = true;
        if (!pos || !neg) return NAN;  // one class only
        // Targets, scores and weights are gathered in one loop so that the three arrays stay
        // aligned entry by entry.
        std::vector<double> t, sc, ww;
        for (size_t i : rows) {
            t.push_back(yv.data[i]);
            sc.push_back(score[i]);
            ww.push_back(w[i]);
        }
        return nb::cast<double>(kit::to_float(auc(kit::to_numpy(std::move(t)), kit::to_numpy(std::move(sc)),
                                                  nb::arg("sample_weight") = kit::to_numpy(std::move(ww)))));
    };
    // The row numbers 0 to rows - 1, the row set of the global metric.
    std::vector<size_t> all(X.rows);
    std::iota(all.begin(), all.end(), 0);
    std::vector<double> count, mean, sd, local, global;
    // Each pass scores the whole of X with one model, so the cost is at most ten sweeps over the
    // data. The five lists grow together, and their order is that of the labels used as index.
    for (size_t m = 0; m < l.top(); ++m) {
        const std::vector<size_t>& rows = l.members[m];
        double sw = 0, s = 0, ss = 0;
        for (size_t i : rows) {
            sw += w[i];
            s += w[i] * yv.data[i];
        }
        double mu = sw > 0 ? s / sw : NAN;
        // Needs the finished mean, hence a second loop. The sum is later divided by the total
        // weight, without a sample correction: values 1 and 3 with unit weights give mean 2 and
        // deviation sqrt(2 / 2) = 1.
        for (size_t i : rows) ss += w[i] * (yv.data[i] - mu) * (yv.data[i] - mu);
        std::vector<double> score = scores_of(l, m, X);
        count.push_back((double) rows.size());
        mean.push_back(mu);
        sd.push_back(sw > 0 ? std::sqrt(ss / sw) : NAN);
        local.push_back(metric(rows, score));
        global.push_back(metric(all, score));
    }
    const char* name = classifier ? "AUC" : "MSE";
    nb::dict columns;
    // Counts are collected as doubles like the other columns and converted back, so the table
    // shows whole numbers.
    columns["count"] = numpy.attr("asarray")(kit::to_numpy(std::move(count)), nb::arg("dtype") = "int64");
    columns["response mean"] = kit::to_numpy(std::move(mean));
    columns["response standard deviation"] = kit::to_numpy(std::move(sd));
    columns[(std::string("local ") + name).c_str()] = kit::to_numpy(std::move(local));
    columns[(std::string("global ") + name).c_str()] = kit::to_numpy(std::move(global));
    object pd = vw::pd();
    return pd.attr("DataFrame")(columns, nb::arg("index") = pd.attr("Index")(llm_labels(l.top()), nb::arg("name") = "LLM"));
}

// Explains a single row. The scores are slope times value without the intercept, so their sum
// differs from the linear model's output by that intercept, which is not part of the returned
// tuple.
object calculate_pointwise_linear_fi(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    object numpy = vw::np();
    // Makes one row of whatever is given, so a flat vector and a 1 x p array both work. The model
    // needs a 2-D input, and a batch of rows would be run together into one long row.
    object row = numpy.attr("asarray")(c["X"], nb::arg("dtype") = "float64").attr("reshape")(1, -1);
    object got = model.attr("local_linear_models")(row);
    object coef = got[0][nb::int_(0)];
    // Elementwise product of two vectors: slopes (2, -1) and values (1, 3) give (2, -3).
    object scores = coef * row[nb::int_(0)];
    // Both branches yield a one-element array. The classifier's is column 1 of predict_proba,
    // taken with the index [:, 1], and the regressor's is its flattened prediction.
    object prediction = is_classifier(model)
                            ? object(numpy.attr("asarray")(model.attr("predict_proba")(row))[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)])
                            : object(numpy.attr("asarray")(model.attr("predict")(row), nb::arg("dtype") = "float64").attr("reshape")(-1));
    return nb::make_tuple(feature_names(self), scores, coef, prediction);
}

// The feature argument of the profile and violin views: None or one of the
// dataset's feature names.
long feature_at(handle self, handle feature, bool none_is_first) {
    nb::list names = feature_names(self);
    // None has two meanings: the profile view passes true and gets column 0, the violin view
    // passes false and gets -1, which it reads as "all features".
    if (feature.is_none()) return none_is_first ? 0 : -1;
    kit::import_attr("velkor.utils.arg_checks", "validate_features")(nb::arg("features") = feature,
                                                                     nb::arg("feature_names") = names);
    // The position in the names list is used as the column number in X and the coefficients, so
    // the dataset's names must be in column order.
    return nb::cast<long>(names.attr("index")(feature));
}

// Collects the slopes of the top models in two shapes: a models x features matrix for the table
// and the value, and a long list of points for the chart.
object run_llm_pc(Call& c) {
    kit::check_str(c["dataset"], "dataset");
    handle self = c.self();
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    std::vector<object> split = vw::split_of(self, c["dataset"]);
    Llms l = llms_of(self, split[0]);
    nb::list names = feature_names(self);
    const size_t p = l.coef.cols, k = l.top();
    std::vector<double> coefs(k * p), icpt(k), counts(k);
    nb::list xs, labels;
    std::vector<double> ys;
    object ids = llm_labels(k);
    for (size_t m = 0; m < k; ++m) {
        // Any member row would do, since they share the model; the first is there for every
        // non-empty group.
        size_t first = l.members[m][0];
        icpt[m] = l.intercept.data[first];
        counts[m] = (double) l.members[m].size();
        for (size_t j = 0; j < p; ++j) {
            coefs[m * p + j] = l.coef.data[first * p + j];
            // The chart takes one entry per model and feature in three parallel lists, so 2 models
            // and 3 features give 6 points. Names repeat for each model, and the model's label
            // ties its points into one line.
            xs.append(names[j]);
            ys.push_back(coefs[m * p + j]);
            labels.append(ids[nb::int_(m)]);
        }
    }
    object numpy = vw::np(), pd = vw::pd();
    // Built from a copy of coefs, and the same array object then serves both the table and the
    // value.
    object matrix = kit::to_numpy(std::vector<double>(coefs), k, p);
    object table = pd.attr("DataFrame")(matrix, nb::arg("index") = pd.attr("Index")(ids, nb::arg("name") = "LLM"),
                                        nb::arg("columns") = names);
    // Inserted at positions 0 and 1 in this order, so the columns read count, intercept, then the
    // features.
    table.attr("insert")(0, "count", numpy.attr("asarray")(kit::to_numpy(std::vector<double>(counts)), nb::arg("dtype") = "int64"));
    table.attr("insert")(1, "intercept", kit::to_numpy(std::vector<double>(icpt)));
    nb::dict value;
    value["LLM"] = ids;
    value["Name"] = names;
    value["Coefficients"] = matrix;
    // The originals are moved out here, after the table has taken its copies; moving them earlier
    // would leave the table with empty columns.
    value["Intercept"] = kit::to_numpy(std::move(icpt));
    value["Count"] = kit::to_numpy(std::move(counts));
    object chart = vw::plotvane().attr("lineplot")(nb::arg("x") = xs, nb::arg("y") = kit::to_numpy(std::move(ys)),
                                                    nb::arg("label") = labels, nb::arg("symbol") = "circle");
    chart.attr("set_title")("Coefficients of the top local linear models");
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Coefficient");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return vw::result({{"key", nb::str("interpret_llm_pc")},
                       {"data", self.attr("dataset").attr("name")},
                       {"model", self.attr("model").attr("name")},
                       {"inputs", inputs},
                       {"value", value},
                       {"table", table},
                       {"options", chart.attr("render")()}});
}

// For one feature, pairs each top model's slope with the range of that feature over the model's
// own rows.
object run_llm_profile(Call& c) {
    kit::check_str(c["feature"], "feature", true);
    kit::check_str(c["dataset"], "dataset");
    handle self = c.self();
    nb::dict inputs;
    // Records the argument as passed, so None stays None here even though the first feature is
    // used.
    inputs["feature"] = c["feature"];
    inputs["dataset"] = c["dataset"];
    // With none_is_first set, the result is a real column number, which the casts to size_t below
    // depend on.
    long j = feature_at(self, c["feature"], true);
    std::vector<object> split = vw::split_of(self, c["dataset"]);
    object numpy = vw::np();
    // Comes from the same split object that llms_of receives, so the row numbers in members select
    // matching rows of X.
    kit::Matrix<double> X = kit::matrix<double>(numpy.attr("asarray")(split[0], nb::arg("dtype") = "float64"));
    Llms l = llms_of(self, split[0]);
    const size_t p = l.coef.cols, k = l.top();
    object ids = llm_labels(k);
    nb::list name = feature_names(self);
    std::vector<double> coef(k), lower(k), upper(k), count(k), xs, ys;
    nb::list labels;
    bool any = false;
    for (size_t m = 0; m < k; ++m) {
        size_t first = l.members[m][0];
        coef[m] = l.coef.data[first * p + (size_t) j];
        // Starting from an inverted infinite range makes the first value set both ends. Values 2,
        // 7, 4 give lo = 2 and hi = 7; a model with one row gives lo = hi. Missing values do not
        // count towards the range.
        double lo = INFINITY, hi = -INFINITY;
        for (size_t i : l.members[m]) {
            double v = X.data[i * X.cols + (size_t) j];
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        lower[m] = lo;
        upper[m] = hi;
        count[m] = (double) l.members[m].size();
        // Becomes true as soon as one of the shown models has a nonzero slope; models beyond the
        // top ten are not consulted.
        any |= coef[m] != 0.0;
        // Each model's slope drawn over the feature's range among its rows.
        xs.push_back(lo);
        xs.push_back(hi);
        // The slope is the height at both ends, so the segment is flat: slope 1.5 over the range 2
        // to 7 becomes the points (2, 1.5) and (7, 1.5).
        ys.push_back(coef[m]);
        ys.push_back(coef[m]);
        // One label per point, so both ends belong to the same line; xs, ys and labels must keep
        // equal lengths.
        labels.append(ids[nb::int_(m)]);
        labels.append(ids[nb::int_(m)]);
    }
    nb::dict value;
    value["LLM"] = ids;
    value["Coefficient"] = kit::to_numpy(std::vector<double>(coef));
    value["Lower"] = kit::to_numpy(std::vector<double>(lower));
    value["Upper"] = kit::to_numpy(std::vector<double>(upper));
    value["Count"] = kit::to_numpy(std::vector<double>(count));
    // The frame is made directly from the value dict, so each entry needs exactly k items; an
    // entry of another length would make pandas raise.
    object table = vw::pd().attr("DataFrame")(value);
    // A feature no local model uses has no profile.
    object options = nb::none();
    // Without a nonzero slope, options stays None while the value and the table are still returned
    // with their zero coefficients.
    if (any) {
        object chart = vw::plotvane().attr("lineplot")(nb::arg("x") = kit::to_numpy(std::move(xs)),
                                                        nb::arg("y") = kit::to_numpy(std::move(ys)),
                                                        nb::arg("label") = labels);
        chart.attr("set_title")(std::string("Coefficient of ") + kit::str_of(name[j]) + " in the top local linear models");
        chart.attr("set_xaxis")(nb::arg("axis_name") = name[j]);
        chart.attr("set_yaxis")(nb::arg("axis_name") = "Coefficient");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        options = chart.attr("render")();
    }
    return vw::result({{"key", nb::str("interpret_llm_profile")},
                       {"data", self.attr("dataset").attr("name")},
                       {"model", self.attr("model").attr("name")},
                       {"inputs", inputs},
                       {"value", value},
                       {"table", table},
                       {"options", options}});
}

// Unlike the other two views, this one uses the coefficients of every row and has no top-ten
// limit. A model with many rows therefore weighs more in the distribution.
object run_llm_violin(Call& c) {
    kit::check_str(c["feature"], "feature", true);
    kit::check_str(c["dataset"], "dataset");
    handle self = c.self();
    nb::dict inputs;
    inputs["feature"] = c["feature"];
    inputs["dataset"] = c["dataset"];
    // -1 means no single feature was asked for.
    long only = feature_at(self, c["feature"], false);
    std::vector<object> split = vw::split_of(self, c["dataset"]);
    Llms l = llms_of(self, split[0]);
    nb::list names = feature_names(self);
    const size_t p = l.coef.cols, n = l.coef.rows;
    nb::list shown, xs;
    std::vector<double> ys;
    std::vector<size_t> cols;
    // Reduces both cases to a list of columns, so the loops below do not care whether one feature
    // or all were requested.
    for (size_t j = 0; j < p; ++j)
        if (only < 0 || (size_t) only == j) cols.push_back(j);
    std::vector<double> picked(n * cols.size());
    for (size_t k = 0; k < cols.size(); ++k) {
        shown.append(names[cols[k]]);
        for (size_t i = 0; i < n; ++i) {
            double v = l.coef.data[i * p + cols[k]];
            // Row-major with cols.size() columns: with 2 columns, row 1 of the first feature lands
            // at index 2. The loops run feature by feature, so xs and ys are ordered by feature
            // while the matrix stays one row per sample.
            picked[i * cols.size() + k] = v;
            xs.append(names[cols[k]]);
            ys.push_back(v);
        }
    }
    object matrix = kit::to_numpy(std::move(picked), n, cols.size());
    object pd = vw::pd();
    // describe() puts the statistics in rows and the features in columns; the transpose gives one
    // row per feature.
    object table = pd.attr("DataFrame")(matrix, nb::arg("columns") = shown).attr("describe")().attr("T");
    nb::dict value;
    value["Name"] = shown;
    value["Coefficients"] = matrix;
    object chart = vw::plotvane().attr("boxplot")(nb::arg("x") = xs, nb::arg("y") = kit::to_numpy(std::move(ys)),
                                                  nb::arg("orient") = "horizontal", nb::arg("outliers") = false);
    chart.attr("set_title")("Local linear coefficients of the samples");
    chart.attr("set_xaxis")(nb::arg("axis_name") = "Coefficient");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return vw::result({{"key", nb::str("interpret_llm_violin")},
                       {"data", self.attr("dataset").attr("name")},
                       {"model", self.attr("model").attr("name")},
                       {"inputs", inputs},
                       {"value", value},
                       {"table", table},
                       {"options", chart.attr("render")()}});
}

}  // namespace

// The two base classes are imported while this module loads, so their modules must already be
// importable at that point and cannot depend on this one being complete.
VELKOR_MODULE(base, m) {
    object digest = kit::import_attr("velkor.vazuzovod.interpret.kalindra.llm_digest", "LLMDigest");
    object linear = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance");
    kit::ClassBuilder b(m, "InterpretReLUDNN", {digest, linear},
                        R"doc(Interpreter of ReLU neural networks: the local linear models that the network's
activation patterns define.

At every input a ReLU network is the linear model of its activation pattern (the
model's `local_linear_models`).  The rows of a split fall into such local linear
models (LLMs); the views show the ten most populated ones ("LLM 1" the most).

Parameters
----------
model : VkReLUDNNRegressor or VkReLUDNNClassifier
    The fitted network.
dataset : WorkspaceDataset
    The dataset it is interpreted on.
)doc");
    // Stores the two references and computes nothing. The methods read self.model and self.dataset
    // on each call and cache no local models, so replacing either attribute takes effect at the
    // next call.
    b.method("__init__", {arg("self"), arg("model").ann("ModelBase"), arg("dataset").ann("WorkspaceDataset")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "model", c["model"]);
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 return nb::none();
             });
    // Takes the rows directly and not a split name, so it can summarize data outside the dataset;
    // the run_ methods fetch their split themselves.
    b.method("summarize", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, summarize,
             R"doc(Summary of the most populated local linear models of the rows X.

Returns
-------
pandas.DataFrame
    One row per model ("LLM 1" the most populated): "count" (its rows), "response mean"
    and "response standard deviation" (of y over its rows, weighted), and its linear
    model's MSE (a classifier: AUC) on its own rows ("local MSE") and on all rows
    ("global MSE").
)doc");
    b.method("calculate_pointwise_linear_fi", {arg("self"), arg("X")}, calculate_pointwise_linear_fi,
             R"doc(The local linear model of one row.

Returns
-------
tuple
    (feature names, coefficient x value per feature, coefficients, prediction): the
    prediction a one-element array, a classifier's probability of the second class.
)doc");
    b.method("run_llm_pc", {arg("self"), arg("dataset", "test").type("str")}, run_llm_pc,
        R"doc(Draw the parallel-coordinate plot of the coefficients of the top local linear models.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_pc"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "LLM" (the models), "Name" (the features), "Coefficients" (one row
        per model), "Intercept" and "Count" (rows per model)
    table : data frame of each model's count, intercept and coefficients
    options : parallel-coordinate chart of the coefficients: one line per model across the
        features
)doc");
    b.method("run_llm_profile", {arg("self"), arg("feature", nullptr).type("str"), arg("dataset", "test").type("str")},
             run_llm_profile,
        R"doc(Draw the profile of one feature's coefficients across the local linear models.

Parameters
----------
feature : str, default=None
    The feature whose coefficients are drawn; None uses the first feature.
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_profile"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the feature's values and coefficients per local linear model: "LLM",
        "Coefficient", "Lower" and "Upper" (the feature's range over the model's rows)
        and "Count"
    table : data frame of the value
    options : line chart of the coefficients (each model's coefficient over the feature's
        range among its rows); None when no model uses the feature
)doc");
    b.method("run_llm_violin", {arg("self"), arg("feature", nullptr).type("str"), arg("dataset", "test").type("str")},
             run_llm_violin,
        R"doc(Draw the distribution of one feature's coefficients across the local linear models.

Parameters
----------
feature : str, default=None
    The feature whose coefficients are drawn; None draws every feature.
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_violin"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the coefficients per feature: "Name" and "Coefficients" (one row per sample)
    table : summary statistics of each feature's coefficients over the samples
    options : box chart of the coefficients, one box per feature
)doc");
    b.finish();
}
