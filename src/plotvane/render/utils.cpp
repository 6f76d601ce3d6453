// Drawing chart options in the notebook, and as HTML text.
#include <velkor/kit.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Filled at module init, before a function of the module can be called. g_server is the server
// module itself, so areas and handlers are reached through its Python functions and its state is
// shared with other callers.
handle g_to_plain, g_server, g_json;

// Written by chart_html, used as a selector by the script it emits, and searched for by
// parse_chart_html, so the three must agree on it.
const char* kMarker = "data-plotvane-options";

object to_plain(handle v) { return g_to_plain(v); }

// Anything but a dict gives None, which lets lookups be chained: size_of can ask a missing figsize
// for its height. A key that holds None looks the same as an absent one.
object get(handle d, const char* key) {
    if (!PyDict_Check(d.ptr())) return nb::none();
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::borrow(v) : object(nb::none());
}

// Joins the path from the package's own location, and does not check that the file exists.
std::string static_path(const char* rel) {
    object os_path = kit::import("os.path");
    object pkg = kit::import("plotvane");
    object dir = os_path.attr("dirname")(pkg.attr("__file__"));
    return nb::cast<std::string>(os_path.attr("join")(dir, "static", rel));
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened, for
// whatever reason, raises FileNotFoundError.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) kit::raise(PyExc_FileNotFoundError, "plotvane: missing file " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A CSS length: texts stay as they are ("99%", "40em"; bare digits get
// "px"); numbers are pixels, except numbers up to 50, which are hundreds of
// pixels (a size pair such as (8, 6) in the manner of figure sizes in inches).
std::string css_size(handle v, const char* fallback) {
    if (v.is_none()) return fallback;
    if (PyUnicode_Check(v.ptr())) {
        std::string s = nb::cast<std::string>(v);
        // An empty text does not count as digits, so it is returned empty and the fallback is not
        // used.
        bool digits = !s.empty();
        for (char ch : s)
            if (!(std::isdigit((unsigned char) ch) || ch == '.')) digits = false;
        return digits ? s + "px" : s;
    }
    // A Python bool is also an int, so without this line True would come out as "100px".
    if (PyBool_Check(v.ptr())) return fallback;
    double d = nb::cast<double>(kit::to_float(v));
    // NaN, infinities, zero and negative numbers have no use as a length. This has to come before
    // lround, whose result is unspecified for values that do not fit.
    if (!std::isfinite(d) || d <= 0) return fallback;
    // The rule jumps at the limit: 8 gives "800px" and 50 gives "5000px", but 51 gives "51px".
    if (d <= 50.0) d *= 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ldpx", (long) std::lround(d));
    return buf;
}

struct Size {
    std::string width, height;
};

// Width counts only when auto_size is present and false; otherwise the chart fills its container.
// With a figsize of width 8 and height 6, auto_size False gives 800px by 600px, and a missing
// auto_size gives 100% by 600px.
Size size_of(handle options) {
    object fs = get(options, "figsize");
    object auto_size = get(options, "auto_size");
    bool fixed = !auto_size.is_none() && PyObject_IsTrue(auto_size.ptr()) == 0;
    Size s;
    s.height = css_size(get(fs, "height"), "400px");
    s.width = fixed ? css_size(get(fs, "width"), "100%") : "100%";
    // A chart that needs more height for its labels (a line per category
    // row) gets it, whatever size was set.
    object least = get(options, "min_height");
    // Only a pixel height can be compared with min_height, so heights such as "50%" or "40em" stay
    // as they are. A height of "600px" with a min_height of 900 becomes "900px", and with 500 it
    // is unchanged.
    if (PyLong_Check(least.ptr()) && s.height.size() > 2 && s.height.compare(s.height.size() - 2, 2, "px") == 0) {
        long want = nb::cast<long>(least);
        double have = std::atof(s.height.c_str());
        // Values outside the range are ignored, not clamped.
        if (want > 0 && want < 100000 && (double) want > have) s.height = std::to_string(want) + "px";
    }
    return s;
}

// Turns the style dict into CSS declarations, changing camel case names to hyphenated ones:
// {"backgroundColor": "red"} gives "background-color: red; ". The text is not escaped here;
// chart_html does that when it builds the attribute. Without a style dict the result is empty.
std::string style_of(handle options) {
    object st = get(options, "style");
    std::string css;
    if (st.is_none() || !PyDict_Check(st.ptr())) return css;
    for (auto kv : nb::borrow<nb::dict>(st)) {
        std::string key = nb::cast<std::string>(nb::str(kv.first));
        std::string k2;
        for (char ch : key) {
            if (std::isupper((unsigned char) ch)) {
                k2 += '-';
                k2 += (char) std::tolower((unsigned char) ch);
            } else {
                k2 += ch;
            }
        }
        css += k2 + ": " + nb::cast<std::string>(nb::str(kv.second)) + "; ";
    }
    return css;
}

// Meant for attributes in double quotes: single quotes pass through unchanged. Working character
// by character means the '&' of an entity just added is not escaped again.
std::string escape_attr(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '"') out += "&quot;";
        else if (ch == '<') out += "&lt;";
        else if (ch == '&') out += "&amp;";
        else out += ch;
    }
    return out;
}

// One chart as an HTML fragment: a sized element, the options as JSON, and a
// script that draws it where the page has ECharts and plotvane.js.
std::string chart_html(handle plain_options) {
    // With allow_nan off, json.dumps raises ValueError for NaN and infinity. Python would
    // otherwise write them as bare words that the browser's JSON.parse rejects.
    std::string json = nb::cast<std::string>(g_json.attr("dumps")(plain_options, nb::arg("allow_nan") = false));
    std::string safe;
    safe.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        // A label holding "</script>" would end the script element early, so "</" is written as
        // "<\/". JSON reads "\/" as "/", so both the browser and parse_chart_html get the original
        // text back.
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
            safe += "<\\/";
            ++i;
        } else {
            safe += json[i];
        }
    }
    std::string id = "plotvane-" + nb::cast<std::string>(nb::str(get(plain_options, "chart_id")));
    object uuid = kit::import_attr("uuid", "uuid4")();
    // Part of a random uuid is added so that the same chart placed twice on a page gets two
    // element ids, and each script finds its own element.
    id += "-" + nb::cast<std::string>(nb::str(uuid.attr("hex"))).substr(0, 8);
    Size size = size_of(plain_options);
    std::string html;
    html += "<div class=\"plotvane-chart\" id=\"" + escape_attr(id) + "\" style=\"width:" + escape_attr(size.width) +
            ";height:" + escape_attr(size.height) + ";" + escape_attr(style_of(plain_options)) + "\"></div>\n";
    // The options element has to come before the drawing script, which runs as soon as the page
    // parser reaches it and looks this element up.
    html += "<script type=\"application/json\" " + std::string(kMarker) + "=\"" + escape_attr(id) + "\">" + safe +
            "</script>\n";
    html += "<script>(function(){var el=document.getElementById(\"" + id +
            "\");var src=document.querySelector('script[" + kMarker + "=\"" + id +
            "\"]');if(!el||!src||!window.echarts)return;var o=JSON.parse(src.textContent);"
            "if(window.plotvane&&window.plotvane.draw){window.plotvane.draw(el,o,null,null);}"
            "else{window.echarts.init(el).setOption(o);}})();</script>\n";
    return html;
}

// The options inside chart HTML made by chart_html, or None.
object parse_chart_html(handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::none();
    std::string s = nb::cast<std::string>(text);
    // The first hit is the attribute of the options element; the drawing script names the marker
    // again further on.
    size_t at = s.find(kMarker);
    if (at == std::string::npos) return nb::none();
    size_t start = s.find('>', at);
    // The first closing tag after the options is the right one, because chart_html wrote each "</"
    // inside the JSON in its escaped form.
    size_t end = s.find("</script>", start == std::string::npos ? at : start);
    if (start == std::string::npos || end == std::string::npos) return nb::none();
    try {
        // Text that has the marker but no valid JSON counts as ordinary text: the error becomes
        // None, and show_answer then shows it as HTML.
        return g_json.attr("loads")(nb::str(s.substr(start + 1, end - start - 1).c_str()));
    } catch (nb::python_error&) {
        return nb::none();
    }
}

// Looked up on each call, so the init of this module does not itself import the widget module.
object area_class() { return kit::import_attr("plotvane.render.widget", "ChartArea"); }

// Put plain options (or a text answer) into an area.
void fill_area(handle area, handle plain_options, bool linked) {
    // Fills either the area's main chart or the linked pane below it. In both cases options are
    // set last, after the old HTML is cleared and the size is set, because a change of options is
    // what makes the browser draw.
    Size size = size_of(plain_options);
    if (linked) {
        nb::setattr(area, "linked_html", nb::str(""));
        nb::setattr(area, "linked_width", nb::str(size.width.c_str()));
        nb::setattr(area, "linked_height", nb::str(size.height.c_str()));
        nb::setattr(area, "linked_options", plain_options);
        return;
    }
    nb::setattr(area, "html", nb::str(""));
    nb::setattr(area, "width", nb::str(size.width.c_str()));
    nb::setattr(area, "height", nb::str(size.height.c_str()));
    std::string style = style_of(plain_options);
    // Without a style of its own, a chart leaves the area's present style as it was.
    if (!style.empty()) nb::setattr(area, "area_style", nb::str(style.c_str()));
    nb::setattr(area, "options", plain_options);
}

// An answer may be an option dict, an object with a render method, or text. Text made by
// chart_html is turned back into options and drawn as a live chart; anything else is shown through
// its str(), and None clears the pane.
void show_answer(handle area, handle answer, bool linked) {
    object options = nb::none();
    if (PyDict_Check(answer.ptr())) {
        options = to_plain(answer);
    } else if (nb::hasattr(answer, "render") && !PyUnicode_Check(answer.ptr())) {
        options = to_plain(answer.attr("render")());
    } else {
        options = parse_chart_html(answer);
    }
    if (!options.is_none()) {
        fill_area(area, options, linked);
        return;
    }
    object text = answer.is_none() ? object(nb::str("")) : object(nb::str(answer));
    if (linked) {
        // The template shows chart and HTML independently, so the options are emptied or the old
        // chart would stay visible above the new text.
        nb::setattr(area, "linked_options", nb::dict());
        nb::setattr(area, "linked_html", text);
    } else {
        nb::setattr(area, "options", nb::dict());
        nb::setattr(area, "html", text);
    }
}

// The server holds the area weakly, so the caller has to display or keep the result. It is
// registered under chart_id as given, while the widget's attribute gets its str(): an area
// registered under the number 7 is not found under "7".
object new_area(handle plain_options, handle chart_id) {
    object area = area_class()();
    if (!chart_id.is_none()) {
        nb::setattr(area, "chart_id", nb::str(chart_id));
        g_server.attr("register_figure")(chart_id, area);
    }
    if (!plain_options.is_none()) fill_area(area, plain_options, false);
    return area;
}

void display(handle widget) { kit::import_attr("IPython.display", "display")(widget); }

// Draw plain options: into a figure area that is waiting for them (the empty
// area named by the options' "link_id" or "chart_id"), else as a new area in
// the current output.
void draw_options(handle plain_options) {
    // The link id is tried first, so a linked chart goes to the area reserved for it.
    for (const char* key : {"link_id", "chart_id"}) {
        object id = get(plain_options, key);
        if (id.is_none()) continue;
        object area = g_server.attr("get_figure")(id);
        // An area that already shows something is not overwritten: drawing the same chart twice
        // makes a second area, which then takes over the chart id.
        if (!area.is_none() && PyObject_IsTrue(area.attr("is_empty")().ptr()) == 1) {
            fill_area(area, plain_options, false);
            return;
        }
    }
    display(new_area(plain_options, get(plain_options, "chart_id")));
}

object prepared(handle options) {
    object o = nb::borrow(options);
    // Dicts are taken as options directly; other objects must have a render method that returns a
    // dict, or the TypeError below is raised.
    if (nb::hasattr(o, "render") && !PyDict_Check(o.ptr())) o = o.attr("render")();
    if (!PyDict_Check(o.ptr())) kit::raise(PyExc_TypeError, "plotvane_plot takes a chart or its option dict");
    return to_plain(o);
}

}  // namespace

VELKOR_MODULE(utils, m) {
    m.doc() = "Drawing of chart options in the notebook and as HTML.";
    g_to_plain = kit::keep(kit::import_attr("plotvane.charts", "to_plain"));
    g_server = kit::keep(kit::import("plotvane.render.local_server.utils"));
    g_json = kit::keep(kit::import("json"));

    kit::def(m, "plotvane_plot", {arg("options"), arg("return_html", false), arg("silent", false)},
             [](Call& c) -> object {
                 object plain_options = prepared(c["options"]);
                 object html = nb::none();
                 // The HTML is built before drawing, so options that JSON cannot hold raise an
                 // error here before an area appears.
                 if (PyObject_IsTrue(c["return_html"].ptr()) == 1) html = nb::str(chart_html(plain_options).c_str());
                 if (PyObject_IsTrue(c["silent"].ptr()) != 1) draw_options(plain_options);
                 return html;
             },
             "Draw one chart (its option dict, or the chart object) in the current output; with `return_html` "
             "also return it as an HTML fragment, with `silent` draw nothing.");

    kit::def(m, "chart_html", {arg("options")}, [](Call& c) -> object {
        return nb::str(chart_html(prepared(c["options"])).c_str());
    }, "The chart as an HTML fragment: a sized element, its options as JSON and a script that draws it on a page "
       "that has ECharts (and plotvane.js).");

    kit::def(m, "parse_chart_html", {arg("text")}, [](Call& c) -> object { return parse_chart_html(c["text"]); },
             "The options held by a fragment of chart_html, or None for any other text.");

    kit::def(m, "css_size", {arg("value"), arg("fallback", "100%")}, [](Call& c) -> object {
        return nb::str(css_size(c["value"], nb::cast<std::string>(c["fallback"]).c_str()).c_str());
    }, "A size as CSS: texts unchanged (bare digits get 'px'), numbers in pixels, numbers up to 50 in hundreds of "
       "pixels.");

    kit::def(m, "show_figure", {arg("figure")}, [](Call& c) -> object {
        handle fig = c["figure"];
        object plain_options = nb::none();
        // A figure without series is not rendered. Its area is registered but left empty, which is
        // what lets draw_options find it later and fill it.
        if (nb::len(object(fig.attr("series"))) > 0) plain_options = to_plain(fig.attr("render")());
        object area = new_area(plain_options, fig.attr("chart_id"));
        // fill_area did not run for the empty area, so its size is set here. auto_size is the
        // opposite of _figsize_set, so size_of uses the figure's width only when that flag is set.
        if (plain_options.is_none()) {
            nb::dict sized;
            sized["figsize"] = to_plain(fig.attr("figsize"));
            sized["auto_size"] = nb::bool_(!PyObject_IsTrue(fig.attr("_figsize_set").ptr()));
            Size size = size_of(sized);
            nb::setattr(area, "width", nb::str(size.width.c_str()));
            nb::setattr(area, "height", nb::str(size.height.c_str()));
        }
        display(area);
        return area;
    }, "Show a Figure: its charts, or an empty area that linked charts draw into. Returns the area.");

    kit::def(m, "show_in_area", {arg("chart_id"), arg("answer")}, [](Call& c) -> object {
        object area = g_server.attr("get_figure")(c["chart_id"]);
        if (area.is_none()) return nb::bool_(false);
        show_answer(area, c["answer"], false);
        return nb::bool_(true);
    }, "Show a chart (options, chart object or chart HTML) or an HTML text in the live area of that chart id; "
       "False when there is none.");

    kit::def(m, "handle_click", {arg("area"), arg("click")}, [](Call& c) -> object {
        handle area = c["area"];
        object options = area.attr("options");
        object event = get(options, "event");
        // A chart without an event ignores clicks.
        if (event.is_none()) return nb::none();
        object link_id = nb::none(), answer = nb::none();
        try {
            object res = g_server.attr("dispatch_click")(event, c["click"]);
            link_id = res[0];
            answer = res[1];
        } catch (nb::python_error& e) {
            // The handler failed: its traceback goes where its answer would.
            object tb = kit::import("traceback");
            std::string text = nb::cast<std::string>(nb::str("").attr("join")(tb.attr("format_exception")(
                e.type(), e.value(), e.traceback())));
            // Tracebacks contain names such as <module> and <lambda>, which the browser would take
            // for tags and not show.
            object html_escape = kit::import_attr("html", "escape");
            answer = nb::str("<pre style=\"color:#b00020;white-space:pre-wrap\">") +
                     nb::str(html_escape(nb::str(text.c_str()))) + nb::str("</pre>");
            // The exception came before the pair could be unpacked, so the link id is read from
            // the event.
            link_id = get(event, "link_id");
        }
        // With no answer, whatever the areas show stays.
        if (answer.is_none()) return nb::none();
        object target = link_id.is_none() ? object(nb::none()) : g_server.attr("get_figure")(link_id);
        // When the link id names the clicked area itself, the answer goes to the pane below, since
        // filling the main pane would replace the chart that was clicked.
        if (!target.is_none() && !target.is(area))
            show_answer(target, answer, false);
        else
            show_answer(area, answer, true);
        return nb::none();
    }, "Route a click of a drawn chart to its handler and show the answer in the linked area (below the chart "
       "when no area has the link id).");

    kit::def(m, "echarts_source", {}, [](Call&) -> object {
        // Read on the first call and kept for the life of the process. If reading fails, the
        // exception leaves the static unset and the next call tries again.
        static std::string src = read_file(static_path("echarts/echarts.min.js"));
        return nb::str(src.c_str(), src.size());
    }, "The ECharts 5.5.1 build shipped with the package.");

    kit::def(m, "glue_source", {}, [](Call&) -> object {
        // Cached in the same way, so an edited plotvane.js is picked up only by a new kernel.
        static std::string src = read_file(static_path("plotvane.js"));
        return nb::str(src.c_str(), src.size());
    }, "The package's drawing script (plotvane.js).");

    kit::def(m, "static_path", {arg("name")}, [](Call& c) -> object {
        return nb::str(static_path(nb::cast<std::string>(c["name"]).c_str()).c_str());
    }, "Path of a file shipped in plotvane/static.");
}
