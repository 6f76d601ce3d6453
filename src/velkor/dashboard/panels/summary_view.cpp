// The data summary panel: the overview, the numerical and the categorical
// statistics of one data part of the working dataset, each in a tab, and the
// chart of the feature picked in a feature table (histogram or density for a
// numerical feature, the shares of its categories for a categorical one).
//
// Each tab's latest result (what the register button stores) is a copy of
// its own: a later refresh or chart never changes a result already kept.
#include <velkor/kit.h>

#include "output_area.h"
#include "selection.h"

#include <functional>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Kept for the life of the process (never released after shutdown).
handle g_v, g_widgets, g_display, g_clear_output, g_np, g_pd, g_mc, g_deepcopy, g_component, g_simple_table,
    g_selectable_table, g_explore1d, g_weakref;

nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

nb::list texts(std::initializer_list<const char*> xs) {
    nb::list l;
    for (const char* x : xs) l.append(nb::str(x));
    return l;
}

// Asks for Python truth instead of casting to bool, so that a numpy bool coming from pandas works
// as well as Python's own True.
bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

object kw_get(handle mapping, const char* key) { return mapping.attr("get")(key); }

// Run `body` with `area` as the current output. An error is reported in the
// area when the area can show it (in a notebook); `true` then tells the
// caller that the body did not finish. Elsewhere the error propagates.
bool run_in(handle area, const std::function<void()>& body) {
    // The context is entered and left by hand, as a with statement would do it, so each way out of
    // the body below needs its matching __exit__.
    area.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        // The three parts of the exception go to the area, and its answer decides: a true value
        // means that the error has been dealt with there, anything else sends it on to the caller.
        object swallowed = area.attr("__exit__")(e.type(), e.value(), e.traceback());
        if (truthy(swallowed)) return true;
        throw;
    }
    area.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return false;
}

// With wait, the old output stays until new output arrives, so a redrawn chart does not flicker.
// Without it the area is emptied at once.
void clear(bool wait = false) {
    if (wait) g_clear_output(nb::arg("wait") = true);
    else g_clear_output();
}

// Rows of a frame as lists for a table widget; a missing value is an empty
// cell (the widget's messages are JSON, which has no not-a-number).
object table_rows(handle frame) {
    // The cast to object must come before the replacement: a float column would turn None back
    // into not-a-number. The column 1.5, NaN ends as 1.5, None.
    object cells = frame.attr("astype")(kit::builtin("object"));
    cells = cells.attr("where")(frame.attr("notna")(), nb::none());
    return cells.attr("values").attr("tolist")();
}

// A column that is absent counts as not integer instead of raising. The answer rests on the
// column's type, not its values: 1.0 and 2.0 held as floats give false.
bool integer_column(handle frame, const char* name) {
    if (!truthy(frame.attr("columns").attr("__contains__")(name))) return false;
    return truthy(g_pd.attr("api").attr("types").attr("is_integer_dtype")(frame[name]));
}

// "category: count" where the category is present, the missing value elsewhere.
// Whole-number categories stay whole numbers in a column that missing values
// turned into floats (when the first categories are integers).
object top_texts(handle frame, const char* category, const char* count) {
    object index = frame.attr("index");
    // Starts with every row missing and shares the frame's index, so both early returns below
    // already give a column that can be assigned to the frame. The object type lets it take text
    // later.
    object out = g_pd.attr("Series")(g_np.attr("nan"), nb::arg("index") = index, nb::arg("dtype") = "object");
    if (!truthy(frame.attr("columns").attr("__contains__")(category))) return out;
    object col = frame[category];
    object present = col.attr("notna")();
    if (!truthy(present.attr("any")())) return out;
    // Only the rows with a category go on from here, because a missing value could not be cast to
    // int64 below.
    object values = col[present];
    // Say top1 holds the integers 3 and 5, and top2 holds 1.0 and NaN. The one present value, 1.0,
    // leaves no remainder, so it is cast and reads "1" instead of "1.0". A value such as 2.5 keeps
    // the whole column as it is, and so does a top1 that is not of an integer type.
    if (integer_column(frame, "top1") && truthy(g_pd.attr("api").attr("types").attr("is_float_dtype")(values)) &&
        truthy((values % nb::int_(1)).attr("eq")(0).attr("all")()))
        values = values.attr("astype")("int64");
    object names = values.attr("map")(kit::builtin("str"));
    // Counts can be floats for the same reason as categories, so they pass through int64 before
    // they become text: 12.0 reads "12".
    object counts = frame[count][present].attr("astype")("int64").attr("astype")(kit::builtin("str"));
    // The mask writes to the rows with a category alone, for example "red: 12"; the others stay
    // missing and end as empty cells in the table.
    out.attr("loc")[present] = names + nb::str(": ") + counts;
    return out;
}

// Calls the weak reference, which gives None once the panel is gone; every handler tests for that
// first. The object returned keeps the panel alive while the handler runs.
object panel_of(handle ref) {
    object panel = nb::borrow(ref)();
    return panel;
}

}  // namespace

VELKOR_MODULE(summary_view, m) {
    // These handles are filled before the class is built, and the methods below use them without a
    // check, so a new one has to be set here too.
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_display = kit::keep(kit::import_attr("IPython.display", "display"));
    g_clear_output = kit::keep(kit::import_attr("IPython.display", "clear_output"));
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    g_mc = kit::keep(kit::import("plotvane"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    g_component = kit::keep(kit::import("velkor.dashboard.panels.component"));
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    g_simple_table = kit::keep(kit::import_attr("velkor.dashboard.custom_widgets", "VelkorSimpleTable"));
    g_selectable_table = kit::keep(kit::import_attr("velkor.dashboard.custom_widgets", "VelkorRowSelectableTable"));
    g_explore1d = kit::keep(kit::import_attr("velkor.data.exploration.explore1d", "Explore1D"));
    // The same objects are also offered as attributes of the module. The methods below read the g_
    // handles, so rebinding one of these attributes does not change what they use.
    m.attr("copy") = kit::import("copy");
    m.attr("v") = nb::borrow(g_v);
    m.attr("widgets") = nb::borrow(g_widgets);
    m.attr("display") = nb::borrow(g_display);
    m.attr("clear_output") = nb::borrow(g_clear_output);
    m.attr("np") = nb::borrow(g_np);
    m.attr("pd") = nb::borrow(g_pd);
    m.attr("mc") = nb::borrow(g_mc);
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    for (const char* name : {"type_change_radio", "register_btn_popup", "custom_widgets_container"})
        m.attr(name) = g_component.attr(name);
    m.attr("BasePanel") = base;
    m.attr("VelkorRowSelectableTable") = nb::borrow(g_selectable_table);
    m.attr("VelkorSimpleTable") = nb::borrow(g_simple_table);
    m.attr("Explore1D") = nb::borrow(g_explore1d);
    std::string mod = kit::str_of(m.attr("__name__"));
    // Gives nested handlers the qualified name that Python would: qual("show_panel", "switch_btn")
    // is "SummaryView.show_panel.<locals>.switch_btn".
    auto qual = [](const char* method, const char* local) {
        return std::string("SummaryView.") + method + ".<locals>." + local;
    };

    kit::ClassBuilder b(m, "SummaryView", {base}, "Panel for data summary");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false),
              arg("param_dict", nullptr).type("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 object self = velkor::panel::init_base(cls, c);
                 // Settings given by the caller are taken as they are; they need the "numerical"
                 // entry with "plot_type" and "bins", which the chart methods read.
                 if (c["param_dict"].is_none()) {
                     nb::dict plot_type, bins, numerical, control, info;
                     plot_type["default"] = "Histogram";
                     plot_type["type"] = kit::builtin("str");
                     plot_type["info"] = texts({"Histogram", "Density"});
                     plot_type["label"] = "Plot Type";
                     // The number of bins belongs to the histogram alone: _plot_density passes no
                     // bins to the explorer.
                     control["bins"] = texts({"Histogram"});
                     plot_type["control"] = control;
                     info["step"] = 1;
                     info["min"] = 1;  // a histogram needs a bin
                     info["max"] = 100;
                     bins["default"] = "10";
                     bins["type"] = kit::builtin("int");
                     bins["info"] = info;
                     bins["label"] = "n_bins";
                     numerical["plot_type"] = plot_type;
                     numerical["bins"] = bins;
                     nb::dict setting;
                     setting["numerical"] = numerical;
                     // These two tabs have no settings, but they keep an entry so that the keys
                     // here match those of switch_dict.
                     setting["categorical"] = nb::dict();
                     setting["overall"] = nb::dict();
                     nb::setattr(self, "param_dict", setting);
                     self.attr("sort_out_param")();
                 }
                 nb::dict tabs;
                 struct Tab {
                     const char *key, *panel, *update, *icon, *name;
                 };
                 for (const Tab& t : {Tab{"overall", "_overall_panel", "_update_overall", "mdi-grid", "Overall"},
                                      Tab{"numerical", "_numerical_panel", "_update_numerical", "mdi-alpha-n-box-outline",
                                          "Numeric"},
                                      Tab{"categorical", "_categorical_panel", "_update_categorical",
                                          "mdi-alpha-c-box-outline", "Categorical"}}) {
                     nb::dict entry;
                     // The entries hold bound methods of the panel inside the panel's own
                     // dictionary. That is a reference cycle, so the panel is freed by the garbage
                     // collector and not by the last outside reference going.
                     entry["panel_func"] = self.attr(t.panel);
                     entry["update_func"] = self.attr(t.update);
                     entry["icon"] = t.icon;
                     entry["display_name"] = t.name;
                     entry["output_area"] = nb::list();
                     entry["latest_result"] = nb::none();
                     tabs[t.key] = entry;
                 }
                 // Has to be set before _refresh_table runs, which walks these entries to store
                 // each tab's result.
                 nb::setattr(self, "switch_dict", tabs);
                 // The three tabs share this table area and the chart area below, so each tab's
                 // update has to redraw or clear both, or it would show what another tab left
                 // there.
                 nb::setattr(self, "table_out", g_widgets.attr("Output")());
                 nb::setattr(self, "plot_out", g_widgets.attr("Output")());
                 object errors = self.attr("get_loading_error")();
                 nb::setattr(self, "error_list", errors);
                 // With loading errors the constructor stops here, leaving no eda_obj and no
                 // tables. The tab methods notice that by the missing overall_table, and
                 // show_panel puts the errors on the page.
                 if (nb::len(errors)) return nb::none();
                 nb::setattr(self, "eda_obj", g_explore1d(nb::arg("dataset") = self.attr("ds")));
                 // Comes last, since it reads the dataset and the chosen part, fills the tab
                 // entries and draws progress in plot_out.
                 self.attr("_refresh_table")();
                 return nb::none();
             });

    // ---- tabs ----------------------------------------------------------------------------------
    struct TabSpec {
        const char *key, *panel, *update;
        bool with_chart;
    };
    for (TabSpec t : {TabSpec{"overall", "_overall_panel", "_update_overall", false},
                      TabSpec{"numerical", "_numerical_panel", "_update_numerical", true},
                      TabSpec{"categorical", "_categorical_panel", "_update_categorical", true}}) {
        // Copied out of the loop variable because the lambda below outlives the loop and needs its
        // own strings.
        std::string key = t.key, update = t.update;
        bool with_chart = t.with_chart;
        b.method(t.panel, {arg("self")}, [key, update, with_chart](Call& c) -> object {
            handle self = c.self();
            // Before a dataset has loaded there are no tables to show.
            if (!nb::hasattr(self, "overall_table")) return nb::none();
            object entry = self.attr("switch_dict")[key.c_str()];
            // An empty output_area means that the tab has no layout yet. The cards are made once
            // and hold the shared output areas, so later calls change only what these areas show.
            if (nb::len(object(entry["output_area"])) == 0) {
                nb::list cards;
                cards.append(self.attr("display_card")(self.attr("table_out"), nb::arg("lg") = 12));
                if (with_chart)
                    cards.append(self.attr("display_card")(self.attr("plot_out"), nb::arg("lg") = 12,
                                                           nb::arg("padding_x") = true, nb::arg("padding_y") = false));
                entry["output_area"] = list_of({g_v.attr("Row")(nb::arg("children") = cards)});
            }
            // Runs at every call, also for a tab laid out long ago, because the shared areas may
            // hold another tab's content by now.
            self.attr(update.c_str())();
            return nb::none();
        }, "Lay the tab out once (its table card, and the chart card of a feature tab) and draw it.");
    }

    b.method("_update_overall", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // The overview has no chart, so one left by a feature tab must go from the shared area.
        run_in(self.attr("plot_out"), [] { clear(); });
        object table = self.attr("overall_table");
        run_in(self.attr("table_out"), [&] {
            clear();
            g_display(table);
        });
        return nb::none();
    }, "Show the overview table (no chart).");

    for (const char* kind : {"numerical", "categorical"}) {
        std::string k = kind;
        // For "numerical" the three names become _update_numerical, numerical_table and
        // _update_numerical_plot. The table is an attribute and the other two are methods, so
        // renaming any of them means changing this line.
        std::string method = "_update_" + k, table = k + "_table", plot = "_update_" + k + "_plot";
        b.method(method.c_str(), {arg("self")}, [table, plot](Call& c) -> object {
            handle self = c.self();
            object widget = self.attr(table.c_str());
            run_in(self.attr("table_out"), [&] {
                clear();
                g_display(widget);
            });
            // Called after the table's output context has closed, so the chart does not land among
            // the table's output. The table widget remembers its selected row, so coming back to a
            // tab charts the feature picked there before.
            self.attr(plot.c_str())(widget.attr("selected_idx"));
            return nb::none();
        }, "Show the feature table and chart its selected row.");
    }

    // ---- tables --------------------------------------------------------------------------------
    b.method("_refresh_table", {arg("self")}, [mod, qual](Call& c) -> object {
        // The work goes in a fixed order: tab results, overview, progress sign, numerical table,
        // categorical table. It builds new table widgets but does not show them, so callers follow
        // it with an update of the visible tab.
        object self = nb::borrow(c.self());
        object part = self.attr("data_select").attr("v_model");
        // Computed before the panel is touched: when the summary fails, the earlier results and
        // tables stay.
        object result = self.attr("ds").attr("summary")(nb::arg("dataset") = part);
        object frames = result.attr("table");

        for (auto [key, entry] : nb::borrow<nb::dict>(self.attr("switch_dict"))) {
            // One copy for each tab, because its table is reshaped just below while the frames of
            // the original are still needed further down.
            object copy = g_deepcopy(result);
            std::string k = kit::str_of(key);
            if (k == "overall") {
                // The overview frame is turned on its side so that each attribute gets a row, and
                // reset_index makes the attribute names an ordinary column.
                nb::setattr(copy, "table", copy.attr("table")["summary"].attr("T").attr("reset_index")());
            } else if (k == "numerical" || k == "categorical") {
                object frame = copy.attr("table")[key];
                // A data part with no features of this kind stores None instead of an empty frame.
                nb::setattr(copy, "table", nb::len(frame) ? frame.attr("reset_index")() : object(nb::none()));
            }
            // Replaces the whole result, chart options included. A feature tab gets its options
            // back when its next chart has been drawn.
            entry["latest_result"] = copy;
        }

        // The overview as the summary holds it: one row per attribute.
        nb::list overview;
        object records = frames["summary"].attr("to_dict")("records");
        // The loop below reads the first record only, so a different number of rows is refused
        // instead of being dropped in silence. A single row with columns a = 3 and b = 7 gives the
        // pairs a, 3 and b, 7.
        if (nb::len(records) != 1) kit::raise(PyExc_ValueError, "The summary's overview must have exactly one row");
        for (auto [name, value] : nb::borrow<nb::dict>(records[0])) overview.append(list_of({nb::borrow(name), nb::borrow(value)}));
        nb::setattr(self, "overall_table",
                    g_simple_table(nb::arg("desserts") = overview, nb::arg("headers") = texts({"Attribute", "Count"})));

        object progress = self.attr("circular_progress");
        // Shows progress in the chart area while the tables are built; it is cleared again just
        // before the categorical table widget is made.
        run_in(self.attr("plot_out"), [&] {
            clear();
            g_display(progress);
        });

        // After reset_index the rows are labelled 0, 1, 2 and so on, so the row number that a
        // table widget reports is also the label that the chart methods look up.
        object numerical = frames["numerical"].attr("reset_index")();
        object categorical = frames["categorical"].attr("reset_index")();
        nb::setattr(self, "numerical_table_pd", numerical);
        nb::setattr(self, "categorical_table_pd", categorical);

        // Worked out anew for each table from the panel's present height. A height of 240 gives
        // "max-height:240px; overflow-y:auto", so a long table scrolls inside its card.
        auto style = [&]() {
            object h = self.attr("flex_height")(nb::arg("cols") = 2, nb::arg("rows") = 2, nb::arg("ratio") = 0.3);
            return nb::str(("max-height:" + kit::str_of(h) + "px; overflow-y:auto").c_str());
        };
        // The click handlers get a weak reference, because a strong one would let a table that is
        // still held somewhere keep the whole panel alive.
        object self_ref = g_weakref(self);

        // The renaming and rounding below work on this copy, so numerical_table_pd keeps its own
        // column names and full precision.
        object shown = numerical[texts({"name", "missing", "min", "25%", "median", "mean", "75%", "max"})].attr("copy")();
        // Matched to the columns above by position, not by name: "25%" becomes Q1, "median" Q2 and
        // "75%" Q3. A change in one list needs the same change in the other.
        nb::list num_headers = texts({"Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"});
        nb::setattr(shown, "columns", num_headers);
        nb::list rounded = texts({"Mean", "Min", "Q1", "Q2", "Q3", "Max"});
        // Feature and Missing are left out of the rounding. In the other columns 1.23456 is shown
        // as 1.2346.
        shown[rounded] = shown[rounded].attr("round")(4);
        object num_table = g_selectable_table(nb::arg("desserts") = table_rows(shown), nb::arg("headers") = num_headers,
                                              nb::arg("selected_idx") = 0, nb::arg("style_") = style());
        nb::setattr(self, "numerical_table", num_table);
        num_table.attr("on_click")(kit::function(
            {"click_numerical", qual("_refresh_table", "click_numerical"), mod, {arg("data")}},
            [self_ref](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                // The row is noted on the widget before the chart is drawn, so the next update of
                // the tab charts the same feature.
                nb::setattr(panel.attr("numerical_table"), "selected_idx", cc["data"]);
                panel.attr("_update_numerical_plot")(cc["data"]);
                }, false);
                return nb::none();
            }));

        // With no categorical features there are no categories to put into words, yet the
        // selection further down still needs the three new_top columns. Those present are renamed
        // and those absent are added, so an empty table still shows its headers.
        if (nb::len(categorical) == 0) {
            nb::dict names;
            names["top1"] = "new_top1";
            names["top2"] = "new_top2";
            names["top3"] = "new_top3";
            categorical = categorical.attr("rename")(nb::arg("columns") = names);
            for (const char* col : {"new_top1", "new_top2", "new_top3"})
                if (!truthy(categorical.attr("columns").attr("__contains__")(col))) categorical[col] = g_np.attr("nan");
            // Needed in this branch because rename returned a new frame. The other branch adds its
            // columns to the frame that the panel already holds.
            nb::setattr(self, "categorical_table_pd", categorical);
        } else {
            // Each of the three texts joins a category with its count. A feature with only two
            // categories has no third one, and a missing top3 gives an empty cell.
            categorical["new_top1"] = top_texts(categorical, "top1", "top1-counts");
            categorical["new_top2"] = top_texts(categorical, "top2", "top2-counts");
            categorical["new_top3"] = top_texts(categorical, "top3", "top3-counts");
        }
        // The headers below are again matched by position, so the order of these columns must
        // follow them.
        object cat_shown =
            categorical[texts({"name", "missing", "unique", "new_top1", "new_top2", "new_top3"})].attr("copy")();
        nb::list cat_headers = texts({"Feature", "Missing", "Unique", "Top1", "Top2", "Top3"});
        nb::setattr(cat_shown, "columns", cat_headers);

        // Takes the progress sign away; the chart itself is drawn later, by the update of a
        // feature tab.
        run_in(self.attr("plot_out"), [] { clear(); });

        object cat_table = g_selectable_table(nb::arg("desserts") = table_rows(cat_shown), nb::arg("headers") = cat_headers,
                                              nb::arg("selected_idx") = 0, nb::arg("style_") = style());
        nb::setattr(self, "categorical_table", cat_table);
        cat_table.attr("on_click")(kit::function(
            {"click_categorical", qual("_refresh_table", "click_categorical"), mod, {arg("data")}},
            [self_ref](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                // As with the numerical table, the selection is stored first and the chart follows
                // it.
                nb::setattr(panel.attr("categorical_table"), "selected_idx", cc["data"]);
                panel.attr("_update_categorical_plot")(cc["data"]);
                }, false);
                return nb::none();
            }));
        return nb::none();
    }, "Summarise the chosen data part: the three tab results and the overview, numeric and categorical tables "
       "(first rows selected; a row click charts that feature).");

    // ---- charts --------------------------------------------------------------------------------
    b.method("_update_numerical_plot", {arg("self"), arg("feature_idx")}, [](Call& c) -> object {
        handle self = c.self();
        object frame = self.attr("numerical_table_pd");
        // Row 0 is selected even in an empty table, so the lookup below would fail; the chart area
        // is cleared instead and the stored result is left alone.
        if (nb::len(frame) == 0) {
            run_in(self.attr("plot_out"), [] { clear(); });
            return nb::none();
        }
        // The lookup goes by row label and the column "name", so it returns the feature's name as
        // the summary holds it.
        object feature = frame.attr("loc")[nb::make_tuple(c["feature_idx"], "name")];
        object plot_type = self.attr("param_dict")["numerical"]["plot_type"]["output"];
        // A setting that is not text leaves this empty and so ends in the ValueError below, which
        // names the value it got.
        std::string chosen = PyUnicode_Check(plot_type.ptr()) ? kit::str_of(plot_type) : "";
        object options;
        if (chosen == "Histogram") options = self.attr("_plot_hist")(feature);
        else if (chosen == "Density") options = self.attr("_plot_density")(feature);
        else kit::raise(PyExc_ValueError, "Plot type must be \"Histogram\" or \"Density\", got " + kit::repr_of(plot_type));
        if (options.is_none()) return nb::none();  // the chart area shows why
        object entry = self.attr("switch_dict")["numerical"];
        // A fresh copy is changed and then put in place as the last step. Whoever holds the
        // earlier result keeps it unchanged, and an error on the way leaves the entry as it was.
        object latest = g_deepcopy(entry["latest_result"]);
        nb::setattr(latest, "options", options);
        // Records which feature the chart belongs to, so that the stored result names it beside
        // the options.
        latest.attr("inputs")["feature"] = feature;
        entry["latest_result"] = latest;
        return nb::none();
    }, "Chart the numerical feature of row `feature_idx` (histogram or density, by the plot-type setting) and keep "
       "the chart as the tab's latest result.");

    b.method("_update_categorical_plot", {arg("self"), arg("feature_idx")}, [](Call& c) -> object {
        handle self = c.self();
        object frame = self.attr("categorical_table_pd");
        // The selected row defaults to 0 here too, so an empty table has to be caught before the
        // lookup.
        if (nb::len(frame) == 0) {
            run_in(self.attr("plot_out"), [] { clear(); });
            return nb::none();
        }
        object feature = frame.attr("loc")[nb::make_tuple(c["feature_idx"], "name")];
        // Categorical features have one kind of chart, so no plot-type setting is read.
        object options = self.attr("_plot_bar")(feature);
        if (options.is_none()) return nb::none();  // the chart area shows why
        object entry = self.attr("switch_dict")["categorical"];
        // The same copy, change and replace as for a numerical chart, on the categorical tab's own
        // entry.
        object latest = g_deepcopy(entry["latest_result"]);
        nb::setattr(latest, "options", options);
        latest.attr("inputs")["feature"] = feature;
        entry["latest_result"] = latest;
        return nb::none();
    }, "Chart the categorical feature of row `feature_idx` and keep the chart as the tab's latest result.");

    // The three chart methods share one body and differ only in the arguments they pass to the
    // explorer.
    enum class Kind { Hist, Density, Bar };
    for (auto [name, kind] : {std::pair{"_plot_hist", Kind::Hist}, std::pair{"_plot_density", Kind::Density},
                              std::pair{"_plot_bar", Kind::Bar}}) {
        // The capture names kind again because a structured binding cannot be captured directly
        // before C++20.
        b.method(name, {arg("self"), arg("chosen_feature")}, [kind = kind](Call& c) -> object {
            handle self = c.self();
            // Stays None unless the body below reaches its last line. The callers take None as "no
            // chart" and keep the stored result.
            object options = nb::none();
            run_in(self.attr("plot_out"), [&] {
                // The old chart stays visible until the new one or the warning arrives.
                clear(true);
                object part = self.attr("data_select").attr("v_model");
                object eda = self.attr("eda_obj");
                object result;
                // Only the explorer's run is guarded here: its error becomes a warning in the
                // chart area. An error from the plotting further down goes to run_in instead.
                try {
                    if (kind == Kind::Hist)
                        result = eda.attr("run")(c["chosen_feature"], nb::arg("plot_type") = "histogram",
                                                 nb::arg("dataset") = part,
                                                 nb::arg("bins") = self.attr("param_dict")["numerical"]["bins"]["output"]);
                    else if (kind == Kind::Density)
                        result = eda.attr("run")(c["chosen_feature"], nb::arg("plot_type") = "density",
                                                 nb::arg("dataset") = part);
                    else
                        result = eda.attr("run")(c["chosen_feature"], nb::arg("dataset") = part);
                } catch (nb::python_error& e) {
                    // The chart area says why there is no chart; the tab keeps its last result.
                    std::string why = kit::str_of(kit::builtin("str")(e.value()));
                    // An exception raised without a message has empty text, so its type name is
                    // shown: a bare ValueError gives "could not be drawn: ValueError".
                    if (why.empty()) why = kit::str_of(e.type().attr("__name__"));
                    g_display(g_v.attr("Alert")(nb::arg("type") = "warning", nb::arg("dense") = true,
                                                nb::arg("text") = true, nb::arg("class_") = "ma-2",
                                                nb::arg("children") = list_of({nb::str(
                                                    ("The chart of " + kit::str_of(c["chosen_feature"]) +
                                                     " could not be drawn: " + why).c_str())})));
                    // Leaves the body normally, so the output area sees no error and options is
                    // still None.
                    return;
                }
                object opts = result.attr("options");
                nb::dict size;
                // The size is measured at every drawing, so a chart follows the panel's present
                // width and height.
                size["width"] = self.attr("flex_width")();
                size["height"] = self.attr("flex_height")(nb::arg("cols") = 2, nb::arg("rows") = 2);
                opts["figsize"] = size;
                opts["style"]["overflow"] = "hidden";
                g_mc.attr("plotvane_plot")(opts);
                // Set only after the plot call has returned, so that a chart that failed to draw
                // is not reported as drawn.
                options = opts;
            });
            return options;
        }, kind == Kind::Hist      ? "Draw the histogram of a numerical feature in the chart area; returns its options."
           : kind == Kind::Density ? "Draw the density of a numerical feature in the chart area; returns its options."
                                   : "Draw the category shares of a categorical feature in the chart area; returns its "
                                     "options.");
    }

    // ---- frame ---------------------------------------------------------------------------------
    b.method("show_panel", {arg("self")}, [mod, qual](Call& c) -> object {
        object self = nb::borrow(c.self());
        // The handlers below are held by the panel's own widgets; through this weak reference they
        // do not hold the panel in turn.
        object self_ref = g_weakref(self);
        object change_type = kit::function(
            {"change_type", qual("show_panel", "change_type"), mod, {arg("widget"), arg("event"), arg("data")}},
            [self_ref](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                panel.attr("ds").attr("set_feature_type")(kit::builtin("str")(cc["widget"].attr("name")),
                                                          kit::builtin("str")(cc["data"]));
                // A new feature type can move a feature from one table to the other, so everything
                // is summarised again. The visible tab must then be redrawn, because it still
                // shows the old table widget.
                panel.attr("_refresh_table")();
                // The value is the tab's position: 2 is categorical, 0 is the overview and 1 falls
                // through to numerical. An empty dictionary is also taken as the overview, the
                // first tab.
                object tab = panel.attr("selected_item").attr("v_model");
                if (tab.equal(nb::int_(2))) panel.attr("_update_categorical")();
                else if (tab.equal(nb::int_(0)) || tab.equal(nb::dict())) panel.attr("_update_overall")();
                else panel.attr("_update_numerical")();
                });
                return nb::none();
            });
        // Takes the panel as an argument instead of capturing it, so the copy inside
        // connect_dataset adds no strong reference. It is run again after a dataset change because
        // the type control is given the dataset it works on.
        auto extras = [change_type](handle panel) {
            object radio = g_component.attr("type_change_radio")(nb::arg("ds") = panel.attr("ds"),
                                                                 nb::arg("type_change_func") = change_type);
            object button = g_component.attr("register_btn_popup")(
                nb::arg("experiment") = panel.attr("experiment").attr("name"),
                nb::arg("register_func") = panel.attr("register_test_general"));
            return list_of({button, radio});
        };
        object row = g_component.attr("custom_widgets_container")(extras(self));
        object nav = self.attr("navigator")(nb::arg("title") = "Data Summary",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select"),
                                                                              self.attr("data_select")}),
                                            nb::arg("tab_area") = true, nb::arg("custom_widgets") = list_of({row}));
        self.attr("panel_template")(nav);
        object errors = self.attr("error_list");
        // Puts the loading errors where the panel's content would be. connect_dataset empties the
        // same place once a dataset has loaded, so the two paths must stay alike.
        if (nb::len(errors)) nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", errors);

        object switch_btn = kit::function(
            {"switch_btn", qual("show_panel", "switch_btn"), mod, {arg("widget"), arg("event"), arg("data")}},
            [self_ref](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (!panel.is_none()) velkor::panel::handled(panel, [&] { panel.attr("switch_tab_general")(cc["data"]); });
                return nb::none();
            });
        object connect_dataset = kit::function(
            {"connect_dataset", qual("show_panel", "connect_dataset"), mod, {arg("widget"), arg("event"), arg("data")}},
            [self_ref, extras](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                // When loading fails, the error leaves this block at once and the steps below do
                // not run, so the tables stay with the dataset in use. When the name is None
                // nothing is loaded, and the steps below go on with the present dataset.
                velkor::panel::load_chosen_data(panel, panel.attr("get_registered_data_name")(cc["data"]));
                object ds = panel.attr("ds");
                object selector = panel.attr("data_select");
                // The list of parts is set before the choice, so the selected part is one that the
                // new dataset offers. The first part is chosen each time, whatever was selected
                // before.
                nb::setattr(selector, "items", ds.attr("get_data_list")());
                nb::setattr(selector, "v_model", ds.attr("get_data_list")()[0]);
                // The charts run through this object, so it has to follow the dataset before
                // anything is drawn.
                nb::setattr(panel, "eda_obj", g_explore1d(nb::arg("dataset") = ds));
                object whole = panel.attr("whole_panel");
                object nav_children = whole.attr("children")[0].attr("children");
                // The register button and type control sit in the first child of the navigator's
                // last child. This path depends on the layout made by navigator, so a widget added
                // after them there would break it.
                object holder = nav_children[nb::len(nav_children) - 1].attr("children")[0];
                nb::setattr(holder, "children", extras(panel));
                // Needs the new dataset and the new data part, so it follows both;
                // initialize_panel below then shows the tables it made.
                panel.attr("_refresh_table")();
                // The dataset loaded: the alerts of an earlier failure go.
                if (nb::len(object(panel.attr("error_list")))) {
                    // The list is emptied together with the alerts on the page, so later calls do
                    // not take the panel for one that failed to load.
                    nb::setattr(panel, "error_list", nb::list());
                    nb::setattr(whole.attr("children")[1].attr("children")[0], "children", nb::list());
                }
                panel.attr("initialize_panel")();
                });
                return nb::none();
            });
        object connect_data = kit::function(
            {"connect_data", qual("show_panel", "connect_data"), mod, {arg("widget"), arg("event"), arg("data")}},
            [self_ref](Call&) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                // The event's data is not needed: the selector already holds the new part, and
                // _refresh_table reads it from there. The explorer is kept, since the dataset is
                // the same.
                panel.attr("_refresh_table")();
                panel.attr("initialize_panel")();
                });
                return nb::none();
            });
        // The handlers are attached last, when the layout that they change is complete.
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        return self.attr("whole_panel");
    }, "Build the panel (navigator with the dataset and data-part selectors, tabs, register button and feature-type "
       "control) and return its root widget.");

    b.finish();
}
