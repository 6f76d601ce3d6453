// The distribution-shift view of the model test panel: after a reliability,
// robustness or resilience test, the drift test compares the worst-performing
// sample ("Worst") with the base sample ("Base"); the view draws the distances
// of the first ten features (in the drift test's order) as bars, and a click
// on a bar draws that feature's density in the two samples in a linked area.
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
handle g_np, g_mc, g_render_utils, g_result, g_deepcopy;

// NumPy's floating-point warnings for division by zero and invalid
// operations are off while the drift test runs, and back as they were after.
struct QuietFloatErrors {
    // The errstate context manager of this one guard; the constructor enters it and the destructor
    // leaves it, so the object has to live exactly as long as the quiet stretch.
    object state;
    QuietFloatErrors() {
        // Only the "divide" and "invalid" categories are set to "ignore"; overflow and underflow
        // keep the handling that was in force before.
        state = g_np.attr("errstate")(nb::arg("divide") = "ignore", nb::arg("invalid") = "ignore");
        // If entering throws, the constructor has not finished and the destructor does not run, so
        // a state that was never entered is never left.
        state.attr("__enter__")();
    }
    ~QuietFloatErrors() {
        // The Python error indicator is taken aside first, because calling into Python while an
        // error is set is not allowed.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // an error in flight survives the exit
        // The C API call reports a failure as a null result instead of throwing. A destructor must
        // not throw: an exception leaving it would end the process, above all while another one
        // unwinds the stack.
        object res = nb::steal(PyObject_CallMethod(state.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        // A failure of the exit itself is dropped, so that the restore below puts back exactly the
        // earlier indicator, which may also be empty.
        if (!res.is_valid()) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

// Takes the first entry as width and the second as height, so (8, 6) becomes {"width": 8,
// "height": 6}. Further entries are ignored; fewer than two raise an error.
nb::dict size_of(handle figsize) {
    nb::dict size;
    size["width"] = figsize[0];
    size["height"] = figsize[1];
    return size;
}

}  // namespace

// The global handles are null until this body runs, and the method below uses them unchecked, so
// they are filled before the class is built.
VELKOR_MODULE(distrib_shift, m) {
    g_np = kit::keep(kit::import("numpy"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_mc = kit::keep(kit::import("plotvane"));
    g_render_utils = kit::keep(kit::import("plotvane.render.utils"));
    g_result = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    m.attr("np") = nb::borrow(g_np);
    m.attr("mc") = nb::borrow(g_mc);
    m.attr("ValidationResult") = nb::borrow(g_result);
    // Captured by value in the method, which outlives this function, to give the click handler the
    // module name it reports.
    std::string mod = kit::str_of(m.attr("__name__"));

    // An instance keeps the test suite in "ts" and, after each call of the method, the latest
    // drift charts in "options_all".
    kit::ClassBuilder b(m, "DistribShift", {}, R"doc(Distribution shift between the worst-performing and the base sample of a test.

Parameters
----------
ts : WorkspaceVazuZovod
    The test suite whose dataset the drift test runs on.
)doc");

    b.method("__init__", {arg("self"), arg("ts")}, [](Call& c) -> object {
        nb::setattr(c.self(), "ts", c["ts"]);
        return nb::none();
    });

    b.method("distrib_shift",
             {arg("self"), arg("data_info").type("dict"), arg("distance_metric", "PSI").type("str"),
              arg("figsize", nb::make_tuple(8, 6)).type("tuple"), arg("link_id", nullptr).type("str"),
              arg("additional_info", nullptr).type("dict")},
             [mod](Call& c) -> object {
                 // All argument checks come before the drift test, so a wrong type fails before
                 // any computation.
                 kit::check_dict(c["data_info"], "data_info");
                 kit::check_str(c["distance_metric"], "distance_metric");
                 kit::check_tuple(c["figsize"], "figsize");
                 kit::check_str(c["link_id"], "link_id", true);
                 kit::check_dict(c["additional_info"], "additional_info", true);
                 handle self = c.self();
                 object metric = nb::borrow(c["distance_metric"]);
                 object figsize = nb::borrow(c["figsize"]);
                 object link_id = nb::borrow(c["link_id"]);
                 // Without a record of its own the click still knows where to draw.
                 object info = nb::borrow(c["additional_info"]);
                 // A record passed by the caller is used as it is: figsize and link_id are not
                 // merged into it, so it has to bring its own "figsize" and "link_id", which the
                 // click handler reads.
                 if (info.is_none()) {
                     nb::dict fresh;
                     fresh["figsize"] = figsize;
                     fresh["link_id"] = link_id;
                     info = fresh;
                 }

                 // The copy takes the two names added below, which leaves the caller's dictionary
                 // as it was. Entries "name1" and "name2" that the caller set are overwritten.
                 nb::dict samples = nb::borrow<nb::dict>(g_deepcopy(c["data_info"]));
                 samples["name1"] = "Worst";
                 samples["name2"] = "Base";
                 object dataset = self.attr("ts").attr("get_dataset")();
                 object drift = dataset.attr("drift_check_test");
                 // The loop below would otherwise let an entry of data_info silently replace the
                 // argument of the same name. A Python call that gives one keyword twice raises a
                 // TypeError too.
                 if (samples.contains("distance_metric"))
                     kit::raise(PyExc_TypeError, kit::str_of(drift.attr("__qualname__")) +
                                                     "() got multiple values for keyword argument 'distance_metric'");
                 nb::dict kwargs;
                 kwargs["distance_metric"] = metric;
                 for (auto [k, v] : samples) kwargs[k] = v;
                 object test;
                 {
                     // The block limits the quiet stretch to the drift test; the earlier settings
                     // are back before the charts are built, also when the test throws.
                     QuietFloatErrors quiet;
                     test = drift(**kwargs);
                 }
                 object options_all = test.attr("options");

                 // Two parallel lists: position i of both belongs to the same feature, in the
                 // order of the score dictionary.
                 nb::list features, distances;
                 for (auto [name, distance] : nb::borrow<nb::dict>(test.attr("value")["Distance_Scores"])) {
                     features.append(name);
                     distances.append(distance);
                 }
                 nb::dict value;
                 value["features"] = features;
                 value["value"] = distances;

                 // This is the slice [:10]. With 14 features the chart shows 10 bars while the
                 // result's value keeps all 14; with 4 features it shows 4.
                 object top = kit::builtin("slice")(10);
                 object chart = g_mc.attr("barplot")(nb::arg("x") = features.attr("__getitem__")(top),
                                                   nb::arg("y") = distances.attr("__getitem__")(top));
                 // For the metric "PSI" the title reads "PSI (Worst vs. Base)".
                 chart.attr("set_title")(metric + nb::str(" (Worst vs. Base)"));
                 chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
                 chart.attr("set_xaxis")(nb::arg("axis_label_rotate") = 90);
                 object bars = chart.attr("series")[0]["data"];
                 // Colours the first bar, the feature whose density chart is the natural companion
                 // at the start; the length test covers a drift test that returned no scores.
                 if (nb::len(bars)) bars[0]["itemStyle"]["color"] = "#ff7f0e";
                 // Cuts the size to its first two entries, the same two that size_of reads for the
                 // density chart.
                 chart.attr("set_figsize")(figsize.attr("__getitem__")(kit::builtin("slice")(2)));
                 chart.attr("set_tooltip")(nb::arg("precision") = 4);

                 // Writes into the caller's record when one was given. The record and the
                 // attribute set next refer to the same options object, not to copies.
                 info["options"] = options_all;
                 nb::setattr(self, "options_all", options_all);

                 // The handler captures nothing: the clicked feature comes from js_input and the
                 // density charts, size and area from the record in py_input.
                 object plot_dist_shift = kit::function(
                     {"plot_dist_shift", "DistribShift.distrib_shift.<locals>.plot_dist_shift", mod,
                      {arg("js_input"), arg("py_input")}},
                     [](Call& cc) -> object {
                         handle py_input = cc["py_input"];
                         object options = py_input["options"];
                         object size = py_input["figsize"];
                         object link = py_input["link_id"];
                         object feature = cc["js_input"]["selected"];
                         // The density options hold one chart per feature name. The settings below
                         // are written into that stored chart, so repeated clicks on a feature
                         // simply set the same entries again.
                         object density = options["density"][feature];
                         nb::list legend;
                         // The same names in the same order as "name1" and "name2" given to the
                         // drift test, so that the legend entries match the samples.
                         legend.append("Worst");
                         legend.append("Base");
                         density["legend"]["data"] = legend;
                         density["figsize"] = size_of(size);
                         density["link_id"] = link;
                         density["auto_size"] = nb::bool_(false);
                         return g_render_utils.attr("plotvane_plot")(density, nb::arg("return_html") = true,
                                                                     nb::arg("silent") = true);
                     });
                 // The link_id here comes from the argument, while the handler takes its own from
                 // the record. With a record from the caller the two have to agree for the density
                 // chart to land in the linked area.
                 chart.attr("set_event")(nb::arg("type_") = "click", nb::arg("event_id") = nb::none(),
                                         nb::arg("func") = plot_dist_shift, nb::arg("link_id") = link_id,
                                         nb::arg("additional_info") = info);
                 // Rendering comes last, after the colour, size and click event have been set on
                 // the chart.
                 return g_result(nb::arg("key") = "", nb::arg("value") = value, nb::arg("options") = chart.attr("render")());
             },
             R"doc(Compare the worst-performing sample with the base sample by the drift test.

Parameters
----------
data_info : dict
    Keyword arguments of the dataset's drift test naming the two samples ("dataset1", "dataset2",
    "sample_idx1", "sample_idx2"); the first is the worst sample, the second the base. Not changed.
distance_metric : str, default="PSI"
    The drift test's distance; also the title and y-axis name of the chart.
figsize : tuple, default=(8, 6)
    Size of the bar chart.
link_id : str, default=None
    Chart id of the area where a clicked feature's density chart is drawn.
additional_info : dict, default=None
    The record a click hands to the density chart: "figsize" (its size) and "link_id"; the drift test's
    chart options are stored in it under "options".

Returns
-------
ValidationResult
    `value` holds "features" and "value" (every feature and its distance, in the drift test's order);
    `options` the bar chart of the first ten, linked by clicks to the density charts.
)doc");

    b.finish();
}
