// The data processing panel: one task-setting card (target, task type,
// sample weight and the feature table with its four settings popups) over
// the working dataset, and the dialog that rebuilds the preprocessing
// pipeline from the table, subsamples, splits and registers the processed
// dataset with a "preprocessing" tag recording every setting.
//
// The feature table is `summary_table` (one row per column, method cells "-"
// or the popup's text); the popups write into it, the "Run" button reads it.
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

// Kept for the life of the process (never released after shutdown).
handle g_pd, g_weakref, g_subsampling, g_imputation, g_binning, g_scaling, g_encoding, g_split_sample, g_data_process;

// These strings serve three ends at once: they are column names of `summary_table`, the header
// values of the popups' columns and the `kind` that add_step switches on. Their order here is the
// order in which _split_ adds the steps of one row, so a feature is imputed before it is binned,
// encoded or scaled. A further name would land in add_step's last branch, the scaling one, unless
// it got a branch there.
const char* const kMethods[] = {"imputation", "binning", "encoding", "scaling"};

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

// The length is passed along, so a text with a zero byte inside is not cut short there.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// Goes through Python's own `__contains__`, so the meaning follows the container: equality with an
// element for a list, a label for a pandas index, a key for a dict.
bool contains(handle container, handle item) { return truthy(container.attr("__contains__")(item)); }

// The feature table's column heads (the four method columns hold the popups).
nb::list table_headers() {
    nb::list heads;
    // A null `align` leaves the key out of the header. Note the sense of `sortable_key`: true
    // means that the key is written, and it is written as false, so true turns sorting off for
    // that column.
    auto head = [&](const char* title, const char* value, const char* align, bool sortable_key) {
        nb::dict h;
        h["text"] = title;
        if (align) h["align"] = align;
        h["value"] = value;
        if (sortable_key) h["sortable"] = false;
        heads.append(h);
    };
    // The second argument must match a key of the row records, which come from typed_rows and from
    // the "name" column that rows_for adds; a head with another value would find no cell to show.
    head("Feature", "name", "start", false);
    head("Type", "type", nullptr, false);
    head("Unique", "unique", nullptr, false);
    head("Missing", "missing", nullptr, false);
    head("Imputation", "imputation", nullptr, true);
    head("Binning", "binning", nullptr, true);
    head("Encoding", "encoding", nullptr, true);
    head("Scaling", "scaling", nullptr, true);
    return heads;
}

// "missing", "unique", "type" and the four method cells ("-") of one
// summary frame, indexed by the column name.
object typed_rows(handle frame, const char* type) {
    // The copy keeps the new columns out of the frame the summary handed over and makes the result
    // a frame of its own, which pandas can extend without a warning about writing into a slice.
    object out = frame[texts({"missing", "unique"})].attr("copy")();
    // A single value assigned to a column is spread over the rows, so this also works for a
    // dataset without columns of this type, where the frame has no rows.
    out["type"] = type;
    for (const char* k : kMethods) out[k] = "-";
    return out;
}

// Both summary frames stacked (numerical first), ready for a lookup by name.
object stacked_summary(handle ds) {
    object tables = ds.attr("summary")().attr("table");
    object both = g_pd.attr("concat")(
        list_of({typed_rows(tables["numerical"], "numerical"), typed_rows(tables["categorical"], "categorical")}));
    // concat keeps an index name only where the frames agree on it, so it is set here outright.
    nb::setattr(both.attr("index"), "name", nb::str("name"));
    return both;
}

// The rows of `stacked` for `names`, in that order, the index turned into
// the first column "name" over a fresh 0-based index.
object rows_for(handle stacked, handle names) {
    // `.loc` with a list returns the rows in the order of the list and raises KeyError for a label
    // that is not there. Callers therefore filter the names against the stacked index first. An
    // empty list is fine and gives a frame with the same columns and no rows.
    object picked = stacked.attr("loc")[names];
    nb::setattr(picked.attr("index"), "name", nb::str("name"));
    // reset_index names the new column after the index, which is why the index must be called
    // "name" by now; the table's first head and the later lookups by `table["name"]` depend on it.
    return picked.attr("reset_index")();
}

// A method cell as the dataset's method and parameter: "Constant: a b" gives
// ("constant", "ab"), "Most frequent" gives ("most_frequent", None).
std::pair<std::string, object> parse_cell(const std::string& cell) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which the bytes
    // of a non-ASCII letter can be when char is signed.
    auto lower = [](std::string s) {
        for (char& ch : s) ch = (char) std::tolower((unsigned char) ch);
        return s;
    };
    std::string method;
    object param = nb::none();
    // A colon marks a cell that carries a parameter. For "MinMax: [0, 1]" the spaces go first,
    // leaving "MinMax:[0,1]", which splits into the method "minmax" and the parameter text
    // "[0,1]". Without a colon the parameter stays None, which add_step tells apart from an empty
    // text.
    if (cell.find(':') != std::string::npos) {
        std::string packed;
        for (char ch : cell)
            if (ch != ' ') packed += ch;
        size_t colon = packed.find(':');
        method = lower(packed.substr(0, colon));
        std::string rest = packed.substr(colon + 1);
        // With no second colon, find returns npos and substr takes the whole rest.
        param = text(rest.substr(0, rest.find(':')));
    } else {
        method = lower(cell);
    }
    // The popup's labels are words; the dataset's strategies join them with "_".
    for (char& ch : method)
        if (ch == ' ') ch = '_';
    return {method, param};
}

// A text of the card as a number; what it is for goes into the error.
object to_number(handle value, const char* type, const std::string& what) {
    // None means that the cell had no parameter at all, and is reported as missing. An empty text,
    // as from a cell that ends in its colon, passes this test and fails in the conversion below,
    // with the other message.
    if (value.is_none()) kit::raise(PyExc_ValueError, what + " is missing");
    try {
        // Python's own constructor does the parsing, so texts and numbers are both accepted. As an
        // int, the text "5" gives 5 and "0.5" raises, while a real float 0.5 would be cut to 0.
        return kit::builtin(type)(value);
    } catch (nb::python_error&) {
        // The Python error is replaced by one that names the setting, since this text is what
        // _split_ puts on the card for the user.
        kit::raise(PyExc_ValueError, what + " must be a " + (std::string(type) == "int" ? "whole number" : "number") +
                                         ", got " + kit::repr_of(value));
    }
}

object to_int(handle value, const std::string& what) { return to_number(value, "int", what); }

// One pipeline step for the feature `name` from its method cell `cell`.
void add_step(handle ds, const std::string& kind, handle name, const std::string& cell) {
    auto [method, param] = parse_cell(cell);
    // The steps take a list of features, but here it holds one name: two columns may carry
    // different methods or parameters, so they are not grouped.
    nb::list features = list_of({nb::borrow(name)});
    std::string feature = kit::str_of(name);
    if (kind == "imputation") {
        // `fill_value` is None for a method without a parameter, and otherwise the text after the
        // colon, not converted: "Constant: 0" passes the text "0".
        ds.attr("impute_missing")(nb::arg("features") = features, nb::arg("method") = text(method),
                                  nb::arg("fill_value") = param);
    } else if (kind == "binning") {
        // Binning needs its parameter: a cell without a colon ends here with "The number of bins
        // of ... is missing".
        ds.attr("bin_numerical")(nb::arg("features") = features, nb::arg("method") = text(method),
                                 nb::arg("bins") = to_int(param, "The number of bins of " + feature));
    } else if (kind == "encoding") {
        // A parameter in an encoding cell is not used; the method alone decides.
        ds.attr("encode_categorical")(nb::arg("features") = features, nb::arg("method") = text(method));
    } else {
        // A scaling cell without a parameter passes None as its range.
        object range = nb::none();
        if (!param.is_none()) {
            // parse_cell has already removed the spaces, so "[0,1]" loses its brackets, splits
            // into "0" and "1" and becomes the tuple (0, 1). The length test must come before the
            // indexing below: "[0]" gives a single bound and gets a message that quotes the cell.
            // The bounds are read as whole numbers, so "0.5" is refused.
            object bounds = param.attr("strip")("[]").attr("split")(",");
            if (nb::len(bounds) < 2)
                kit::raise(PyExc_ValueError, "The min-max range of " + feature + " needs two bounds, got " + cell);
            range = nb::make_tuple(to_int(bounds[0], "The lower min-max bound of " + feature),
                                   to_int(bounds[1], "The upper min-max bound of " + feature));
        }
        ds.attr("scale_numerical")(nb::arg("features") = features, nb::arg("method") = text(method),
                                   nb::arg("minmax_range") = range);
    }
}

// Calling a weak reference gives the panel, or None once it is gone; callers test for None before
// they touch it.
object panel_of(handle ref) { return nb::borrow(ref)(); }

}  // namespace

VELKOR_MODULE(prep_view, m) {
    // The handles are filled while the module is imported, before the class is built, so the
    // methods can rely on them without a check.
    g_pd = kit::keep(kit::import("pandas"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    const char* widget_mod = "velkor.dashboard.custom_widgets.process";
    g_imputation = kit::keep(kit::import_attr(widget_mod, "ImputationWidget"));
    g_binning = kit::keep(kit::import_attr(widget_mod, "BinningWidget"));
    g_scaling = kit::keep(kit::import_attr(widget_mod, "ScalingWidget"));
    g_split_sample = kit::keep(kit::import_attr(widget_mod, "SplitAndSampleWidget"));
    g_encoding = kit::keep(kit::import_attr(widget_mod, "EncodingWidget"));
    g_data_process = kit::keep(kit::import_attr(widget_mod, "DataProcessWidget"));
    g_subsampling = kit::keep(kit::import_attr("velkor.data.subsampling.base", "SubSampling"));
    // The names below are there for Python code that looks them up on the module. The methods use
    // the kept handles instead, so replacing a module attribute does not change what the panel
    // builds.
    m.attr("pd") = nb::borrow(g_pd);
    m.attr("BasePanel") = base;
    m.attr("ImputationWidget") = nb::borrow(g_imputation);
    m.attr("BinningWidget") = nb::borrow(g_binning);
    m.attr("ScalingWidget") = nb::borrow(g_scaling);
    m.attr("SplitAndSampleWidget") = nb::borrow(g_split_sample);
    m.attr("EncodingWidget") = nb::borrow(g_encoding);
    m.attr("DataProcessWidget") = nb::borrow(g_data_process);
    m.attr("SubSampling") = nb::borrow(g_subsampling);
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "PrepView", {base}, "Panel for data processing");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false),
              arg("param_dict", nullptr).type("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 object self = nb::borrow(c.self());
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                       nb::arg("data_select_disable") = c["data_select_disable"],
                                                       nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")();
                 // Processing starts from the raw dataset: when the working
                 // dataset is one the experiment processed, the panel takes the
                 // raw one from the registry and leaves the working one alone.
                 object experiment = self.attr("experiment");
                 object tags = experiment.attr("get_mlflow_experiment")().attr("tags");
                 // A missing tag gives an empty text, and the length test below then skips the
                 // swap. The type test stands before the length test because the length of a
                 // non-text value, such as None, could raise.
                 object raw = tags.attr("get")("raw_dataset", "");
                 object current = self.attr("ds");
                 // The tag is split at its commas before the lookup so that whole names are
                 // compared. With "sales_pp,costs_pp" the name "sales" is not found, while a
                 // search in the unsplit text would have matched it as a part of "sales_pp".
                 if (!current.attr("data").is_none() && PyUnicode_Check(raw.ptr()) && nb::len(raw) &&
                     !current.attr("name").equal(raw) && contains(self.attr("dataset_list"), raw) &&
                     contains(tags.attr("get")("pp_datasets", "").attr("split")(","), current.attr("name"))) {
                     self.attr("load_experiment_data")(nb::arg("name") = raw);
                     // Loading changes the panel's dataset, not the choice shown, so the selector
                     // is set to the same name; _select_dataset_ later derives the proposed
                     // register name from this value.
                     nb::setattr(self.attr("dataset_select"), "v_model", raw);
                 }
                 // Read again, because the swap above may have put another dataset in place of the
                 // one held in `current`.
                 object ds = self.attr("ds");
                 if (!ds.attr("data").is_none()) ds.attr("reset_preprocess")();

                 nb::dict tab, tabs;
                 tab["panel_func"] = self.attr("_processing_panel");
                 tab["update_func"] = nb::none();
                 // The empty list is the sign for _processing_panel that the card has not been
                 // placed yet.
                 tab["output_area"] = nb::list();
                 tab["latest_result"] = nb::none();
                 tab["display_name"] = "Processing";
                 tabs["processing"] = tab;
                 nb::setattr(self, "switch_dict", tabs);

                 // A new list is made per call, so the four popups do not start out sharing one
                 // feature list.
                 auto popup = [](handle cls_) { return cls_(nb::arg("features") = nb::list(), nb::arg("disabled") = false); };
                 object imputation = popup(g_imputation), binning = popup(g_binning), scaling = popup(g_scaling),
                        encoding = popup(g_encoding);
                 object dialog = g_split_sample();
                 object dp = g_data_process(nb::arg("headers") = table_headers(), nb::arg("rows") = nb::list(),
                                            nb::arg("impute_widget") = imputation, nb::arg("binning_widget") = binning,
                                            nb::arg("encoding_widget") = encoding, nb::arg("scaling_widget") = scaling,
                                            nb::arg("other_setting_widget") = dialog,
                                            nb::arg("target_features") = nb::list());
                 nb::setattr(self, "dp", dp);
                 // The four popups report to one method, which tells them apart by its `ops_type`
                 // argument.
                 for (const object& p : {imputation, binning, scaling, encoding})
                     nb::setattr(p, "parent_set_func", self.attr("_set_preprocess_"));
                 nb::setattr(dialog, "parent_process_func", self.attr("_process_"));
                 nb::setattr(dialog, "parent_split_func", self.attr("_split_"));
                 nb::setattr(dp, "handle_select_feature_func", self.attr("_select_features_"));
                 nb::setattr(dp, "handle_change_feature_type", self.attr("_change_feature_type_"));
                 nb::setattr(dp, "update_table_func", self.attr("_update_table_"));
                 // show_panel looks at this list to decide between showing alerts and filling the
                 // card.
                 nb::setattr(self, "error_list", self.attr("get_loading_error")());
                 return nb::none();
             });

    b.method("_processing_panel", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object tab = self.attr("switch_dict")["processing"];
        // The card is the one widget made in __init__. A new dataset is shown by refilling its
        // attributes, so the tab's content need not be replaced.
        if (nb::len(object(tab["output_area"])) == 0) tab["output_area"] = list_of({self.attr("dp")});
        return nb::none();
    }, "Place the task-setting card in the tab (once; later calls keep the same card).");

    // ---- frame ---------------------------------------------------------------------------------
    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        object self = nb::borrow(c.self());
        // The handler reaches the panel through a weak reference, so binding it to the dataset
        // selector does not by itself keep the panel alive.
        object self_ref = g_weakref(self);
        object connect_data = kit::function(
            {"connect_data", "PrepView.show_panel.<locals>.connect_data", mod, {arg("widget"), arg("event"), arg("data")}},
            [self_ref](Call& cc) -> object {
                object panel = panel_of(self_ref);
                if (panel.is_none()) return nb::none();
                velkor::panel::handled(panel, [&] {
                    // The order counts: the dataset is loaded first, the alerts are cleared on the
                    // strength of its data, the frame is set up, and _select_dataset_ comes last
                    // because it reads the new `ds` and overwrites the card.
                    velkor::panel::load_chosen_data(panel, panel.attr("get_registered_data_name")(cc["data"]));
                    // The dataset loaded: the alerts of an earlier failure go.
                    if (nb::len(object(panel.attr("error_list"))) && !panel.attr("ds").attr("data").is_none()) {
                        nb::setattr(panel, "error_list", nb::list());
                        nb::setattr(panel.attr("whole_panel").attr("children")[1].attr("children")[0], "children", nb::list());
                    }
                    panel.attr("initialize_panel")();
                    panel.attr("_select_dataset_")();
                });
                return nb::none();
            });
        object nav = self.attr("navigator")(nb::arg("title") = "Data Processing",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select")}),
                                            nb::arg("tab_area") = false, nb::arg("custom_widgets") = nb::list());
        self.attr("panel_template")(nav);
        self.attr("initialize_panel")();
        object errors = self.attr("error_list");
        // This path through the widget tree is where the alerts sit, the same one connect_data
        // empties after a successful load. With errors present the first fill is skipped, and the
        // card is filled once the user picks a dataset.
        if (nb::len(errors)) nb::setattr(self.attr("whole_panel").attr("children")[1].attr("children")[0], "children", errors);
        else connect_data(nb::none(), nb::none(), nb::none());
        // Bound after the first fill, which went through a direct call with None as its data.
        self.attr("bind_dataset_select")(connect_data);
        return self.attr("whole_panel");
    }, "Get whole data process panel");

    // ---- dataset and feature table --------------------------------------------------------------
    b.method("_generate_summary_table_", {arg("self"), arg("excludes", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        object ds = self.attr("ds");
        // A list holding just None, which the callers pass when there is no sample weight,
        // excludes nothing, as no column name equals None.
        object excludes = c["excludes"].is_none() ? object(nb::list()) : nb::borrow(c["excludes"]);
        object stacked = stacked_summary(ds);
        // A column in neither summary (a date, say) has no row.
        nb::list names;
        // Walking the dataset's own names gives the rows its column order; the stacked summary by
        // itself has the numerical columns first. The index test also keeps rows_for from raising
        // on a column without a summary.
        for (handle name : ds.attr("all_feature_names"))
            if (!contains(excludes, name) && contains(stacked.attr("index"), name)) names.append(name);
        object table = rows_for(stacked, names);
        // Each call replaces the table that the popups write to and "Run" reads, with its method
        // cells back at "-". When two tables are built in a row, the later one is therefore the
        // one in force.
        nb::setattr(self, "summary_table", table);
        return table.attr("to_dict")("records");
    }, "Build the feature table of `ds` (one row per column, in the dataset's order, but those in `excludes`; "
       "method cells \"-\"), keep it as `summary_table` and return its rows as records.");

    b.method("_select_dataset_", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object ds = self.attr("ds"), dp = self.attr("dp");
        object names = kit::builtin("list")(ds.attr("all_feature_names"));
        object types = kit::builtin("list")(ds.attr("all_feature_types"));
        size_t n = nb::len(names);
        nb::setattr(dp, "target_features", names);
        // The weight can be picked from the columns but the last, which is the proposed target:
        // for "a", "b", "y" the choices are "a" and "b", with "y" as target. The test of `n`
        // guards the `n - 1`, which would wrap around at zero since `n` is unsigned.
        nb::setattr(dp, "sample_weights", n ? kit::builtin("list")(names).attr("__getitem__")(nb::slice(nb::int_(0), nb::int_((long) n - 1), nb::none())) : object(nb::list()));
        nb::setattr(dp, "target_feature", n ? object(names[n - 1]) : object(nb::none()));
        // The types are matched to the names by position, so they count only when both lists have
        // the same length; otherwise, and for an empty dataset, the task falls to
        // "Classification".
        bool numerical = n && nb::len(types) == n && types[n - 1].equal(nb::str("numerical"));
        nb::setattr(dp, "task_type", nb::str(numerical ? "Regression" : "Classification"));
        // Cleared before the tables below are built, as the second of them leaves out the column
        // named here.
        nb::setattr(dp, "sample_weight", nb::none());
        nb::setattr(dp, "rows", self.attr("_generate_summary_table_")());
        // Must stay after the call for `rows`: this call stores the table without the weight
        // column as `summary_table`, and that is the one a run has to read.
        nb::setattr(dp, "used_rows", self.attr("_generate_summary_table_")(list_of({dp.attr("sample_weight")})));
        // _split_ copies these entries into the settings it records with the processed dataset.
        nb::dict settings;
        settings["target_feature"] = dp.attr("target_feature");
        settings["task_type"] = dp.attr("task_type");
        settings["sample_weight"] = dp.attr("sample_weight");
        nb::setattr(dp, "settings", settings);
        nb::setattr(dp, "status", nb::str("init"));
        nb::setattr(dp, "msg", nb::none());
        for (const char* w : {"impute_widget", "binning_widget", "encoding_widget", "scaling_widget"})
            nb::setattr(dp.attr(w), "features", nb::list());
        object dialog = dp.attr("other_setting_widget");
        // Locked until _select_features_ receives at least one row, so a run cannot be started
        // from the dialog with nothing selected.
        nb::setattr(dialog, "disabled", nb::bool_(true));
        object registered = self.attr("get_registered_data_name")(self.attr("dataset_select").attr("v_model"));
        // The selector's name is preferred, then the dataset's own. For "sales" the proposal is
        // "sales_pp"; with neither name it is just "_pp".
        if (registered.is_none()) registered = ds.attr("name");
        std::string base_name = registered.is_none() ? std::string() : kit::str_of(registered);
        nb::setattr(dialog, "register_name", text(base_name + "_pp"));
        return nb::none();
    }, "Refill the task-setting card from `ds`: target (the last column) and its task type, no sample weight, the "
       "feature table, empty popups and a locked dialog proposing \"<dataset>_pp\".");

    b.method("_update_table_", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object dp = self.attr("dp");
        nb::setattr(dp, "rows", self.attr("_generate_summary_table_")());
        // As in _select_dataset_, the table without the weight column is built second so that it
        // stays behind as `summary_table`. The rebuild also puts the method cells back to "-", so
        // settings made before the change have to be chosen again.
        nb::setattr(dp, "used_rows", self.attr("_generate_summary_table_")(list_of({dp.attr("sample_weight")})));
        self.attr("_note_features_")();
        return nb::none();
    }, "Rebuild the rows after a new target or sample weight (the weight column leaves the shown table).");

    b.method("_change_feature_type_", {arg("self"), arg("feature"), arg("type_")}, [](Call& c) -> object {
        handle self = c.self();
        // The type is changed on the dataset before the rebuild, because a row's type is taken
        // from the summary frame its column turns up in, not from the old table.
        self.attr("ds").attr("set_feature_type")(c["feature"]["name"], c["type_"]);
        self.attr("_update_table_")();
        return nb::none();
    }, "Change the type of the row's column (\"numerical\" or \"categorical\") and rebuild the rows.");

    b.method("_select_features_", {arg("self"), arg("features")}, [](Call& c) -> object {
        handle self = c.self();
        object dp = self.attr("dp");
        nb::list active, numerical, categorical, all;
        // `active` collects plain names for the dataset, while the other lists hold the whole row
        // records that the popups work on. Binning is offered the numerical rows and encoding the
        // categorical ones; imputation and scaling get the full selection.
        for (handle row : c["features"]) {
            active.append(row["name"]);
            all.append(row);
            object type = row["type"];
            if (type.equal(nb::str("numerical"))) numerical.append(row);
            else if (type.equal(nb::str("categorical"))) categorical.append(row);
        }
        // Target and weight join the active columns even when their rows are not selected, since
        // _split_ hands this list to the dataset before it names them as target and weight.
        active.append(dp.attr("target_feature"));
        if (!dp.attr("sample_weight").is_none()) active.append(dp.attr("sample_weight"));
        nb::setattr(self, "active_features", active);
        nb::setattr(dp, "status", nb::str("init"));
        nb::setattr(dp.attr("impute_widget"), "features", all);
        nb::setattr(dp.attr("binning_widget"), "features", numerical);
        nb::setattr(dp.attr("encoding_widget"), "features", categorical);
        // A copy, so the scaling and imputation popups do not hold the same list object.
        nb::setattr(dp.attr("scaling_widget"), "features", kit::builtin("list")(all));
        nb::setattr(dp.attr("other_setting_widget"), "disabled", nb::bool_(nb::len(all) == 0));
        self.attr("_note_features_")();
        return nb::none();
    }, "Record the selected rows: the active features (selection, target, weight), the popups' features and "
       "whether the dialog can open.");

    b.method("_note_features_", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object dp = self.attr("dp");
        object target = dp.attr("target_feature"), weight = dp.attr("sample_weight");
        // What a run keeps: the active columns, but the target and the weight it sets now.
        nb::list features;
        // The default covers a call that comes before any selection, as when the target is changed
        // first; the note is then empty. The current target and weight are taken out because they
        // are named separately below, and a repeated name counts once.
        for (handle name : nb::getattr(self, "active_features", nb::list()))
            if (!nb::borrow(name).equal(target) && !nb::borrow(name).equal(weight) &&
                !contains(features, name))
                features.append(name);
        std::string note;
        if (nb::len(features)) {
            size_t n = nb::len(features);
            // With "a" and "b" selected, target "y" and no weight, the line reads "2 features will
            // be processed: a, b; the target: y."
            note = std::to_string(n) + (n == 1 ? " feature will" : " features will") + " be processed: " +
                   kit::str_of(nb::str(", ").attr("join")(kit::builtin("map")(kit::builtin("str"), features)));
            if (!target.is_none()) note += "; the target: " + kit::str_of(kit::builtin("str")(target));
            if (!weight.is_none()) note += "; the sample weight: " + kit::str_of(kit::builtin("str")(weight));
            note += ".";
        }
        nb::setattr(dp.attr("other_setting_widget"), "features_note", text(note));
        return nb::none();
    }, "The dialog's line saying what a run will process: the active features, then the target and the sample "
       "weight as they are now.");

    // ---- settings ------------------------------------------------------------------------------
    b.method("_set_preprocess_", {arg("self"), arg("ops_type"), arg("settings")}, [](Call& c) -> object {
        handle self = c.self();
        // A value that is not a text becomes an empty one and so falls into the check below, whose
        // message shows what was really passed.
        std::string kind = PyUnicode_Check(c["ops_type"].ptr()) ? kit::str_of(c["ops_type"]) : "";
        if (kind != "imputation" && kind != "binning" && kind != "encoding" && kind != "scaling")
            kit::raise(PyExc_ValueError, "The kind of a setting must be \"imputation\", \"binning\", \"encoding\" or "
                                         "\"scaling\", got " + kit::repr_of(c["ops_type"]));
        object table = self.attr("summary_table");
        object target = self.attr("dp").attr("target_feature");
        object names = table["name"];
        for (auto [k, v] : nb::borrow<nb::dict>(c["settings"])) {
            // The comparison gives a mask over the rows. A name without a row, such as a weight
            // column that has left the table, is passed over here; the lookup of the target's type
            // below takes the first match and would raise without one.
            object at = names.attr("__eq__")(k);
            if (!truthy(at.attr("any")())) continue;
            // A categorical target is never one-hot encoded nor scaled.
            if (nb::borrow(k).equal(target)) {
                object type = table.attr("loc")[nb::make_tuple(at, "type")].attr("iloc")[0];
                // The skipped cell keeps the text it had. Other encodings of a categorical target
                // are written as usual, and so are the remaining settings of the same popup.
                if (type.equal(nb::str("categorical")) && (nb::borrow(v).equal(nb::str("Onehot")) || kind == "scaling"))
                    continue;
            }
            // Written into the stored table in place, which is how the choice reaches the next
            // run; the records made below are for display.
            table.attr("loc")[nb::make_tuple(at, kind.c_str())] = v;
        }
        nb::setattr(self.attr("dp"), "used_rows", table.attr("to_dict")("records"));
        return nb::none();
    }, "Write a popup's texts (feature name to cell text) into column `ops_type` of the feature table and show it.");

    b.method("_process_", {arg("self")}, [](Call&) -> object { return nb::none(); },
             "\"Process and register\" was pressed: the dialog opens by itself; nothing to do.");

    // ---- apply, subsample, split, register -----------------------------------------------------
    b.method("_split_", {arg("self"), arg("other_settings")}, [](Call& c) -> object {
        handle self = c.self();
        object dp = self.attr("dp");
        // This is the caller's own dict, not a copy: the entries added below go into it, and the
        // whole of it is recorded as "global_settings".
        handle record = c["other_settings"];
        nb::setattr(dp, "msg", nb::none());
        nb::setattr(dp, "status", nb::str("processing"));
        // Set as the last step of registering, so the other panels are told of a change only when
        // the dataset was really registered.
        bool registered = false;
        try {
            object ds = self.attr("ds");
            // Drops the steps of an earlier run. Without it, a second "Run" on the same dataset
            // would add its steps to the old ones.
            ds.attr("reset_preprocess")();
            ds.attr("set_active_features")(self.attr("active_features"));
            ds.attr("set_task_type")(dp.attr("task_type"));
            ds.attr("set_target")(dp.attr("target_feature"));
            if (!dp.attr("sample_weight").is_none()) ds.attr("set_sample_weight")(dp.attr("sample_weight"));

            object table = self.attr("summary_table");
            // Every row takes its steps, the target's too: what the recipe
            // records is what was done.
            for (handle row : table.attr("to_dict")("records")) {
                // A row's steps are added in the order of `kMethods`, and the rows follow the
                // table; nothing is computed until preprocess() below.
                for (const char* kind : kMethods) {
                    object cell = row[kind];
                    std::string cell_text = kit::str_of(cell);
                    if (cell_text == "-") continue;
                    add_step(ds, kind, row["name"], cell_text);
                }
            }
            ds.attr("preprocess")();
            // Closed once the pipeline has run. An error before this point leaves the dialog as it
            // was, with the message on the card.
            nb::setattr(dp.attr("other_setting_widget"), "dialog", nb::bool_(false));

            for (auto [k, v] : nb::borrow<nb::dict>(dp.attr("settings"))) record[k] = v;
            record["active"] = self.attr("active_features");

            // The dialog's three parts are optional and are recognised by their key in the record.
            // They are taken in a fixed order: sampling, splitting, registering.
            if (contains(record, nb::str("sample"))) {
                object sample = record["sample"];
                if (!sample["method"].equal(nb::str("Random")))
                    kit::raise(PyExc_ValueError, "Unknown sampling method " + kit::repr_of(sample["method"]));
                // The ratio and the random state may come as texts from input fields, so both are
                // converted here; a bad one stops the run with a message that names it.
                object result = g_subsampling(ds).attr("subsample_random")(
                    nb::arg("dataset") = "main", nb::arg("sample_size") = to_number(sample["ratio"], "float", "The sample ratio"),
                    nb::arg("random_state") = to_int(sample["random_state"], "The sampling random state"));
                ds.attr("set_active_samples")(nb::arg("sample_idx") = result.attr("value")["sample_idx"]);
            }
            if (contains(record, nb::str("split"))) {
                object split = record["split"];
                ds.attr("set_random_split")(nb::arg("test_ratio") = to_number(split["ratio"], "float", "The test ratio"),
                                            nb::arg("random_state") = to_int(split["random_state"], "The split random state"));
            }
            if (contains(record, nb::str("register"))) {
                // `table` was built without the weight column, so its row is fetched from a new
                // summary and added at the end; the tag then describes that column too. Without a
                // weight `extra` is empty and adds no rows.
                object stacked = stacked_summary(ds);
                nb::list extra;
                object weight = dp.attr("sample_weight");
                for (handle name : ds.attr("all_feature_names"))
                    if (!weight.is_none() && nb::borrow(name).equal(weight) && contains(stacked.attr("index"), name))
                        extra.append(name);
                object rows = g_pd.attr("concat")(list_of({table, rows_for(stacked, extra)}),
                                                  nb::arg("ignore_index") = true);
                nb::dict preprocessing, tags;
                preprocessing["features"] = rows.attr("to_dict")("records");
                preprocessing["global_settings"] = record;
                tags["preprocessing"] = preprocessing;
                // The proposal "sales_pp" in the experiment "exp1" gives "sales_pp_exp1". A second
                // run with the same entry arrives at the same name, which is the case `override`
                // is passed for.
                object name = text(kit::str_of(record["register"]["name"]) + "_" +
                                   kit::str_of(self.attr("experiment").attr("name")));
                ds.attr("register")(nb::arg("name") = name, nb::arg("tags") = tags, nb::arg("override") = true);
                // From now on the processed table goes by its registered name,
                // so the models and results made on it are filed under it, and
                // it is the experiment's working dataset.
                nb::setattr(ds, "name", name);
                object experiment = self.attr("experiment");
                nb::setattr(experiment, "ds", ds);
                // The name may still be linked from an earlier run, so the link is taken off
                // before it is put on again.
                experiment.attr("unlink_dataset")(nb::arg("name") = name, nb::arg("pp") = true);
                experiment.attr("link_dataset")(nb::arg("name") = name, nb::arg("pp") = true);
                registered = true;
            }
        } catch (nb::python_error& e) {
            // The card says so; the panel stays usable for another run.
            object message = kit::builtin("str")(e.value());
            std::string shown = kit::str_of(message);
            // Some exceptions carry no text, for example a bare AssertionError(); the card then
            // shows the name of the type instead of an empty message.
            if (shown.empty()) shown = kit::str_of(e.type().attr("__name__"));
            nb::setattr(dp, "msg", text(shown));
            nb::setattr(dp, "status", nb::str("fail"));
            // Leaves before the "success" status and before the other panels are told.
            return nb::none();
        }
        nb::setattr(dp, "status", nb::str("success"));
        // The table changed in place under the panels opened on it before: they follow it whole.
        if (registered) self.attr("share_table_change")();
        return nb::none();
    }, "\"Run\" in the dialog: rebuild and run the pipeline from the feature table, subsample and split as "
       "chosen, register the processed dataset as \"<register name>_<experiment>\" with its \"preprocessing\" tag "
       "and link it to the experiment; the other open panels on the table follow it. The card shows "
       "\"processing\", then \"success\", or \"fail\" with the error.");

    b.finish();
}
