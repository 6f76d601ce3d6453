// ALEExplainer: accumulated local effects (ALE) of one feature, a pair of
// numerical features, or every feature alone, drawn as a line, bars or a heat
// map.  The effects come from the `ale` routine of the sibling module PyALE.
#include <velkor/data_view.h>
#include "explain_common.h"
#include "../test_class.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Handed to `b.fdef` below as the text of the public `run`. The defaults, limits and result shapes
// it quotes are set by the code of `run` and `_run`, so a change there has to be repeated here.
const char* const kRunDoc = R"doc(Calculate Accumulated Local Effects (ALE) plots for one or two features.

The local effect of a feature is the mean change of the model's response across each
interval of the feature's grid (its quantiles); the effects are accumulated over the grid
and centred on their mean over the rows.

Parameters
----------
features : str or tuple of str
    One feature name, or a tuple or list of one or two names (one explanation; a pair is
    taken in the dataset's column order), or a sequence of one-name tuples (one
    explanation per feature); None explains every feature alone.  Every name must be a
    feature name (else InvalidArgument).
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random after
    numpy's global generator is seeded with `random_state`.
grid_resolution : int, default=20
    The number of grid intervals per feature: from 1 to 10000 for one feature, to 100
    for a pair.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "explain_ale"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Value" (the grid values: one array, or a list of two for a pair)
        and "Effect" (the effect values: one array, or a two-dimensional array); a list
        of such dicts when every feature is explained alone
    table : data frame of the grid values and their effects (for a pair, the effects with
        the first feature's grid as rows and the second's as columns); a list of them
        when every feature is explained alone
    options : the line, bar or heat-map options, shown all together or one by name (a
        dict keyed by feature name when every feature is explained alone)

Raises
------
ValueError
    A pair that contains a categorical feature: "2D ALE does not support categorical
    features."
InvalidArgument
    A name that is not a feature name.
)doc";

// The effect tables of `ale` hand the model the table's values (the array
// form that get_X_y_data gives), not a data frame.
object values_predictor(object predict) {
    // The lambda captures `predict` by value as an owned object, so the prediction function lives
    // as long as the wrapper that `ale` receives.
    kit::FunctionDef fdef;
    fdef.name = "predict_values";
    fdef.params = {arg("X")};
    return kit::function(std::move(fdef), [predict](Call& c) -> object {
        handle X = c[0];
        // The test is for the method, not the type: a data frame is converted, while an input
        // without `to_numpy`, such as a plain array, goes to the model as it is.
        if (nb::hasattr(X, "to_numpy")) return predict(X.attr("to_numpy")());
        return predict(X);
    });
}

// Builds the `encode_fun` that the one-feature call passes to `ale`: it returns its argument
// itself as a new reference, so values sent through it come back unencoded. The pair call passes
// no encoder.
object identity_encoder() {
    kit::FunctionDef fdef;
    fdef.name = "encode_fun";
    fdef.params = {arg("x")};
    return kit::function(std::move(fdef), [](Call& c) -> object { return nb::borrow(c[0]); });
}

}  // namespace

VELKOR_MODULE(ale, m) {
    object typing = kit::import("typing");
    m.attr("Union") = typing.attr("Union");
    m.attr("Tuple") = typing.attr("Tuple");
    object plotvane = kit::import("plotvane");
    m.attr("plotvane") = plotvane;
    m.attr("np") = ex::np();
    m.attr("pd") = ex::pd();
    m.attr("ale") = kit::import_attr("velkor.vazuzovod.explain.PyALE", "ale");
    m.attr("TestBase") = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("get_predict_func") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_predict_func");
    object constants = kit::import("velkor.utils.constants");
    for (const char* name : {"CATEGORICAL", "REGRESSION", "CLASSIFICATION"}) m.attr(name) = constants.attr(name);
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    // The closures below capture this non-owning handle, so they add no reference to the module.
    // They read `ale`, `pd`, `np` and the like through it at every call, so rebinding one of these
    // module attributes takes effect without rebuilding the class.
    handle mod = m;

    kit::ClassBuilder b(m, "ALEExplainer", {m.attr("TestBase")},
                        "Accumulated local effects of one feature, a pair of numerical features, or every feature.");
    velkor::test_class::test_init(b, "explain_ale");

    // Explains exactly one feature or one pair and returns (value, table, options). `features`
    // holds names and `features_idx` their positions in the dataset's feature order, entry by
    // entry: the names choose columns for `ale`, the positions choose the feature types, so the
    // two lists must agree.
    b.method("_run",
             {arg("self"), arg("X"), arg("features"), arg("features_idx"), arg("grid_resolution"), arg("response_method")},
             [mod](Call& c) -> object {
        handle self = c.self();
        object dataset = self.attr("dataset"), model = self.attr("model");
        object predict = ex::prediction_function(dataset, model, c["response_method"]);
        object names = dataset.attr("feature_names");
        object types = dataset.attr("feature_types");
        object pandas = mod.attr("pd"), numpy = mod.attr("np"), pv = mod.attr("plotvane");
        // The columns of X are labelled by position, so X must hold the features in
        // `feature_names` order. With `copy` false the frame can share memory with X, which `run`
        // passes again for the next feature: writing into the frame could change later
        // explanations.
        object frame = pandas.attr("DataFrame")(c["X"], nb::arg("columns") = names, nb::arg("copy") = false);
        nb::list features = ex::as_list(c["features"]);
        nb::list idx = ex::as_list(c["features_idx"]);
        object categorical = mod.attr("CATEGORICAL");
        object chart, value, table;
        // Any other length takes the pair branch, which reads entries 0 and 1 of both lists, so an
        // empty list must not get here.
        if (nb::len(idx) == 1) {
            object name = features[0];
            object type = types[idx[0]];
            // `ale` is asked for the effect table only, without confidence intervals or its own
            // plot; the chart is drawn here from that table.
            object res = mod.attr("ale")(
                nb::arg("X") = frame, nb::arg("predict_func") = values_predictor(predict), nb::arg("feature") = features,
                nb::arg("feature_type") = type, nb::arg("encode_fun") = identity_encoder(), nb::arg("predictors") = names,
                nb::arg("grid_size") = c["grid_resolution"], nb::arg("include_CI") = false, nb::arg("plot") = false);
            // The table's index holds the grid values (the categories of a categorical feature)
            // and its "eff" column the effects.
            object grid = numpy.attr("array")(res.attr("index"));
            object effect = numpy.attr("array")(res["eff"]);
            if (type.equal(categorical))
                chart = pv.attr("barplot")(nb::arg("x") = grid, nb::arg("y") = effect);
            else
                chart = pv.attr("lineplot")(nb::arg("x") = grid, nb::arg("y") = numpy.attr("round")(effect, 4));
            chart.attr("set_xaxis")(nb::arg("axis_name") = name);
            nb::dict hidden;
            hidden["show"] = false;
            nb::setattr(chart.attr("yAxis")[0], "axisLine", hidden);
            nb::dict v;
            v["Value"] = grid;
            v["Effect"] = effect;
            value = v;
            // The dict's keys become the columns "Value" and "Effect", with one row per grid
            // value.
            table = pandas.attr("DataFrame")(v);
        } else {
            // Checked before `ale` runs, so a refused pair costs no effect computation. One
            // categorical member is enough to refuse it, and past this point both features count
            // as numerical, which is why no `feature_type` is passed.
            if (types[idx[0]].equal(categorical) || types[idx[1]].equal(categorical))
                kit::raise(PyExc_ValueError, "2D ALE does not support categorical features.");
            object res = mod.attr("ale")(
                nb::arg("X") = frame, nb::arg("predict_func") = values_predictor(predict), nb::arg("feature") = features,
                nb::arg("predictors") = names, nb::arg("grid_size") = c["grid_resolution"],
                nb::arg("include_CI") = false, nb::arg("plot") = false);
            // The index is taken as the first feature's grid and the columns as the second's. With
            // 3 index values and 5 columns, `effect` is 3 x 5; the heat map's labels and the table
            // below rely on this orientation.
            object grid1 = numpy.attr("array")(res.attr("index"));
            object grid2 = numpy.attr("array")(res.attr("columns"));
            object effect = res.attr("to_numpy")();
            // The axes are labelled with the grid points themselves: quantile
            // grids are not evenly spaced.
            chart = pv.attr("heatmap")(nb::arg("data") = effect, nb::arg("row_names") = ex::label_texts(grid1),
                                       nb::arg("col_names") = ex::label_texts(grid2));
            chart.attr("set_xaxis")(nb::arg("axis_name") = features[0]);
            chart.attr("set_yaxis")(nb::arg("axis_name") = features[1]);
            nb::dict v;
            // A list rather than one array, because the two grids can differ in length.
            nb::list grids;
            grids.append(grid1);
            grids.append(grid2);
            v["Value"] = grids;
            v["Effect"] = effect;
            value = v;
            table = pandas.attr("DataFrame")(
                effect, nb::arg("index") = pandas.attr("Index")(grid1, nb::arg("name") = features[0]),
                nb::arg("columns") = pandas.attr("Index")(grid2, nb::arg("name") = features[1]));
        }
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        chart.attr("set_title")("Accumulated Local Effects");
        object options = chart.attr("render")();
        // `run` unpacks this tuple by position, so the order is part of the contract between the
        // two.
        return nb::make_tuple(value, table, options);
    });

    kit::Params shown = {arg("self"),
                         arg("features").type("Union[str, Tuple[str]]"),
                         arg("dataset", "test").type("str"),
                         arg("sample_size", 5000).type("int"),
                         arg("grid_resolution", 20).type("int"),
                         arg("response_method", "auto").type("str"),
                         arg("random_state", 0).type("int")};
    // Two signatures: `bound` gives `features` a marker as default so that a call without it
    // reaches the body, while `shown` keeps it required. Index 1 is `features` because `self`
    // comes first; a parameter inserted before it would shift the replacement.
    kit::Params bound = shown;
    bound[1] = arg("features", ex::marker()).type("Union[str, Tuple[str]]");
    object run = kit::function(b.fdef("run", bound, kRunDoc), [mod](Call& c) -> object {
        // The marker tells a missing argument from None, which is a valid request for every
        // feature alone. The counts in the message include `self`: at least 2 needed, 1 given.
        if (c["features"].is(ex::marker()))
            kit::raise(PyExc_TypeError, ex::positional_count_message("run", "at least", 2, 1));
        for (const char* name : {"dataset", "sample_size", "grid_resolution", "response_method", "random_state"}) {
            std::string n = name;
            if (n == "dataset" || n == "response_method") kit::check_str(c[name], name);
            else kit::check_int(c[name], name);
        }
        handle self = c.self();
        nb::dict inputs = ex::inputs_record(c);
        object dataset = self.attr("dataset");
        std::vector<std::string> names = ex::names_of(dataset.attr("feature_names"));
        ex::FeatureRequest req = ex::parse_features(c["features"], names);
        // Called for its check alone; `_run` receives the argument as passed. The pair flag is set
        // only for a single explanation of two features: a request for five features alone has
        // five indices but is not `single`, so the one-feature limit applies.
        ex::grid_size(c["grid_resolution"], "grid_resolution", req.single && req.idx.size() == 2, false);
        object X = kit::X_y_view(dataset, c["dataset"])[0];
        // Sampled once, before any explanation, so that all features of one call are explained on
        // the same rows.
        X = ex::sample_rows(X, c["sample_size"], c["random_state"]);
        object value, table, options;
        // A single explanation makes one `_run` call with all its indices, one or two, and returns
        // bare results rather than lists.
        if (req.single) {
            nb::list fs, idx;
            for (size_t i : req.idx) {
                fs.append(nb::str(names[i].c_str()));
                idx.append(i);
            }
            // Looked up on `self`, so a subclass that overrides `_run` is honoured.
            object out = self.attr("_run")(nb::arg("X") = X, nb::arg("features") = fs, nb::arg("features_idx") = idx,
                                           nb::arg("grid_resolution") = c["grid_resolution"],
                                           nb::arg("response_method") = c["response_method"]);
            value = out[0];
            table = out[1];
            options = out[2];
        } else {
            nb::list values, tables;
            nb::dict charts;
            // One `_run` call per feature, each with lists of length one, so the pair branch is
            // not reached from here. `values` and `tables` follow the order of `req.idx`, while
            // the charts are keyed by feature name.
            for (size_t i : req.idx) {
                nb::list fs, idx;
                fs.append(nb::str(names[i].c_str()));
                idx.append(i);
                object out = self.attr("_run")(nb::arg("X") = X, nb::arg("features") = fs, nb::arg("features_idx") = idx,
                                               nb::arg("grid_resolution") = c["grid_resolution"],
                                               nb::arg("response_method") = c["response_method"]);
                values.append(out[0]);
                tables.append(out[1]);
                charts[nb::str(names[i].c_str())] = out[2];
            }
            value = values;
            table = tables;
            options = charts;
        }
        return mod.attr("ValidationResult")(
            nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
            nb::arg("model") = nb::getattr(self.attr("model"), "name", nb::none()), nb::arg("inputs") = inputs,
            nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
    });
    // `run` was built from `bound`; the list without the marker is supplied here, before the
    // function is put on the class.
    ex::show_required(run, shown);
    b.attr("run", run);
    b.finish();
}
