// Interpretation of mixture-of-experts models: per-expert views and the mixture's own.
#include <velkor/kit.h>
#include <velkor/limits.h>

#include "fanova/view_common.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The raw strings from here on are the docstrings handed to the class builder in the module block,
// so they are what Python users see from `help`. A change to a method's result keys has to be
// repeated in its string.
const char* const DOC_run_ei = R"doc(Calculate and visualize the global effect importance of every expert.

Runs the effect-importance test of each expert's interpreter and gathers the results
under the expert ids.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart

`plot` of the result draws every expert's chart; `plot` with `name` set to an expert id
draws that expert's.
)doc";

const char* const DOC_run_fi = R"doc(Calculate and visualize the global feature importance of every expert.

Runs the feature-importance test of each expert's interpreter and gathers the results
under the expert ids.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart

`plot` of the result draws every expert's chart; `plot` with `name` set to an expert id
draws that expert's.
)doc";

const char* const DOC_run_pointwise_fi = R"doc(Calculate and visualize every expert's feature contributions to the prediction of one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.
centered : bool, default=True
    If True, each contribution is centred on the feature's average main effect.

Returns
-------
ValidationResult
    key : "interpret_pointwise_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart

`plot` of the result draws every expert's chart; `plot` with `name` set to an expert id
draws that expert's.
)doc";

const char* const DOC_run_pointwise_ei = R"doc(Calculate and visualize every expert's effect contributions to the prediction of one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.

Returns
-------
ValidationResult
    key : "interpret_pointwise_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart

`plot` of the result draws every expert's chart; `plot` with `name` set to an expert id
draws that expert's.
)doc";

const char* const DOC_run_effects = R"doc(Show how one feature, or one pair of features, moves the output of every expert.

Each expert's interpreter draws its effect curve (or interaction map); for a main effect
one more chart, "all", overlays the curves of all experts.

Parameters
----------
features : str or tuple
    One feature name (a main effect) or a tuple of two names (an interaction).
dataset : str, default="test"
    The data split: "main", "train" or "test".
grid_size : int, default=100
    The number of grid points of a numerical feature, from 1 to 1000.

Returns
-------
ValidationResult
    key : "interpret_effects"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart, and "all" for a main effect
)doc";

const char* const DOC_run_effects_moe_average = R"doc(Calculate one effect of the whole mixture: the experts' effects averaged by their gating weights.

Every expert that has the effect gives its curve on a common grid; the model's gate,
read on a sample of the data part, gives each expert's weight, and the weighted average
is taken at each grid point. An expert without the effect counts as zero. A row whose
gating probabilities are all zero weighs the experts equally.

Parameters
----------
features : str or tuple
    One feature name (a main effect) or a tuple of two names (an interaction).
dataset : str, default="test"
    The data split: "main", "train" or "test".
grid_size : int, default=100
    The number of grid points of a numerical feature, from 1 to 1000.
sample_size : int, default=5000
    The largest number of rows on which the gating weights are read; None uses every row.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "interpret_effects_moe_average"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Value" (the grid: the feature's grid, or the two grids of a pair)
        and "Effect" (the averaged effect over the grid)
    table : data frame with the columns "Value" and "Effect" (one feature), or the
        averaged surface with the first feature's grid as rows and the second's as columns
    options : line or bar chart of the averaged effect, or heat map of the averaged
        interaction
)doc";

const char* const DOC_run_local_moe_weights = R"doc(Show the weights that the model's gate gives each expert for one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.

Returns
-------
ValidationResult
    key : "interpret_local_moe_weights"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "name" (the expert ids), "weight" (their gating weights),
        "feature_name" and "feature_value" (the sample's values)
    options : bar chart of the weights
)doc";

const char* const DOC_run_cluster_analysis = R"doc(Describe the clusters of the mixture: size, performance and centre of each cluster.

Every row is assigned to the cluster whose scaled centroid is nearest to the row's
scaled cluster features.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
metric : str, default=None
    The performance metric; None means "MSE" for regression and "AUC" for
    classification.

Returns
-------
ValidationResult
    key : "interpret_cluster_analysis"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from cluster to its size, score, centre and row sets
    table : data frame of the score and size of each cluster
    options : chart of the cluster scores, worst first, against the score on the whole data
        part, with the cluster sizes
)doc";

// This is the module itself, set first thing in the module block. The handle owns no reference, so
// it relies on the module object staying alive while its functions can be called.
handle g_mod;

// Looks a name up on the module at each call rather than caching it, so replacing a module
// attribute from Python takes effect here. Any name asked for has to be set in the module block.
object mod(const char* name) { return g_mod.attr(name); }

// The Python slice `:`, used below to build indexes such as `X[:, columns]`.
object slice_all() { return kit::builtin("slice")(nb::none()); }

// The interpreter map of a test object.
nb::dict interpreters_of(handle self, const std::string& attr) {
    // `attr` is the class-private attribute name worked out in the module block. It holds the dict
    // from expert id to interpreter that `__init__` fills.
    return nb::borrow<nb::dict>(nb::getattr(self, attr.c_str()));
}

// Gives every test of this class the same result layout, with the dataset's and the model's names
// read from `self`.
object make_result(handle self, const char* key, const nb::dict& inputs, object value, object table, object options) {
    nb::dict kw;
    kw["key"] = key;
    kw["data"] = self.attr("dataset").attr("name");
    kw["model"] = self.attr("model").attr("name");
    kw["inputs"] = inputs;
    kw["value"] = value;
    // A default-constructed object means "no table", and the key is then left out altogether,
    // which is different from passing None. `run_local_moe_weights` uses this.
    if (table.is_valid()) kw["table"] = table;
    kw["options"] = options;
    return vw::call_kw(mod("ValidationResult"), kw);
}

// The same test on every expert, gathered under the expert ids.
object per_expert(Call& c, const std::string& attr, const char* test, const char* key,
                  std::initializer_list<const char*> names) {
    kit::check_declared(c);
    handle self = c.self();
    // Sorting makes the order of the recorded inputs independent of how the caller listed them:
    // dataset, sample_index, centered becomes centered, dataset, sample_index.
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    nb::dict inputs;
    for (const std::string& n : sorted) inputs[n.c_str()] = c[n.c_str()];
    nb::dict value, table, options;
    for (auto [id, interp] : interpreters_of(self, attr)) {
        // The same dict serves as the keyword arguments for the expert's test and as the recorded
        // inputs, so the names must be parameters of both. An exception from one expert ends the
        // whole call without a partial result.
        object r = vw::call_kw(interp.attr(test), inputs);
        value[id] = r.attr("value");
        table[id] = r.attr("table");
        options[id] = r.attr("options");
    }
    return make_result(self, key, inputs, value, table, options);
}

// `features` checked against the dataset and put in its column order:
// (names, positions).
std::pair<nb::tuple, std::vector<long>> ordered_features(handle self, handle features) {
    // Puts one or two features into a canonical form, so that (b, a) and (a, b) lead to the same
    // effect. The column order matters because `run_effects_moe_average` builds the effect's name
    // from the result and looks it up in each expert's lists.
    object names = self.attr("dataset").attr("feature_names");
    mod("validate_features")(nb::arg("features") = features, nb::arg("feature_names") = names);
    // A single name becomes a one-element tuple, since iterating over a string would yield its
    // characters.
    object given = PyUnicode_Check(features.ptr()) ? object(nb::make_tuple(features)) : object(nb::borrow(features));
    if (!PyTuple_Check(given.ptr()))
        kit::raise(PyExc_TypeError, "features must be a feature name or a tuple of one or two feature names.");
    std::vector<long> pos;
    for (handle f : given) pos.push_back(nb::cast<long>(names.attr("index")(f)));
    // Sorting the positions and then reading the names back gives the column order. If a is column
    // 0 and b column 3, the request (b, a) returns the names (a, b) with the positions 0 and 3.
    std::sort(pos.begin(), pos.end());
    nb::list out;
    for (long j : pos) out.append(names[nb::int_(j)]);
    return {nb::borrow<nb::tuple>(kit::builtin("tuple")(out)), pos};
}

// Reduces any array-like to one dimension, so a column of shape (n, 1) and a plain list both come
// out with shape (n,).
object flat(handle v) { return vw::np().attr("asarray")(v).attr("ravel")(); }

// Hides the first x axis and the first y axis line, as the effect charts do.
void effect_axes(handle chart, handle feature_name) {
    // Edits the first x and y axes in place, so the chart must already hold its series and must
    // not have been rendered yet. Both main-effect charts go through here to look alike.
    chart.attr("xAxis")[0]["show"] = false;
    nb::dict line;
    line["show"] = false;
    chart.attr("yAxis")[0]["axisLine"] = line;
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    chart.attr("set_xaxis")(nb::arg("axis_name") = feature_name);
    chart.attr("set_title")(feature_name);
}

// The feature type decides the chart: bars for categories, a line for numbers. The type is
// compared with the module's own constants, and anything else raises instead of falling back to
// one of the two.
object visualize_main_effects(Call& c) {
    object mc = vw::plotvane();
    handle type = c["feature_type"];
    object chart;
    if (type.equal(mod("CATEGORICAL")))
        chart = mc.attr("barplot")(nb::arg("x") = flat(c["ticks"]), nb::arg("y") = flat(c["scores"]),
                                   nb::arg("orient") = "vertical");
    else if (type.equal(mod("NUMERICAL")))
        chart = mc.attr("lineplot")(flat(c["ticks"]), flat(c["scores"]));
    else
        kit::raise(PyExc_ValueError, "Unsupported feature type: " + kit::str_of(type) + ".");
    effect_axes(chart, c["feature_name"]);
    return chart.attr("render")();
}

// Joins the experts' curves into three parallel arrays, x, y and label, from which the chart
// separates the series by label. Two experts with 100 points each give arrays of 200 entries,
// where the first 100 labels are one id and the rest the other.
object visualize_main_effects_multi(Call& c) {
    object mc = vw::plotvane();
    nb::list xs, ys, ls;
    for (handle key : c["scores"]) {
        object score = c["scores"][key];
        // An expert whose score is None is left out of all three lists, so the arrays stay
        // aligned.
        if (score.is_none()) continue;
        xs.append(flat(c["ticks"][key]));
        ys.append(flat(score));
        ls.append(flat(c["labels"][key]));
    }
    object np = vw::np();
    // `np.concatenate` raises on an empty list, so an empty array stands in when no expert has a
    // score.
    auto joined = [&](const nb::list& parts) {
        return nb::len(parts) ? object(np.attr("concatenate")(parts)) : object(np.attr("array")(nb::list()));
    };
    object x = joined(xs), y = joined(ys), label = joined(ls);
    handle type = c["feature_type"];
    object chart;
    if (type.equal(mod("CATEGORICAL")))
        chart = mc.attr("barplot")(nb::arg("x") = x, nb::arg("y") = y, nb::arg("label") = label,
                                   nb::arg("orient") = "vertical");
    else if (type.equal(mod("NUMERICAL")))
        chart = mc.attr("lineplot")(x, y, nb::arg("label") = label);
    else
        kit::raise(PyExc_ValueError, "Unsupported feature type: " + kit::str_of(type) + ".");
    effect_axes(chart, c["feature_name"]);
    chart.attr("set_legend")();
    return chart.attr("render")();
}

// The first feature name goes on the x axis and the second on the y axis.
// `run_effects_moe_average` passes the extent in the matching order: the range of the first grid,
// then that of the second.
object visualize_interactions(Call& c) {
    object chart = vw::plotvane().attr("heatmap")(c["outputs"], nb::arg("extent") = c["extent"]);
    object names = nb::borrow(c["feature_names"]);
    chart.attr("set_title")(c["name"]);
    chart.attr("set_xaxis")(nb::arg("axis_name") = names[0]);
    chart.attr("set_yaxis")(nb::arg("axis_name") = names[1]);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

object run_effects(Call& c, const std::string& attr) {
    kit::check_declared(c);
    // The grid size is checked before any expert runs, because each expert computes its effect
    // over a grid of this size.
    velkor::limits::count(c["grid_size"], "grid_size", velkor::limits::kMaxGrid);
    handle self = c.self();
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    // The inputs record the features as the caller wrote them, while the experts get the ordered
    // form worked out below.
    inputs["features"] = c["features"];
    inputs["grid_size"] = c["grid_size"];
    auto [features, pos] = ordered_features(self, c["features"]);
    // An empty tuple passes the type test in `ordered_features`, and `features[0]` further down
    // would then fail with a less helpful error.
    if (pos.empty()) kit::raise(PyExc_ValueError, "features must name one or two features.");
    nb::dict value, table, options, ticks, scores, labels;
    for (auto [id, interp] : interpreters_of(self, attr)) {
        object r = interp.attr("run_effects")(nb::arg("features") = features, nb::arg("dataset") = c["dataset"],
                                              nb::arg("grid_size") = c["grid_size"]);
        object v = r.attr("value");
        value[id] = v;
        table[id] = r.attr("table");
        options[id] = r.attr("options");
        // These three dicts feed the overlay of a main effect and stay out of the result for a
        // pair; the experts' own values are returned unchanged.
        ticks[id] = v["Value"];
        scores[id] = v["Effect"];
        nb::list ids;
        ids.append(id);
        // Multiplying a one-element list repeats the id once per effect value, so an expert with
        // three points gets three equal labels. The multi-expert chart needs one label for each
        // point.
        labels[id] = vw::np().attr("array")(ids * nb::int_(nb::len(object(v["Effect"]))));
    }
    // A pair has a surface per expert, and surfaces cannot be laid over each other like curves, so
    // only a main effect gets the combined chart.
    if (pos.size() == 1) {
        object type = self.attr("dataset").attr("feature_types")[nb::int_(pos[0])];
        // The chart function is reached through `self`, so a subclass that overrides this static
        // method also changes the overlay.
        object overlay = self.attr("_visualize_main_effects_multi")(
            nb::arg("scores") = scores, nb::arg("ticks") = ticks, nb::arg("labels") = labels,
            nb::arg("feature_name") = features[0], nb::arg("feature_type") = type);
        // The overlay never takes the place of an expert's own chart.
        std::string key = "all";
        while (options.contains(key.c_str())) key = "_" + key;
        // Expert ids and the overlay share this dict, so a reader of the options has to expect one
        // key more than there are experts.
        options[key.c_str()] = overlay;
    }
    return make_result(self, "interpret_effects", inputs, value, table, options);
}

// First collects each expert's effect, then reads the gate on a sample of rows, and finally
// combines the two. The link between them is position: entry k of `effects` and column k of the
// gating probabilities must belong to the same expert.
object run_effects_moe_average(Call& c, const std::string& attr) {
    kit::check_declared(c);
    velkor::limits::count(c["grid_size"], "grid_size", velkor::limits::kMaxGrid);
    handle self = c.self();
    handle sample_size = c["sample_size"];
    // None is let through and means that all rows are used.
    if (!sample_size.is_none()) kit::check_int(sample_size, "sample_size");
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    inputs["features"] = c["features"];
    inputs["grid_size"] = c["grid_size"];
    inputs["random_state"] = c["random_state"];
    inputs["sample_size"] = sample_size;
    auto [features, pos] = ordered_features(self, c["features"]);
    if (pos.empty()) kit::raise(PyExc_ValueError, "features must name one or two features.");
    std::string name = kit::str_of(features[0]);
    // The name of a pair is joined in column order, "a & b", and has to match the spelling in the
    // experts' interaction lists exactly. Any difference would make the effect look absent.
    if (pos.size() == 2) name += " & " + kit::str_of(features[1]);
    object np = vw::np();

    nb::list effects;  // per expert: its curve, or None
    object grid;
    bool any = false;
    for (auto [id, interp] : interpreters_of(self, attr)) {
        (void) id;
        // Main effects and interactions are put into one list, so a single membership test serves
        // both kinds of request.
        object listed = interp.attr("get_main_effects")() + interp.attr("get_interactions")();
        int has = PySequence_Contains(listed.ptr(), nb::str(name.c_str()).ptr());
        // `PySequence_Contains` gives 1, 0 or -1. With -1 a Python exception is already set, and
        // it has to be passed on instead of being taken for "found".
        if (has < 0) throw nb::python_error();
        if (has) {
            object v = interp.attr("run_effects")(nb::arg("features") = features, nb::arg("dataset") = c["dataset"],
                                                  nb::arg("grid_size") = c["grid_size"]).attr("value");
            // Each expert that has the effect replaces the grid, so the last one's is kept. The
            // averaging below adds values by position and so needs these experts to return the
            // same grid points.
            grid = v["Value"];
            effects.append(np.attr("asarray")(v["Effect"], nb::arg("dtype") = "float64"));
            any = true;
        } else {
            // The None keeps the place of an expert without the effect. Skipping it would pair the
            // later experts with the wrong gating weights.
            effects.append(nb::none());
        }
    }
    // Without this stop, `grid` would still be unset when its length is taken below.
    if (!any) kit::raise(PyExc_ValueError, "This effect does not exist.");

    std::vector<object> xyw = vw::split_of(self, c["dataset"]);
    object X = np.attr("asarray")(xyw[0]);
    size_t rows = nb::cast<size_t>(X.attr("shape")[0]);
    // Rows are drawn only when there are more than `sample_size`. With 3000 rows and a limit of
    // 5000, all rows are used in their order and the seed plays no part.
    if (!sample_size.is_none() && rows > nb::cast<size_t>(sample_size)) {
        // Seeds NumPy's global generator directly before the draw, so the same `random_state`
        // picks the same rows. Another draw placed between the two lines would change the sample.
        np.attr("random").attr("seed")(c["random_state"]);
        // Drawing without replacement keeps the rows distinct.
        object idx = np.attr("random").attr("choice")(rows, sample_size, nb::arg("replace") = false);
        X = X[idx];
    }
    object model = self.attr("model");
    // The gate works on the cluster features alone, so the columns are picked by the index the
    // model stores, and in that order.
    object gate_input = X[nb::make_tuple(slice_all(), model.attr("cluster_features_index_"))];
    nb::list cols;
    for (handle pair : model.attr("pr_estimators_").attr("items")()) {
        object gate = pair[1];
        object p = np.attr("asarray")(gate.attr("predict_proba")(gate_input), nb::arg("dtype") = "float64");
        // Takes the last probability column of each gating classifier, leaving one value per row
        // for its expert.
        cols.append(p[nb::make_tuple(slice_all(), -1)]);
    }
    // Equal counts are required because weights and effects are paired by position. The order is
    // not checked: `pr_estimators_` has to list the experts as `estimators_` does.
    if (nb::len(cols) != nb::len(effects))
        kit::raise(PyExc_ValueError, "The model has " + std::to_string(nb::len(cols)) + " gating classifiers for " +
                                         std::to_string(nb::len(effects)) + " experts.");
    // The result has one row per sample row and one column per expert.
    object P = np.attr("column_stack")(cols);
    // Rows normalised to add up to one; a row whose probabilities are all
    // zero weighs the experts equally.
    object sums = P.attr("sum")(nb::arg("axis") = 1, nb::arg("keepdims") = true);
    object positive = sums.attr("__gt__")(0.0);
    // `np.where` evaluates both choices in full before it selects, so the inner one swaps zero
    // sums for 1.0 to avoid dividing by zero. With two experts, the row 0.2, 0.6 becomes 0.25,
    // 0.75 and the row 0, 0 becomes 0.5, 0.5.
    object normal = np.attr("where")(positive, P / np.attr("where")(positive, sums, 1.0),
                                     np.attr("full_like")(P, 1.0 / (double) nb::len(cols)));
    // Averages over the rows to get one weight per expert. The two example rows above give 0.375
    // and 0.625.
    object weights = normal.attr("mean")(nb::arg("axis") = 0);
    // The normalised rows add up to one, so the total is 1 apart from rounding. It includes the
    // weights of experts without the effect, which is how these pull the average towards zero.
    double total = nb::cast<double>(kit::to_float(weights.attr("sum")()));

    object average;
    object options, table, value_grid = grid;
    if (pos.size() == 1) {
        size_t g = nb::len(grid);
        average = np.attr("zeros")(g);
        // With the weights 0.375 and 0.625, if only the first expert has the effect and its value
        // at a point is 2, the average there is 0.75. Reshaping flattens a curve that comes as a
        // column, which would otherwise broadcast to a square.
        for (size_t k = 0; k < nb::len(effects); ++k)
            if (!effects[k].is_none())
                average = average + weights[nb::int_(k)] * effects[k].attr("reshape")(-1);
        average = average / nb::float_(total);
        object type = self.attr("dataset").attr("feature_types")[nb::int_(pos[0])];
        options = self.attr("_visualize_main_effects")(nb::arg("scores") = average, nb::arg("ticks") = grid,
                                                       nb::arg("feature_name") = features[0],
                                                       nb::arg("feature_type") = type);
    } else {
        // For a pair, `grid` holds two separate grids, one for each feature in column order.
        object g1 = np.attr("asarray")(grid[0]), g2 = np.attr("asarray")(grid[1]);
        // The surface has the first feature along the rows and the second along the columns, and
        // each expert's effect has to come in that same shape.
        average = np.attr("zeros")(nb::make_tuple(nb::len(g1), nb::len(g2)));
        for (size_t k = 0; k < nb::len(effects); ++k)
            if (!effects[k].is_none()) average = average + weights[nb::int_(k)] * effects[k];
        average = average / nb::float_(total);
        // The order is minimum and maximum of the first grid, then of the second. The lower and
        // upper ends are computed, so the grids need not be sorted.
        nb::list extent;
        extent.append(g1.attr("min")());
        extent.append(g1.attr("max")());
        extent.append(g2.attr("min")());
        extent.append(g2.attr("max")());
        nb::str pair_name(name.c_str());
        options = self.attr("_visualize_interactions")(nb::arg("name") = pair_name, nb::arg("feature_names") = features,
                                                       nb::arg("outputs") = average, nb::arg("extent") = extent);
    }
    // For a main effect this dict also serves as the columns of the table, so "Value" and "Effect"
    // have to be of equal length there.
    nb::dict value;
    value["Value"] = value_grid;
    value["Effect"] = average;
    if (pos.size() == 1) {
        table = vw::pd().attr("DataFrame")(value);
    } else {
        // The index and the columns carry the grid values, and the two `rename_axis` calls then
        // name the row axis after the first feature and the column axis after the second.
        table = vw::pd().attr("DataFrame")(average, nb::arg("index") = grid[0], nb::arg("columns") = grid[1])
                    .attr("rename_axis")(features[0])
                    .attr("rename_axis")(features[1], nb::arg("axis") = "columns");
    }
    return make_result(self, "interpret_effects_moe_average", inputs, value, table, options);
}

object run_local_moe_weights(Call& c) {
    kit::check_declared(c);
    handle self = c.self();
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    inputs["sample_index"] = c["sample_index"];
    std::vector<object> xyw = vw::split_of(self, c["dataset"]);
    object X = vw::np().attr("asarray")(xyw[0]);
    // Indexing with a one-element list keeps the row two-dimensional: with p features, `X[[5]]`
    // has shape (1, p), where `X[5]` would have shape (p,). A negative index counts from the end
    // and one out of range raises, as usual in NumPy.
    nb::list at;
    at.append(c["sample_index"]);
    object row = X[at];
    // The model returns the weights first and the expert names second.
    std::vector<object> got = vw::unpack(self.attr("model").attr("get_pr_weight")(nb::arg("X") = row), 2);
    // The weights of the single row are flattened to one value per expert, to line up with the
    // names in the value dict and the bars.
    object weights = flat(got[0]);
    nb::dict value;
    value["name"] = got[1];
    value["weight"] = weights;
    value["feature_name"] = self.attr("dataset").attr("feature_names");
    value["feature_value"] = flat(row);
    object chart = vw::plotvane().attr("barplot")(nb::arg("x") = got[1], nb::arg("y") = weights);
    std::string title = "Weights for " + kit::str_of(c["dataset"]) + " Data with Index " + kit::str_of(c["sample_index"]);
    chart.attr("set_title")(title.c_str());
    chart.attr("set_xaxis")(nb::arg("axis_name") = "Cluster ID");
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Weights");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    // The empty object leaves the "table" key out of the result.
    return make_result(self, "interpret_local_moe_weights", inputs, value, object(), chart.attr("render")());
}

// Assigns each row to a cluster, scores every cluster on its own rows, and then charts the
// clusters in order of score. The predictions are made once for the whole data part and sliced per
// cluster, so the model does not run again inside the loop.
object run_cluster_analysis(Call& c) {
    kit::check_declared(c);
    handle self = c.self();
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    inputs["metric"] = c["metric"];
    object metric = nb::borrow(c["metric"]);
    // The default is read from attributes of `self`, so a subclass can change it. The type test
    // inside this block covers only the default; a metric given by the caller goes on to
    // `get_scorer_funcs` as it is.
    if (metric.is_none()) {
        object task = self.attr("dataset").attr("task_type");
        if (task.equal(mod("REGRESSION")))
            metric = self.attr("REGRESSION_METRIC_DEFAULT");
        else if (task.equal(mod("CLASSIFICATION")))
            metric = self.attr("CLASSIFICATION_METRIC_DEFAULT");
        if (!metric.is_none() && !PyUnicode_Check(metric.ptr()))
            kit::raise(PyExc_TypeError, "Expected unicode, got " + kit::type_name_of(metric));
    }
    std::vector<object> xyw = vw::split_of(self, c["dataset"]);
    object np = vw::np();
    object X = np.attr("asarray")(xyw[0]), y = np.attr("asarray")(xyw[1]);
    // This handle only borrows from `xyw`, which therefore has to live until the loop over the
    // clusters is done.
    handle sw = xyw[2];
    object model = self.attr("model");
    // The three parts are a sign, which tells whether larger scores are better, the scoring
    // function and the function that makes the predictions it expects.
    std::vector<object> funcs = vw::unpack(mod("get_scorer_funcs")(model, metric), 3);
    double sign = nb::cast<double>(kit::to_float(funcs[0]));
    object scorer = funcs[1];
    object pred = funcs[2](X);
    // The score on the whole data part becomes the dashed reference line of the score chart.
    object whole = scorer(y, pred, nb::arg("sample_weight") = sw);
    object Xc = X[nb::make_tuple(slice_all(), model.attr("cluster_features_index_"))];
    // The rows must go through the model's own scaler because they are compared with the scaled
    // centroids. Unscaled values would let features with a wide range dominate the distance.
    object Z = model.attr("scaler_").attr("transform")(Xc);
    object dist = mod("pairwise_distances")(Z, model.attr("centroids_scaled_"), nb::arg("metric") = "euclidean");
    // `dist` has a row per sample and a column per centroid, so the position of the smallest entry
    // is the cluster number. The distances 2.0, 0.5, 1.1 give cluster 1; on a tie the lower number
    // wins.
    object assign = np.attr("argmin")(dist, nb::arg("axis") = 1);
    long K = nb::cast<long>(kit::builtin("int")(model.attr("n_clusters")));
    nb::dict value, frame;
    std::string metric_name = kit::str_of(metric);
    object dataset = nb::borrow(c["dataset"]);
    for (long i = 0; i < K; ++i) {
        // The two index arrays split the data part completely: each row is in exactly one of them.
        object inside = np.attr("where")(assign.attr("__eq__")(i))[0];
        object outside = np.attr("where")(assign.attr("__ne__")(i))[0];
        long size = (long) nb::len(inside);
        // A cluster without rows keeps NaN, as a metric cannot be computed on empty input. It
        // still gets its entry in the value dict and its row in the table.
        object score = nb::float_(NAN);
        if (size > 0)
            score = scorer(y[inside], pred[inside], nb::arg("sample_weight") = sw.is_none() ? object(nb::none())
                                                                                            : object(np.attr("asarray")(sw)[inside]));
        // Describes the cluster and the rest as two row sets of the same split, which is why both
        // dataset names are equal. The row numbers refer to positions within that split.
        nb::dict info;
        info["dataset1"] = dataset;
        info["dataset2"] = dataset;
        info["sample_idx1"] = inside.attr("tolist")();
        info["sample_idx2"] = outside.attr("tolist")();
        info["name1"] = nb::str(("Cluster-" + std::to_string(i)).c_str());
        info["name2"] = "Remaining";
        nb::dict entry;
        entry["score"] = score;
        entry["size"] = nb::int_(size);
        // The centre comes from `centroids_`, not from the scaled centroids used for the
        // assignment above.
        entry["center"] = model.attr("centroids_")[nb::int_(i)];
        entry["data_info"] = info;
        value[nb::int_(i)] = entry;
        nb::dict col;
        col[metric_name.c_str()] = score;
        col["Size"] = nb::int_(size);
        // The outer key of a dict of dicts becomes a column in pandas, so the frame starts with
        // one column per cluster. The transpose below turns it into one row per cluster.
        frame[nb::int_(i)] = col;
    }
    object table = vw::pd().attr("DataFrame")(frame).attr("T");
    // Both columns become floats, so a size of 120 appears in the table as 120.0, while the value
    // dict keeps the integer.
    table = table.attr("astype")("float64");
    object scores = table[metric_name.c_str()].attr("to_numpy")(nb::arg("dtype") = "float64");
    object order = np.attr("argsort")(scores, nb::arg("kind") = "stable");
    // Puts the worst cluster first. Sorting is ascending, which is right when larger is better:
    // 0.9, 0.7 gives the order 1, 0. Otherwise it is reversed: 0.2, 0.5, 0.3 sorts to 0, 2, 1 and
    // becomes 1, 2, 0. NumPy sorts NaN to the end, so an empty cluster comes last in the first
    // case and first in the second.
    if (!(sign > 0)) order = order[kit::builtin("slice")(nb::none(), nb::none(), -1)];
    // The cluster ids are reordered with the same `order` as the scores and sizes, so each bar
    // keeps its own label.
    object index = table.attr("index").attr("to_numpy")()[order];
    nb::list labels;
    // The ids become strings so that the axis shows them as labels in the sorted order and not as
    // numbers on a scale.
    for (handle h : index) labels.append(nb::str(kit::str_of(h).c_str()));
    object mc = vw::plotvane();
    object score_chart = mc.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = scores[order]);
    score_chart.attr("set_tooltip")(nb::arg("precision") = 4);
    // The score chart hides its x axis because the size chart below has the same bars in the same
    // order and carries the cluster ids for both.
    score_chart.attr("set_xaxis")(nb::arg("show") = false);
    score_chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
    score_chart.attr("add_hline")(nb::arg("y") = whole, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
    object size_chart = mc.attr("barplot")(nb::arg("x") = labels,
                                           nb::arg("y") = table["Size"].attr("to_numpy")()[order]);
    size_chart.attr("set_tooltip")(nb::arg("precision") = 4);
    size_chart.attr("set_xaxis")(nb::arg("axis_name") = "Cluster ID");
    size_chart.attr("set_yaxis")(nb::arg("axis_name") = "Size");
    nb::list charts;
    charts.append(score_chart);
    charts.append(size_chart);
    auto pair = [](double a, double b) {
        nb::list l;
        l.append(a);
        l.append(b);
        return l;
    };
    // Each chart gets two ranges on the 10 by 10 grid. The first range is the same for both, 1 to
    // 10. The second is 0 to 6.5 for the scores and 7 to 10 for the sizes, which leaves a gap of
    // half a unit and gives the scores the larger share.
    nb::list position, first, second;
    first.append(pair(1, 10));
    first.append(pair(0, 6.5));
    second.append(pair(1, 10));
    second.append(pair(7, 10));
    // The positions are matched to `charts` by order, so the score chart has to stay first in both
    // lists.
    position.append(first);
    position.append(second);
    nb::list grid;
    grid.append(10);
    grid.append(10);
    object combined = mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid, nb::arg("subplots_position") = position);
    combined.attr("set_title")("Cluster Performance");
    nb::dict options;
    options["cluster_performance"] = combined.attr("render")();
    return make_result(self, "interpret_cluster_analysis", inputs, value, table, options);
}

}  // namespace

VELKOR_MODULE(moe, m) {
    // Has to be set before any function above runs, since all of them reach imported names through
    // `mod`.
    g_mod = m;
    m.attr("Union") = kit::import_attr("typing", "Union");
    m.attr("Tuple") = kit::import_attr("typing", "Tuple");
    m.attr("mc") = kit::import("plotvane");
    m.attr("np") = kit::import("numpy");
    m.attr("pd") = kit::import("pandas");
    // The attributes set here are the ones `mod` looks up by name, among them
    // `pairwise_distances`, `get_scorer_funcs` and `validate_features`. Removing one shows up only
    // when the method that needs it is called.
    m.attr("pairwise_distances") = kit::import_attr("sklearn.metrics.pairwise", "pairwise_distances");
    m.attr("TestBase") = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    m.attr("validate_features") = kit::import_attr("velkor.utils.arg_checks", "validate_features");
    object constants = kit::import("velkor.utils.constants");
    // The constants are copied onto this module so that the type and task comparisons above find
    // them through `mod`.
    for (const char* k : {"NUMERICAL", "CATEGORICAL", "REGRESSION", "CLASSIFICATION"}) m.attr(k) = constants.attr(k);
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");

    kit::ClassBuilder b(m, "InterpretMoeFANOVA", {m.attr("TestBase")},
                        "Interpretation of a mixture-of-experts model: every expert's functional-ANOVA views,\n"
                        "gating-weighted average effects, one sample's gating weights and the clusters of the gate.\n\n"
                        "Parameters\n----------\n"
                        "dataset : WorkspaceDataset\n    The dataset the model is interpreted on.\n"
                        "model : VkMoERegressor or VkMoEClassifier\n    The fitted mixture of experts.");
    // The two leading underscores make the attribute private to the class, so the mangled name is
    // worked out once here and passed to every function that reads the interpreters.
    std::string attr = b.mangled("__interpreter");
    // One interpreter per expert, built once, in the order of the model's experts.
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model").ann("ModelBase")},
             [cls = b.cls(), attr](Call& c) -> object {
                 // The base initialiser has to run first: the lines below read `model` back from
                 // the instance, and nothing here sets it.
                 kit::super(cls, c.self()).attr("__init__")(c["dataset"], c["model"]);
                 nb::dict experts;
                 // The dict is stored while still empty and filled in place afterwards; both names
                 // refer to the same object.
                 nb::setattr(c.self(), attr.c_str(), experts);
                 object estimators = c.self().attr("model").attr("estimators_");
                 if (estimators.is_none()) kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
                 // The order of `estimators_` becomes the order of the interpreters, and so that
                 // of the results and of the effects in `run_effects_moe_average`. Each
                 // interpreter is tied to the dataset given here.
                 for (nb::handle pair : estimators.attr("items")())
                     experts[pair[0]] = pair[1].attr("interpret")(c["dataset"]);
                 return nb::none();
             });
    // These three chart functions are static because they use only their arguments. The tests call
    // them through `self` with keywords, so the argument names here must match those calls.
    b.staticmethod("_visualize_main_effects", {arg("scores"), arg("ticks"), arg("feature_name"), arg("feature_type")},
                   visualize_main_effects,
                   "Line chart (a numerical feature) or bar chart (a categorical one) of one main effect; returns its "
                   "options.");
    b.staticmethod("_visualize_interactions", {arg("name"), arg("feature_names"), arg("outputs"), arg("extent")},
                   visualize_interactions, "Heat map of one interaction over its two grids; returns its options.");
    b.staticmethod("_visualize_main_effects_multi",
                   {arg("scores"), arg("ticks"), arg("labels"), arg("feature_name"), arg("feature_type")},
                   visualize_main_effects_multi,
                   "One main effect of several experts in one chart, a series per expert; returns its options.");
    // The lambda captures `attr` by value because it is called long after this block's local
    // variables are gone. The names in the last list select which arguments reach the experts and
    // the recorded inputs.
    b.method("run_ei", {arg("self"), arg("dataset", "test").type("str")},
             [attr](Call& c) { return per_expert(c, attr, "run_ei", "interpret_ei", {"dataset"}); }, DOC_run_ei);
    b.method("run_fi", {arg("self"), arg("dataset", "test").type("str")},
             [attr](Call& c) { return per_expert(c, attr, "run_fi", "interpret_fi", {"dataset"}); }, DOC_run_fi);
    b.method("run_pointwise_fi",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int"),
              arg("centered", true).ann("bool")},
             [attr](Call& c) {
                 return per_expert(c, attr, "run_pointwise_fi", "interpret_pointwise_fi",
                                   {"dataset", "sample_index", "centered"});
             },
             DOC_run_pointwise_fi);
    b.method("run_pointwise_ei", {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int")},
             [attr](Call& c) {
                 return per_expert(c, attr, "run_pointwise_ei", "interpret_pointwise_ei", {"dataset", "sample_index"});
             },
             DOC_run_pointwise_ei);
    b.method("run_effects",
             {arg("self"), arg("features").ann("Union[str, Tuple]"), arg("dataset", "test").type("str"),
              arg("grid_size", 100).type("int")},
             [attr](Call& c) { return run_effects(c, attr); }, DOC_run_effects);
    b.method("run_effects_moe_average",
             {arg("self"), arg("features").ann("Union[str, Tuple]"), arg("dataset", "test").type("str"),
              arg("grid_size", 100).type("int"), arg("sample_size", 5000).ann("int"), arg("random_state", 0).type("int")},
             [attr](Call& c) { return run_effects_moe_average(c, attr); }, DOC_run_effects_moe_average);
    // The last two methods are registered without a lambda because they read the model and the
    // dataset directly and do not need the interpreters.
    b.method("run_local_moe_weights",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int")},
             run_local_moe_weights, DOC_run_local_moe_weights);
    b.method("run_cluster_analysis", {arg("self"), arg("dataset", "test").type("str"), arg("metric", nullptr).type("str")},
             run_cluster_analysis, DOC_run_cluster_analysis);
    b.finish();
}
