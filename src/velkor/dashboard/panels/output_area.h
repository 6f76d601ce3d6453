// Helpers of the exploration panels: drawing inside an output area, the size
// of a random sample of shown rows, and the pieces the panels build alike
// (settings, tabs, the opening of the constructor and of show_panel).
#pragma once

#include <velkor/data_view.h>
#include <velkor/kit.h>

#include "handled.h"
#include "selection.h"

#include <cmath>
#include <string>

namespace velkor::panel {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// Run `body` with the output widget `out` as the current output, as
// `with out:` does: an error raised inside goes to the area's exit, which
// shows it in the area and keeps it there in a notebook kernel (the call
// returns false then) and lets it through elsewhere.
template <class Body>
bool in_output(handle out, Body&& body) {
    out.attr("__enter__")();
    try {
        body();
    } catch (nb::python_error& e) {
        object value = nb::borrow(e.value());
        object kept = out.attr("__exit__")(nb::borrow(e.type()), value, value.attr("__traceback__"));
        if (nb::cast<bool>(kit::builtin("bool")(kept))) return false;
        throw;
    }
    out.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return true;
}

// Rows drawn for a sampling proportion of `rows` shown rows: at least one.
inline object sample_size(size_t rows, handle proportion) {
    double p = nb::cast<double>(kit::builtin("float")(proportion));
    double n = std::floor((double) rows * p);
    if (!(n >= 1)) n = 1;
    return nb::int_((long long) n);
}

// With no data loaded there is nothing to draw: the areas are emptied and the
// first shows the panel's "no dataset" notice. True when that is the case.
inline bool without_data(handle panel, std::initializer_list<handle> areas) {
    if (!panel.attr("ds").attr("data").is_none()) return false;
    bool first = true;
    for (handle out : areas) {
        // The area's outputs are written directly: its own append would start an
        // interactive shell when no kernel runs.
        nb::list outputs;
        if (first)
            for (handle notice : panel.attr("get_loading_error")()) {
                nb::dict shown;
                shown["output_type"] = "display_data";
                shown["data"] = notice.attr("_repr_mimebundle_")();
                shown["metadata"] = nb::dict();
                outputs.append(shown);
            }
        nb::setattr(out, "outputs", nb::tuple(outputs));
        first = false;
    }
    return true;
}

// The sampling arguments of a panel's "sample_method" and "sample_size"
// specs: ("random", size of `rows`) with a method, ("random", None) without.
inline std::pair<object, object> sampling(handle specs, size_t rows) {
    object method = specs["sample_method"]["output"];
    if (method.is_none()) return {nb::str("random"), nb::none()};
    return {method.attr("lower")(), sample_size(rows, specs["sample_size"]["output"])};
}

// The sampling arguments for the rows of the data part `split` of the panel's dataset.
inline std::pair<object, object> sampling_of_part(handle self, handle specs, handle split) {
    size_t rows = 0;
    if (!specs["sample_method"]["output"].is_none()) rows = nb::len(kit::data_view(self.attr("ds"), split));
    return sampling(specs, rows);
}

// Under a chart drawn on a sample of `size` of the part's `rows` rows, a note
// saying so ("120 of 12,000 rows, sampled"), shown in the current output;
// nothing when every row was drawn.
inline void note_sample(handle size, size_t rows) {
    if (size.is_none() || nb::cast<long long>(size) >= (long long) rows) return;
    auto grouped = [](long long n) {
        std::string digits = std::to_string(n), out;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    };
    std::string note = grouped(nb::cast<long long>(size)) + " of " + grouped((long long) rows) + " rows, sampled";
    kit::import_attr("IPython.display", "display")(kit::import_attr("IPython.display", "HTML")(nb::str(
        ("<div style=\"text-align: center; font-size: 12px; color: rgba(0, 0, 0, 0.6);\">" + note + "</div>").c_str())));
}

inline nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

// A setting's setting; `dflt` is an object or a text.
template <class Default>
nb::dict setting(Default dflt, object type, object info, const char* label) {
    nb::dict s;
    s["default"] = dflt;
    s["type"] = type;
    s["info"] = info;
    s["label"] = label;
    return s;
}

inline nb::dict bounds(object step, long min, long max) {
    nb::dict d;
    d["step"] = step;
    d["min"] = min;
    d["max"] = max;
    return d;
}

// "None" followed by `names`: the choices of a colour.
inline nb::list with_none(handle names) {
    nb::list l = list_of({nb::str("None")});
    for (handle n : names) l.append(n);
    return l;
}

// Adds the "sample_method" ("Random" or "None") and "sample_size" (a
// proportion) settings to `specs`.
inline void add_sampling_specs(nb::dict& specs) {
    nb::dict method = setting("Random", kit::builtin("str"), list_of({nb::str("Random"), nb::str("None")}), "Sampling Method");
    nb::dict control;
    control["sample_size"] = list_of({nb::str("Random")});
    method["control"] = control;
    specs["sample_method"] = method;
    specs["sample_size"] = setting("0.01", kit::builtin("float"), bounds(nb::float_(0.01), 0, 1), "Sampling Proportion");
}

// The figure size of a chart filling its card, or half of it.
inline nb::dict figsize(handle self, bool half = false) {
    nb::dict size;
    if (half) {
        size["width"] = self.attr("flex_width")(nb::arg("cols") = 2);
        size["height"] = self.attr("flex_height")(nb::arg("cols") = 2);
    } else {
        size["width"] = self.attr("flex_width")();
        size["height"] = self.attr("flex_height")();
    }
    return size;
}

// Fits the colour legend of `options` (if any) to the panel's height below
// the top of `grid`, and draws the chart with the charting module `mc`.
inline void plot_fitted(handle self, handle options, const char* grid, handle mc) {
    object vmap = options.attr("get")("visualMap");
    if (!vmap.is_none())
        vmap["itemHeight"] = mc.attr("plot").attr("utils").attr("get_itemheight")(
            nb::arg("top") = options[grid]["top"], nb::arg("bottom") = "20%",
            nb::arg("height") = self.attr("flex_height")(), nb::arg("with_title") = true);
    mc.attr("plotvane_plot")(options);
}

// The names every exploration panel module holds; the helpers of
// "velkor.dashboard.panels.component" it uses are named in `components`.
// Returns the base panel class.
inline object import_panel_names(nb::module_& m, std::initializer_list<const char*> components) {
    m.attr("widgets") = kit::import("ipywidgets");
    m.attr("clear_output") = kit::import_attr("IPython.display", "clear_output");
    m.attr("v") = kit::import("ipyvuetify");
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    m.attr("mc") = kit::import("plotvane");
    for (const char* name : components) m.attr(name) = kit::import_attr("velkor.dashboard.panels.component", name);
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    m.attr("BasePanel") = base;
    return base;
}

// The parameters of an exploration panel's constructor.
inline kit::Params init_params() {
    return {kit::arg("self"), kit::arg("experiment"), kit::arg("data_select_disable", false).ann("bool"),
            kit::arg("param_dict", nullptr).ann("Optional[dict]")};
}

// The opening of an exploration panel's constructor: checks `param_dict`,
// runs the base constructor and builds the dataset and data part selects.
// Returns the panel.
inline object init_base(const kit::ClassHandle& cls, kit::Call& c) {
    kit::check_dict(c["param_dict"], "param_dict", true);
    object self = nb::borrow(c.self());
    kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                          nb::arg("data_select_disable") = c["data_select_disable"],
                                          nb::arg("param_dict") = c["param_dict"]);
    self.attr("get_dataset_select")();
    nb::setattr(self, "data_select", self.attr("get_data_select")());
    return self;
}

// The one tab of a single-chart panel, drawn by `_eda_panel` and `_update_eda`.
inline nb::dict eda_tab(handle self, const char* name) {
    nb::dict tab;
    tab["panel_func"] = self.attr("_eda_panel");
    tab["update_func"] = self.attr("_update_eda");
    tab["output_area"] = nb::list();
    tab["latest_result"] = nb::none();
    tab["display_name"] = name;
    return tab;
}

// A row holding one card around the output `out`, as wide as the panel.
inline object card_row(handle self, handle mod_v, handle out) {
    object card = self.attr("display_card")(out, nb::arg("lg") = 12);
    return mod_v.attr("Row")(nb::arg("class_") = "mx-0", nb::arg("style_") = "width: 100%",
                             nb::arg("children") = list_of({card}));
}

inline kit::Params event_params() { return {kit::arg("widget"), kit::arg("event"), kit::arg("data")}; }

// The event handler `name` of `cls`.show_panel that redraws the chart.
inline object redraw_handler(const char* name, const std::string& cls, const std::string& mod, handle self) {
    return kit::function({name, cls + ".show_panel.<locals>." + name, mod, event_params()},
                         [self = nb::borrow(self)](kit::Call&) -> object {
                             handled(self, [&] { self.attr("_update_eda")(); });
                             return nb::none();
                         });
}

// The handler of `cls`.show_panel that changes a feature's type and redraws.
inline object change_type_handler(const std::string& cls, const std::string& mod, handle self) {
    return kit::function({"change_type", cls + ".show_panel.<locals>.change_type", mod, event_params()},
                         [self = nb::borrow(self)](kit::Call& cc) -> object {
                             handled(self, [&] {
                                 self.attr("ds").attr("set_feature_type")(kit::builtin("str")(cc["widget"].attr("name")),
                                                                          kit::builtin("str")(cc["data"]));
                                 self.attr("_update_eda")();
                             });
                             return nb::none();
                         });
}

// The register button of a panel.
inline object register_button(handle self, handle popup_of) {
    return popup_of(nb::arg("experiment") = self.attr("experiment").attr("name"),
                    nb::arg("register_func") = self.attr("register_test_general"));
}

// On a change of dataset: loads the registered dataset chosen (`data`) and
// offers its data parts, the first chosen.
inline void load_chosen_dataset(handle self, handle data) {
    load_chosen_data(self, self.attr("get_registered_data_name")(data));
    object ds = self.attr("ds"), select = self.attr("data_select");
    nb::setattr(select, "items", ds.attr("get_data_list")());
    nb::setattr(select, "v_model", ds.attr("get_data_list")()[0]);
}

// Offers the features of the dataset `ds` for the coordinate `key`, the one at `pos` first.
inline void offer_features(handle specs, const char* key, handle ds, long pos) {
    specs[key]["default"] = ds.attr("all_feature_names")[pos];
    specs[key]["info"] = ds.attr("all_feature_names");
}

// The custom widgets of a single-chart panel: the register button and the
// feature-type popup calling `change_type`, made by the helpers held on
// the panel's module `mod`.
inline nb::list register_and_types(handle self, handle mod, handle change_type) {
    object popup = mod.attr("type_change_radio")(nb::arg("ds") = self.attr("ds"), nb::arg("type_change_func") = change_type);
    object reg = register_button(self, mod.attr("register_btn_popup"));
    return list_of({reg, popup});
}

// Lays the panel out under a navigator titled `title`, with the dataset and
// data part selects and the custom widgets `custom`.
inline void lay_out(handle self, handle mod, const char* title, handle custom) {
    object widgets = mod.attr("custom_widgets_container")(custom);
    object nav = self.attr("navigator")(nb::arg("title") = title,
                                        nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("data_select")}),
                                        nb::arg("custom_widgets") = list_of({widgets}));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
}

// Puts `row` in the place of the panel's custom widgets.
inline void set_custom_widgets(handle self, handle row) {
    nb::setattr(self.attr("whole_panel").attr("children")[0].attr("children")[-1].attr("children")[0], "children", row);
}

}  // namespace velkor::panel
