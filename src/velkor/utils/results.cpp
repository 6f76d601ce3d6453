// The result object every test, analysis and tuner returns.
#include <velkor/kit.h>

#include <functional>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Defines ValidationResult, a plain holder of attributes that can draw its charts and print itself
// in short form. The constructor stores its arguments on the instance, and plot and __repr__ later
// read them back from there. plot passes the options to draw_all, which walks nested containers
// and hands each chart it meets to plotvane. Both drawing and printing rely on is_chart to tell
// one chart's dict from a dict of charts.
const char* kFields[] = {"key", "data", "model", "inputs", "value", "table", "options", "name", "func"};

// One chart's options (a dict with "series" or "chart_id"), or a chart object.
bool is_chart(handle o) {
    // The presence of the key decides, not its value: {"series": None} is a chart, {"roc": {...}}
    // is a collection. A collection therefore cannot use "series" or "chart_id" as the name of one
    // of its charts.
    if (PyDict_Check(o.ptr()))
        return PyDict_GetItemString(o.ptr(), "series") != nullptr || PyDict_GetItemString(o.ptr(), "chart_id") != nullptr;
    // A class with a render method has the attribute too, so types are excluded and only instances
    // count.
    return nb::hasattr(o, "render") && !PyType_Check(o.ptr());
}

// Draw every chart in the options, depth first, in mapping order.
void draw_all(handle options, const std::function<void(handle)>& draw) {
    if (options.is_none()) return;
    // This test must come before the dict branch: one chart's options are usually a dict
    // themselves, and the walk would otherwise descend into their settings.
    if (is_chart(options)) {
        draw(options);
        return;
    }
    if (PyDict_Check(options.ptr())) {
        kit::NestingGuard guard(options, " while drawing the charts");
        // The values are copied into a list first, so a change to the dict during drawing cannot
        // disturb the loop.
        for (handle value : kit::builtin("list")(options.attr("values")())) draw_all(value, draw);
        return;
    }
    // Anything that is neither a chart, a dict, a list nor a tuple is passed over without an
    // error.
    if (PyList_Check(options.ptr()) || PyTuple_Check(options.ptr())) {
        kit::NestingGuard guard(options, " while drawing the charts");
        for (handle item : kit::builtin("tuple")(options)) draw_all(item, draw);
    }
}

std::string short_repr(handle v) {
    if (v.is_none()) return "None";
    if (nb::hasattr(v, "shape") && nb::hasattr(v, "columns")) {
        object shape = v.attr("shape");
        return "<DataFrame " + kit::str_of(shape[nb::int_(0)]) + " rows x " + kit::str_of(shape[nb::int_(1)]) + " columns>";
    }
    if (PyDict_Check(v.ptr()) && !is_chart(v)) {
        // An empty dict does not count as a dict of frames; it falls through to its ordinary repr,
        // "{}".
        bool all_frames = nb::len(v) > 0;
        for (auto kv : nb::borrow<nb::dict>(v))
            if (!(nb::hasattr(kv.second, "shape") && nb::hasattr(kv.second, "columns"))) all_frames = false;
        if (all_frames) {
            std::string out = "{";
            bool first = true;
            for (auto kv : nb::borrow<nb::dict>(v)) {
                out += (first ? "" : ", ") + kit::repr_of(kv.first) + ": " + short_repr(kv.second);  // frames only
                first = false;
            }
            return out + "}";
        }
    }
    std::string r = kit::repr_of(v);
    if (r.size() > 200) r = r.substr(0, 197) + "...";
    return r;
}

std::string options_repr(handle o) {
    if (o.is_none()) return "None";
    if (is_chart(o)) return "<1 chart>";
    if (PyDict_Check(o.ptr())) {
        std::string names;
        size_t k = 0;
        // k counts every entry while only the first eight names are written: ten charts give "<10
        // charts: " with eight names and ", ...", one gives "<1 chart: 'roc'>".
        for (auto kv : nb::borrow<nb::dict>(o)) {
            if (k < 8) names += (k ? ", " : "") + kit::repr_of(kv.first);
            ++k;
        }
        if (k > 8) names += ", ...";
        return "<" + std::to_string(k) + (k == 1 ? " chart: " : " charts: ") + names + ">";
    }
    return short_repr(o);
}

}  // namespace

VELKOR_MODULE(results, m) {
    m.doc() = "The result object of tests, analyses and tuners.";
    // The drawing function is looked up at each call: the module may be
    // loaded while plotvane itself is still being imported (plotvane loads
    // the package, whose top level loads the test suite, which loads this).
    auto plotvane_plot = [](handle options) { kit::import_attr("plotvane", "plotvane_plot")(options); };

    kit::ClassBuilder b(m, "ValidationResult", {},
                        "Result of a test, analysis or tuner: its `key`, the dataset's name (`data`), the model's "
                        "name or names (`model`), the call's arguments (`inputs`), its values (`value`), tables "
                        "(`table`: a data frame or a dict of them) and chart options (`options`: one chart's "
                        "ECharts options or a dict of them); data results also carry `name` and `func`.");
    b.method("__init__",
             {arg("self"), arg("key", nullptr), arg("data", nullptr), arg("model", nullptr), arg("inputs", nullptr),
              arg("value", nullptr), arg("table", nullptr), arg("options", nullptr), arg("name", nullptr),
              arg("func", nullptr)},
             [](Call& c) -> object {
                 // Arguments are fetched by field name, so each entry of kFields needs an argument
                 // of the same name in the list above.
                 for (const char* f : kFields) nb::setattr(c.self(), f, c[f]);
                 return nb::none();
             });

    // The drawing lambda is captured by copy because plot runs long after this module function and
    // its locals are gone.
    b.method("plot", {arg("self"), arg("name", nullptr)}, [plotvane_plot](Call& c) -> object {
        object options = nb::getattr(c.self(), "options", nb::none());
        handle name = c["name"];
        if (name.is_none()) {
            draw_all(options, plotvane_plot);
            return nb::none();
        }
        if (!options.is_none() && PyDict_Check(options.ptr()) && !is_chart(options)) {
            // A null result means either a missing key or a failed lookup. An unhashable name,
            // such as a list, sets a Python error, which is passed on instead of being reported as
            // an unknown chart.
            PyObject* chart = PyDict_GetItemWithError(options.ptr(), name.ptr());
            if (!chart && PyErr_Occurred()) throw nb::python_error();
            if (chart) {
                // The entry may itself be a container, in which case all charts below it are
                // drawn.
                draw_all(chart, plotvane_plot);
                return nb::none();
            }
            nb::list names;
            for (auto kv : nb::borrow<nb::dict>(options)) names.append(kv.first);
            kit::raise(PyExc_ValueError, "No chart named " + kit::repr_of(name) + "; the charts are " + kit::repr_of(names));
        }
        kit::raise(PyExc_ValueError, "No chart named " + kit::repr_of(name) + ": this result holds " +
                                         (options.is_none() ? std::string("no chart") : std::string("one chart")));
    }, "Draw the charts in the notebook: all of them, or the one under `name` (a key of the options' dict).");

    b.method("__repr__", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // A field missing from the instance reads as None, so printing does not fail on it.
        auto field = [&](const char* f) { return nb::getattr(self, f, nb::none()); };
        std::string out = "ValidationResult(key=" + kit::repr_of(field("key")) + ", data=" + kit::repr_of(field("data")) +
                          ", model=" + short_repr(field("model")) + ", inputs=" + short_repr(field("inputs")) +
                          ", value=" + short_repr(field("value")) + ", table=" + short_repr(field("table")) +
                          ", options=" + options_repr(field("options"));
        if (!field("name").is_none()) out += ", name=" + kit::repr_of(field("name"));
        if (!field("func").is_none()) out += ", func=" + short_repr(field("func"));
        return nb::str((out + ")").c_str());
    });
    b.finish();
}
