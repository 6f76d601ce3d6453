// A panel whose tabs each run one test-suite method and show its result:
// the result's tables and charts in the tab's output area, the result kept
// as the tab's latest result for the register button. The comparison and the
// fairness panels are built on it; each tab brings its settings and the call
// that runs it.
//
// The panel holds the selectors of `BasePanel` (dataset, data part) and a
// model selector (one model, or several for a comparison), loads the chosen
// registered models and builds its own suite `ts` on them. A failing run
// writes its error in the navigator and leaves the tab without a result; a
// model or dataset that cannot be loaded is refused, and the selectors name
// again the ones in use.
#pragma once

#include <velkor/kit.h>

#include "handled.h"
#include "selection.h"

#include <functional>
#include <string>
#include <vector>

namespace velkor::panel {

namespace nb = nanobind;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// One control of a tab's settings: its default, value type (a builtin's
// name), choices or range (`info`) and label.
inline nb::dict setting_control(object def, const char* type, object info, const char* label) {
    nb::dict setting;
    setting["default"] = def;
    // The type is stored as the Python type object itself, looked up by name, so "float" puts
    // `float` in the setting and not the string.
    setting["type"] = kit::builtin(type);
    setting["info"] = info;
    setting["label"] = label;
    return setting;
}

// `key` ties a tab together: it is the entry in `switch_dict` and `param_dict`, and the attribute
// names are made from it. A key `auc` gives the methods `_auc_panel` and `_update_auc` and the
// output widget `auc_output`. Keys must therefore be unique within a panel and fit inside a Python
// attribute name.
struct ResultTab {
    std::string key, name, icon;
    // The tab's settings ({control: setting}) for the panel's current dataset.
    std::function<nb::dict(handle panel)> settings;
    // Runs the tab's test on the panel's suite: (panel, suite, data part, the tab's settings) -> result.
    std::function<object(handle panel, handle ts, handle part, handle settings)> run;
};

// What `define_result_panel` needs to make one panel class. The order of `tabs` is the order in
// which the tabs enter `switch_dict`.
struct ResultPanelSpec {
    const char* class_name;
    const char* title;
    const char* doc;
    bool several_models;  // a comparison: the suite holds every chosen model
    std::vector<ResultTab> tabs;
};

namespace detail {

inline nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

inline bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// The text of a Python error for the navigator. An exception raised without arguments has an empty
// `str()`, so its type name stands in: `ValueError()` gives "ValueError".
inline std::string message_of(nb::python_error& e) {
    std::string why = kit::str_of(kit::builtin("str")(e.value()));
    if (why.empty()) why = kit::str_of(e.type().attr("__name__"));
    return why;
}

// Every chart of a result's options: one chart, or a mapping of them (nested).
inline void charts_of(handle options, nb::list& out) {
    // None or any other value that is not a dict holds no chart and is passed over, so a result
    // without options simply draws none.
    if (!PyDict_Check(options.ptr())) return;
    nb::dict d = nb::borrow<nb::dict>(options);
    // Either key marks the dict as a chart, and the search stops there, so dicts nested inside a
    // chart are not taken for further charts. With {"a": {"series": …}, "b": {"c": {"chart_id":
    // …}}} the recursion yields two charts, in the mapping's order.
    if (d.contains("series") || d.contains("chart_id")) {
        out.append(options);
        return;
    }
    for (auto [k, v] : d) charts_of(v, out);
}

// Every table of a result: one frame, or a mapping of names to frames.
inline void tables_of(handle table, const std::string& name, std::vector<std::pair<std::string, object>>& out) {
    // A result without a table adds nothing to `out`; this also covers a None inside a mapping.
    if (table.is_none()) return;
    // Nested keys are joined into one heading: {"A": {"B": frame}} gives the name "A / B". A lone
    // frame keeps the empty name, which later means that no heading is drawn.
    if (PyDict_Check(table.ptr())) {
        for (auto [k, v] : nb::borrow<nb::dict>(table))
            tables_of(v, name.empty() ? kit::str_of(kit::builtin("str")(k)) : name + " / " + kit::str_of(kit::builtin("str")(k)), out);
        return;
    }
    // Having `to_html` is the only test for a frame, since that is the method `table_html` calls.
    // Values without it are left out.
    if (nb::hasattr(table, "to_html")) out.emplace_back(name, nb::borrow(table));
}

// A result table as the panel shows it: a table of column groups (train,
// test, GAP over the same metrics) with its groups one below the other, the
// metrics its columns; numbers to four decimals in narrow cells. So a
// comparison of several models fits its card beside the file browser; the
// stored result keeps its table and every digit. Wider still, it scrolls in
// its card.
inline object table_html(handle frame, handle pd) {
    object shown = nb::borrow(frame);
    object columns = frame.attr("columns");
    // Only columns of exactly two levels are rearranged; a frame with plain columns goes to
    // `to_html` in its own shape.
    if (nb::cast<long>(columns.attr("nlevels")) == 2) {
        // `unique` keeps the order in which the groups first appear. Selecting a group drops the
        // outer column level, and `concat` brings it back as the outer row level through `keys`. A
        // frame of 3 rows with groups train, test and GAP over 2 metrics goes from 3 rows by 6
        // columns to 9 rows by 2 columns.
        object groups = columns.attr("get_level_values")(0).attr("unique")();
        nb::list pieces;
        for (handle group : groups) pieces.append(frame[group]);
        shown = pd.attr("concat")(pieces, nb::arg("keys") = groups);
    }
    // The bound `format` method serves as the formatter pandas calls on each float, so 0.123456 is
    // shown as 0.1235. Only the HTML text is rounded; the frame's values stay as they are.
    object four = nb::str("{:.4f}").attr("format");
    std::string table = kit::str_of(shown.attr("to_html")(nb::arg("float_format") = four, nb::arg("border") = 0,
                                                          nb::arg("classes") = "velkor-result-table"));
    // The style rule is tied to the class given to `to_html`, so other tables on the page keep
    // their padding.
    return nb::str(("<style>.velkor-result-table th, .velkor-result-table td { padding: 0.3em 0.5em !important; }</style>"
                    "<div style=\"overflow-x: auto;\">" + table + "</div>").c_str());
}

}  // namespace detail

// Defines the Python panel class in module `m` and returns it. The Python objects needed are
// looked up once here, and the method bodies capture them by value because they run long after
// this call has returned.
inline object define_result_panel(nb::module_& m, ResultPanelSpec setting) {
    using namespace detail;
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    object component = kit::import("velkor.dashboard.panels.component");
    object v = kit::import("ipyvuetify");
    object widgets = kit::import("ipywidgets");
    object display = kit::import_attr("IPython.display", "display");
    object clear_output = kit::import_attr("IPython.display", "clear_output");
    object html_of = kit::import_attr("IPython.display", "HTML");
    object pd = kit::import("pandas");
    object mc = kit::import("plotvane");
    object suite_cls = kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod");
    object multi_select = kit::import_attr("velkor.dashboard.custom_widgets.inputs", "VelkorMultiSelect");
    object weakref = kit::import_attr("weakref", "ref");
    m.attr("BasePanel") = base;
    m.attr("v") = v;
    m.attr("widgets") = widgets;
    m.attr("mc") = mc;
    m.attr("VazuZovod") = suite_cls;
    // `show_panel` reads this name and the next one back from the module each time it runs, so
    // whatever the module holds at that moment is used. The other imports are captured directly by
    // the methods.
    m.attr("register_btn_popup") = component.attr("register_btn_popup");
    m.attr("custom_widgets_container") = component.attr("custom_widgets_container");
    std::string mod = kit::str_of(m.attr("__name__"));
    // The methods share this one copy of the tabs, which keeps the tab functions alive after
    // `setting` is gone.
    auto tabs = std::make_shared<std::vector<ResultTab>>(setting.tabs);
    bool several = setting.several_models;
    std::string cls_name = setting.class_name, title = setting.title;

    // The chosen model names of the model selector.
    auto chosen_models = [several](handle self) -> nb::list {
        nb::list names;
        object select = self.attr("target_model_select");
        // The multiple selector keeps its choice in `v_models`, the single one in `v_model`.
        // Either way the result is a list, empty when nothing is chosen, so `load_models` handles
        // both kinds alike.
        object value = select.attr(several ? "v_models" : "v_model");
        if (value.is_none()) return names;
        if (several) {
            for (handle n : value)
                if (!n.is_none()) names.append(n);
        } else {
            names.append(value);
        }
        return names;
    };

    // The model names a change event of the model selector carries.
    auto event_models = [several](handle data) -> nb::list {
        nb::list names;
        if (data.is_none()) return names;
        if (several) {
            for (handle n : data)
                if (!n.is_none()) names.append(n);
        } else {
            names.append(data);
        }
        return names;
    };

    // Load the registered models `names` and build the panel's suite on them.
    auto load_models = [several, suite_cls](handle self, const nb::list& names) {
        nb::list models;
        for (handle name : names) {
            // Every model is loaded before `ts` is touched, so an error in this loop leaves the
            // earlier suite in place. Each name must be a key of `related_models`, which gives the
            // version to load.
            object model = self.attr("model_zoo").attr("load_registered_model")(
                nb::arg("name") = name, nb::arg("version") = self.attr("related_models")[name]);
            std::string full = kit::str_of(model.attr("name"));
            // The part from the last dash on is cut from the model's name: "my-model-3" becomes
            // "my-model". A name without a dash is kept.
            size_t dash = full.rfind('-');
            if (dash != std::string::npos) nb::setattr(model, "name", nb::str(full.substr(0, dash).c_str()));
            models.append(model);
        }
        // Without a model or without data there is nothing to test, so the attribute is removed
        // altogether. Its absence is the signal the update methods check before a run; an old
        // suite left here would be run under the new selection.
        if (nb::len(models) == 0 || self.attr("ds").attr("data").is_none()) {
            if (nb::hasattr(self, "ts")) nb::delattr(self, "ts");
            return;
        }
        // The suite takes different keywords for the two cases: a comparison passes the whole list
        // as `models`, a single-model panel passes its one model as `model`.
        if (several) nb::setattr(self, "ts", suite_cls(self.attr("ds"), nb::arg("models") = models));
        else nb::setattr(self, "ts", suite_cls(self.attr("ds"), nb::arg("model") = models[0]));
    };

    auto build_settings = [tabs](handle self) {
        nb::dict all;
        // With no data loaded the tabs' `settings` functions are not called. Each tab still gets
        // an empty dict, so looking up its key in `param_dict` works.
        if (self.attr("ds").attr("data").is_none()) {
            for (const ResultTab& t : *tabs) all[t.key.c_str()] = nb::dict();
        } else {
            for (const ResultTab& t : *tabs) all[t.key.c_str()] = t.settings(self);
        }
        nb::setattr(self, "param_dict", all);
        self.attr("sort_out_param")();
    };

    auto model_selector = [v, multi_select, several](handle self, handle related) {
        // This call has to come first: `model_list` is read straight after it and has to belong to
        // the dataset `related`.
        self.attr("get_model_select")(nb::arg("relate_data") = related, nb::arg("multiple_select") = false);
        object models = self.attr("model_list");
        if (several) {
            // A comparison starts with up to two models chosen: from [a, b, c] it takes a and b,
            // from [a] only a.
            nb::list first;
            for (size_t i = 0; i < nb::len(models) && i < 2; ++i) first.append(models[i]);
            return multi_select(nb::arg("label") = "Models", nb::arg("items") = models, nb::arg("v_models") = first,
                                nb::arg("class_") = "mx-1", nb::arg("style_") = "max-width: 320px;");
        }
        // With no model for the dataset the choice is None, which `chosen_models` turns into an
        // empty list and `load_models` into a panel without a suite.
        object chosen = nb::len(models) ? object(models[0]) : object(nb::none());
        return v.attr("Select")(nb::arg("label") = "Model", nb::arg("items") = models, nb::arg("v_model") = chosen,
                                nb::arg("dense") = true, nb::arg("outlined") = true, nb::arg("hide_details") = true,
                                nb::arg("class_") = "mx-1", nb::arg("style_") = "max-width: 240px;");
    };

    kit::ClassBuilder b(m, setting.class_name, {base}, setting.doc);
    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls(), tabs, widgets, load_models, chosen_models, build_settings, model_selector](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("param_dict") = c["param_dict"],
                                                        nb::arg("overflow_y") = "visible");
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 nb::setattr(self, "data_select", self.attr("get_data_select")(nb::arg("default") = "test"));
                 object datasets = self.attr("dataset_list");
                 // The string "-" takes the place of a dataset name when the list is empty.
                 object related = nb::len(datasets) ? object(datasets[0]) : object(nb::str("-"));
                 nb::setattr(self, "target_model_select", model_selector(self, related));
                 // The selector must already be set on the panel, because `chosen_models` reads
                 // the names from it.
                 load_models(self, chosen_models(self));
                 // Settings given by the caller are kept as they are. They need an entry for each
                 // tab key, since the update methods index `param_dict` by it.
                 if (c["param_dict"].is_none()) build_settings(self);
                 nb::dict table;
                 for (const ResultTab& t : *tabs) {
                     nb::dict entry;
                     entry["display_name"] = t.name.c_str();
                     entry["panel_func"] = self.attr(("_" + t.key + "_panel").c_str());
                     entry["update_func"] = self.attr(("_update_" + t.key).c_str());
                     entry["icon"] = t.icon.c_str();
                     // An empty list means that the tab has not been laid out yet. The tab's panel
                     // method and `show_panel` both test its length.
                     entry["output_area"] = nb::list();
                     entry["latest_result"] = nb::none();
                     table[t.key.c_str()] = entry;
                     nb::setattr(self, (t.key + "_output").c_str(), widgets.attr("Output")());
                 }
                 nb::setattr(self, "switch_dict", table);
                 return nb::none();
             });

    // Each tab gets two methods: `_<key>_panel` lays it out on first display, and `_update_<key>`
    // runs the test and can be called again without a new layout.
    for (size_t i = 0; i < tabs->size(); ++i) {
        std::string key = (*tabs)[i].key;
        b.method(("_" + key + "_panel").c_str(), {arg("self")}, [key, v](Call& c) -> object {
            handle self = c.self();
            object entry = self.attr("switch_dict")[key.c_str()];
            // A tab already laid out returns at once, so switching back to it does not run the
            // test again. To force a new run, `output_area` must first be emptied.
            if (nb::len(object(entry["output_area"])) != 0) return nb::none();
            object card = self.attr("display_card")(self.attr((key + "_output").c_str()), nb::arg("lg") = 12,
                                                    nb::arg("padding_x") = true, nb::arg("padding_y") = false);
            nb::list whole = list_of({v.attr("Row")(nb::arg("children") = list_of({card}))});
            // The area is stored only after the update returns. A Python error from the test is
            // handled inside the update, so such a tab still counts as laid out and shows its
            // message.
            self.attr(("_update_" + key).c_str())();
            entry["output_area"] = whole;
            return nb::none();
        }, "Lay the tab out once and run its test.");
        b.method(("_update_" + key).c_str(), {arg("self")}, [tabs, i, key, display, html_of, pd, clear_output, mc](Call& c) -> object {
            handle self = c.self();
            object entry = self.attr("switch_dict")[key.c_str()];
            object area = self.attr((key + "_output").c_str());
            // Clears the message of an earlier run, so an old error does not stand beside a new
            // result.
            nb::setattr(self.attr("message_area"), "children", nb::list());
            try {
                if (!nb::hasattr(self, "ts"))
                    kit::raise(PyExc_RuntimeError,
                               "No registered model of this dataset is selected: register a model in the model zoo "
                               "panel first.");
                object part = self.attr("data_select").attr("v_model");
                object result = (*tabs)[i].run(self, self.attr("ts"), part, self.attr("param_dict")[key.c_str()]);
                nb::list charts;
                // Charts and tables are collected before the output widget is entered. If the
                // result lacks `options` or `table`, the outer handler reports it and the area
                // keeps what it showed before.
                charts_of(result.attr("options"), charts);
                std::vector<std::pair<std::string, object>> frames;
                tables_of(result.attr("table"), "", frames);
                // The `with` statement of Python written out by hand: what is displayed between
                // `__enter__` and `__exit__` lands in this tab's output widget. Each path out of
                // the inner block for a Python error or a normal end must call `__exit__`, or
                // later output would go on landing here.
                area.attr("__enter__")();
                try {
                    // Called inside the context so that it clears this tab's widget and not the
                    // output of the notebook cell.
                    clear_output();
                    object width = self.attr("flex_width")();
                    for (handle chart : charts) {
                        nb::dict size;
                        size["width"] = width;
                        size["height"] = self.attr("flex_height")(nb::arg("cols") = 2, nb::arg("rows") = 2);
                        // `chart` is the same dict that `charts_of` found, not a copy, so the size
                        // is written into those options.
                        chart["figsize"] = size;
                        // `get` returns None for a chart without a style, and the overflow is then
                        // left unset; no style dict is created.
                        if (PyDict_Check(object(chart.attr("get")("style")).ptr())) chart["style"]["overflow"] = "hidden";
                        mc.attr("plotvane_plot")(chart);
                    }
                    for (auto& [name, frame] : frames) {
                        // Names come from the keys of the result's mapping and go into HTML, so
                        // they are escaped: a name such as "a<b" shows as text.
                        if (!name.empty()) display(html_of(nb::str(("<b>" + kit::str_of(kit::import_attr("html", "escape")(nb::str(name.c_str()))) + "</b>").c_str())));
                        display(html_of(table_html(frame, pd)));
                    }
                } catch (nb::python_error& e) {
                    // The widget's `__exit__` gets the error, as in a `with` statement, and may
                    // swallow it by returning true; the run then ends here without a result.
                    // Otherwise the rethrow reaches the outer handler, which shows the message in
                    // the navigator.
                    object swallowed = area.attr("__exit__")(e.type(), e.value(), e.traceback());
                    if (!truthy(swallowed)) throw;
                    entry["latest_result"] = nb::none();
                    return nb::none();
                }
                area.attr("__exit__")(nb::none(), nb::none(), nb::none());
                // Set only once everything has been drawn, so a result whose drawing failed is
                // never kept as the latest.
                entry["latest_result"] = result;
            } catch (nb::python_error& e) {
                // Drops the result of an earlier run too, so the register button cannot pick up
                // one that no longer matches the tab.
                entry["latest_result"] = nb::none();
                self.attr("show_message")(nb::str(message_of(e).c_str()), true);
            }
            return nb::none();
        }, "Run the tab's test with its settings and draw the result's charts and tables.");
    }

    b.method("initialize_panel", {arg("self")}, [cls = b.cls()](Call& c) -> object {
        handle self = c.self();
        // What the tabs hold was computed on the earlier selection.
        self.attr("invalidate_results")();
        // Must follow the invalidation: in the other order the result just computed for the tab on
        // display would be dropped as well.
        kit::super(cls, self).attr("initialize_panel")();
        return nb::none();
    }, "Draw the tab on display with the panel's current dataset, models and data part; the other tabs compute "
       "again when they are next shown.");

    b.method("show_panel", {arg("self")},
             [mod, cls_name, title, weakref, load_models, chosen_models, event_models, build_settings, model_selector,
              several](Call& c) -> object {
        handle self = c.self();
        // The event handlers hold the panel only through this weak reference, so the widgets that
        // keep the handlers do not keep the panel alive with them.
        object ref = weakref(self);
        auto reported = [ref](const std::function<void(object)>& body) -> object {
            // Takes a strong reference for the length of one event, so the panel cannot vanish
            // halfway. If it is already gone, the event is ignored.
            object p = ref();
            if (p.is_none()) return nb::none();
            handled(p, [&] { body(p); });
            return nb::none();
        };
        std::string q = cls_name + ".show_panel.<locals>.";
        object register_test = kit::function({"register_test", q + "register_test", mod, {}}, [reported](Call&) -> object {
            return reported([](object p) { p.attr("register_test_general")(); });
        });
        object module = kit::import(mod.c_str());
        object reg = module.attr("register_btn_popup")(nb::arg("experiment") = self.attr("experiment").attr("name"),
                                                       nb::arg("register_func") = register_test);
        object container = module.attr("custom_widgets_container")(list_of({reg}));
        object nav = self.attr("navigator")(
            nb::arg("title") = nb::str(title.c_str()), nb::arg("tab_area") = true,
            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select"),
                                              self.attr("target_model_select")}),
            nb::arg("custom_widgets") = list_of({container}));
        self.attr("panel_template")(nav);
        object first = self.attr("_current_tab")();
        // Draws only when the current tab has nothing laid out, so showing the panel a second time
        // does not repeat the test. The None check comes first because `switch_dict` has no entry
        // to look up without a tab.
        if (first.is_none() || nb::len(object(self.attr("switch_dict")[first]["output_area"])) == 0)
            self.attr("initialize_panel")();

        // The three arguments ipyvuetify passes to an `on_event` handler.
        kit::Params three = {arg("widget"), arg("event"), arg("data")};
        object switch_btn = kit::function({"switch_btn", q + "switch_btn", mod, three}, [reported](Call& cc) -> object {
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) { p.attr("switch_tab_general")(data); });
        });
        // A new data part leaves the suite alone, which is built from the dataset and models only;
        // the part is handed to each run separately.
        object connect_data = kit::function({"connect_data", q + "connect_data", mod, three}, [reported](Call&) -> object {
            return reported([](object p) { p.attr("initialize_panel")(); });
        });
        object connect_model = kit::function({"connect_model", q + "connect_model", mod, three},
                                             [reported, load_models, event_models](Call& cc) -> object {
            // The event carries the new choice; the selector's value may not be synced from the page yet.
            nb::list names = event_models(cc["data"]);
            return reported([&](object p) {
                // `ts` is the one panel attribute that `load_models` changes, hence the only one
                // named here.
                choose_models(p, "target_model_select", {}, {"ts"}, names, [&] { load_models(p, names); });
                p.attr("initialize_panel")();
            });
        });
        object connect_dataset = kit::function(
            {"connect_dataset", q + "connect_dataset", mod, three},
            [reported, load_models, chosen_models, build_settings, several](Call& cc) -> object {
                object data = nb::borrow(cc["data"]);
                return reported([&](object p) {
                    object name = p.attr("get_registered_data_name")(data);
                    // The dataset and its models load first: when one cannot, the panel stays whole on the
                    // dataset and models in use, settings included.
                    choose(p, "dataset_select", {"target_model_select"},
                           {"ds", "ts", "model_list", "related_models", "model_select"}, [&] {
                        if (!name.is_none()) p.attr("load_experiment_data")(nb::arg("name") = name);
                        p.attr("get_model_select")(nb::arg("relate_data") = name, nb::arg("multiple_select") = false);
                        object models = p.attr("model_list");
                        object select = p.attr("target_model_select");
                        // The selector is given the new dataset's models before its choice is set,
                        // so the choice always comes from the list on offer.
                        nb::setattr(select, "items", models);
                        if (several) {
                            nb::list first;
                            for (size_t i = 0; i < nb::len(models) && i < 2; ++i) first.append(models[i]);
                            nb::setattr(select, "v_models", first);
                        } else {
                            nb::setattr(select, "v_model", nb::len(models) ? object(models[0]) : object(nb::none()));
                        }
                        // Here the selector can be read back, unlike in `connect_model`: its value
                        // was set just above on the Python side and does not come from a page
                        // event.
                        load_models(p, chosen_models(p));
                    });
                    // Settings are made by the tabs from the current dataset, so they are rebuilt
                    // only after the new one has been loaded.
                    build_settings(p);
                    for (auto [k, entry] : nb::borrow<nb::dict>(p.attr("switch_dict"))) {
                        // Emptying the area gets every tab past the early return in its panel
                        // method, so each one runs again on the new dataset when shown.
                        entry["output_area"] = nb::list();
                        entry["latest_result"] = nb::none();
                    }
                    p.attr("initialize_panel")();
                });
            });
        self.attr("selected_item").attr("on_event")("change", switch_btn);
        self.attr("bind_dataset_select")(connect_dataset);
        self.attr("data_select").attr("on_event")("change", connect_data);
        self.attr("target_model_select").attr("on_event")("change", connect_model);
        return self.attr("whole_panel");
    }, "Build the panel and return its root widget.");
    (void) model_selector;
    return b.finish();
}

}  // namespace velkor::panel
