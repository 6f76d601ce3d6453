// The leaderboard: the registered models of the current dataset compared on
// its "train" and "test" parts, best first, each row with its parameters and
// a delete action.
//
// The panel completes its own copy of the model parameter catalogue, so two
// panels never write into one shared table.
#include <velkor/kit.h>

#include "handled.h"
#include "selection.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Filled once while the module is imported and kept from then on, so the lambdas below can use
// them without capturing them.
handle g_v, g_pd, g_deepcopy, g_weakref;

nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }
bool has(handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(key)); }
object str_of(handle v) { return kit::builtin("str")(v); }

object column(const char* text, const char* value) {
    nb::dict d;
    d["text"] = text;
    d["value"] = value;
    return d;
}

// A loaded version is named "<registered name>-<version>": the registered name.
object registered_name(handle model_name) {
    std::string s = kit::str_of(str_of(model_name));
    // The last dash is the one before the version, so a dash in the name itself survives:
    // "my-model-2" gives "my-model". A name without a dash gives an empty text.
    size_t at = s.rfind('-');
    s = at == std::string::npos ? std::string() : s.substr(0, at);
    return nb::str(s.c_str(), s.size());
}

// Cells the browser can take: numpy scalars become Python ones, a missing
// number becomes None.
object plain_records(handle frame) {
    nb::list out;
    // to_dict builds new dicts, so changing their cells below leaves the ranking frame as it is.
    for (handle rec : frame.attr("to_dict")("records")) {
        object row = nb::borrow(rec);
        for (handle key : kit::builtin("list")(row)) {
            object v = row[key];
            // Unpacked before the float test, because a numpy scalar such as float32 is not a
            // Python float and a NaN inside it would slip past. Both attributes are asked for, so
            // an object that merely has an `item` is left alone.
            if (nb::hasattr(v, "item") && nb::hasattr(v, "dtype")) v = v.attr("item")();
            // NaN is the one float that differs from itself. It has no form in standard JSON,
            // while None becomes null.
            if (PyFloat_Check(v.ptr()) && PyFloat_AsDouble(v.ptr()) != PyFloat_AsDouble(v.ptr())) v = nb::none();
            row[key] = v;
        }
        out.append(row);
    }
    return out;
}

}  // namespace

VELKOR_MODULE(ranking_view, m) {
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_pd = kit::keep(kit::import("pandas"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    m.attr("v") = g_v;
    m.attr("BasePanel") = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    object config = kit::import("velkor.dashboard.panels.config");
    // The methods read this and the names below from the module at the time of the call, so a
    // replacement set on the module takes effect the next time they are used.
    m.attr("MODEL_PARAM_DICT") = config.attr("MODEL_PARAM_DICT");
    m.attr("MODEL_NAME_GENERAL") = config.attr("MODEL_NAME_GENERAL");
    m.attr("VelkorRegisteredDataTable") =
        kit::import_attr("velkor.dashboard.custom_widgets.table", "VelkorRegisteredDataTable");
    m.attr("WorkspaceModelZoo") = kit::import_attr("velkor.models.workspace_model_zoo", "WorkspaceModelZoo");
    m.attr("WorkspaceVazuZovod") = kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod");
    m.attr("list_registered_models_") = kit::import_attr("velkor.utils.registry", "list_registered_models_");
    handle mod = m;
    std::string modname = kit::str_of(m.attr("__name__"));
    // Builds the qualified name Python itself would give a function defined inside a method, so
    // that the callbacks made here look like ordinary nested functions.
    auto qual = [](const char* method, const char* local) {
        return std::string("ModelRankingView.") + method + ".<locals>." + local;
    };

    kit::ClassBuilder b(m, "ModelRankingView", {m.attr("BasePanel")}, "Panel for registered models leaderboard");

    // The dataset's name is part of the zoo's experiment name, as in "sales:exp1", so a zoo
    // belongs to one dataset. That is why __init__ makes one and connect_data makes another after
    // a new dataset is loaded.
    auto make_zoo = [mod](handle self) {
        object ds = self.attr("ds");
        std::string name = kit::str_of(str_of(ds.attr("name"))) + ":" + kit::str_of(str_of(self.attr("experiment").attr("name")));
        return mod.attr("WorkspaceModelZoo")(ds, nb::arg("experiment_name") = nb::str(name.c_str(), name.size()));
    };

    b.method("__init__", {arg("self"), arg("experiment"), arg("data_select_disable", false), arg("param_dict", nullptr)},
             [mod, modname, qual, make_zoo, cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 nb::setattr(self, "model_zoo", make_zoo(self));
                 nb::dict inverse;
                 // Turns the catalogue of names around. If two keys had the same value, the later
                 // one would remain.
                 for (auto [key, value] : nb::borrow<nb::dict>(mod.attr("MODEL_NAME_GENERAL"))) inverse[value] = key;
                 nb::setattr(self, "inverse_name_dict", inverse);
                 object features = self.attr("experiment").attr("get_dataset_info")()["feature_names"];
                 // Without settings from the caller the panel starts from an empty "leaderboard"
                 // entry; given ones have already gone to the base class above.
                 if (c["param_dict"].is_none()) {
                     nb::dict params;
                     params["leaderboard"] = nb::dict();
                     nb::setattr(self, "param_dict", params);
                     self.attr("sort_out_param")();
                 }
                 nb::dict tab;
                 tab["display_name"] = "Training";
                 tab["panel_func"] = self.attr("_ranking_view");
                 tab["update_func"] = nb::none();
                 tab["icon"] = "mdi-application";
                 tab["output_area"] = nb::list();
                 tab["latest_result"] = nb::none();
                 nb::dict tabs;
                 // The key must stay "leaderboard": _ranking_view and connect_data look the tab up
                 // by it.
                 tabs["leaderboard"] = tab;
                 nb::setattr(self, "switch_dict", tabs);
                 // The panel's own copy of the catalogue, completed for this dataset.
                 object table = g_deepcopy(mod.attr("MODEL_PARAM_DICT"));
                 for (auto [cls_name, specs] : nb::borrow<nb::dict>(table)) {
                     // The two lists of monotone features need the columns of this dataset to
                     // choose from, which the shared catalogue cannot know. Models without such a
                     // parameter are passed over.
                     for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"})
                         if (has(specs, mono)) specs[mono]["info"] = features;
                     // The writes go into the inner `setting` dicts, so the dict being walked
                     // keeps its size, which Python requires during iteration.
                     for (auto [pname, setting] : nb::borrow<nb::dict>(specs)) {
                         // A missing "default" or "type" is passed on as None rather than raising
                         // KeyError.
                         setting["output"] = self.attr("render_param")(setting.attr("get")("default"), setting.attr("get")("type"));
                         // A label given in the catalogue wins; otherwise the parameter's own name
                         // is shown.
                         if (!has(setting, "label")) setting["label"] = pname;
                     }
                 }
                 nb::setattr(self, "model_param_dict", table);
                 nb::setattr(self, "distribution_msg", nb::none());
                 object out = mod.attr("VelkorRegisteredDataTable")(nb::arg("style_") = "width: 100%");
                 // The click handler is held by the table, which the panel holds in turn; the weak
                 // reference keeps this from becoming a cycle.
                 object self_ref = g_weakref(nb::borrow(self));
                 object delete_model = kit::function(
                     {"delete_model", qual("__init__", "delete_model"), modname, {arg("data")}},
                     [self_ref](Call& cc) -> object {
                         object panel = self_ref();
                         if (panel.is_none()) return nb::none();
                         // The table shows a progress bar while the model goes and the others are ranked again.
                         object table = panel.attr("leaderboard_out");
                         nb::setattr(table, "loading", nb::bool_(true));
                         velkor::panel::handled(panel, [&] {
                             try {
                                 // The row is a model of the dataset the panel shows.
                                 panel.attr("experiment").attr("delete_model")(nb::arg("name") = cc["data"]["Model"],
                                                                               nb::arg("dataset") = panel.attr("ds").attr("name"));
                                 // Comes after the deletion, so the ranking is built from the
                                 // models that are left.
                                 panel.attr("_refresh_table")();
                             } catch (...) {
                                 // The progress bar has to stop on failure too. The exception is
                                 // then thrown on unchanged, so that `handled` around this block
                                 // still receives it.
                                 nb::setattr(table, "loading", nb::bool_(false));
                                 throw;
                             }
                             nb::setattr(table, "loading", nb::bool_(false));
                         }, false);
                         return nb::none();
                     });
                 out.attr("on_click")(delete_model);
                 nb::setattr(self, "leaderboard_out", out);
                 // Stays None until _ranking_view builds the card.
                 nb::setattr(self, "register_card", nb::none());
                 return nb::none();
             });

    b.method("_refresh_table", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        // This has to run before the parameter dialogs are built at the end: it sets
        // `related_models`, and _get_registered_model_params reads that dict to cover the same
        // versions as the ranking.
        object table = self.attr("_get_registered_leaderboard")();
        object out = self.attr("leaderboard_out");
        // Rounding is for display and comes after the sort, so two models that both show 0.1235
        // are still ranked by their full scores.
        nb::setattr(out, "items", plain_records(table.attr("round")(4)));
        nb::list headers;
        // The heads follow the frame, whose score columns depend on the metrics found. An empty
        // ranking has no columns, which leaves the two fixed heads below.
        for (handle col : table.attr("columns")) {
            nb::dict d;
            d["text"] = col;
            d["value"] = col;
            headers.append(d);
        }
        // These two have no column in the frame; they stand for the parameter dialog and the
        // delete action of a row.
        headers.append(column("Parameter", "param"));
        headers.append(column("Delete", "delete"));
        nb::setattr(out, "headers", headers);
        nb::setattr(out, "item_to_edit", self.attr("_get_registered_model_params")());
        return nb::none();
    }, "Fill the table: the ranking, its columns and the parameter dialogs.");

    b.method("_ranking_view", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object entry = self.attr("switch_dict")["leaderboard"];
        // Content already placed is kept. connect_data empties this list when the dataset changes,
        // and that is what lets the code below run again.
        if (nb::len(object(entry["output_area"]))) return nb::none();
        object title = g_v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "text-subtitle1",
                                        nb::arg("style_") = "font-size: 20px",
                                        nb::arg("children") = list_of({nb::str("Registered Model Leaderboard")}));
        object row = g_v.attr("Row")(nb::arg("align") = "center", nb::arg("children") = list_of({self.attr("leaderboard_out")}));
        object card = g_v.attr("Card")(nb::arg("class_") = "px-4 pt-4 my-1", nb::arg("children") = list_of({title, row}));
        nb::setattr(self, "register_card", card);
        nb::list content = list_of({card, g_v.attr("Row")(nb::arg("align") = "center")});
        // Filled before the content is stored: if the ranking raises, the output area stays empty
        // and the next call tries again instead of stopping at the check above.
        self.attr("_refresh_table")();
        entry["output_area"] = content;
        return nb::none();
    });

    b.method("_get_registered_leaderboard", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        object zoo = self.attr("model_zoo");
        nb::list linked;
        object experiment = self.attr("experiment");
        if (!experiment.is_none()) {
            // With an experiment, the datasets that count are its raw one and the processed ones,
            // kept as one comma-separated text: "a_pp,b_pp" adds two names.
            linked.append(experiment.attr("get_mlflow_experiment")().attr("tags")["raw_dataset"]);
            object pp = experiment.attr("get_mlflow_experiment")().attr("tags")["pp_datasets"];
            for (handle part : pp.attr("split")(",")) linked.append(part);
        } else {
            // Without an experiment, the names of the registered datasets take the place of the
            // experiment's links.
            linked = nb::borrow<nb::list>(self.attr("ds").attr("list_registered_data")()["Name"].attr("tolist")());
        }
        object ds_name = self.attr("ds").attr("name");
        nb::dict related;
        // The newest version of each model registered for the dataset from
        // this experiment (any experiment's, for a panel without one).
        if (truthy(linked.attr("__contains__")(ds_name))) {
            object owner = experiment.is_none() ? object(nb::none()) : object(experiment.attr("name"));
            for (handle rec : mod.attr("list_registered_models_")(nb::arg("mlflow_client") = zoo.attr("mlflow_client"),
                                                                  nb::arg("format") = "records", nb::arg("dataset") = ds_name,
                                                                  nb::arg("experiment") = owner))
                related[rec["Name"]] = rec["Version"];
        }
        // Stored even when empty, so that the parameter dialogs do not go on using the models of
        // the previous dataset.
        nb::setattr(self, "related_models", related);
        nb::list models;
        for (auto [name, version] : related)
            models.append(zoo.attr("load_registered_model")(nb::arg("name") = name, nb::arg("version") = version));
        // Returns early with an empty frame, so _get_leaderboard is called with at least one
        // model.
        if (!nb::len(models)) return g_pd.attr("DataFrame")(nb::list());
        return self.attr("_get_leaderboard")(models);
    });

    b.method("_get_leaderboard", {arg("self"), arg("model_list")}, [mod](Call& c) -> object {
        handle self = c.self();
        object suite = mod.attr("WorkspaceVazuZovod")(self.attr("ds"), nb::arg("models") = c["model_list"]);
        object value = suite.attr("compare_accuracy_table")(nb::arg("train_dataset") = "train",
                                                            nb::arg("test_dataset") = "test", nb::arg("metric") = nb::none())
                           .attr("value");
        nb::list rows, columns;
        for (auto [name, scores] : nb::borrow<nb::dict>(value)) {
            // The heads are started afresh for each model and those of the last one label the
            // frame. This relies on the compared models reporting the same metrics in the same
            // order, as the models of one dataset and task do.
            columns = list_of({nb::str("Model")});
            nb::list row = list_of({registered_name(name)});
            // The comparison gives each model's scores by data part, then metric.
            object train = scores["train"], test = scores["test"];
            for (handle metric : train) {
                std::string mname = kit::str_of(str_of(metric));
                // Other metrics are left out. If a model reports MSE and R2, its row gets two
                // scores, under "train MSE" and "test MSE".
                if (mname != "MSE" && mname != "MAE" && mname != "AUC" && mname != "ACC") continue;
                // Cells and heads are added in the same order, train before test; change one pair
                // and the other has to follow, or scores end up under the wrong head.
                row.append(train[metric]);
                row.append(test[metric]);
                columns.append(nb::str(("train " + mname).c_str()));
                columns.append(nb::str(("test " + mname).c_str()));
            }
            rows.append(row);
        }
        object frame = g_pd.attr("DataFrame")(rows, nb::arg("columns") = columns);
        object cols = frame.attr("columns");
        // A lower error is better, so MSE sorts upwards, while AUC sorts downwards. MSE is tried
        // first, and with neither column the order of the comparison stays. The stable sort keeps
        // models with equal scores in that order as well.
        if (truthy(cols.attr("__contains__")("test MSE")))
            frame = frame.attr("sort_values")("test MSE", nb::arg("ascending") = true, nb::arg("kind") = "stable");
        else if (truthy(cols.attr("__contains__")("test AUC")))
            frame = frame.attr("sort_values")("test AUC", nb::arg("ascending") = false, nb::arg("kind") = "stable");
        return frame;
    });

    b.method("_get_registered_model_params", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object zoo = self.attr("model_zoo");
        object table = self.attr("model_param_dict");
        nb::dict result;
        // The parameters of the versions the table ranks.
        for (auto [name, version] : nb::borrow<nb::dict>(self.attr("related_models"))) {
            nb::list rows;
            object model = zoo.attr("load_registered_model")(nb::arg("name") = name, nb::arg("version") = version);
            object cls_name = model.attr("__class__").attr("__name__");
            // A model whose class is not in the catalogue still gets its entry below, with no
            // parameter rows, so a lookup by its name works.
            if (has(table, kit::str_of(cls_name).c_str())) {
                object setting = table[cls_name];
                for (handle item : model.attr("get_params")().attr("items")()) {
                    // get_params may return more than the catalogue describes; the dialog lists
                    // the parameters found in both.
                    if (!truthy(setting.attr("__contains__")(item[0]))) continue;
                    // Texts are shown as they are and other values through Python's str, so 0.1
                    // becomes "0.1" and None becomes "None".
                    rows.append(list_of({nb::borrow(item[0]),
                                         PyUnicode_Check(item[1].ptr()) ? nb::borrow(item[1]) : str_of(item[1])}));
                }
            }
            nb::dict entry;
            entry["desserts"] = rows;
            entry["headers"] = list_of({nb::str("Parameter"), nb::str("Value")});
            // Keyed by the registered name without the version, the same form the "Model" column
            // has after registered_name.
            result[name] = entry;
        }
        return result;
    });

    b.method("show_panel", {arg("self")}, [modname, qual, make_zoo](Call& c) -> object {
        handle self = c.self();
        object nav = self.attr("navigator")(nb::arg("title") = "Model Training",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select")}));
        self.attr("panel_template")(nav);
        self.attr("initialize_panel")();
        // As with the delete handler, the callback holds the panel weakly and does nothing once it
        // is gone.
        object self_ref = g_weakref(nb::borrow(self));
        object connect_data = kit::function(
            {"connect_data", qual("show_panel", "connect_data"), modname, {arg("widget"), arg("event"), arg("data")}},
            [self_ref, make_zoo](Call& cc) -> object {
                object panel = self_ref();
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                    velkor::panel::load_chosen_data(panel, panel.attr("get_registered_data_name")(cc["data"]));
                    // The new zoo is made after the load, as its name is read from the dataset the
                    // panel now holds, and before initialize_panel, since ranking the models goes
                    // through it.
                    nb::setattr(panel, "model_zoo", make_zoo(panel));
                    // The table is rebuilt for the new dataset.
                    panel.attr("switch_dict")["leaderboard"]["output_area"] = nb::list();
                    panel.attr("initialize_panel")();
                });
                return nb::none();
            });
        self.attr("bind_dataset_select")(connect_data);
        return self.attr("whole_panel");
    }, "Get whole model panel");

    b.finish();
}
