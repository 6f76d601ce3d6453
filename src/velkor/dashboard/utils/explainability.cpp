// The explainability panel's adaptor to the test suite: each method runs one
// explanation or interpretation test, restyles its chart for the panel's
// display area and, for the importance charts, links a click on a bar to the
// effect chart of that bar's feature in a second area.
//
// Model families are told apart by the model's class name only; any other
// name takes the general path of every method.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Kept for the life of the process (never released after shutdown).
handle g_copy, g_widgets, g_mc, g_render_utils, g_server, g_result;

const char* const kOrange = "#ff7f0e";

// Compares whole names, so a subclass with another name does not count as its parent's family. A
// value that is not a string gives false instead of an error, since "model_name" is an ordinary
// attribute that can be reassigned.
bool is_one_of(handle name, const char* a, const char* b) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string s = kit::str_of(name);
    return s == a || s == b;
}
// The four family tests share no name, so at most one of them is true for a model and their order
// in a branch does not change the outcome.
bool is_tree(handle n) { return is_one_of(n, "VkDecTreeRegressor", "VkDecTreeClassifier"); }
bool is_moe(handle n) { return is_one_of(n, "VkMoERegressor", "VkMoEClassifier"); }
bool is_relu(handle n) { return is_one_of(n, "VkReLUDNNRegressor", "VkReLUDNNClassifier"); }
bool is_linear(handle n) { return is_one_of(n, "VkElasticNet", "VkLogisticRegression"); }

object deepcopy(handle o) { return g_copy.attr("deepcopy")(o); }

// The first entry is the width and the second the height: (400, 300) gives {"width": 400,
// "height": 300}. Entries beyond these are ignored.
nb::dict size_of(handle figsize) {
    nb::dict size;
    size["width"] = figsize[0];
    size["height"] = figsize[1];
    return size;
}

// The chart as HTML text for the linked area, drawn nowhere by this call.
object chart_html(handle options) {
    // The click handlers return this text as their answer, hence HTML is asked for and display is
    // turned off.
    return g_render_utils.attr("plotvane_plot")(options, nb::arg("return_html") = true, nb::arg("silent") = true);
}

// One expert of a mixture-of-experts result: key, model and inputs of the
// whole result, value, table and options of the expert (entries as they are).
object expert(handle result, handle model_idx) {
    // The experts are keyed by text, not by number: index 0 looks up "0". An index without an
    // expert fails at the lookups below.
    object k = kit::builtin("str")(model_idx);
    // Builds a new result, so the one covering all experts keeps its complete value, table and
    // options. The expert's options are handed over without a copy here, and callers go on to
    // restyle them.
    return g_result(nb::arg("key") = result.attr("key"), nb::arg("model") = result.attr("model"),
                    nb::arg("inputs") = result.attr("inputs"), nb::arg("value") = result.attr("value")[k],
                    nb::arg("table") = result.attr("table")[k], nb::arg("options") = result.attr("options")[k]);
}

// The importance bar chart: the last bar (the feature shown first) orange,
// the plot area moved left, the given size.
void restyle_importance(handle options, handle figsize, bool fixed_size) {
    // Works in place on the options passed in and needs at least one bar, since the last one is
    // addressed directly. With 5 bars, index 4 turns orange.
    object bars = options["series"][0]["data"];
    bars[nb::len(bars) - 1]["itemStyle"]["color"] = kOrange;
    options["grid"]["left"] = "5%";
    // The post-hoc chart passes false and keeps whatever "auto_size" its test set; the inherent
    // chart passes true so that the given size holds.
    if (fixed_size) options["auto_size"] = nb::bool_(false);
    options["figsize"] = size_of(figsize);
}

// A click on a bar of `options` calls `handler(click, record)` and shows its
// answer in the area `link_id`. Every chart gets its own event id.
void link_clicks(handle options, handle ts, handle figsize, handle link_id, object handler) {
    // These entries form the record that the handlers read back as py_input: the suite to run the
    // next test on, the size, and the area to draw in.
    nb::dict first;
    first["ts"] = ts;
    first["figsize"] = figsize;
    first["link_id"] = link_id;
    // The id joins the two halves of the link: the event stored in the chart and the record stored
    // on the Python side. A reused id would let one chart's clicks reach another chart's record.
    object event_id = g_server.attr("new_event_id")();
    // The event travels inside the chart options and so holds only plain entries; the suite and
    // the handler, which are Python objects, go into the shared record instead.
    nb::dict event;
    event["type_"] = "click";
    event["event_id"] = event_id;
    event["link_id"] = link_id;
    event["task"] = "singleselect";
    // Changes the options in place, so the caller has to pass the very object that its returned
    // result carries.
    options["event"] = event;
    // The handler is added to a shallow copy: the dictionary is new, but the suite in it is the
    // same object, so a click runs on the live suite.
    nb::dict record = nb::borrow<nb::dict>(first.attr("copy")());
    record["func"] = handler;
    record["link_id"] = link_id;
    // Registered under the id that the event above names, which is how a click finds its handler.
    g_mc.attr("add_share_data")(nb::arg("id") = event_id, nb::arg("data") = record);
}

// A deep copy of `result` that carries `options` itself.
object copy_with(handle result, handle options) {
    // The deep copy duplicates the old options too, but the next line replaces them with the
    // object passed in. The other fields of the copy are independent of the original result; the
    // options are not.
    object dup = deepcopy(result);
    nb::setattr(dup, "options", options);
    return dup;
}

// The local charts: the title's text gets a suffix when there is a title.
void mark_title(handle options, const char* suffix) {
    // Options that are no dictionary, None among them, and charts without a title are left alone.
    if (!PyDict_Check(options.ptr()) || !nb::borrow<nb::dict>(options).contains("title")) return;
    object title = options["title"];
    // The text is converted to a string first, so a title that is a number can take the suffix
    // too: "Row 3" becomes "Row 3 (FI)". The change is made in place, so a second call on the same
    // options would append the suffix again.
    title["text"] = kit::builtin("str")(title["text"]) + nb::str(suffix);
}

// The data part and the row of the one-sample methods.
void check_row(Call& c) {
    // Shared by the local methods and called before they run a test, so a wrong type fails before
    // any computation.
    kit::check_str(c["dataset"], "dataset");
    kit::check_int(c["sample_idx"], "sample_idx");
}

void check_figsize(Call& c) { kit::check_tuple(c["figsize"], "figsize"); }

// An effect chart for the linked area: its own size, drawn as `link_id`.
void place_effect(handle options, handle figsize, handle link_id) {
    // Without this "auto_size" entry set to false, the size on the next line would compete with
    // automatic sizing. The link id may be None, which the global effect method accepts as its
    // chart id.
    options["auto_size"] = nb::bool_(false);
    options["figsize"] = size_of(figsize);
    options["link_id"] = link_id;
}

// The parts the methods' docstrings share.
#define DOC_PARAMS "\nParameters\n----------\n"
// These macros are plain string literals, so the compiler joins them with the raw literals next to
// them into one docstring. Each parameter text ends in a line break, and the "Parameters" heading
// has to come before them: either from DOC_PARAMS or from the method's own raw text.
#define DOC_DATASET "dataset : str, default=\"test\"\n    The data part.\n"
#define DOC_SAMPLE_IDX "sample_idx : int, default=0\n    The row within it.\n"
#define DOC_MODEL_IDX "model_idx : int, default=0\n    The expert of a mixture-of-experts model (ignored for other models).\n"
#define DOC_FIGSIZE "figsize : tuple, default=(400, 400)\n    Size (width, height) of the chart in pixels.\n"
#define DOC_FIGSIZE_CHARTS "figsize : tuple, default=(400, 400)\n    Size (width, height) of the charts in pixels.\n"
#define DOC_RETURNS "\nReturns\n-------\nValidationResult\n"

}  // namespace

VELKOR_MODULE(explainability, m) {
    // The handles are null until these lines run, and both the helpers and the methods use them
    // unchecked.
    g_copy = kit::keep(kit::import("copy"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_mc = kit::keep(kit::import("plotvane"));
    g_render_utils = kit::keep(kit::import("plotvane.render.utils"));
    g_server = kit::keep(kit::import("plotvane.render.local_server.utils"));
    g_result = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    m.attr("time") = kit::import("time");
    m.attr("copy") = nb::borrow(g_copy);
    m.attr("widgets") = nb::borrow(g_widgets);
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    m.attr("mc") = nb::borrow(g_mc);
    m.attr("ValidationResult") = nb::borrow(g_result);
    // Captured by value by the two methods that create click handlers, because they run long after
    // this function has returned.
    std::string mod = kit::str_of(m.attr("__name__"));
    // One tuple serves as the default size of all the methods; it cannot be changed by a caller,
    // so sharing it does not let one call affect another.
    const object size400 = nb::make_tuple(400, 400);

    // An instance holds only the suite and the model's class name. The importance methods and the
    // effect methods work as pairs: the chart id given to an effect chart is the link id of the
    // importance chart, so a click redraws the area that first showed the default feature.
    kit::ClassBuilder b(m, "Explainability", {}, R"doc(Explanations and interpretations of one model for the explainability panel.

Parameters
----------
ts : WorkspaceVazuZovod
    The test suite on the dataset and the model to explain.
model_name : str, default=""
    The class name of the model; it chooses the interpretation tests of its family.
)doc");

    b.method("__init__", {arg("self"), arg("ts"), arg("model_name", "").type("str")}, [](Call& c) -> object {
        kit::check_str(c["model_name"], "model_name");
        nb::setattr(c.self(), "ts", c["ts"]);
        // The name is read again on each call, and again on each click of the inherent importance
        // chart, so a later assignment to this attribute changes which tests run.
        nb::setattr(c.self(), "model_name", c["model_name"]);
        return nb::none();
    });

    // ---- post-hoc global ---------------------------------------------------------------------
    b.method("explain_overall_fi",
             {arg("self"), arg("link_id").type("str"), arg("dataset", "test").type("str"),
              arg("figsize", size400).type("tuple")},
             [mod](Call& c) -> object {
                 kit::check_str(c["link_id"], "link_id");
                 kit::check_str(c["dataset"], "dataset");
                 check_figsize(c);
                 object ts = c.self().attr("ts");
                 // Only the importance is computed here; the partial dependence of a feature is
                 // computed when its bar is clicked.
                 object result = ts.attr("explain_pfi")(nb::arg("dataset") = c["dataset"]);
                 object options = result.attr("options");
                 restyle_importance(options, c["figsize"], false);
                 // An owned reference, because the handler runs after this call and its arguments
                 // are gone.
                 object dataset = nb::borrow(c["dataset"]);
                 // The data part is captured, while suite, size and area come from the record that
                 // link_clicks stores. A click therefore explains the same data part as the
                 // importance chart.
                 object handler = kit::function(
                     {"plot_explain", "Explainability.explain_overall_fi.<locals>.plot_explain", mod,
                      {arg("js_input"), arg("py_input")}},
                     [dataset](Call& cc) -> object {
                         handle py = cc["py_input"];
                         object suite = py["ts"], figsize = py["figsize"], link_id = py["link_id"];
                         // The name of the clicked bar, passed on as the feature to explain.
                         object feature = cc["js_input"]["selected"];
                         object opts = suite.attr("explain_pdp")(nb::arg("features") = feature, nb::arg("dataset") = dataset)
                                           .attr("options");
                         // The effect chart takes the same size as the importance chart, since the
                         // record holds this call's figsize.
                         opts["figsize"] = size_of(figsize);
                         opts["link_id"] = link_id;
                         opts["auto_size"] = nb::bool_(false);
                         return chart_html(opts);
                     });
                 // Adds the event to the same options object that the returned copy carries, so
                 // the link is part of the chart the caller shows.
                 link_clicks(options, ts, c["figsize"], c["link_id"], handler);
                 return copy_with(result, options);
             },
             R"doc(Permutation feature importance, each bar linked to the partial dependence of its feature.

Parameters
----------
link_id : str
    Chart id of the area where a clicked feature's partial dependence is drawn.
)doc" DOC_DATASET DOC_FIGSIZE_CHARTS DOC_RETURNS);

    b.method("explain_gloabl_effect",
             {arg("self"), arg("default_feature").type("str"), arg("chart_id").type("Optional[str]"),
              arg("dataset", "test").type("str"), arg("figsize", size400).type("tuple")},
             [](Call& c) -> object {
                 kit::check_str(c["default_feature"], "default_feature");
                 kit::check_str(c["chart_id"], "chart_id", true);
                 kit::check_str(c["dataset"], "dataset");
                 check_figsize(c);
                 object ts = c.self().attr("ts");
                 // What the computation prints goes nowhere: an undisplayed
                 // output area, and a text sink outside a notebook.
                 object area = g_widgets.attr("Output")();
                 // Two sinks are used together: the widget takes output when a notebook front end
                 // handles it, and the text buffer takes what goes to Python's standard output.
                 // The buffer is never read.
                 object sink = kit::import_attr("io", "StringIO")();
                 object redirect = kit::import_attr("contextlib", "redirect_stdout")(sink);
                 object result;
                 // The widget is entered first and left last, so the two contexts nest properly on
                 // both ways out.
                 area.attr("__enter__")();
                 redirect.attr("__enter__")();
                 // The context managers are entered by hand, so each way out has to leave them by
                 // hand. Without the catch, an error in the test would leave standard output
                 // redirected for the rest of the process.
                 try {
                     result = ts.attr("explain_pdp")(nb::arg("features") = c["default_feature"],
                                                     nb::arg("dataset") = c["dataset"]);
                 } catch (...) {
                     // The exits get None three times and are not told of the error; the rethrow
                     // below passes it on to the caller unchanged.
                     redirect.attr("__exit__")(nb::none(), nb::none(), nb::none());
                     area.attr("__exit__")(nb::none(), nb::none(), nb::none());
                     throw;
                 }
                 // Leaving comes before the options are touched, so only the test itself runs with
                 // its output hidden.
                 redirect.attr("__exit__")(nb::none(), nb::none(), nb::none());
                 area.attr("__exit__")(nb::none(), nb::none(), nb::none());
                 object options = result.attr("options");
                 options["auto_size"] = nb::bool_(false);
                 // The chart is given the same id twice: as the area it is linked to and as its
                 // own chart id. The effect charts made by place_effect set only the link id.
                 options["link_id"] = c["chart_id"];
                 options["chart_id"] = c["chart_id"];
                 options["figsize"] = size_of(c["figsize"]);
                 // The returned copy carries the options just changed, not the duplicate that the
                 // deep copy made.
                 return copy_with(result, options);
             },
             R"doc(The partial dependence of one feature, drawn in the area that its importance chart links to.

Parameters
----------
default_feature : str
    The feature.
chart_id : str or None
    Chart id of the drawing area (the link id of the importance chart).
)doc" DOC_DATASET DOC_FIGSIZE DOC_RETURNS);

    // ---- inherent global ----------------------------------------------------------------------
    b.method("interpret_overall_fi",
             {arg("self"), arg("link_id").type("str"), arg("dataset", "test").type("str"),
              arg("model_idx", 0).type("int"), arg("figsize", size400).type("tuple")},
             [mod](Call& c) -> object {
                 kit::check_str(c["link_id"], "link_id");
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["model_idx"], "model_idx");
                 check_figsize(c);
                 object self = nb::borrow(c.self());
                 object ts = self.attr("ts");
                 object name = self.attr("model_name");
                 // Trees leave here with the test's result untouched: no restyling and no click
                 // link, and the link id, data part, expert index and size go unused.
                 if (is_tree(name)) return ts.attr("interpret_global_tree")();
                 object result = ts.attr("interpret_fi")(nb::arg("dataset") = c["dataset"]);
                 // Has to come before the options are read: for a mixture of experts they hold one
                 // chart per expert, and the restyling below needs a single chart.
                 if (is_moe(name)) result = expert(result, c["model_idx"]);
                 object options = result.attr("options");
                 restyle_importance(options, c["figsize"], true);
                 // Owned references for the handler, which runs after the arguments of this call
                 // are gone.
                 object dataset = nb::borrow(c["dataset"]), model_idx = nb::borrow(c["model_idx"]);
                 // Capturing self keeps this instance alive for as long as the handler is
                 // registered, and lets a click read the model name at that moment.
                 object handler = kit::function(
                     {"plot_interpret", "Explainability.interpret_overall_fi.<locals>.plot_interpret", mod,
                      {arg("js_input"), arg("py_input")}},
                     [self, dataset, model_idx](Call& cc) -> object {
                         handle py = cc["py_input"];
                         object suite = py["ts"], figsize = py["figsize"], link_id = py["link_id"];
                         object feature = cc["js_input"]["selected"];
                         object family = self.attr("model_name");
                         object opts;
                         // The same choice of test as in interpret_global_effect. The two have to
                         // stay in step, or a click would draw another kind of chart than the one
                         // first shown in the area. Note the keywords: "feature" for the profile,
                         // "features" for the effects.
                         if (is_relu(family)) {
                             opts = suite.attr("interpret_llm_profile")(nb::arg("feature") = feature,
                                                                         nb::arg("dataset") = dataset).attr("options");
                         } else {
                             opts = suite.attr("interpret_effects")(nb::arg("features") = feature,
                                                                     nb::arg("dataset") = dataset).attr("options");
                             // Picks the expert whose importance chart was clicked; only the
                             // options are needed here, so the whole result is not narrowed as
                             // expert() does.
                             if (is_moe(family)) opts = opts[kit::builtin("str")(model_idx)];
                         }
                         // Tested before place_effect, which writes entries into the options and
                         // would fail on None. The text takes the place of the chart in the linked
                         // area.
                         if (opts.is_none()) return nb::str("No llm for this feature");
                         place_effect(opts, figsize, link_id);
                         return chart_html(opts);
                     });
                 // Comes after the expert has been chosen, so the event lands in the one chart
                 // that is returned.
                 link_clicks(options, ts, c["figsize"], c["link_id"], handler);
                 // Returned without a deep copy: the restyling and the event were written into the
                 // options this result already carries.
                 return result;
             },
             R"doc(The model's own feature importance, each bar linked to its feature's effect chart.

Decision trees give their global tree instead; a mixture of experts gives the chart of expert `model_idx`.

Parameters
----------
link_id : str
    Chart id of the area where a clicked feature's effect is drawn.
)doc" DOC_DATASET DOC_MODEL_IDX DOC_FIGSIZE_CHARTS DOC_RETURNS);

    b.method("interpret_global_effect",
             {arg("self"), arg("chart_id").type("Optional[str]"), arg("defalut_feature").type("str"),
              arg("dataset", "test").type("str"), arg("model_idx", 0).type("int"), arg("figsize", size400).type("tuple")},
             [](Call& c) -> object {
                 kit::check_str(c["chart_id"], "chart_id", true);
                 kit::check_str(c["defalut_feature"], "defalut_feature");
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["model_idx"], "model_idx");
                 check_figsize(c);
                 object ts = c.self().attr("ts");
                 object name = c.self().attr("model_name");
                 object result;
                 // ReLU networks have a local-linear profile per feature; the other families,
                 // trees included, take the effects test.
                 if (is_relu(name)) {
                     result = ts.attr("interpret_llm_profile")(nb::arg("feature") = c["defalut_feature"],
                                                               nb::arg("dataset") = c["dataset"]);
                 } else {
                     result = ts.attr("interpret_effects")(nb::arg("features") = c["defalut_feature"],
                                                           nb::arg("dataset") = c["dataset"]);
                     // Narrows key fields such as value and table together with the options, so
                     // the result describes one expert throughout.
                     if (is_moe(name)) result = expert(result, c["model_idx"]);
                 }
                 object options = result.attr("options");
                 // Copied before the options are changed, so the copy is complete for the early
                 // return below, where there is no chart to place.
                 object dup = deepcopy(result);
                 // A feature without a chart still gives a result, with None as its options, so
                 // the caller has to test for that before drawing.
                 if (options.is_none()) return dup;
                 place_effect(options, c["figsize"], c["chart_id"]);
                 // Replaces the copied options with the placed ones; without this line the copy
                 // would keep the chart's earlier size and link.
                 nb::setattr(dup, "options", options);
                 return dup;
             },
             R"doc(The effect chart of one feature (the local-linear profile for ReLU networks), drawn in the area
that the importance chart links to.

Parameters
----------
chart_id : str or None
    Chart id of the drawing area.
defalut_feature : str
    The feature.
)doc" DOC_DATASET DOC_MODEL_IDX DOC_FIGSIZE R"doc(
Returns
-------
ValidationResult
    Its `options` are None when the feature has no chart.
)doc");

    // ---- one sample ----------------------------------------------------------------------------
    for (const char* which : {"lime", "shap"}) {
        // Each pass registers one method. The flag is captured by value, so each of the two
        // methods keeps its own variant after the loop has ended.
        bool shap = std::string(which) == "shap";
        std::string method = std::string("explain_local_") + which;
        b.method(method.c_str(),
                 {arg("self"), arg("dataset", "test").type("str"), arg("sample_idx", 0).type("int"),
                  arg("figsize", size400).type("tuple")},
                 [shap](Call& c) -> object {
                     check_row(c);
                     check_figsize(c);
                     object ts = c.self().attr("ts");
                     // The two tests take the same row arguments; only SHAP gets a baseline, fixed
                     // at 100 rows and not open to the caller.
                     object result = shap ? ts.attr("explain_shap")(nb::arg("dataset") = c["dataset"],
                                                                    nb::arg("sample_index") = c["sample_idx"],
                                                                    nb::arg("baseline_sample_size") = 100)
                                          : ts.attr("explain_lime")(nb::arg("dataset") = c["dataset"],
                                                                    nb::arg("sample_index") = c["sample_idx"]);
                     object options = result.attr("options");
                     nb::dict font, title;
                     font["fontSize"] = 15;
                     title["text"] = shap ? "SHAP" : "LIME";
                     title["textStyle"] = font;
                     title["left"] = "center";
                     // Replaces the whole title, so the text and style set by the test are lost.
                     // The pointwise methods below keep the test's title and only extend it.
                     options["title"] = title;
                     // Expects the chart to have a "grid" entry already, since only its left
                     // margin is replaced.
                     options["grid"]["left"] = "5%";
                     options["figsize"] = size_of(c["figsize"]);
                     return copy_with(result, options);
                 },
                 shap ? R"doc(SHAP contributions of one row (against 100 background rows of the training part).
)doc" DOC_PARAMS DOC_DATASET DOC_SAMPLE_IDX DOC_FIGSIZE DOC_RETURNS
                      : R"doc(LIME contributions of one row.
)doc" DOC_PARAMS DOC_DATASET DOC_SAMPLE_IDX DOC_FIGSIZE DOC_RETURNS);
    }

    for (const char* which : {"fi", "ei"}) {
        // As above, one method per pass with the flag captured by value; both methods share one
        // signature, though only mixtures of experts use the expert index.
        bool ei = std::string(which) == "ei";
        std::string method = std::string("interpret_pointwise_") + which;
        b.method(method.c_str(),
                 {arg("self"), arg("dataset", "test").type("str"), arg("sample_idx", 0).type("int"),
                  arg("model_idx", 0).type("int"), arg("figsize", size400).type("tuple")},
                 [ei](Call& c) -> object {
                     check_row(c);
                     kit::check_int(c["model_idx"], "model_idx");
                     check_figsize(c);
                     object ts = c.self().attr("ts");
                     object name = c.self().attr("model_name");
                     // Captures by reference, which is enough because it is called only before
                     // this method returns.
                     auto run = [&](const char* test) {
                         return ts.attr(test)(nb::arg("dataset") = c["dataset"], nb::arg("sample_index") = c["sample_idx"]);
                     };
                     object result, options;
                     // Stays true except for the tree path, whose title gets no suffix.
                     bool titled = true;
                     if (ei) {
                         // These families return None before any test runs, so the caller has to
                         // be ready for a missing result. Mixtures of experts and other names go
                         // on to the effect test.
                         if (is_tree(name) || is_linear(name) || is_relu(name)) return nb::none();
                         result = run("interpret_pointwise_ei");
                     } else if (is_tree(name)) {
                         result = run("interpret_local_tree");
                         titled = false;
                     } else if (is_linear(name) || is_relu(name)) {
                         // ReLU networks share this test with the linear models, as each row has a
                         // linear model of its own in such a network.
                         result = run("interpret_pointwise_linear_fi");
                     } else {
                         result = run("interpret_pointwise_fi");
                     }
                     options = result.attr("options");
                     // Only the options are narrowed to the expert. The returned copy thus carries
                     // one expert's chart next to the value and table of the whole result, unlike
                     // the results built by expert(). Index 1 reads the chart under "1".
                     if (is_moe(name)) options = options[kit::builtin("str")(c["model_idx"])];
                     // Runs after the expert has been picked; before that, the options would be a
                     // dictionary of charts, where the title is not at the top level.
                     if (titled) mark_title(options, ei ? " (EI)" : " (FI)");
                     options["grid"]["left"] = "5%";
                     options["figsize"] = size_of(c["figsize"]);
                     // The options passed here are the single chart, so the copy can be drawn
                     // directly also for a mixture of experts, while the original result keeps its
                     // dictionary of charts.
                     return copy_with(result, options);
                 },
                 ei ? R"doc(The effect contributions of one row; None for decision trees, linear models and ReLU
networks, which have no effect contributions of their own.
)doc" DOC_PARAMS DOC_DATASET DOC_SAMPLE_IDX DOC_MODEL_IDX DOC_FIGSIZE "\nReturns\n-------\n" R"doc(ValidationResult or None
)doc"
                    : R"doc(The feature contributions of one row: the tree path for decision trees, the local-linear
contributions for linear models and ReLU networks.
)doc" DOC_PARAMS DOC_DATASET DOC_SAMPLE_IDX DOC_MODEL_IDX DOC_FIGSIZE DOC_RETURNS);
    }

    b.finish();
}
