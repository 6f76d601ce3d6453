// Effect curves and interaction maps of a functional-ANOVA interpreter.
#include "view_common.h"
#include <velkor/limits.h>

#include <algorithm>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
using nb::handle;
using kit::arg;
using kit::Call;
using nb::object;

namespace {

// Evaluates a fitted model's effects on grids and turns them into values, tables and charts.
// run_effects checks its arguments, brings the feature choice into one of two forms, computes the
// importances once for the split, and then calls `_run` through self: once for a single effect, or
// once per feature in the batch form. run_one, registered as `_run`, builds the grids, asks the
// model's predict_effect for the values on synthetic rows, and hands them to one of the two static
// drawing methods. An effect the model does not hold is shown as zeros with importance 0. The
// feature type constants are imported on first use and then kept.
object numerical_type() {
    static handle h = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    return nb::borrow(h);
}
object categorical_type() {
    static handle h = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));
    return nb::borrow(h);
}

// The grid of one feature on the split's column: evenly spaced from the
// column's minimum to its maximum, or its distinct values.
object grid_of(handle X, long j, handle type, handle name, long grid_size) {
    object numpy = vw::np();
    object col = X[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j))];
    if (type.equal(numerical_type())) {
        // The cast lets a column stored as objects holding numbers be used for the range. A column
        // from 0 to 10 with grid_size 5 gives 0, 2.5, 5, 7.5, 10; with grid_size 1 only the
        // minimum is left.
        object c = col.attr("astype")("float64");
        return numpy.attr("linspace")(c.attr("min")(), c.attr("max")(), grid_size);
    }
    // The distinct values come back sorted, and their number does not depend on grid_size, so
    // callers take the length from the grid itself.
    if (type.equal(categorical_type())) return numpy.attr("unique")(col);
    kit::raise(PyExc_ValueError, "Feature '" + kit::str_of(name) + "' is of type '" + kit::str_of(type) +
                                     "': effects are drawn for numerical and categorical features only.");
}

// Rows of zeros, one per point, one column per feature; text grids make
// the rows objects.
object pseudo_input(size_t rows, size_t cols, std::initializer_list<handle> grids) {
    // One grid that is not float, integer or boolean is enough to switch the whole matrix to
    // objects, since a float64 matrix could not take text such as "red" when the caller fills in
    // the grid column.
    bool text = false;
    for (handle g : grids) {
        std::string kind = nb::cast<std::string>(g.attr("dtype").attr("kind"));
        text |= !(kind == "f" || kind == "i" || kind == "u" || kind == "b");
    }
    object numpy = vw::np();
    object z = numpy.attr("zeros")(nb::make_tuple(rows, cols));
    return text ? object(z.attr("astype")("object")) : z;
}

// Looks the share up by position, so effect_names and effect_importance must run in parallel. A
// name that is not listed raises ValueError from index; run_one therefore calls this only for
// effects the model holds.
double importance_of(handle name, handle effect_names, handle effect_importance) {
    object listed = effect_names.attr("tolist")();
    object at = listed.attr("index")(name);
    return nb::cast<double>(kit::to_float(effect_importance[at]));
}

// A model without this kind of effect yields an empty dict, which sends run_one down its
// zero-effect branch instead of raising KeyError.
object effect_group(handle model, const char* kind) {
    object effects = model.attr("velkor_effects_");
    return effects.attr("get")(kind, nb::dict());
}

// The importance is a fraction of 1: "X1" with 0.1234 becomes "X1 (12.3 %)".
std::string title_of(const std::string& name, double importance) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", importance * 100.0);
    return name + " (" + buf + " %)";
}

// Axis labels of grid points: numbers with up to 7 significant digits.
object axis_labels(handle grid) {
    nb::list out;
    for (handle v : grid) {
        // NumPy scalars are recognised by their dtype, but so are NumPy strings, so passing this
        // test does not yet mean the value is a number.
        if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || nb::hasattr(v, "dtype")) {
            try {
                double d = nb::cast<double>(kit::to_float(v));
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.7g", d);
                out.append(nb::str(buf));
                continue;
            } catch (nb::python_error& e) {
                // A failed conversion only means the value is a text category, which then gets its
                // plain text as label below; errors of other kinds propagate.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            }
        }
        out.append(nb::str(v));
    }
    return out;
}

// Categories keep their own text here, without the number formatting of axis_labels: the category
// 1.0 stays "1.0", where axis_labels would give "1".
object text_labels(handle grid) {
    nb::list out;
    for (handle v : grid) out.append(nb::str(v));
    return out;
}

// Computes one effect and returns the tuple (value, table, options). The lists features and
// features_idx must run in parallel: the names find the effect in the model and label the chart,
// while the positions pick the columns of X and the entries of feature_types.
object run_one(Call& c) {
    handle self = c.self();
    object X = nb::borrow(c["X"]);
    nb::list features = nb::borrow<nb::list>(kit::builtin("list")(c["features"]));
    nb::list idx = nb::borrow<nb::list>(kit::builtin("list")(c["features_idx"]));
    handle effect_names = c["effect_names"], effect_importance = c["effect_importance"];
    long grid_size = nb::cast<long>(c["grid_size"]);
    object dataset = self.attr("dataset"), model = self.attr("model");
    object types = dataset.attr("feature_types");
    long n_features = nb::cast<long>(kit::builtin("int")(dataset.attr("n_features")));
    object numpy = vw::np();
    object copy = kit::import_attr("copy", "deepcopy");
    if (nb::len(features) == 1) {
        long j = nb::cast<long>(idx[0]);
        object name = features[0], type = types[nb::int_(j)];
        object main = effect_group(model, "main_effect");
        object grid = grid_of(X, j, type, name, grid_size);
        size_t n = nb::len(grid);
        // These defaults stand when the model has no main effect for the feature; the importance
        // lookup is then skipped and the curve is flat at zero.
        double importance = 0.0;
        object effect;
        if (nb::cast<bool>(main.attr("__contains__")(name))) {
            importance = importance_of(name, effect_names, effect_importance);
            object pseudo = pseudo_input(n, (size_t) n_features, {grid});
            // Only column j varies over the rows, one row per grid point; fidx tells the model
            // which effect to evaluate.
            pseudo[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j))] = grid;
            // Flattening gives one value per grid point even if the model returns a single-column
            // matrix, as the table below needs columns of equal length.
            effect = numpy.attr("asarray")(model.attr("predict_effect")(nb::arg("fidx") = j, nb::arg("X") = pseudo),
                                           nb::arg("dtype") = "float64").attr("reshape")(-1);
        } else {
            effect = numpy.attr("zeros")(n);
        }
        object options = self.attr("_visualize_main_effects")(
            nb::arg("feature_name") = name, nb::arg("feature_type") = type, nb::arg("inputs") = grid,
            nb::arg("outputs") = effect, nb::arg("importance") = importance);
        nb::dict value;
        value["Value"] = grid;
        value["Effect"] = effect;
        // The deep copy keeps a caller who edits the result from changing the model's own effects.
        // It holds the main effects of all features, not just this one.
        value["Details"] = copy(main);
        nb::dict columns;
        columns["Value"] = grid;
        columns["Effect"] = effect;
        object table = vw::pd().attr("DataFrame")(columns);
        return nb::make_tuple(value, table, options);
    }
    if (nb::len(features) != 2)
        kit::raise(PyExc_ValueError, "features must name one feature (a main effect) or two (an interaction).");
    long j1 = nb::cast<long>(idx[0]), j2 = nb::cast<long>(idx[1]);
    object n1 = features[0], n2 = features[1];
    // The name is the lookup key, so the order of the two features matters: an effect stored as
    // "X1 & X3" is not found as "X3 & X1" and would be drawn as zeros. run_effects sorts the
    // positions before calling for this reason.
    object name = nb::str(n1) + nb::str(" & ") + nb::str(n2);
    object inter = effect_group(model, "interaction");
    object g1 = grid_of(X, j1, types[nb::int_(j1)], n1, grid_size);
    object g2 = grid_of(X, j2, types[nb::int_(j2)], n2, grid_size);
    size_t p = nb::len(g1), q = nb::len(g2);
    double importance = 0.0;
    object matrix;
    if (nb::cast<bool>(inter.attr("__contains__")(name))) {
        importance = importance_of(name, effect_names, effect_importance);
        // Point r * p + c pairs G1[c] with G2[q - 1 - r].
        object mesh = numpy.attr("meshgrid")(g1, g2[kit::builtin("slice")(nb::none(), nb::none(), -1)]);
        object pseudo = pseudo_input(p * q, (size_t) n_features, {g1, g2});
        // Both meshes have shape (q, p) and are flattened row by row, so the first feature changes
        // fastest and the second steps down from its largest value.
        pseudo[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j1))] = mesh[0].attr("ravel")();
        pseudo[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j2))] = mesh[1].attr("ravel")();
        nb::list fidx;
        fidx.append(nb::int_(j1));
        fidx.append(nb::int_(j2));
        object values = numpy.attr("asarray")(model.attr("predict_effect")(nb::arg("fidx") = fidx, nb::arg("X") = pseudo),
                                              nb::arg("dtype") = "float64");
        // The reshape must use the mesh's shape (q, p) before transposing, so that rows follow the
        // first grid. With p = 2 and q = 3, value 4 is mesh row 2, column 0, and lands in
        // matrix[0][2]: the first point of both grids.
        matrix = values.attr("reshape")(q, p).attr("T");
    } else {
        matrix = numpy.attr("zeros")(nb::make_tuple(p, q));
    }
    // The order is minimum and maximum of the first grid, then minimum and maximum of the second.
    nb::list extent;
    for (handle g : {handle(g1), handle(g2)}) {
        extent.append(g.attr("min")());
        extent.append(g.attr("max")());
    }
    nb::list pair;
    pair.append(n1);
    pair.append(n2);
    nb::list grids;
    grids.append(g1);
    grids.append(g2);
    // Categorical axes are labelled with their categories.
    nb::dict kw;
    kw["name"] = name;
    kw["feature_names"] = pair;
    kw["outputs"] = matrix;
    kw["extent"] = extent;
    kw["importance"] = nb::float_(importance);
    // The grids are passed as soon as one axis is not numerical, and then both axes are labelled
    // point by point. Without them the drawing method falls back to the extent, which suits two
    // evenly spaced grids.
    if (!types[nb::int_(j1)].equal(numerical_type()) || !types[nb::int_(j2)].equal(numerical_type())) kw["grids"] = grids;
    object options = vw::call_kw(self.attr("_visualize_interactions"), kw);
    nb::dict value;
    value["Value"] = grids;
    value["Effect"] = matrix;
    value["Details"] = copy(inter);
    // The matrix columns run from the second grid's largest value to its smallest, while the
    // table's column labels are g2 in ascending order. Turning the columns round makes each label
    // match its values; "Effect" in the value dict keeps the descending order.
    object ascending = matrix[nb::make_tuple(kit::builtin("slice")(nb::none()),
                                             kit::builtin("slice")(nb::none(), nb::none(), -1))];
    object pd = vw::pd();
    object table = pd.attr("DataFrame")(ascending, nb::arg("index") = pd.attr("Index")(g1, nb::arg("name") = n1),
                                        nb::arg("columns") = pd.attr("Index")(g2, nb::arg("name") = n2));
    return nb::make_tuple(value, table, options);
}

object run_effects(Call& c) {
    handle self = c.self();
    kit::check_str(c["dataset"], "dataset");
    kit::check_int(c["grid_size"], "grid_size");
    // The grid of a pair has grid_size ** 2 points, each of them evaluated.
    velkor::limits::count(c["grid_size"], "grid_size", velkor::limits::kMaxGrid);
    // The inputs are recorded before the feature choice is normalised, so the result reports what
    // the caller passed.
    nb::dict inputs;
    inputs["features"] = c["features"];
    inputs["dataset"] = c["dataset"];
    inputs["grid_size"] = c["grid_size"];
    object dataset = self.attr("dataset");
    object names = dataset.attr("feature_names");
    kit::import_attr("velkor.utils.arg_checks", "validate_features")(nb::arg("features") = c["features"],
                                                                     nb::arg("feature_names") = names);
    // One-name tuples for None, a tuple for a text; repeats dropped.
    object features = nb::borrow(c["features"]);
    // With features X1 and X2, None becomes (("X1",), ("X2",)) and so takes the batch form, while
    // the text "X1" becomes ("X1",) and takes the single form.
    if (features.is_none()) {
        nb::list all;
        for (handle n : names) all.append(nb::make_tuple(n));
        features = all;
    } else if (PyUnicode_Check(features.ptr())) {
        features = nb::make_tuple(features);
    }
    // Dict keys keep the order of first appearance, so the batch results follow the caller's
    // order. A repeated name collapses: ("X1", "X1") is drawn as the main effect of X1, not as a
    // pair.
    nb::list unique = nb::borrow<nb::list>(kit::builtin("list")(kit::builtin("dict").attr("fromkeys")(features)));
    std::vector<object> split = vw::split_of(self, c["dataset"]);
    object X = split[0];
    // Computed once for the split and passed to every `_run` call, so the titles of a batch all
    // refer to the same set of importances.
    std::vector<object> ei = vw::unpack(self.attr("calculate_ei")(X), 2);
    object effect_names = ei[0], effect_importance = ei[1];
    object listed = kit::builtin("list")(names);
    auto is_name = [&listed](handle v) {
        if (!PyUnicode_Check(v.ptr())) return false;
        return nb::cast<bool>(listed.attr("__contains__")(v));
    };
    // Both flags start true and would stay true for an empty choice, hence the length checks
    // further down. A mix such as ("X1", ("X2",)) clears both. The length test comes before e[0],
    // so an empty tuple is never indexed.
    bool single = true, batch = true;
    for (handle e : unique) {
        single &= is_name(e);
        batch &= PyTuple_Check(e.ptr()) && nb::len(e) == 1 && is_name(e[0]);
    }
    auto result = [&](object value, object table, object options) {
        return vw::result({{"key", nb::str("interpret_effect")},
                           {"data", dataset.attr("name")},
                           {"model", self.attr("model").attr("name")},
                           {"inputs", inputs},
                           {"value", value},
                           {"table", table},
                           {"options", options}});
    };
    if (single && nb::len(unique) > 0) {
        std::vector<long> idx;
        for (handle e : unique) idx.push_back(nb::cast<long>(listed.attr("index")(e)));
        // Sorting brings a pair into dataset order: ("X3", "X1") at positions 2 and 0 becomes X1,
        // X3, the order in which the interaction's name is built. Three or more names also come
        // through here and are refused by run_one.
        std::sort(idx.begin(), idx.end());
        nb::list fs, fi;
        for (long j : idx) {
            fs.append(listed[nb::int_(j)]);
            fi.append(nb::int_(j));
        }
        object got = self.attr("_run")(nb::arg("X") = X, nb::arg("features") = fs, nb::arg("features_idx") = fi,
                                      nb::arg("effect_importance") = effect_importance,
                                      nb::arg("effect_names") = effect_names, nb::arg("grid_size") = c["grid_size"]);
        return result(got[0], got[1], got[2]);
    }
    if (batch && nb::len(unique) > 0) {
        nb::dict options;
        nb::list values, tables;
        for (handle e : unique) {
            object name = e[0];
            nb::list fs, fi;
            fs.append(name);
            fi.append(listed.attr("index")(name));
            object got = self.attr("_run")(nb::arg("X") = X, nb::arg("features") = fs, nb::arg("features_idx") = fi,
                                          nb::arg("effect_importance") = effect_importance,
                                          nb::arg("effect_names") = effect_names, nb::arg("grid_size") = c["grid_size"]);
            // Charts are keyed by feature name, whereas values and tables are lists in the same
            // order as the features.
            options[name] = got[2];
            values.append(got[0]);
            tables.append(got[1]);
        }
        return result(values, tables, options);
    }
    // Choices that fit neither form end here, such as an empty tuple, a mix of names and tuples,
    // or a tuple holding a pair of names.
    kit::raise(PyExc_ValueError,
               "features must name one or two features, or be a tuple of one-name tuples (one main effect each).");
}

}  // namespace

VELKOR_MODULE(overall_effects, m) {
    m.attr("mc") = kit::import("plotvane");
    kit::ClassBuilder b(m, "OverallEffects", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the effect curves (`run_effects`).

The host supplies `dataset`, `model` and `calculate_ei`.
)doc");
    b.staticmethod("_visualize_main_effects",
                   {arg("feature_name"), arg("feature_type"), arg("inputs"), arg("outputs"), arg("importance")},
                   [](Call& c) -> object {
                       object mc = vw::plotvane();
                       object chart;
                       if (c["feature_type"].equal(categorical_type()))
                           chart = mc.attr("barplot")(text_labels(c["inputs"]), nb::arg("y") = c["outputs"]);
                       else if (c["feature_type"].equal(numerical_type()))
                           chart = mc.attr("lineplot")(c["inputs"], nb::arg("y") = c["outputs"]);
                       else
                           kit::raise(PyExc_ValueError, "Feature '" + kit::str_of(c["feature_name"]) + "' is of type '" +
                                                            kit::str_of(c["feature_type"]) +
                                                            "': effects are drawn for numerical and categorical "
                                                            "features only.");
                       // The importance arrives as a fraction and is turned into a percentage by
                       // title_of.
                       chart.attr("set_title")(title_of(kit::str_of(c["feature_name"]),
                                                        nb::cast<double>(kit::to_float(c["importance"]))));
                       chart.attr("set_tooltip")(nb::arg("precision") = 4);
                       return chart.attr("render")();
                   },
                   "Line chart of a numerical feature's main effect (bars for a categorical feature), titled with "
                   "the effect's importance share; returns its options.");
    b.staticmethod("_visualize_interactions",
                   {arg("name"), arg("feature_names"), arg("outputs"), arg("extent"), arg("importance"),
                    arg("grids", nullptr)},
                   [](Call& c) -> object {
                       // The matrix's columns run down the second grid; the heat
                       // map draws its columns upwards, so they are turned back.
                       object matrix = vw::np().attr("asarray")(c["outputs"], nb::arg("dtype") = "float64");
                       // After this turn column 0 belongs to the second grid's smallest value,
                       // which also lines the columns up with the ascending labels taken from
                       // grids[1].
                       object up = matrix[nb::make_tuple(kit::builtin("slice")(nb::none()),
                                                         kit::builtin("slice")(nb::none(), nb::none(), -1))];
                       object chart;
                       if (c["grids"].is_none()) {
                           chart = vw::plotvane().attr("heatmap")(up, nb::arg("extent") = c["extent"]);
                       } else {
                           // Grid points as labels: categories, or values not evenly spaced.
                           handle grids = c["grids"];
                           // The matrix rows belong to the first feature, so its grid supplies the
                           // row names even though it is drawn along the x axis. The extent is not
                           // used in this branch.
                           chart = vw::plotvane().attr("heatmap")(up, nb::arg("row_names") = axis_labels(grids[0]),
                                                                  nb::arg("col_names") = axis_labels(grids[1]));
                       }
                       handle names = c["feature_names"];
                       chart.attr("set_title")(title_of(kit::str_of(c["name"]), nb::cast<double>(kit::to_float(c["importance"]))));
                       chart.attr("set_xaxis")(nb::arg("axis_name") = names[0]);
                       chart.attr("set_yaxis")(nb::arg("axis_name") = names[1]);
                       chart.attr("set_tooltip")(nb::arg("precision") = 4);
                       return chart.attr("render")();
                   },
                   "Heat map of an interaction over its two features' grids (x: the first, y: the second), titled "
                   "with the effect's importance share; the axes are labelled evenly over `extent`, or with the "
                   "points of `grids` (the two ascending grids) when given.  Returns its options.");
    // Registered under its own name because run_effects reaches it through self, which lets a host
    // replace how one effect is computed while keeping the argument handling.
    b.method("_run",
             {arg("self"), arg("X"), arg("features"), arg("features_idx"), arg("effect_importance"), arg("effect_names"),
              arg("grid_size")},
             run_one, "The (value dict, table, chart options) of one effect: one feature or a pair, in dataset order.");
    b.method("run_effects",
             {arg("self"), arg("features", nullptr).type("Union[str, Tuple]"), arg("dataset", "test").type("str"),
              arg("grid_size", 200).type("int")},
             run_effects,
             R"doc(Show the model's functional-ANOVA effects: main-effect curves and interaction maps.

A main effect is drawn as a curve over a grid of a numerical feature (bars over the
categories of a categorical feature); a pairwise interaction as a heat map over the
grids of its two features.  Each chart is titled with the effect's share of the
model's effect importance on the chosen split.  The effect values come from the
model's `predict_effect` on rows of zeros with the grid in the effect's columns.

Parameters
----------
features : str or tuple, default=None
    One feature name, or a tuple of one or two names: that feature's main effect, or
    the two features' interaction (single form).  A tuple of one-name tuples, such as
    (("X1",), ("X2",)): each feature's main effect (batch form); interactions have no
    batch form.  None: every feature's main effect (batch form).
dataset : str, default="test"
    The data split of the grids and the importances: "main", "train" or "test".
grid_size : int, default=200
    The number of grid points of a numerical feature, from 1 to 1000 (a categorical
    feature's grid is its distinct values in the split).

Returns
-------
ValidationResult
    key : "interpret_effect"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : single form: dict with "Value" (the grid; for an interaction the list of the
        two grids), "Effect" (the effect at every grid point; for an interaction a matrix
        with one row per point of the first grid and one column per point of the second
        grid, from its largest to its smallest) and "Details" (a copy of the model's main
        effects or interactions); batch form: a list of such dicts
    table : single form: data frame of "Value" and "Effect" (for an interaction: the
        effects by first-feature value (rows) and second-feature value (columns)); batch
        form: a list of them
    options : single form: the effect's chart; batch form: a dict of charts by feature
        name (`plot` takes the name)
)doc");
    b.finish();
}
