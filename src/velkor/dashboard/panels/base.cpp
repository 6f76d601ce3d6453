// The base of every dashboard panel. A panel keeps its experiment, the
// working dataset it shows (`ds`), a table of tabs (`switch_dict`) and the
// setting description of each tab (`param_dict`); the base builds the
// selectors, the setting controls, the navigator and the frame, switches
// tabs and registers a tab's latest result in the experiment.
//
// Layout of `whole_panel` (a card): children[0] is the navigator, whose
// child `param_loc` is the settings area of the current tab, whose
// last-but-one child is the message container and whose last child holds
// the custom widgets; children[1] is the body, whose first child takes the
// error alerts and whose second child shows the current tab's output area.
#include <velkor/kit.h>
#include <velkor/widget.h>

#include "selection.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The root of a panel, `PanelCard`. A page reloaded while the kernel runs
// rebuilds every widget, and each output waits a short while (two seconds)
// for its root: were every panel drawn whole as soon as its root arrived, the
// panels met first would hold the page past the wait of the others, which
// then show "model not found". So the card shows at once, empty, and draws
// its children in a task of their own.
const char* const kPanelCard = R"vue(
<template>
  <v-card outlined :class="class_" :style="style_">
    <template v-if="drawn">
      <jupyter-widget v-for="(child, i) in children" :key="i" :widget="child"></jupyter-widget>
    </template>
  </v-card>
</template>
<script>
module.exports = {
  data() { return { drawn: false }; },
  mounted() { this.pv_draw = setTimeout(() => { this.drawn = true; }, 0); },
  beforeDestroy() { clearTimeout(this.pv_draw); },
};
</script>
)vue";

// Kept for the life of the process (never released after shutdown).
handle g_v, g_panel_card, g_component, g_workspace_dataset, g_list_models, g_get_ipython, g_display;
// Every panel alive, so that a table changed in place reaches the panels that show it.
handle g_open_panels;

// The selectors a panel may hold.
const char* const kSelectors[] = {"dataset_select", "data_select", "model_select", "target_model_select",
                                  "model_type_select"};

// Every call makes a new Python list, so two widgets given their children through it do not share
// one list object. The list takes its own reference to each element.
nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

// The length is passed along, so the text is not cut at a zero byte as it would be from a bare C
// string.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

object html(const char* tag, const char* cls, object children, const char* style = "") {
    return g_v.attr("Html")(nb::arg("tag") = tag, nb::arg("class_") = cls, nb::arg("style_") = style,
                            nb::arg("children") = children);
}

// Goes through Python's own `bool()`, because `nb::cast<bool>` accepts only a real True or False.
// Here None, 0, "" and an empty list count as false, which the callers rely on for setting entries
// and for the results of `__contains__`.
bool truthy(handle v) { return nb::cast<bool>(kit::builtin("bool")(v)); }

// The names of a comma-separated tag value ("{}" and "" are empty).
nb::list tag_names(handle tags, const char* key) {
    // Names are neither trimmed nor made unique: "a,,b" gives a and b, and "a,a" gives a twice.
    // Callers that need distinct names check for themselves.
    nb::list out;
    if (!tags.attr("__contains__")(key).equal(nb::bool_(true))) return out;
    std::string value = kit::str_of(tags[key]);
    if (value == "{}" || value.empty()) return out;
    size_t start = 0;
    // For "a,b" the first pass finds the comma at 1, takes "a" and sets `start` to 2; the second
    // finds no comma, takes the rest, "b", and leaves the loop.
    for (;;) {
        size_t at = value.find(',', start);
        // After a trailing comma `start` equals the length of the value. `substr` allows that
        // position and gives an empty part, which the next line drops.
        std::string part = value.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!part.empty()) out.append(text(part));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// True only with both a "train" and a "test" part. The check for missing data comes first, so
// `get_data_list` is not asked of a dataset that holds none.
bool has_split(handle ds) {
    if (ds.attr("data").is_none()) return false;
    object parts = ds.attr("get_data_list")();
    return truthy(parts.attr("__contains__")("train")) && truthy(parts.attr("__contains__")("test"));
}

// A setting's value of its declared type ("None" gives None).
object render(handle value, handle type) {
    // None stays None whatever the declared type, so a setting without a default does not reach a
    // conversion such as `float(None)`, which raises.
    if (value.is_none()) return nb::none();
    if (PyUnicode_Check(value.ptr()) && kit::str_of(value) == "None") return nb::none();
    // Types are compared by identity with the builtins: a subclass of `list`, `int` or `float`
    // does not take these branches but is called as a constructor at the end.
    if (type.ptr() == kit::builtin("list").ptr()) {
        // `list()` copies, so the "output" of a setting is a different list from its "default",
        // and a change to one does not reach the other.
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return kit::builtin("list")(value);
        // A single value is wrapped, not passed to `list()`, which would split a text into
        // letters: "abc" becomes ["abc"] and not ["a", "b", "c"].
        return list_of({nb::borrow(value)});
    }
    if (type.ptr() == kit::builtin("int").ptr()) {
        // An emptied text field means no value. Without this test, `float("")` would raise.
        if (PyUnicode_Check(value.ptr()) && kit::str_of(value).empty()) return nb::none();
        // The detour through `float` accepts number texts that `int` refuses: "3.0" gives 3 and
        // "1e3" gives 1000. A fraction is cut toward zero, so 2.7 gives 2.
        return kit::builtin("int")(kit::builtin("float")(value));
    }
    if (type.ptr() == kit::builtin("float").ptr()) {
        if (PyUnicode_Check(value.ptr()) && kit::str_of(value).empty()) return nb::none();
        return kit::builtin("float")(value);
    }
    if (type.is_none()) return nb::borrow(value);
    // Any other declared type is called with the value, and an exception it raises goes on to the
    // caller of `render`.
    return nb::borrow(type)(value);
}

// The text a panel shows for a failure: the exception's message, or the name
// of its type when it has none.
object failure_text(handle error) {
    // `ValueError("bad depth")` gives "bad depth", while a bare `ValueError()` has an empty text
    // and gives "ValueError", so the alert is not blank.
    object why = kit::builtin("str")(error);
    if (nb::len(why) == 0) why = error.attr("__class__").attr("__name__");
    return why;
}

object spec_get(handle setting, const char* key) {
    // `PyDict_GetItemString` returns a borrowed reference, or null for a missing key; `nb::borrow`
    // takes a reference of its own. Callers cannot tell a missing key from one holding None, and a
    // `setting` that is not a dict reads as if every key were missing.
    PyObject* v = PyDict_Check(setting.ptr()) ? PyDict_GetItemString(setting.ptr(), key) : nullptr;
    return v ? nb::borrow(v) : object(nb::none());
}

// Whether the kernel is running a notebook cell now (not a widget event).
bool running_a_cell(handle shell) {
    // Each step that finds something other than what it expects answers false, so an unusual shell
    // merely gets no early view.
    if (!nb::hasattr(shell, "get_parent")) return false;
    object parent = shell.attr("get_parent")();
    if (!PyDict_Check(parent.ptr())) return false;
    object header = nb::borrow<nb::dict>(parent).attr("get")("header");
    if (!PyDict_Check(header.ptr())) return false;
    object kind = nb::borrow<nb::dict>(header).attr("get")("msg_type");
    // In the Jupyter messaging protocol a cell runs on an "execute_request", while a widget event
    // arrives as a comm message; the parent's type therefore tells the two apart.
    return PyUnicode_Check(kind.ptr()) && kit::str_of(kind) == "execute_request";
}

// A panel computes its first tab inside the cell that opens it, and the cell
// shows the panel only when it ends: until then the page would show nothing
// but the kernel's busy mark. So the panel is shown at once, its indicator
// turning, and this early view is emptied once the cell has ended and shown
// the panel in its place. Only in a notebook cell, and once a panel.
void show_while_opening(handle self) {
    // `panel_template` sets `_opening`, and the outermost `start_progress` calls this function.
    // The default False covers a panel whose frame has not been built yet.
    if (!truthy(nb::getattr(self, "_opening", nb::bool_(false)))) return;
    // The flag is cleared before the other conditions are looked at, so a panel first drawn
    // outside a cell does not show itself during some later cell.
    nb::setattr(self, "_opening", nb::bool_(false));
    object shell = nb::borrow(g_get_ipython)();
    if (shell.is_none() || self.attr("whole_panel").is_none() || !running_a_cell(shell)) return;
    object events = shell.attr("events");
    // With `display_id` set, `display` returns a handle whose `update` rewrites that same output
    // later. This is how the early view can be emptied after the cell.
    object early = nb::borrow(g_display)(self.attr("whole_panel"), nb::arg("display_id") = true);
    // The callback must name itself to unregister, but it exists only once `cpp_function` has
    // returned. The shared holder is captured empty and filled by the assignment. From then on
    // callback and holder keep each other alive, until the callback empties the holder.
    auto registered = std::make_shared<object>();
    *registered = nb::cpp_function([early, events, registered](handle) {
        // A raw bundle with an empty plain text replaces the widget view in the output, so that
        // nothing visible remains of it.
        nb::dict nothing;
        nothing["text/plain"] = "";
        try {
            early.attr("update")(nothing, nb::arg("raw") = true);
        } catch (nb::python_error&) {
            // the early view stays: the panel is shown twice, nothing is lost
        }
        // The event fires after each cell. Unregistering here makes the callback run for the
        // opening cell alone, even when the update above has failed.
        events.attr("unregister")("post_run_cell", *registered);
        *registered = object();  // the callback no longer holds itself
    });
    events.attr("register")("post_run_cell", *registered);
}

// A tab's drawing or update: the panel's progress indicator shows while it
// runs; a failure leaves the tab without a result and is written in the panel.
void run_tab_step(handle self, handle tab, const std::function<void()>& step) {
    // Each way out below makes exactly one `end_progress` for this call, so `progress_depth` comes
    // back to its earlier value. A rethrow from one handler is not caught by the handler beside
    // it, so the depth is not lowered twice.
    self.attr("start_progress")();
    try {
        step();
    } catch (nb::python_error& e) {
        // Only subclasses of `Exception` become a message in the panel. KeyboardInterrupt and
        // SystemExit are outside that class: they end the progress and go on to the caller.
        if (!e.matches(PyExc_Exception)) {
            self.attr("end_progress")();
            throw;
        }
        // Looked up with `get`, since `tab` may be missing from `switch_dict`. Dropping the result
        // keeps `register_test_general` from registering the result of an earlier, successful run
        // after this failure.
        object entry = self.attr("switch_dict").attr("get")(tab);
        if (!entry.is_none()) entry["latest_result"] = nb::none();
        // The exception is handed to `end_progress`, which puts the tab's content back first and
        // writes the message afterwards.
        self.attr("end_progress")(nb::borrow(e.value()));
        return;
    } catch (...) {
        self.attr("end_progress")();
        throw;
    }
    self.attr("end_progress")();
}

}  // namespace

// The module's start fills the shared handles first: `PanelCard` needs `g_v` for its base class at
// once, and the functions and methods of both classes read the handles without testing them.
VELKOR_MODULE(base, m) {
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_component = kit::keep(kit::import("velkor.dashboard.panels.component"));
    g_workspace_dataset = kit::keep(kit::import_attr("velkor.data.workspace_dataset", "WorkspaceDataset"));
    g_list_models = kit::keep(kit::import_attr("velkor.utils.registry", "list_registered_models_"));
    g_get_ipython = kit::keep(kit::import_attr("IPython", "get_ipython"));
    g_display = kit::keep(kit::import_attr("IPython.display", "display"));
    // A weak set: being listed here does not keep a panel alive, and a panel that is destroyed
    // leaves the set without any call.
    g_open_panels = kit::keep(kit::import_attr("weakref", "WeakSet")());
    // These attributes are for users of the module. The code here works with the handles, so
    // assigning another object to a module attribute does not change what the panels do.
    m.attr("v") = nb::borrow(g_v);
    m.attr("widgets") = kit::import("ipywidgets");
    m.attr("WorkspaceDataset") = nb::borrow(g_workspace_dataset);
    std::string mod = kit::str_of(m.attr("__name__"));

    {
        vw::Traits t;
        kit::ClassBuilder card(m, "PanelCard", {g_v.attr("VuetifyTemplate")},
                               "The root of a panel: an outlined card holding `children` (widgets), with the CSS "
                               "classes `class_` and the inline style `style_`. The page draws the card first and "
                               "its children just after, so that a reloaded page shows every panel.");
        // `children`, `class_` and `style_` are read by these names in the template above. A
        // rename has to be made in both places, and in `panel_template`, which passes the first
        // two.
        card.attr("children", t.sync_widget(t.List(nb::arg("default_value") = nb::list())));
        card.attr("class_", t.unicode(""));
        card.attr("style_", t.unicode(""));
        vw::add_template(card, kPanelCard);
        g_panel_card = kit::keep(card.finish());
    }

    // The order of use is: build the selectors and fill `switch_dict`, call `navigator`, then pass
    // its result to `panel_template`, which draws the current tab. Setting values flow from
    // `param_dict` through the controls back into each setting's "output"; results flow from a
    // tab's "panel_func" and "update_func" into its entry in `switch_dict`. The settings and
    // message areas are created once and only their children are replaced, so the navigator goes
    // on showing them.
    kit::ClassBuilder b(m, "BasePanel", {}, R"doc(The base of the dashboard panels.

Parameters
----------
experiment : Experiment
    The dashboard experiment the panel works for; its working dataset is the panel's first `ds`.
data_select_disable : bool, default=False
    True locks the dataset selector to the working dataset.
param_dict : dict, optional
    The setting descriptions of the tabs ({tab: {control: setting}}); given, it is kept and its controls are
    built at once.
panel_height : int, default=600
    Height of the panel's body in pixels.
overflow_y : str, default="auto"
    CSS overflow-y of the body.
)doc");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false), arg("param_dict", nullptr),
              arg("panel_height", 600), arg("overflow_y", "auto").type("str")},
             [](Call& c) -> object {
                 // Both arguments are checked before the first attribute is set on `self`.
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 kit::check_str(c["overflow_y"], "overflow_y");
                 handle self = c.self();
                 object experiment = nb::borrow(c["experiment"]);
                 nb::setattr(self, "experiment", experiment);
                 nb::setattr(self, "data_select_disable", nb::bool_(truthy(c["data_select_disable"])));
                 nb::setattr(self, "fixed_height", c["panel_height"]);
                 nb::setattr(self, "overflow_y", c["overflow_y"]);
                 // The panel takes the very object that the experiment gives out.
                 // `share_table_change` finds the panels on the same table by identity, so a copy
                 // here would cut this panel off from changes made in place.
                 nb::setattr(self, "ds", experiment.attr("ds"));
                 nb::setattr(self, "model_zoo", experiment.attr("mz"));
                 // The insertion order of this dict is the order of the tabs: `_current_tab` turns
                 // the position chosen in the tab bar into a key by counting through it.
                 nb::setattr(self, "switch_dict", nb::dict());
                 nb::setattr(self, "setting_widgets", nb::dict());
                 nb::setattr(self, "dataset_list", nb::list());
                 nb::setattr(self, "dataset_select", nb::none());
                 nb::setattr(self, "model_select", nb::none());
                 nb::setattr(self, "model", nb::none());
                 nb::setattr(self, "model_list", nb::list());
                 nb::setattr(self, "related_models", nb::dict());
                 nb::setattr(self, "whole_panel", nb::none());
                 nb::setattr(self, "selected_item", nb::none());
                 nb::setattr(self, "navigator_bar", nb::none());
                 nb::setattr(self, "content_area", nb::none());
                 // Two is the position of the settings area in a navigator without a tab bar,
                 // after the title and the selectors. `navigator` sets the real position.
                 nb::setattr(self, "param_loc", nb::int_(2));
                 nb::setattr(self, "settings_area", html("div", "d-flex flex-wrap align-center", nb::list()));
                 nb::setattr(self, "message_area", html("div", "", nb::list()));
                 nb::setattr(self, "circular_progress",
                             html("div", "d-flex justify-center pa-6",
                                  list_of({g_v.attr("ProgressCircular")(nb::arg("indeterminate") = true,
                                                                        nb::arg("color") = "primary",
                                                                        nb::arg("size") = 40)}),
                                  "width: 100%;"));
                 // Counts the `start_progress` calls still open; the content is swapped only on
                 // the step from 0 to 1 and put back on the step to 0.
                 nb::setattr(self, "progress_depth", nb::int_(0));
                 // Keys of the tabs whose drawing no longer fits the selection;
                 // `invalidate_results` adds them and `_show_tab` removes them.
                 nb::setattr(self, "stale_tabs", kit::builtin("set")());
                 nb::setattr(self, "param_dict", c["param_dict"]);
                 // This comes after the assignments above because building the controls ends in
                 // `_apply_controls` and `_show_settings`, which read `setting_widgets`,
                 // `switch_dict`, `selected_item` and `settings_area`.
                 if (!c["param_dict"].is_none()) self.attr("sort_out_param")();
                 // The panel joins the set last, so `share_table_change` in another panel does not
                 // meet one that still lacks `dataset_select` or `dataset_list`. If building the
                 // controls raises, the panel is not listed.
                 nb::borrow(g_open_panels).attr("add")(self);
                 return nb::none();
             });

    // ---- data and model selectors -------------------------------------------------
    b.method("get_dataset_select", {arg("self"), arg("splitted", false)}, [](Call& c) -> object {
        handle self = c.self();
        object ds = self.attr("ds");
        object tags = self.attr("experiment").attr("get_mlflow_experiment")().attr("tags");
        nb::list names;
        // Skips None, empty names and names already in the list. The first mention fixes a name's
        // place, so the working dataset, added first, stays at the head even when a tag names it
        // again.
        auto add = [&](handle name) {
            if (!name.is_none() && kit::str_of(name).size() && !truthy(names.attr("__contains__")(name))) names.append(name);
        };
        if (!ds.attr("data").is_none()) add(ds.attr("name"));
        object raw = tags.attr("get")("raw_dataset", "");
        // The text "{}" marks an empty tag here, as it does in `tag_names`, and must not be
        // offered as a dataset.
        if (kit::str_of(raw) != "{}") add(raw);
        for (handle n : tag_names(tags, "pp_datasets")) add(n);
        object first_loaded;  // the first offered dataset, when it had to be loaded
        // Whether a dataset has a split is known only from its data, so each offered name other
        // than the working one is loaded in full here. The time this takes grows with the number
        // of names.
        if (truthy(c["splitted"])) {
            nb::list kept;
            for (handle n : names) {
                object candidate = ds;
                // The working dataset is tested as it stands in memory, so changes not yet in its
                // registered copy count.
                if (ds.attr("data").is_none() || !ds.attr("name").equal(nb::borrow(n))) {
                    candidate = g_workspace_dataset();
                    candidate.attr("load_registered_data")(n);
                }
                if (has_split(candidate)) {
                    // Remembers the loaded object only when it is the first name kept, so that it
                    // need not be loaded again below. With a working A that has no split, and B
                    // and C that have one, `kept` is [B, C] and `first_loaded` is B's dataset,
                    // which becomes `ds`. If A has a split it heads the list, and `first_loaded`
                    // stays empty.
                    if (!nb::len(kept) && !candidate.is(ds)) first_loaded = candidate;
                    kept.append(n);
                }
            }
            names = kept;
        }
        nb::setattr(self, "dataset_list", names);
        // The selector opens on the first name offered, or on None when there is none; in that
        // case `ds` is left as it is.
        object current = nb::len(names) ? object(names[0]) : object(nb::none());
        // The panel works on the dataset its selector shows: when the working
        // one is not offered (it has no split, say), that is the first offered.
        if (!current.is_none() && (ds.attr("data").is_none() || !ds.attr("name").equal(current))) {
            if (first_loaded.is_valid()) nb::setattr(self, "ds", first_loaded);
            else self.attr("load_experiment_data")(nb::arg("name") = current);
        }
        object select = g_v.attr("Select")(nb::arg("label") = "Dataset", nb::arg("items") = names,
                                           nb::arg("v_model") = current, nb::arg("dense") = true,
                                           nb::arg("outlined") = true, nb::arg("hide_details") = true,
                                           nb::arg("disabled") = self.attr("data_select_disable"),
                                           nb::arg("class_") = "mx-1", nb::arg("style_") = "max-width: 240px;");
        nb::setattr(self, "dataset_select", select);
        return select;
    }, "Build `dataset_select`, the selector of the experiment's datasets (the working one first; with "
       "`splitted` only those with train and test parts), set `dataset_list`, and make `ds` the dataset shown.");

    // The selector is returned but not stored. The caller keeps it, under `data_select` if
    // `panel_template` is to take note of its value.
    b.method("get_data_select", {arg("self"), arg("default", nullptr), arg("exclude", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        object ds = self.attr("ds");
        nb::list parts;
        // With no data loaded the selector is still built, with no items and the value None.
        if (!ds.attr("data").is_none()) {
            for (handle p : ds.attr("get_data_list")())
                if (c["exclude"].is_none() || !truthy(c["exclude"].attr("__contains__")(p))) parts.append(p);
        }
        object current = nb::len(parts) ? object(parts[0]) : object(nb::none());
        // A `default` that is absent or excluded is passed over without an error: with the parts
        // train and test, a default of "main" leaves "train" chosen.
        if (!c["default"].is_none() && truthy(parts.attr("__contains__")(c["default"]))) current = nb::borrow(c["default"]);
        return g_v.attr("Select")(nb::arg("label") = "Data", nb::arg("items") = parts, nb::arg("v_model") = current,
                                  nb::arg("dense") = true, nb::arg("outlined") = true, nb::arg("hide_details") = true,
                                  nb::arg("class_") = "mx-1", nb::arg("style_") = "max-width: 160px;");
    }, "The data-part selector of `ds` (\"main\", \"train\", \"test\", extra sets; `default` chosen when present, "
       "names in `exclude` left out).");

    b.method("get_model_select", {arg("self"), arg("relate_data", nullptr), arg("multiple_select", true)},
             [](Call& c) -> object {
                 handle self = c.self();
                 object tags = self.attr("experiment").attr("get_mlflow_experiment")().attr("tags");
                 nb::list names;
                 nb::dict versions;
                 // An empty text stands for no restriction: models of any dataset are then listed,
                 // and the registry is asked without a dataset.
                 std::string data = c["relate_data"].is_none() ? "" : kit::str_of(c["relate_data"]);
                 for (handle entry : tag_names(tags, "models")) {
                     std::string e = kit::str_of(entry);
                     // An entry reads "dataset:model" and is split at its last colon, so a dataset
                     // name may contain colons: "a:b:m" is model "m" of dataset "a:b". An entry
                     // with no colon is skipped.
                     size_t colon = e.rfind(':');
                     if (colon == std::string::npos) continue;
                     if (!data.empty() && e.substr(0, colon) != data) continue;
                     object model = text(e.substr(colon + 1));
                     // Without a dataset filter the same model name can occur under several
                     // datasets; it is listed once.
                     if (!truthy(names.attr("__contains__")(model))) names.append(model);
                 }
                 // The newest version of each model registered for the dataset
                 // from this experiment.
                 object zoo = self.attr("model_zoo");
                 object experiment_name = self.attr("experiment").attr("name");
                 for (handle name : names) {
                     object rows = g_list_models(nb::arg("mlflow_client") = zoo.attr("mlflow_client"), nb::arg("name") = name,
                                                 nb::arg("format") = "records",
                                                 nb::arg("dataset") = data.empty() ? object(nb::none()) : text(data),
                                                 nb::arg("experiment") = experiment_name);
                     // Only the first record is read, so the version kept depends on the order in
                     // which `list_registered_models_` returns its rows. A name without rows gets
                     // no version, and the loop below then leaves it out.
                     if (nb::len(rows)) versions[name] = rows[0]["Version"];
                 }
                 // Built from `names` and not from `versions`, which keeps the order of the
                 // experiment's tag.
                 nb::list listed;
                 for (handle name : names)
                     if (versions.contains(name)) listed.append(name);
                 nb::setattr(self, "model_list", listed);
                 nb::setattr(self, "related_models", versions);
                 object select;
                 // The two selectors hold their choice differently, and code that reads it must
                 // know which one it has: the multiple one has a list in `v_models`, with at most
                 // the first model chosen at the start, the single one a name or None in
                 // `v_model`.
                 if (truthy(c["multiple_select"])) {
                     select = kit::import_attr("velkor.dashboard.custom_widgets.inputs", "VelkorMultiSelect")(
                         nb::arg("label") = "Models", nb::arg("items") = listed,
                         nb::arg("v_models") = nb::len(listed) ? object(list_of({listed[0]})) : object(nb::list()),
                         nb::arg("class_") = "mx-1", nb::arg("style_") = "max-width: 260px;");
                 } else {
                     select = g_v.attr("Select")(nb::arg("label") = "Model", nb::arg("items") = listed,
                                                 nb::arg("v_model") = nb::len(listed) ? object(listed[0]) : object(nb::none()),
                                                 nb::arg("dense") = true, nb::arg("outlined") = true,
                                                 nb::arg("hide_details") = true, nb::arg("class_") = "mx-1",
                                                 nb::arg("style_") = "max-width: 240px;");
                 }
                 nb::setattr(self, "model_select", select);
                 return select;
             },
             "Build `model_select` over the experiment's registered models of dataset `relate_data`; sets "
             "`model_list` and `related_models` (name to newest registered version).");

    b.method("forget_unregistered_models", {arg("self"), arg("names")}, [](Call& c) -> object {
        handle self = c.self();
        nb::list names;
        // A lone name is put in a list of its own, since iterating over it would give its letters.
        // A value that is neither text, list nor tuple leaves the list empty, and the method does
        // nothing.
        if (PyUnicode_Check(c["names"].ptr())) names.append(c["names"]);
        else if (PyList_Check(c["names"].ptr()) || PyTuple_Check(c["names"].ptr())) names = nb::borrow<nb::list>(kit::builtin("list")(c["names"]));
        object zoo = self.attr("model_zoo");
        object data = self.attr("ds").attr("name");
        for (handle name : names) {
            // `model_list` is read again for each name because the loop replaces it. A name given
            // twice is therefore handled once, and the second time it is skipped before the
            // registry is asked.
            if (!PyUnicode_Check(name.ptr()) || !truthy(self.attr("model_list").attr("__contains__")(name))) continue;
            object rows = g_list_models(nb::arg("mlflow_client") = zoo.attr("mlflow_client"), nb::arg("name") = name,
                                        nb::arg("format") = "records", nb::arg("dataset") = data,
                                        nb::arg("experiment") = self.attr("experiment").attr("name"));
            // A model that still has a registered version for this dataset and experiment stays
            // everywhere.
            if (nb::len(rows)) continue;
            // New lists: a selector may hold the very list object of `model_list`.
            auto without = [&](handle list) {
                nb::list kept;
                for (handle n : list)
                    if (!nb::borrow(n).equal(nb::borrow(name))) kept.append(n);
                return kept;
            };
            nb::setattr(self, "model_list", without(self.attr("model_list")));
            // The dict is copied before the name is taken out, so code still holding the earlier
            // `related_models` sees no change. The default given to `pop` lets a name without an
            // entry pass.
            object related = kit::builtin("dict")(self.attr("related_models"));
            related.attr("pop")(name, nb::none());
            nb::setattr(self, "related_models", related);
            for (const char* selector : {"model_select", "target_model_select"}) {
                // Read with a default because the constructor does not set `target_model_select`;
                // a panel without that selector is simply passed over.
                object select = nb::getattr(self, selector, nb::none());
                if (select.is_none() || !nb::hasattr(select, "items")) continue;
                nb::list items = without(select.attr("items"));
                // Equal lengths mean that this selector did not offer the name, so its items are
                // not assigned again and nothing is sent to the page.
                if (nb::len(items) == nb::len(object(select.attr("items")))) continue;
                nb::setattr(select, "items", items);
                velkor::panel::note_in_use(select);
            }
        }
        return nb::none();
    }, "Models of `names` (a name or a list of names) chosen in the page that are no longer registered for the "
       "panel's dataset (deleted meanwhile) leave `model_list`, `related_models` and the model selectors.");

    b.method("get_registered_data_name", {arg("self"), arg("data", nullptr)}, [](Call& c) -> object {
        handle data = c["data"];
        // The type is tested first, so None or another value from a cleared selector does not
        // reach the text functions.
        if (!PyUnicode_Check(data.ptr()) || kit::str_of(data).empty()) return nb::none();
        if (!truthy(c.self().attr("dataset_list").attr("__contains__")(data))) return nb::none();
        return nb::borrow(data);
    }, "The registered dataset name behind a dataset selector value, or None.");

    b.method("load_experiment_data", {arg("self"), arg("name")}, [](Call& c) -> object {
        object ds = g_workspace_dataset();
        // The new dataset is loaded before it is assigned, so a failed load leaves the panel on
        // its earlier `ds`.
        ds.attr("load_registered_data")(c["name"]);
        nb::setattr(c.self(), "ds", ds);
        return nb::none();
    }, "Make the registered dataset `name` the panel's `ds`.");

    // ---- a table changed under the panel ---------------------------------------------------
    b.method("follow_table", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object select = self.attr("dataset_select");
        object ds = self.attr("ds");
        // A panel without a dataset selector, or one whose table holds no data, has nothing to
        // rename and is left alone.
        if (select.is_none() || ds.attr("data").is_none()) return nb::none();
        object name = ds.attr("name");
        // The current name goes first and its old place is dropped. With ["A", "B"] and a table
        // now called "A2" the list becomes ["A2", "A", "B"]; with the table called "B" it becomes
        // ["B", "A"].
        nb::list names;
        names.append(name);
        for (handle n : self.attr("dataset_list"))
            if (!nb::borrow(n).equal(name)) names.append(n);
        nb::setattr(self, "dataset_list", names);
        // The items are set before the value, so that the selector already offers the name when it
        // is chosen.
        nb::setattr(select, "items", names);
        nb::setattr(select, "v_model", name);
        // The table in hand is already the one named: a rebuild that fails keeps the name.
        velkor::panel::note_in_use(select);
        // Setting `v_model` from Python does not raise the page's "change" event, so it is fired
        // here by hand and the bound handler rebuilds the panel as after a click. The flag has a
        // default because only `bind_dataset_select` sets it.
        if (truthy(nb::getattr(self, "_dataset_select_bound", nb::bool_(false)))) select.attr("fire_event")("change", name);
        return nb::none();
    }, "The panel's table `ds` was changed in place elsewhere (processed and registered under another name, or "
       "loaded): name it in the dataset selector and rebuild the panel as on that choice, lists and charts "
       "together.");

    b.method("bind_dataset_select", {arg("self"), arg("handler")}, [](Call& c) -> object {
        handle self = c.self();
        // `get_dataset_select` must have run before, as the selector is None until then. The
        // handler belongs to this one widget, so a selector built later needs a call of its own.
        self.attr("dataset_select").attr("on_event")("change", c["handler"]);
        nb::setattr(self, "_dataset_select_bound", nb::bool_(true));
        return nb::none();
    }, "Attach `handler(widget, event, data)` to the \"change\" event of `dataset_select`: a choice of dataset, and "
       "the table changed in place elsewhere (`follow_table`), reach it.");

    b.method("share_table_change", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object ds = self.attr("ds");
        // Goes through a copy, since following the table runs handlers that may open new panels,
        // and adding to a set while iterating over it raises an error. The list also keeps each
        // panel alive until the loop is done.
        for (handle other : kit::builtin("list")(nb::borrow(g_open_panels))) {
            // The comparison is by identity: a panel that loaded the same registered dataset into
            // an object of its own has not been changed and is not disturbed.
            if (other.is(self) || !nb::getattr(other, "ds", nb::none()).is(ds)) continue;
            try {
                other.attr("follow_table")();
            } catch (nb::python_error& e) {
                // An ordinary failure is written in the panel it belongs to and the loop goes on
                // with the next one; an interrupt stops the whole round.
                if (!e.matches(PyExc_Exception)) throw;
                other.attr("show_failure")(nb::borrow(e.value()));
            }
        }
        return nb::none();
    }, "After this panel changed its table `ds` in place: every other open panel showing that table follows it "
       "(`follow_table`); a panel that cannot says why in itself.");

    b.method("get_loading_error", {arg("self"), arg("model_selected", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        nb::list errors;
        auto alert = [&](const char* msg) {
            errors.append(g_v.attr("Alert")(nb::arg("type") = "error", nb::arg("dense") = true, nb::arg("text") = true,
                                            nb::arg("dismissible") = true, nb::arg("class_") = "ma-2",
                                            nb::arg("children") = list_of({nb::str(msg)})));
        };
        // The dataset is looked at first and hides the question about models, so at most one alert
        // comes back. A `model_selected` of None means that the caller does not ask about models.
        if (self.attr("ds").attr("data").is_none())
            alert("No dataset is loaded: load one with the experiment's data_load, or choose one in the dataset selector.");
        else if (!c["model_selected"].is_none()) {
            // Nothing chosen can appear as an empty list or as a list holding None or "", and all
            // of these give the alert. A plain text works too: "" has length 0, and a name is
            // walked through letter by letter without finding an empty one.
            bool none = nb::len(c["model_selected"]) == 0;
            for (handle name : c["model_selected"])
                if (name.is_none() || kit::str_of(name).empty()) none = true;
            if (none) alert("No registered model of this dataset is selected: register a model in the model zoo panel first.");
        }
        return errors;
    }, "Error alerts for a panel that cannot work: no dataset loaded, or no model selected; empty otherwise.");

    // ---- settings ----------------------------------------------------------------------
    b.method("render_param", {arg("self"), arg("default"), arg("type", nullptr)},
             [](Call& c) -> object { return render(c["default"], c["type"]); },
             "The value a setting `default` stands for, of its `type` (the text \"None\" gives None).");

    b.method("refresh_setting_widgets", {arg("self"), arg("tab")}, [mod](Call& c) -> object {
        handle self = c.self();
        object tab = nb::borrow(c["tab"]);
        // A tab without an entry in `param_dict` gets an empty set of controls, so the call is
        // harmless for it and clears controls it had before.
        object specs = self.attr("param_dict").attr("get")(tab, nb::dict());
        nb::dict widgets;
        // The handlers below keep only this weak reference. A strong one would let each control,
        // through its handler, hold the panel that holds the control.
        object self_ref = kit::import_attr("weakref", "ref")(self);
        for (auto [name_h, setting_h] : nb::borrow<nb::dict>(specs)) {
            object name = nb::borrow(name_h), setting = nb::borrow(setting_h);
            // The value is written into the setting dict itself, which is the one the caller
            // passed in `param_dict`. Two panels given the same dicts would therefore share their
            // current values.
            setting["output"] = render(spec_get(setting, "default"), spec_get(setting, "type"));
            object label = spec_get(setting, "label").is_none() ? object(name) : spec_get(setting, "label");
            object widget = g_component.attr("get_param_widget")(
                nb::arg("label") = label, nb::arg("default") = spec_get(setting, "default"),
                nb::arg("type") = spec_get(setting, "type"), nb::arg("info") = spec_get(setting, "info"),
                nb::arg("hide_details") = true, nb::arg("class_") = "my-2 mx-1");
            // Wide enough for the label: a number field would otherwise shrink and cut it.
            long room = std::clamp<long>(7 * (long) nb::len(kit::builtin("str")(label)) + 36, 80, 200);
            nb::setattr(widget, "style_", nb::str(("min-width: " + std::to_string(room) + "px; max-width: 200px;").c_str()));
            if (truthy(spec_get(setting, "disabled"))) nb::setattr(widget, "disabled", nb::bool_(true));
            widgets[name] = widget;
            object on_change = kit::function(
                {"on_change", "BasePanel.refresh_setting_widgets.<locals>.on_change", mod,
                 {arg("widget"), arg("event"), arg("data")}},
                [self_ref, tab, name](Call& cc) -> object {
                    // The control can outlive its panel; the weak reference then gives None and
                    // the event is dropped.
                    object panel = self_ref();
                    if (panel.is_none()) return nb::none();
                    panel.attr("_setting_changed")(tab, name, cc["data"]);
                    return nb::none();
                });
            widget.attr("on_event")("change", on_change);
        }
        // The controls must be stored before the next two calls: `_apply_controls` looks them up
        // under this tab, and `_show_settings` takes the widgets it shows from here.
        self.attr("setting_widgets")[tab] = widgets;
        self.attr("_apply_controls")(tab);
        self.attr("_show_settings")();
        return nb::none();
    }, "Rebuild the setting controls of `tab` from `param_dict` (each setting's \"output\" back to its default).");

    b.method("sort_out_param", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object pd = self.attr("param_dict");
        // The constructor builds controls only for a `param_dict` it is given, so one assigned
        // later needs this call. Calling it again builds new controls and sets each setting back
        // to its default.
        if (pd.is_none()) return nb::none();
        for (handle tab : kit::builtin("list")(pd)) self.attr("refresh_setting_widgets")(tab);
        return nb::none();
    }, "Build the setting controls of every tab of `param_dict`; each setting gets its current value under \"output\".");

    b.method("_setting_changed", {arg("self"), arg("tab"), arg("name"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        object setting = self.attr("param_dict")[c["tab"]][c["name"]];
        object value = nb::borrow(c["data"]);
        // An emptied list setting is turned into the text "None", which `render` reads as None.
        // Code using "output" thus sees None for nothing chosen, not an empty list.
        if (PyList_Check(value.ptr()) && nb::len(value) == 0 && spec_get(setting, "type").ptr() == kit::builtin("list").ptr())
            value = nb::str("None");
        // `render` runs before the assignment, so a text that cannot be converted raises and
        // leaves the earlier "output" in place.
        setting["output"] = render(value, spec_get(setting, "type"));
        // Which controls apply is settled before the update runs, so the settings row already
        // matches the new value while the tab computes.
        self.attr("_apply_controls")(c["tab"]);
        // Settings may exist for a key that is not a tab, or for a tab with no "update_func"; the
        // new value is then only stored, for the next computation to read.
        object entry = self.attr("switch_dict").attr("get")(c["tab"]);
        if (!entry.is_none()) {
            object update = entry.attr("get")("update_func");
            if (!update.is_none()) run_tab_step(self, c["tab"], [&] { update(); });
        }
        return nb::none();
    });

    b.method("_apply_controls", {arg("self"), arg("tab")}, [](Call& c) -> object {
        // A control with a "control" entry decides, by its value, which other
        // controls of the tab apply; a setting with "hide" is never shown.
        handle self = c.self();
        // Runs in two passes: the first works out in `shown` which controls apply, the second
        // shows or hides each widget once. `param_dict` and `setting_widgets` must hold the same
        // setting names for this tab.
        object specs = self.attr("param_dict")[c["tab"]];
        object widgets = self.attr("setting_widgets")[c["tab"]];
        nb::dict shown;
        for (auto [name, setting] : nb::borrow<nb::dict>(specs)) shown[name] = nb::bool_(!truthy(spec_get(setting, "hide")));
        // A "control" entry maps a dependent setting to the values under which it applies. With
        // {"depth": ["tree"]} on a setting whose value is "linear", "linear" is not in the list
        // and "depth" is hidden; with "tree" it stays.
        for (auto [name, setting] : nb::borrow<nb::dict>(specs)) {
            object control = spec_get(setting, "control");
            if (control.is_none()) continue;
            object value = spec_get(setting, "output");
            // None is compared as the text "None", so a "control" entry has to list it in that
            // form.
            if (value.is_none()) value = nb::str("None");
            // The loop can only turn a control off. One governed by several others is shown when
            // all of them allow it, whatever their order, and "hide" is not undone. A hidden
            // control still governs others by its value.
            for (auto [dep, values] : nb::borrow<nb::dict>(control))
                if (shown.contains(dep) && !truthy(values.attr("__contains__")(value))) shown[dep] = nb::bool_(false);
        }
        for (auto [name, widget] : nb::borrow<nb::dict>(widgets)) {
            if (truthy(shown[name])) widget.attr("show")();
            else widget.attr("hide")();
        }
        return nb::none();
    });

    b.method("_current_tab", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object keys = kit::builtin("list")(self.attr("switch_dict"));
        if (nb::len(keys) == 0) return nb::none();
        long idx = 0;
        object sel = self.attr("selected_item");
        // `selected_item` is None before `navigator` has run, and the bar's value need not be an
        // integer. Both cases fall back to the first tab.
        if (!sel.is_none() && PyLong_Check(object(sel.attr("v_model")).ptr())) idx = nb::cast<long>(sel.attr("v_model"));
        // `switch_dict` may have become shorter since the choice: position 3 with two tabs left
        // gives the first tab and not an index error.
        if (idx < 0 || idx >= (long) nb::len(keys)) idx = 0;
        return keys[idx];
    });

    b.method("_show_settings", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object tab = self.attr("_current_tab")();
        // A panel without tabs may still have settings; those of the first key are shown.
        if (tab.is_none() && nb::len(object(self.attr("setting_widgets")))) tab = kit::builtin("list")(self.attr("setting_widgets"))[0];
        // A tab without settings gives an empty dict, which clears the controls of the tab shown
        // before.
        object widgets = self.attr("setting_widgets").attr("get")(tab, nb::dict());
        nb::setattr(self.attr("settings_area"), "children", kit::builtin("list")(widgets.attr("values")()));
        return nb::none();
    });

    // ---- frame -----------------------------------------------------------------------
    b.method("navigator", {arg("self"), arg("title", ""), arg("select_list", nullptr), arg("tab_area", false),
                           arg("custom_widgets", nullptr)},
             [](Call& c) -> object {
                 handle self = c.self();
                 object selects = c["select_list"].is_none() ? object(nb::list()) : kit::builtin("list")(c["select_list"]);
                 // The order of the appends is the layout that other code counts on: title,
                 // selectors, the tab bar if wanted, settings, messages and custom widgets last.
                 nb::list children;
                 children.append(html("div", "text-h6 mr-4 my-1", list_of({kit::builtin("str")(c["title"])}),
                                      "white-space: nowrap;"));
                 children.append(html("div", "d-flex flex-wrap align-center", selects));
                 nb::list tabs;
                 // Tabs are added in the order of `switch_dict`, which is what makes a tab's
                 // position in the bar usable as an index in `_current_tab`.
                 for (auto [key, entry] : nb::borrow<nb::dict>(self.attr("switch_dict"))) {
                     nb::list inner;
                     object icon = spec_get(entry, "icon");
                     if (!icon.is_none())
                         inner.append(g_v.attr("Icon")(nb::arg("small") = true, nb::arg("left") = true,
                                                       nb::arg("children") = list_of({icon})));
                     inner.append(kit::builtin("str")(spec_get(entry, "display_name")));
                     tabs.append(g_v.attr("Tab")(nb::arg("children") = inner));
                 }
                 // The bar is created even when `tab_area` is false and it is not placed, because
                 // `_current_tab` reads the position from it and `switch_tab_general` writes it
                 // there.
                 object selector = g_v.attr("Tabs")(nb::arg("v_model") = 0, nb::arg("children") = tabs,
                                                    nb::arg("background_color") = "transparent",
                                                    nb::arg("show_arrows") = true, nb::arg("height") = 40,
                                                    nb::arg("class_") = "mx-2",
                                                    nb::arg("style_") = "width: auto; flex: 0 1 auto;");
                 nb::setattr(self, "selected_item", selector);
                 if (truthy(c["tab_area"])) {
                     children.append(selector);
                 }
                 // Taken just before the settings area is appended, so the count equals its index:
                 // 3 with a tab bar, 2 without one.
                 nb::setattr(self, "param_loc", nb::int_((long) nb::len(children)));
                 children.append(self.attr("settings_area"));
                 children.append(self.attr("message_area"));
                 object custom = c["custom_widgets"].is_none() ? object(nb::list()) : kit::builtin("list")(c["custom_widgets"]);
                 children.append(html("div", "ml-auto d-flex align-center", custom));
                 // Called after `selected_item` is set, so the settings shown are those of the tab
                 // the new bar starts on, the first.
                 self.attr("_show_settings")();
                 object bar = g_v.attr("Sheet")(nb::arg("class_") = "d-flex flex-wrap align-center px-3 py-2",
                                                nb::arg("color") = "grey lighten-4", nb::arg("children") = children);
                 nb::setattr(self, "navigator_bar", bar);
                 return bar;
             },
             "The navigator: `title`, the selectors of `select_list`, the tab bar of `switch_dict` (with "
             "`tab_area`), the current tab's settings, the message container and the `custom_widgets`.");

    b.method("panel_template", {arg("self"), arg("navigator")}, [](Call& c) -> object {
        handle self = c.self();
        // The rows' negative margins reach past the body's padding: clipped, they
        // give the body no sideways scrolling (the cards stay whole).
        std::string style = "height: " + kit::str_of(self.attr("fixed_height")) + "px; overflow-y: " +
                            kit::str_of(self.attr("overflow_y")) + "; overflow-x: clip;";
        object errors = html("div", "", nb::list());
        object content = html("div", "d-flex flex-wrap", nb::list());
        object body = html("div", "pa-2", list_of({errors, content}), style.c_str());
        // Kept from here on as the place where `start_progress` and `end_progress` swap children.
        // Until it exists, both only count.
        nb::setattr(self, "content_area", content);
        object panel = g_panel_card(nb::arg("class_") = "velkor-panel",
                                    nb::arg("children") = list_of({nb::borrow(c["navigator"]), body}));
        // The root widget holds its panel: handlers may reach the panel only
        // weakly, and a shown panel must live as long as its widgets do.
        nb::setattr(panel, "_velkor_panel", self);
        // Both this and the flag below must be set before the drawing at the end, whose first
        // `start_progress` shows `whole_panel` early in a notebook cell.
        nb::setattr(self, "whole_panel", panel);
        nb::setattr(self, "_opening", nb::bool_(true));
        // What the selectors name now is what the panel works on.
        for (const char* name : kSelectors) velkor::panel::note_in_use(nb::getattr(self, name, nb::none()));
        // Without tabs or without data the frame is returned with an empty body;
        // `initialize_panel` can then be called once they are there.
        if (nb::len(object(self.attr("switch_dict"))) && !self.attr("ds").attr("data").is_none()) self.attr("initialize_panel")();
        return panel;
    }, "Build `whole_panel` around `navigator` and show the current tab when a dataset is loaded.");

    b.method("_show_tab", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object tab = self.attr("_current_tab")();
        if (tab.is_none()) return nb::none();
        object entry = self.attr("switch_dict")[tab];
        object panel_func = spec_get(entry, "panel_func");
        // Read before "panel_func" runs, since that may fill the area and a first drawing would
        // then pass for an old one. Each entry of `switch_dict` needs an "output_area" that has a
        // length: None would raise here.
        bool built = nb::len(object(spec_get(entry, "output_area"))) != 0;
        self.attr("_show_settings")();  // the tab's controls show while it computes
        run_tab_step(self, tab, [&] {
            // A tab drawn for the first time runs "panel_func" alone. A tab that was drawn before
            // and is marked stale runs "update_func" after it, to compute for the new selection.
            if (!panel_func.is_none()) panel_func();
            // A tab built before a change of selection computes again now.
            object stale = self.attr("stale_tabs");
            object update = spec_get(entry, "update_func");
            if (built && truthy(stale.attr("__contains__")(tab)) && !update.is_none()) update();
            // Reached only when the calls above succeed. After a failure the tab keeps its mark
            // and computes again the next time it is shown.
            stale.attr("discard")(tab);
        });
        // Shown a second time because the tab's function may have rebuilt its controls, which puts
        // new widgets in `setting_widgets`.
        self.attr("_show_settings")();
        return nb::none();
    });

    // ---- work in progress and failures ---------------------------------------------------
    b.method("start_progress", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        long depth = nb::cast<long>(kit::builtin("int")(nb::getattr(self, "progress_depth", nb::int_(0))));
        nb::setattr(self, "progress_depth", nb::int_(depth + 1));
        object content = self.attr("content_area");
        // Only the outermost call swaps the content. A nested one would save the indicator itself
        // as the content to bring back.
        if (depth == 0 && !content.is_none()) {
            // The early view is shown before the swap; it is a live widget, so the indicator set
            // next appears in it.
            show_while_opening(self);
            // A copy of what is visible now, needed by `end_progress` only when the panel has no
            // tab to take the content from.
            nb::setattr(self, "_shown_before_progress", kit::builtin("list")(content.attr("children")));
            nb::setattr(content, "children", list_of({self.attr("circular_progress")}));
        }
        return nb::none();
    }, "Show the progress indicator in place of the tab's content while work runs. Calls nest: the indicator "
       "stays until the outermost `end_progress`. Work of the cell that opens the panel shows the panel at once.");

    b.method("end_progress", {arg("self"), arg("error", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        long depth = nb::cast<long>(kit::builtin("int")(nb::getattr(self, "progress_depth", nb::int_(0)))) - 1;
        // An `end_progress` without a matching start is held at 0; a negative depth would keep the
        // next `start_progress` from showing the indicator.
        if (depth < 0) depth = 0;
        nb::setattr(self, "progress_depth", nb::int_(depth));
        object content = self.attr("content_area");
        if (depth == 0 && !content.is_none()) {
            // The tab is looked up now, not remembered from the start, so the content matches the
            // bar if the position changed during the work. Whatever a step wants shown must be in
            // the tab's "output_area", as children put directly in `content_area` are replaced
            // here.
            object tab = self.attr("_current_tab")();
            object shown = tab.is_none() ? nb::getattr(self, "_shown_before_progress", nb::list())
                                         : spec_get(self.attr("switch_dict")[tab], "output_area");
            nb::setattr(content, "children", kit::builtin("list")(shown));
        }
        // Written at any depth, so the failure of a nested step is reported even while outer work
        // still runs.
        if (!c["error"].is_none()) self.attr("show_failure")(c["error"]);
        return nb::none();
    }, "End a `start_progress`: the outermost call shows the current tab's content again. `error`, an exception "
       "the work ended with, is written in the panel.");

    b.method("show_failure", {arg("self"), arg("error")}, [](Call& c) -> object {
        return c.self().attr("show_message")(failure_text(c["error"]), true);
    }, "Write the message of the exception `error` in the panel, as an error.");

    b.method("invalidate_results", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object stale = self.attr("stale_tabs");
        for (auto [key, entry] : nb::borrow<nb::dict>(self.attr("switch_dict"))) {
            // With the result gone, `register_test_general` refuses until the tab has computed for
            // the new selection.
            entry["latest_result"] = nb::none();
            // Tabs not drawn yet are marked as well; their first drawing removes the mark without
            // a second computation. Nothing is redrawn here, so the caller has to show the current
            // tab itself.
            stale.attr("add")(key);
        }
        return nb::none();
    }, "After a change of dataset, model or data part: every tab drops its result, and a tab drawn before "
       "computes again when it is next shown.");

    b.method("initialize_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object selector = self.attr("selected_item");
        // The bar is rebuilt because `switch_dict` may have been filled or changed after
        // `navigator` ran. Its position is kept, and `_current_tab` handles one that no longer
        // exists.
        if (!selector.is_none()) {
            nb::list tabs;
            for (auto [key, entry] : nb::borrow<nb::dict>(self.attr("switch_dict"))) {
                nb::list inner;
                object icon = spec_get(entry, "icon");
                if (!icon.is_none())
                    inner.append(g_v.attr("Icon")(nb::arg("small") = true, nb::arg("left") = true,
                                                  nb::arg("children") = list_of({icon})));
                inner.append(kit::builtin("str")(spec_get(entry, "display_name")));
                tabs.append(g_v.attr("Tab")(nb::arg("children") = inner));
            }
            nb::setattr(selector, "children", tabs);
        }
        // Before `panel_template` there is no body to draw in, so the call stops once the bar is
        // up to date.
        if (self.attr("content_area").is_none()) return nb::none();
        self.attr("_show_tab")();
        return nb::none();
    }, "Rebuild the tab bar from `switch_dict` and draw the current tab (its \"panel_func\").");

    b.method("switch_tab_general", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle self = c.self();
        object selector = self.attr("selected_item");
        // Anything but an integer leaves the position alone, and the current tab is shown again.
        // The range is not tested here; `_current_tab` takes the first tab for a position outside
        // it.
        if (!selector.is_none() && PyLong_Check(c["data"].ptr())) nb::setattr(selector, "v_model", c["data"]);
        self.attr("_show_tab")();
        return nb::none();
    }, "Show the tab at position `data` of `switch_dict`.");

    b.method("show_message", {arg("self"), arg("message"), arg("error", false)}, [](Call& c) -> object {
        // An error stays as a dense, dismissible alert; a success is a snackbar.
        handle self = c.self();
        object widget;
        if (truthy(c["error"])) {
            widget = g_v.attr("Alert")(nb::arg("type") = "error", nb::arg("dense") = true, nb::arg("text") = true,
                                       nb::arg("dismissible") = true, nb::arg("class_") = "ma-1",
                                       nb::arg("children") = list_of({kit::builtin("str")(c["message"])}));
        } else {
            widget = g_component.attr("custom_snackbar")(kit::builtin("str")(c["message"]));
            // The snackbar is opened by its `v_model`; the alert above needs no such step.
            nb::setattr(widget, "v_model", nb::bool_(true));
        }
        // The message replaces the earlier one; what the panel placed there
        // itself (its own snackbar, say) stays.
        nb::setattr(widget, "_velkor_message", nb::bool_(true));
        // A new list is built and assigned, because a widget notices an assignment to `children`
        // but not a change inside the list it already holds.
        nb::list children;
        for (handle w : self.attr("message_area").attr("children"))
            if (!truthy(nb::getattr(w, "_velkor_message", nb::bool_(false)))) children.append(w);
        children.append(widget);
        nb::setattr(self.attr("message_area"), "children", children);
        return widget;
    }, "Show `message` in the navigator in place of the earlier one: an error alert, or a success snackbar.");

    b.method("register_test_general", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object name = g_component.attr("pending_register_name")();
        object tab = self.attr("_current_tab")();
        object result = tab.is_none() ? object(nb::none()) : spec_get(self.attr("switch_dict")[tab], "latest_result");
        // Covers a panel without tabs, a tab that has not computed, one whose last step failed and
        // one emptied by `invalidate_results`.
        if (result.is_none()) {
            self.attr("show_message")("There is no result to register in this tab yet.", true);
            return nb::none();
        }
        // With no name entered, the result's own `key` serves as the name.
        if (name.is_none()) name = kit::builtin("str")(result.attr("key"));
        try {
            self.attr("experiment").attr("register_vazuzovod")(nb::arg("name") = name, nb::arg("test_result") = result);
        } catch (nb::python_error& e) {
            // The failure is caught here and not through `run_tab_step`, which would drop
            // "latest_result": the result stays, and the user can try again, for example under
            // another name.
            if (!e.matches(PyExc_Exception)) throw;
            self.attr("show_failure")(nb::borrow(e.value()));
            return nb::none();
        }
        self.attr("show_message")(text("Registered as " + kit::str_of(name)));
        return nb::none();
    }, "Register the current tab's \"latest_result\" in the experiment under the name entered in the register "
       "dialog.");

    // ---- layout helpers ----------------------------------------------------------------
    b.method("display_card", {arg("self"), arg("widget"), arg("lg", 6), arg("padding_x", 2), arg("padding_y", 2)},
             [](Call& c) -> object {
                 // A padding is a Vuetify spacing step; True means 3, False none.
                 auto step = [](handle p) {
                     // Booleans must be tested first, since as text they would give a class such
                     // as "px-True". With `padding_x` True and `padding_y` 2 the classes are "px-3
                     // py-2".
                     if (PyBool_Check(p.ptr())) return std::string(p.ptr() == Py_True ? "3" : "0");
                     return kit::str_of(p);
                 };
                 std::string cls = "px-" + step(c["padding_x"]) + " py-" + step(c["padding_y"]);
                 // A list puts several widgets into one card, and it is copied, so a later change
                 // to the caller's list does not reach the card.
                 object children = PyList_Check(c["widget"].ptr()) ? kit::builtin("list")(c["widget"]) : object(list_of({nb::borrow(c["widget"])}));
                 // The card is as wide as its column whatever it holds (a chart or
                 // table follows it, and never widens the panel). Cards sharing a
                 // row stand side by side while the row gives each 480 px, and
                 // one below the other in a narrower row, whatever the window.
                 object card = g_v.attr("Card")(nb::arg("outlined") = true, nb::arg("class_") = text(cls),
                                                nb::arg("style_") = "contain: inline-size;", nb::arg("children") = children);
                 // Twelve, the full row, is assumed until `lg` proves to be a number, so a value
                 // that cannot be read gets no sharing style.
                 long lg = 12;
                 if (PyLong_Check(c["lg"].ptr()) || PyUnicode_Check(c["lg"].ptr())) {
                     try {
                         // `int()` also takes a number given as text, so "6" is handled like 6.
                         lg = nb::cast<long>(kit::builtin("int")(c["lg"]));
                     } catch (nb::python_error&) {
                         // not a number of columns: Vuetify's own reading of it stands
                     }
                 }
                 // The `min(100%, 480px)` lets a card become narrower than 480 px when the row
                 // itself is, so it does not stick out. At 12 columns there is no neighbour to
                 // share with and no style is set.
                 const char* shared = lg < 12 ? "flex: 1 1 0; min-width: min(100%, 480px); max-width: 100%;" : "";
                 // `lg` is passed on as it was given, because the number worked out above only
                 // decides the style.
                 return g_v.attr("Col")(nb::arg("cols") = 12, nb::arg("lg") = c["lg"], nb::arg("class_") = "pa-1",
                                        nb::arg("style_") = shared, nb::arg("children") = list_of({card}));
             },
             "A card holding `widget`, `lg` of 12 columns wide on large screens (two side by side by default).");

    b.method("flex_width", {arg("self"), arg("cols", 1), arg("rows", 1), arg("ratio", nullptr)}, [](Call& c) -> object {
        long cols = nb::cast<long>(c["cols"]);
        // Zero or a negative count is taken as one card, which also keeps the division below from
        // dividing by zero.
        if (cols < 1) cols = 1;
        // The row is taken as 1100 px with 24 px between cards, and the division drops the
        // fraction: one card gets 1100, two get (1100 - 24) / 2 = 538, three get 1052 / 3 = 350.
        return nb::int_((1100 - 24 * (cols - 1)) / cols);
    }, "Width in pixels of a chart in a row of `cols` cards.");

    b.method("flex_height", {arg("self"), arg("cols", 1), arg("rows", 1), arg("ratio", nullptr)}, [](Call& c) -> object {
        long cols = nb::cast<long>(c["cols"]), rows = nb::cast<long>(c["rows"]);
        if (cols < 1) cols = 1;
        if (rows < 1) rows = 1;
        // Height over width; without a `ratio` a chart is half as high as it is wide.
        double ratio = c["ratio"].is_none() ? 0.5 : nb::cast<double>(kit::to_float(c["ratio"]));
        // The same formula as in `flex_width`; the two must stay alike for the height to fit the
        // width a chart is given.
        long width = (1100 - 24 * (cols - 1)) / cols;
        // Charts that share a row are made 1.6 times higher than the ratio alone gives, as they
        // are narrow: one card gives 1100 * 0.5 = 550, two give 538 * 0.5 * 1.6 = 430.
        long height = (long) (width * ratio * (cols > 1 ? 1.6 : 1.0));
        // The share of the body left to each stacked chart, after 40 px are set aside: at the
        // default height of 600 one row has 560, two rows have 280 each and three have 186.
        long budget = (nb::cast<long>(kit::builtin("int")(c.self().attr("fixed_height"))) - 40) / rows;
        // The height is cut only while the share is above 200 px. One card with two rows goes from
        // 550 to 280; with three rows the share of 186 is too small to use, so the chart keeps its
        // 550.
        if (height > budget && budget > 200) height = budget;
        return nb::int_(height);
    }, "Height in pixels of a chart in a row of `cols` cards, `rows` charts stacked.");

    b.finish();
}
