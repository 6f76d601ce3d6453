// The notebook report of a test suite's registered results: one card with a
// heading, then per result a block of its name, data set, model, inputs,
// table and charts.  Every result is read back through the suite's registry;
// the widget writes nothing.
#include <velkor/kit.h>

#include "report_tables.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// str(value), the interpreter's text form.
object text_of(handle value) {
    // PyObject_Str hands back a new reference, so `steal` takes it over without raising the count
    // again. A null result means Python has already set an exception, which python_error picks up
    // and carries on.
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// Shared by the label column and the value column of the info rows, so the two keep the same font
// and line up.
const char* const kInfoStyle = "padding:0px; font-size:13px; font-family: Consolas,monospace;";
const char* const kTableBlockStyle = "max-height:420px; overflow:auto; flex-wrap:nowrap;";

// PyDict_GetItemString lends its reference, hence `borrow`, which takes a count of its own. A
// missing key comes back as None, so a caller cannot tell it from a key stored with None; has_key
// makes that distinction.
object get_item(handle mapping, const char* key) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? nb::borrow(v) : object(nb::none());
}

// The dict check comes first, so any object may be passed: a non-dict answers false. A key whose
// value is None counts as present.
bool has_key(handle mapping, const char* key) {
    return PyDict_Check(mapping.ptr()) && PyDict_GetItemString(mapping.ptr(), key) != nullptr;
}

// One chart's options, as opposed to a mapping of chart names to charts.
bool is_chart(handle options) { return has_key(options, "chart_id") || has_key(options, "series"); }

// The name a block is headed with: a full name of three or more "-"-parts
// loses its last part (the registry's "<name>-<start time>" form).
std::string heading_of(const std::string& full) {
    // Starts with one empty part, so `parts.back()` is valid from the first character and an empty
    // name gives one part rather than none.
    std::vector<std::string> parts(1);
    for (char ch : full) {
        if (ch == '-') parts.emplace_back();
        else parts.back() += ch;
    }
    // With the name "acc-train-1200" there are three parts and the result is "acc-train";
    // "acc-1200" has two and stays whole, as does "acc".
    if (parts.size() < 3) return full;
    std::string out = parts[0];
    // Written as `i + 1 < size` to stop one short of the last part. Empty parts keep their dash,
    // so "a--b" becomes "a-".
    for (size_t i = 1; i + 1 < parts.size(); ++i) out += "-" + parts[i];
    return out;
}

// A cell as the widget's JSON state can carry it: a missing number stays
// missing (None), an infinite one is written as text.
object cell_value(handle v) {
    // Also true for subclasses of float, numpy's float64 among them, which can remain as cells of
    // mixed columns. Integers, texts and other values pass through unchanged.
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        // JSON has no form for NaN or infinity, so both must be replaced before the rows reach the
        // widget.
        if (std::isnan(d)) return nb::none();
        if (std::isinf(d)) return nb::str(d > 0 ? "inf" : "-inf");
    }
    return nb::borrow(v);
}

}  // namespace

VELKOR_MODULE(report_layout, m) {
    // The imported packages are kept as module attributes, and the methods look them up there on
    // each call. An import that fails therefore fails when this module loads, not when a report is
    // built.
    m.attr("v") = kit::import("ipyvuetify");
    m.attr("widgets") = kit::import("ipywidgets");
    m.attr("np") = kit::import("numpy");
    m.attr("sys") = kit::import("sys");
    m.attr("ipyvue") = kit::import("ipyvue");
    m.attr("display") = kit::import_attr("IPython.display", "display");
    m.attr("mc") = kit::import("plotvane");
    m.attr("VelkorSimpleTable") = kit::import_attr("velkor.dashboard.custom_widgets.table", "VelkorSimpleTable");
    // A handle holds no reference count. The two lambdas below copy it, so they rely on the module
    // object staying alive for as long as the methods can be called.
    handle module = m;

    kit::ClassBuilder b(m, "ReportLayout", {}, R"doc(The notebook report of a test suite's registered results.

Parameters
----------
ts : WorkspaceVazuZovod
    The suite whose registered results are shown; its name heads the report.
panel_height : int, default=800
    Height budget of the report card in pixels.
overflow_y : str, default="scroll"
    The CSS overflow-y of the card's scrolling area.

Examples
--------
>>> layout = ReportLayout(ts=vz)
>>> layout.show_panel(["acc", {"name": "pfi", "display_table": False, "display_plot": True}])
)doc");

    b.method("__init__",
             {arg("self"), arg("ts"), arg("panel_height", 800).ann("int"), arg("overflow_y", "scroll").ann("str")},
             [module](Call& c) -> object {
                 // Both checks run before the first attribute is set, so a rejected argument
                 // leaves none of the attributes behind.
                 kit::check_int(c["panel_height"], "panel_height");
                 kit::check_str(c["overflow_y"], "overflow_y");
                 handle self = c.self();
                 nb::setattr(self, "ts", c["ts"]);
                 nb::setattr(self, "panel_height", c["panel_height"]);
                 nb::setattr(self, "overflow_y", c["overflow_y"]);
                 // None until show_panel has completed once.
                 nb::setattr(self, "whole_panel", nb::none());
                 object modules = module.attr("sys").attr("modules");
                 // Looks for an already imported google.colab rather than trying to import it, so
                 // nothing is loaded elsewhere.
                 if (nb::cast<bool>(modules.attr("__contains__")("google.colab"))) {
                     // Colab draws widgets only after some output of the cell.
                     module.attr("display")(module.attr("ipyvue").attr("Html")(nb::arg("tag") = "span",
                                                                               nb::arg("style_") = "display: none"));
                     // A pixel number here but a percentage text in the other branch. show_panel
                     // therefore keeps flex_width as a Python object and passes it on untouched as
                     // the chart width.
                     nb::setattr(self, "flex_width", nb::int_(500));
                 } else {
                     nb::setattr(self, "flex_width", nb::str("99%"));
                 }
                 return nb::none();
             });

    b.method("show_panel", {arg("self"), arg("component_list")}, [module](Call& c) -> object {
        handle self = c.self();
        object v = module.attr("v");
        object ts = self.attr("ts");
        // Read on every call, like the attributes below, so changing panel_height or overflow_y on
        // the object takes effect at the next show_panel. The name serves both the title and the
        // shortening of data set names.
        std::string suite_name = nb::cast<std::string>(ts.attr("name"));
        object flex_width = self.attr("flex_width");
        long panel_height = nb::cast<long>(self.attr("panel_height"));
        std::string overflow_y = nb::cast<std::string>(self.attr("overflow_y"));

        // The style is passed on only when given; otherwise the widget keeps its own default.
        // `children` has to be a list, which is why single widgets and texts go through `one`.
        auto html = [&v](const char* tag, nb::list children, const char* style = nullptr) {
            nb::dict kw;
            kw["tag"] = tag;
            if (style) kw["style_"] = style;
            kw["children"] = children;
            return v.attr("Html")(**kw);
        };
        auto one = [](handle child) {
            nb::list l;
            l.append(child);
            return l;
        };
        auto info_row = [&v, &one](const char* label, object value) {
            nb::list cols;
            // Widths as floats: the width trait tries a truth value first,
            // which would take the integer 1 for "true" (an auto-width column).
            cols.append(v.attr("Col")(nb::arg("cols") = 1.0, nb::arg("style_") = kInfoStyle, nb::arg("children") = one(nb::str(label))));
            cols.append(v.attr("Col")(nb::arg("cols") = 11.0, nb::arg("style_") = kInfoStyle, nb::arg("children") = one(value)));
            return v.attr("Row")(nb::arg("children") = cols);
        };

        // A data frame as the plain table widget: numbers rounded to 6
        // decimals, the row labels as the first column.
        auto table_widget = [&module](object frame) {
            // Numbers rounded to 6 decimals, in mixed columns too.
            velkor::report::round_cells(frame, 6);
            // Has to follow the rounding, since the headers and rows below are taken from this new
            // frame. It turns the row labels into ordinary leading columns.
            object reset = frame.attr("reset_index")();
            nb::list headers = nb::borrow<nb::list>(kit::builtin("list")(reset.attr("columns")));
            object values = reset.attr("values").attr("tolist")();
            // pandas names the new column "level_0" when "index" is already taken or when an
            // unnamed multi-level index is reset. That first column is left out, header and cells
            // alike. The text check guards the cast, because multi-level columns give tuples as
            // headers.
            bool drop_first = nb::len(headers) > 0 && nb::isinstance<nb::str>(headers[0]) &&
                              nb::cast<std::string>(headers[0]) == "level_0";
            nb::list heads;
            for (size_t i = drop_first ? 1 : 0; i < nb::len(headers); ++i) heads.append(headers[i]);
            // With multi-level columns, reset_index labels an unnamed index with the tuple
            // ("index", ""); the plain text reads better as a heading.
            if (!drop_first && nb::len(heads) > 0 && heads[0].equal(nb::make_tuple("index", "")))
                heads[0] = nb::str("index");
            nb::list rows;
            for (handle row : values) {
                nb::list cells;
                size_t k = 0;
                for (handle cell : row) {
                    // `k` advances only when drop_first is set: the cell at 0 is skipped and those
                    // from 1 on are kept. Without drop_first the left side is false and every cell
                    // passes. Header and cell dropping must stay in step, or the columns shift.
                    if (!(drop_first && k++ == 0)) cells.append(cell_value(cell));
                }
                rows.append(cells);
            }
            return module.attr("VelkorSimpleTable")(nb::arg("headers") = heads, nb::arg("desserts") = rows,
                                                    nb::arg("dense") = true, nb::arg("style_") = "width:100%;");
        };

        nb::list display_list;
        for (handle entry : c["component_list"]) {
            // run_id stays None unless a dict entry names one, and both the table and the charts
            // are shown unless a dict entry turns them off.
            object full_name, run_id = nb::none(), result;
            bool show_table = true, show_plot = true;
            if (PyDict_Check(entry.ptr())) {
                // "name", "display_table" and "display_plot" are looked up by subscript, so a dict
                // lacking one of them raises KeyError; only "run_id" may be left out.
                full_name = entry["name"];
                object display_table = entry["display_table"];
                object display_plot = entry["display_plot"];
                show_table = PyObject_IsTrue(display_table.ptr()) == 1;
                show_plot = PyObject_IsTrue(display_plot.ptr()) == 1;
                if (has_key(entry, "run_id")) run_id = entry["run_id"];
                std::string heading = heading_of(nb::cast<std::string>(full_name));
                result = ts.attr("load_registered_test")(nb::arg("name") = full_name, nb::arg("run_id") = run_id);
                // The error quotes the full name, so `full_name` is replaced by the shortened
                // heading only after this check. Raising here abandons the whole report, and
                // whole_panel keeps its earlier value.
                if (result.is_none()) kit::raise(PyExc_ValueError, "No registered testsuite " + kit::str_of(full_name));
                full_name = nb::str(heading.c_str());
            } else {
                result = ts.attr("load_registered_test")(nb::arg("name") = entry);
                if (result.is_none()) kit::raise(PyExc_ValueError, "No registered testsuite " + kit::str_of(entry));
                full_name = nb::str(heading_of(kit::str_of(entry)).c_str());
            }
            // `full_name` now holds the heading.
            display_list.append(v.attr("Row")(nb::arg("children") = one(html("h3", one(full_name)))));

            object data = result["data"];
            // Strips the suite's name from the data set name: in a suite called "demo",
            // "TRAIN_pp_demo" is shown as "TRAIN_pp". Data that is not a text is shown through its
            // text form instead.
            object shown_data = PyUnicode_Check(data.ptr())
                                    ? data.attr("replace")(nb::str(("_pp_" + suite_name).c_str()), "_pp")
                                    : object(text_of(data));
            display_list.append(info_row("Data:", shown_data));
            display_list.append(info_row("Model:", text_of(result["model"])));
            display_list.append(info_row("Inputs:", text_of(result["inputs"])));

            object table = result["table"];
            // A result without a table gets no table block, even when one was asked for.
            if (show_table && !table.is_none()) {
                if (PyDict_Check(table.ptr())) {
                    // Several tables: each under its name.
                    for (auto kv : nb::borrow<nb::dict>(table)) {
                        nb::list parts;
                        parts.append(html("h4", one(text_of(kv.first))));
                        parts.append(table_widget(nb::borrow(kv.second)));
                        display_list.append(v.attr("Row")(nb::arg("align") = "center", nb::arg("class_") = "my-2",
                                                          nb::arg("style_") = kTableBlockStyle,
                                                          nb::arg("children") = one(html("div", parts, "width:100%"))));
                    }
                } else if (PyList_Check(table.ptr())) {
                    // A list of tables: each in its own block, in order.
                    static handle frame_type = kit::keep(kit::import_attr("pandas", "DataFrame"));
                    // Entries that are not data frames are passed over without an error. The type
                    // is fetched once, on the first list met, and reused by later calls.
                    for (handle frame : table) {
                        if (!nb::isinstance(frame, frame_type)) continue;
                        display_list.append(v.attr("Row")(nb::arg("align") = "center", nb::arg("class_") = "my-2",
                                                          nb::arg("style_") = kTableBlockStyle,
                                                          nb::arg("children") = one(table_widget(nb::borrow(frame)))));
                    }
                } else {
                    // A wide or long table scrolls inside its block: the
                    // first rows show, the rest a scroll away.
                    display_list.append(v.attr("Row")(nb::arg("align") = "center", nb::arg("class_") = "my-2",
                                                      nb::arg("style_") = kTableBlockStyle,
                                                      nb::arg("children") = one(table_widget(table))));
                }
            }

            nb::list chart_cols;
            object options = result["options"];
            if (show_plot && !options.is_none()) {
                // A lone chart is wrapped as a mapping with one entry, so the loop below has a
                // single shape to deal with. The key "tmp" is not displayed.
                if (is_chart(options)) {
                    nb::dict wrapped;
                    wrapped["tmp"] = options;
                    result["options"] = wrapped;
                    options = wrapped;
                }
                // The charts in the options' order; a value that is itself a
                // mapping of charts gives its charts, missing ones are skipped.
                nb::list charts;
                // For {"a": chart, "b": {"x": chart, "y": chart}} the list becomes three charts:
                // a, x, y. Options that are not a dict give none. Inner values need only be dicts;
                // they are not tested with is_chart.
                if (PyDict_Check(options.ptr()))
                for (auto kv : nb::borrow<nb::dict>(options)) {
                    if (is_chart(kv.second)) {
                        charts.append(kv.second);
                    } else if (PyDict_Check(kv.second.ptr())) {
                        for (auto inner : nb::borrow<nb::dict>(kv.second))
                            if (PyDict_Check(inner.second.ptr())) charts.append(inner.second);
                    }
                }
                object plot_utils = module.attr("mc").attr("plot").attr("utils");
                for (handle chart : charts) {
                    object option = nb::borrow(chart);
                    object out = module.attr("widgets").attr("Output")();
                    // Whatever is displayed between `__enter__` and `__exit__` goes into this
                    // output widget, which is how the chart ends up in its own column. Each path
                    // below must leave the context exactly once; `exited` keeps track of that.
                    out.attr("__enter__")();
                    bool exited = false;
                    try {
                        // 400 pixels high, or more for a chart of its own
                        // default size that asks for room for all its labels.
                        long height = 400;
                        // The chart's own size must be read before "figsize" is overwritten below.
                        object own = get_item(option, "figsize");
                        object auto_size = get_item(option, "auto_size");
                        // A missing auto_size counts as yes. A figsize height of 650 then gives
                        // 650, one of 300 gives 400, and with auto_size False the height stays
                        // 400.
                        if (PyDict_Check(own.ptr()) && (auto_size.is_none() || PyObject_IsTrue(auto_size.ptr()) == 1)) {
                            object h = get_item(own, "height");
                            // Python's bool is a kind of int, so True would otherwise pass as a
                            // height of 1.
                            if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) height = std::max(height, nb::cast<long>(h));
                        }
                        nb::dict figsize;
                        figsize["height"] = height;
                        figsize["width"] = flex_width;
                        // Replaces the chart's own size in the option mapping itself; the width
                        // comes from flex_width in every case.
                        option["figsize"] = figsize;
                        object visual_map = get_item(option, "visualMap");
                        // Runs after the height is settled, because the length of the colour bar
                        // is worked out from it. Options without a visualMap, or with its "show"
                        // off, are left alone.
                        if (!visual_map.is_none() && PyObject_IsTrue(object(visual_map["show"]).ptr()) == 1) {
                            object top;
                            bool with_title;
                            if (has_key(option, "grid3D")) {
                                top = option["grid3D"]["top"];
                                // 3D charts are treated as titled without looking; the others
                                // count as titled only when they have a "text" entry.
                                with_title = true;
                            } else {
                                top = option["grid"]["top"];
                                with_title = has_key(option, "text");
                            }
                            visual_map["itemHeight"] = plot_utils.attr("get_itemheight")(
                                nb::arg("top") = top, nb::arg("bottom") = "20%", nb::arg("height") = height,
                                nb::arg("with_title") = with_title);
                        }
                        nb::dict style;
                        style["overflow"] = "hidden";
                        option["style"] = style;
                        module.attr("mc").attr("plotvane_plot")(option);
                    } catch (nb::python_error& e) {
                        // The output area decides, as a `with` block would:
                        // in a kernel it shows the error and takes it, else
                        // the error goes on.
                        exited = true;
                        // Parts of the error may be null handles, for example when there is no
                        // traceback, and `__exit__` expects None in their place.
                        auto or_none = [](handle h) { return h.is_valid() ? nb::borrow(h) : object(nb::none()); };
                        object handled = out.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.traceback()));
                        // Only a true answer from `__exit__` means the error was taken. In that
                        // case the loop goes on, and the output area still gets its column below,
                        // holding the error in the chart's place.
                        if (PyObject_IsTrue(handled.ptr()) != 1) throw;
                    }
                    if (!exited) out.attr("__exit__")(nb::none(), nb::none(), nb::none());
                    // Full width on small screens, half from the "sm" breakpoint up, so charts sit
                    // two to a line.
                    chart_cols.append(v.attr("Col")(nb::arg("class_") = "d-flex py-0", nb::arg("cols") = "12",
                                                    nb::arg("sm") = "6",
                                                    nb::arg("children") = one(html("div", one(out), "width:100%"))));
                }
            }
            // Added even when there are no charts; the row is then empty, and the divider closes
            // the result's block either way.
            display_list.append(v.attr("Row")(nb::arg("align") = "center", nb::arg("class_") = "my-2",
                                              nb::arg("children") = chart_cols));
            display_list.append(v.attr("Divider")(nb::arg("class_") = "my-4"));
        }

        // Placed in the layout while still empty and filled further down. Both steps refer to the
        // same widget, so the blocks appear under the title and its divider.
        object area = v.attr("Html")(nb::arg("tag") = "div");
        nb::list heading_rows;
        heading_rows.append(v.attr("Row")(nb::arg("children") = one(html("h2", one(nb::str(("vazuzovod-generated Report: " + suite_name).c_str())), "margin-bottom: 10px;"))));
        heading_rows.append(v.attr("Row")(nb::arg("children") = one(v.attr("Divider")(nb::arg("class_") = "my-4"))));
        heading_rows.append(area);
        object row_widget = v.attr("Container")(nb::arg("children") = heading_rows);
        area.attr("children") = display_list;
        // The heights are nested: for a panel_height of 800 this container may reach 804px and the
        // card around it 815px, which leaves the card a little room to spare.
        std::string container_style = "padding-top:0px; padding-bottom:0px; max-height:" + std::to_string(panel_height + 4) + "px";
        object container = v.attr("Container")(nb::arg("style_") = container_style, nb::arg("children") = one(row_widget));
        std::string scroll_style = "overflow-y: " + overflow_y + "; padding-left:2px";
        object scroller = v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "m-0 p-0",
                                         nb::arg("style_") = scroll_style, nb::arg("children") = one(container));
        std::string card_style = "padding: 0px 20px;margin: 2px;max-height:" + std::to_string(panel_height + 15) + "px";
        object card = v.attr("Card")(nb::arg("style_") = card_style, nb::arg("children") = one(scroller));
        // Set only once the whole card is built, so a call that raises leaves the previous card in
        // place. Each successful call replaces it.
        nb::setattr(self, "whole_panel", card);
        return card;
    }, R"doc(Build the report card of the listed registered results.

Parameters
----------
component_list : list
    Register names (texts), or dicts with "name", "display_table", "display_plot" and
    optionally "run_id"; shown in this order.

Returns
-------
ipyvuetify.Card
    The card, also kept as `whole_panel`.
)doc");
    // Comes last, after both methods have been handed to the builder.
    b.finish();
}
