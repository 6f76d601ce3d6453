// PDPExplainer: partial dependence of the model on one feature, a pair of
// features, or every feature alone; numerical features on a grid between two
// percentiles, categorical ones on their categories.  The perturbed rows are
// built in the core and scored in large batches.
#include "batches.h"
#include "../test_class.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kRunDoc = R"doc(Calculate partial dependence plots for one or two features.

The partial dependence is the model's mean response over the rows of the data part when
the feature (or pair) is set to each grid value for every row.

Parameters
----------
features : str or tuple of str, default=None
    One feature name, or a tuple or list of one or two names (one plot; a pair is taken
    in the dataset's column order), or a sequence of one-name tuples (one plot per
    feature); None draws every feature alone.  Every name must be a feature name (else
    InvalidArgument).
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random after
    numpy's global generator is seeded with `random_state`.
percentiles : tuple, default=(0, 1)
    The lower and upper percentiles (between 0 and 1) of a numerical feature's values
    that bound its grid.
grid_resolution : int, default=20
    The number of grid points of a numerical feature (from 1 to 10000 for one feature,
    to 100 for a pair); a feature with fewer distinct values uses them all.  A
    categorical feature uses its categories.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "explain_pdp"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Value" (the grid values: one array, or a list of two for a pair)
        and "Effect" (the partial dependence: one array, or a two-dimensional array); a
        list of such dicts when every feature is drawn alone
    table : data frame of the grid values and their partial dependence (for a pair, the
        values with the first feature's grid as rows and the second's as columns); a list
        of them when every feature is drawn alone
    options : line (numerical), bar (categorical) or heat-map (pair) options; a dict keyed
        by feature name when every feature is drawn alone
)doc";

const char* const kRoutineDoc = R"doc(Partial dependence of a prediction function on one column or a pair.

Parameters
----------
X : 2-D array or pandas.DataFrame
    The rows over which the prediction is averaged.
predict_func : callable
    Takes a table like X and returns one number per row.
features : list
    One or two column positions (or column names of a data frame).
categorical : list of bool, default=None
    Per feature, whether it is categorical (its grid are its categories); None: a column
    whose values are not numbers is categorical.
percentiles : tuple, default=(0, 1)
    The lower and upper percentiles that bound a numerical feature's grid.
grid_resolution : int, default=20
    The number of grid points of a numerical feature (from 1 to 10000 for one column,
    to 100 for a pair); a feature with fewer distinct values uses them all.

Returns
-------
dict
    "grid_values": the list of the features' grids; "average": the mean prediction, one
    value per grid point (a two-dimensional array for a pair, the first feature's grid
    along the rows).
)doc";

}  // namespace

// The imported modules, the result class and the category marker are fetched once, when the module
// loads. The functions below copy these references by value, so they stay valid after this
// initialiser has returned.
VELKOR_MODULE(pdp, m) {
    object plotvane = kit::import("plotvane");
    object pandas = ex::pd(), numpy = ex::np();
    object result_cls = kit::import_attr("velkor.utils.results", "ValidationResult");
    object categorical_text = ex::constant("CATEGORICAL");

    // Works in three steps: each requested feature becomes a column position and a grid,
    // `predict_func` is wrapped so that it sees the kind of table the caller passed, and the core
    // averages its answers over the rows. The grids keep the order of `features`, so [2, 0] puts
    // column 2 along the rows of the result.
    kit::def(m, "partial_dependence",
             {arg("X"), arg("predict_func"), arg("features"), arg("categorical", nullptr), arg("percentiles", nb::make_tuple(0, 1)),
              arg("grid_resolution", 20)},
             [pandas](Call& c) -> object {
        object X = nb::borrow(c["X"]);
        // Decides two things further down: whether features may be given by name, and whether each
        // batch is turned back into a data frame before the callable sees it.
        bool frame = nb::isinstance(X, pandas.attr("DataFrame"));
        ex::Table t = ex::Table::of(X);
        object columns = frame ? object(ex::as_list(X.attr("columns"))) : object(nb::none());
        nb::list features = ex::as_list(c["features"]);
        // Must come before the grids are built: the code after the loop reads grids[0]
        // unconditionally and grids[1] at most, so an empty list or a third feature cannot be let
        // through.
        if (nb::len(features) < 1 || nb::len(features) > 2)
            kit::raise(PyExc_ValueError, "features must hold one or two columns.");
        const ex::GridSettings grid = ex::grid_settings(c["percentiles"], c["grid_resolution"], nb::len(features) == 2);
        const double lo = grid.lo, hi = grid.hi;
        const size_t res = grid.resolution;
        std::vector<ex::FeatureGrid> grids;
        for (size_t i = 0; i < nb::len(features); ++i) {
            handle f = features[i];
            size_t col;
            // Integers are tested first, so they are positions even when a frame's labels are
            // integers too: with labels [10, 20], the feature 1 is the column labelled 20, and 10
            // is out of range.
            if (PyLong_Check(f.ptr())) {
                // A negative position does not convert to size_t, so it fails here and does not
                // count from the end.
                col = nb::cast<size_t>(f);
            } else if (frame) {
                // A list's index() gives the first match, so of two columns with the same label
                // the earlier one is used; an unknown label raises Python's ValueError.
                col = nb::cast<size_t>(columns.attr("index")(f));
            } else {
                kit::raise(PyExc_ValueError, "Columns of an array are given by position.");
            }
            if (col >= t.cols) kit::raise(PyExc_ValueError, "Column " + std::to_string(col) + " is not in X.");
            // The flags run parallel to `features`, not to the columns of X: with features [4, 1],
            // categorical[0] speaks of column 4. With None the flag passed on is false for every
            // feature.
            bool cat = !c["categorical"].is_none() && ex::truthy(c["categorical"][i]);
            grids.push_back(ex::feature_grid(t, col, cat, lo, hi, (size_t) res));
        }
        object predict = nb::borrow(c["predict_func"]);
        bool numeric = t.numeric;
        // Captures by reference, which holds only because the wrapper is used inside this call,
        // while `predict`, `columns` and `numeric` still exist. An array caller gets the batch as
        // it is.
        std::function<object(object)> score = [&](object batch) -> object {
            if (!frame) return predict(batch);
            // Puts the caller's column labels back, since a callable written for a frame may
            // select columns by name; copy=false asks pandas to wrap the batch without duplicating
            // it.
            object df = pandas.attr("DataFrame")(batch, nb::arg("columns") = columns, nb::arg("copy") = false);
            // A table that is not all numbers arrives with object columns. infer_objects gives
            // each column a concrete type again where its values allow it, so numeric columns do
            // not reach the callable as objects.
            if (!numeric) df = df.attr("infer_objects")();
            return predict(df);
        };
        // A null second grid selects the one-feature form. For a pair the result holds one mean
        // per combination, so grids of 3 and 4 values give 12 means.
        std::vector<double> avg = ex::partial_dependence(t, grids[0], grids.size() == 2 ? &grids[1] : nullptr, score);
        nb::list values;
        for (auto& g : grids) values.append(g.levels);
        nb::dict out;
        out["grid_values"] = values;
        // The flat means take the shape (first grid, second grid), 3 by 4 for grids of 3 and 4
        // values. `avg` is moved from and must not be read afterwards.
        if (grids.size() == 2) out["average"] = kit::to_numpy(std::move(avg), grids[0].size(), grids[1].size());
        else out["average"] = kit::to_numpy(std::move(avg));
        return out;
    }, kRoutineDoc);

    kit::ClassBuilder b(m, "PDPExplainer", {kit::import_attr("velkor.vazuzovod.base", "TestBase")},
                        "Partial dependence of the model on one feature, a pair, or every feature alone.");
    velkor::test_class::test_init(b, "explain_pdp");
    // The rows are drawn and tabled once per call, and every feature is then explained on that
    // same table, so the plots of one call rest on the same sample. Each explanation yields a
    // value, a table and chart options, which are returned bare for a single plot and collected
    // otherwise.
    b.method("run",
             ex::grid_run_params("Union[str, Tuple[str]]", 20),
             [=](Call& c) -> object {
        ex::GridRun run = ex::grid_run(c);
        handle self = c.self();
        const std::vector<std::string>& names = run.names;
        ex::FeatureRequest req = ex::parse_features(c["features"], names);
        // Runs after the features are parsed because the flag depends on them. Two features drawn
        // alone also give two indexes, but `single` is false then, so they are not treated as a
        // pair.
        run.resolve(c["grid_resolution"], req.single && req.idx.size() == 2);
        ex::ScoredRows rows = ex::scored_rows(run.dataset, run.model, c);
        object X = rows.X, predict = rows.predict;
        ex::Table t = ex::Table::of(X);
        // `predict` is held by reference and is a local of this call, so `score` must not outlive
        // it. Batches go to it unchanged, without the frame rebuilding done in partial_dependence.
        std::function<object(object)> score = [&predict](object batch) -> object { return predict(batch); };

        auto grid_of = [&](size_t i) {
            return run.grid_of(t, i, categorical_text);
        };
        // Takes one or two column indexes and returns the tuple (value, table, options). Every
        // index count other than one falls into the pair branch, which reads idx[1].
        auto explain = [&](const std::vector<size_t>& idx) -> nb::tuple {
            object chart, value, table;
            if (idx.size() == 1) {
                ex::FeatureGrid g = grid_of(idx[0]);
                std::vector<double> avg = ex::partial_dependence(t, g, nullptr, score);
                object effect = kit::to_numpy(std::move(avg));
                // Categories are drawn as bars and numerical grids as a line. Only the line's
                // chart data is rounded, 0.123456 becoming 0.1235; the value and the table keep
                // the full effect.
                if (g.categorical)
                    chart = plotvane.attr("barplot")(nb::arg("x") = g.levels, nb::arg("y") = effect);
                else
                    chart = plotvane.attr("lineplot")(nb::arg("x") = g.levels, nb::arg("y") = numpy.attr("round")(effect, 4));
                chart.attr("set_xaxis")(nb::arg("axis_name") = names[idx[0]]);
                nb::dict hidden;
                hidden["show"] = false;
                nb::setattr(chart.attr("yAxis")[0], "axisLine", hidden);
                // The same dict serves as the value and as the source of the table, so its
                // insertion order, Value then Effect, is also the column order of the frame.
                nb::dict v;
                v["Value"] = g.levels;
                v["Effect"] = effect;
                value = v;
                table = pandas.attr("DataFrame")(v);
            } else {
                // The order of `idx` fixes the layout of everything below: the first feature's
                // grid runs along the rows of the effect, the second's along its columns.
                ex::FeatureGrid g1 = grid_of(idx[0]), g2 = grid_of(idx[1]);
                std::vector<double> avg = ex::partial_dependence(t, g1, &g2, score);
                object effect = kit::to_numpy(std::move(avg), g1.size(), g2.size());
                // The chart takes the grid values as texts, while the value and the table below
                // keep the levels themselves.
                chart = plotvane.attr("heatmap")(nb::arg("data") = effect, nb::arg("row_names") = ex::label_texts(g1.levels),
                                                 nb::arg("col_names") = ex::label_texts(g2.levels));
                chart.attr("set_xaxis")(nb::arg("axis_name") = names[idx[0]]);
                chart.attr("set_yaxis")(nb::arg("axis_name") = names[idx[1]]);
                nb::dict v;
                nb::list grids;
                grids.append(g1.levels);
                grids.append(g2.levels);
                v["Value"] = grids;
                v["Effect"] = effect;
                value = v;
                // Index and columns carry the feature names, so a cell reads as the mean response
                // with the row's value set for the first feature and the column's for the second.
                table = pandas.attr("DataFrame")(
                    effect, nb::arg("index") = pandas.attr("Index")(g1.levels, nb::arg("name") = names[idx[0]]),
                    nb::arg("columns") = pandas.attr("Index")(g2.levels, nb::arg("name") = names[idx[1]]));
            }
            // Affects only what the tooltip displays, which matters for bars and heat maps, whose
            // data was not rounded above.
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            chart.attr("set_title")("Partial Dependence");
            return nb::make_tuple(value, table, chart.attr("render")());
        };

        object value, table, options;
        if (req.single) {
            nb::tuple out = explain(req.idx);
            value = out[0];
            table = out[1];
            options = out[2];
        } else {
            nb::list values, tables;
            nb::dict charts;
            for (size_t i : req.idx) {
                // The braces build a list of one index, so this call takes the one-feature branch
                // of `explain`.
                nb::tuple out = explain({i});
                values.append(out[0]);
                tables.append(out[1]);
                // `i` is a position in the dataset's feature names, not in the request, so the key
                // is the name of the feature just drawn.
                charts[nb::str(names[i].c_str())] = out[2];
            }
            value = values;
            table = tables;
            options = charts;
        }
        return ex::explanation_result(result_cls, self, run.dataset, run.model, run.inputs, value, table, options);
    }, kRunDoc);
    b.finish();
}
