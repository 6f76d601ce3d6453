// The widgets of the data processing page: the four per-column settings
// popups (imputation, encoding, scaling, binning), the split-and-sample
// dialog and the data-processing card that holds them. They hold no data and
// compute nothing: the owner fills their lists and receives the user's
// choices through its callback slots.
#include <velkor/widget.h>

#include <functional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Package that holds the .vue files. Each class below reads its template once, while the module is
// being set up, not per widget instance.
const char* const kPkg = "velkor.dashboard.custom_widgets";

// What a handler assigns: False to a flag, or a new empty list.
struct Reset {
    // Kept as a bare pointer inside handlers that live as long as the class, so it has to point to
    // a string literal or other lasting text.
    const char* attr;
    bool to_list;
};

// A handler that optionally type-checks its text argument and then clears
// the given choices, in order.
void clearing_handler(kit::ClassBuilder& b, const char* name, const char* param, bool check_text,
                      std::vector<Reset> resets) {
    // The name is copied into a string because the handler runs long after this call has returned.
    // The argument itself is at most checked and is not stored: the handler only clears other
    // traits.
    std::string p = param;
    b.method(name, {arg("self"), arg(param)}, [p, check_text, resets](Call& c) -> object {
        // The check comes before the first assignment, so a refused argument leaves the choices as
        // they were.
        if (check_text) kit::check_str(c[p.c_str()], p.c_str());
        // The list is created on every call, so two widgets never share one. Both branches are
        // turned into object because the conditional operator needs a common type.
        for (const Reset& r : resets) nb::setattr(c.self(), r.attr, r.to_list ? object(nb::list()) : object(nb::bool_(false)));
        return nb::none();
    });
}

// One "apply to all" choice of a popup: its flag and the feature type it
// selects (empty: every feature).
struct Choice {
    const char* flag;
    // Compared with the "type" entry of each feature, so it must be spelled as the feature rows
    // spell it, such as "numerical" or "categorical".
    const char* type;
};

// Describes what differs between the four popups, so that add_set_action can give them one shared
// set action. The character pointers have to be literals, since the description is copied into a
// handler that outlives the setup code.
struct Popup {
    const char* kind;
    std::vector<Choice> choices;  // in precedence order
    // Trait with the names picked one by one; it is read only when no flag in `choices` is set.
    const char* list_attr;
    // Builds the setting text from the popup's current traits. It is called once per "Set", so
    // every chosen feature gets the same text.
    std::function<object(handle self)> text;
    std::vector<Reset> reset;  // after the hand-over
    bool clear_const = false;  // the imputation popup also clears its fill value
};

// Converting the result to an object performs the lookup here and now, so a feature row without
// the key raises at this point instead of later.
object get_item(handle mapping, const char* key) { return mapping[key]; }

// The set action: setting text, feature selection, merge into `settings`,
// hand-over to `parent_set_func`, reset.
void add_set_action(kit::ClassBuilder& b, Popup popup) {
    // The popup description is captured by value. As an example, binning with `all` set, method
    // "Uniform", 10 bins and the features age (numerical) and city (categorical) writes only
    // "age": "Uniform: 10" into `settings`, then calls parent_set_func("binning", settings).
    b.method("vue_set", {arg("self"), arg("data", nullptr)}, [popup](Call& c) -> object {
        handle self = c.self();
        // The text is taken first, before anything is written or reset, so it reflects the traits
        // as the user left them.
        object text = popup.text(self);
        nb::list names;
        bool chosen = false;
        for (const Choice& ch : popup.choices) {
            // Python's bool() comes first because nanobind casts only True and False to a C++
            // bool; a flag holding None then counts as not set.
            if (!nb::cast<bool>(kit::builtin("bool")(nb::getattr(self, ch.flag)))) continue;
            // Recorded even if no feature matches the type. A set flag with no matching feature
            // therefore changes nothing, rather than falling back to the names picked one by one.
            chosen = true;
            for (handle item : nb::getattr(self, "features")) {
                // An empty type skips the comparison, so every feature is taken.
                if (*ch.type) {
                    object type = get_item(item, "type");
                    if (!type.equal(nb::str(ch.type))) continue;
                }
                names.append(get_item(item, "name"));
            }
            // The first set flag wins and later ones are ignored, which is why the order of
            // `choices` matters when two flags are set at once.
            break;
        }
        if (!chosen) {
            object listed = nb::getattr(self, popup.list_attr);
            // A list trait holding None is treated like an empty one. With no names at all, the
            // hand-over and the reset below still take place and `settings` goes out unchanged.
            if (!listed.is_none())
                for (handle name : listed) names.append(name);
        }
        object settings = nb::getattr(self, "settings");
        // Entries are written into the existing mapping, so settings of features not chosen this
        // time stay in place, and a feature chosen again gets the new text.
        for (handle name : names) settings[name] = text;
        // Called before the reset on purpose: if the callback raises, the lines below do not run
        // and the popup stays open with its choice intact.
        nb::getattr(self, "parent_set_func")(popup.kind, settings);
        for (const Reset& r : popup.reset) nb::setattr(self, r.attr, r.to_list ? object(nb::list()) : object(nb::bool_(false)));
        if (popup.clear_const) nb::setattr(self, "const_val", nb::none());
        return nb::none();
    }, "\"Set\": writes the setting text of every chosen feature into `settings` and hands the whole mapping "
       "to `parent_set_func` with the popup's kind, then clears the choice and closes the popup.");
}

std::string text_of(handle v) { return kit::str_of(v); }

// The method "None" means no processing and is written as "-"; any other method is written under
// its own name, so "Onehot" stays "Onehot".
object method_text(handle self, const char* attr) {
    object method = nb::getattr(self, attr);
    if (method.equal(nb::str("None"))) return nb::str("-");
    return nb::str(text_of(method).c_str());
}

// Text typed into a whole-number field: a trait value, or nothing when the
// text is not a whole number.
object whole_number(handle text) {
    std::string s = text_of(text);
    size_t a = s.find_first_not_of(" \t"), z = s.find_last_not_of(" \t");
    // Covers both empty text and text made only of blanks. Past this line the trimmed text has at
    // least one character, so reading s[0] is valid.
    if (a == std::string::npos) return nb::none();
    s = s.substr(a, z - a + 1);
    // Skips one leading sign. " -12 " gives -12 and "+7" gives 7, while "-", "1.5" and "1e3" give
    // None.
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return nb::none();
    // Python's int does the conversion, so a long number does not overflow a C++ integer on the
    // way.
    return kit::builtin("int")(nb::str(s.c_str()));
}

}  // namespace

VELKOR_MODULE(process, m) {
    vw::Traits t;
    object v = kit::import("ipyvuetify");
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = v;
    m.attr("widgets") = kit::import("ipywidgets");
    object base = v.attr("VuetifyTemplate");
    // Builds a new Python list on each call, so no two traits share a default list.
    auto text_list = [](std::initializer_list<const char*> xs) {
        nb::list l;
        for (const char* x : xs) l.append(nb::str(x));
        return l;
    };
    auto flag = [&](bool dflt = false) { return t.boolean(dflt, true); };

    {
        kit::ClassBuilder b(m, "BinningWidget", {base},
                            "The binning popup of the feature table: a method (\"Uniform\", \"Quantile\" or \"None\") "
                            "and a number of bins for the chosen numerical features; \"Set\" hands the setting "
                            "texts (\"Uniform: 10\", \"-\") to `parent_set_func` with the kind \"binning\".");
        // The rows that "Set" filters; each needs a "name" and a "type" entry. The owner fills the
        // list.
        b.attr("features", t.list());
        b.attr("binning_methods", t.list_of_text(text_list({"Uniform", "Quantile", "None"})));
        b.attr("selected_features", t.list_of_text(nb::list()));
        b.attr("binning_method", t.unicode("Uniform"));
        b.attr("number_bins", t.unicode("10"));
        b.attr("show", flag());
        b.attr("all", flag());
        b.attr("disabled", flag());
        b.attr("settings", t.dict(true));
        vw::add_slot(b, "parent_set_func");
        // The handlers keep the two ways of choosing apart: `all` and the list of single names
        // clear each other, and a new method clears both. Their argument is not looked at beyond
        // the text check, so switching `all` off empties the list as well.
        clearing_handler(b, "vue_select_method", "method", true, {{"all", false}, {"selected_features", true}});
        clearing_handler(b, "vue_select_all_features", "all", false, {{"selected_features", true}});
        clearing_handler(b, "vue_select_features", "fs", false, {{"all", false}});
        // `all` means all numerical features here, as binning does not apply to categorical ones.
        // The number of bins is text and goes out as typed, so "Quantile" with "5" becomes
        // "Quantile: 5"; for the method "None" it is left out and the text is "-".
        add_set_action(b, Popup{"binning", {{"all", "numerical"}}, "selected_features",
                                [](handle self) -> object {
                                    object method = nb::getattr(self, "binning_method");
                                    if (method.equal(nb::str("None"))) return nb::str("-");
                                    std::string s = text_of(method) + ": " + text_of(nb::getattr(self, "number_bins"));
                                    return nb::str(s.c_str());
                                },
                                {{"all", false}, {"show", false}, {"selected_features", true}}});
        vw::add_template(b, vw::read_template(kPkg, "binning.vue"));
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "ScalingWidget", {base},
                            "The scaling popup of the feature table: \"Standardize\", \"Minmax\" (range `scale_min` "
                            "to `scale_max`) or \"None\"; \"Set\" hands the setting texts (\"Standardize\", "
                            "\"Minmax: [0, 1]\", \"-\") to `parent_set_func` with the kind \"scaling\".");
        b.attr("features", t.list());
        b.attr("scaling_methods", t.list_of_text(text_list({"Standardize", "Minmax", "None"})));
        b.attr("selected_features", t.list_of_text(nb::list()));
        b.attr("scaling_method", t.unicode("Standardize"));
        b.attr("scale_min", t.integer(0));
        b.attr("scale_max", t.integer(1));
        b.attr("show", flag());
        b.attr("all", flag());
        b.attr("disabled", flag());
        b.attr("numerical_only", flag());
        b.attr("settings", t.dict(true));
        vw::add_slot(b, "parent_set_func");
        // With two flags and a list there are three ways of choosing. Each handler below clears
        // the two it does not stand for, so a new flag has to be added to all of these lists and
        // to the reset list of the set action.
        clearing_handler(b, "vue_select_method", "method", true,
                         {{"all", false}, {"numerical_only", false}, {"selected_features", true}});
        clearing_handler(b, "vue_select_all_features", "all", false, {{"selected_features", true}, {"numerical_only", false}});
        clearing_handler(b, "vue_select_all_numerical_features", "all", false, {{"selected_features", true}, {"all", false}});
        clearing_handler(b, "vue_select_features", "fs", false, {{"all", false}, {"numerical_only", false}});
        b.method("vue_set_bound", {arg("self"), arg("data")}, [](Call& c) -> object {
            // The "Min" and "Max" fields: a whole number replaces the bound,
            // any other text leaves it as it was.
            handle data = c["data"];
            std::string bound = text_of(data["bound"]);
            // Only the two range traits can be set this way; any other name is ignored without an
            // error.
            if (bound != "scale_min" && bound != "scale_max") return nb::none();
            object value = whole_number(data["text"]);
            // With scale_max at 1, the text "5" sets it to 5, while "5.5" or an empty field keeps
            // the 1.
            if (!value.is_none()) nb::setattr(c.self(), bound.c_str(), value);
            return nb::none();
        }, "Text typed into the \"Min\" or \"Max\" field ({\"bound\": trait name, \"text\": typed text}).");
        // `all` has an empty type and takes every feature whatever its type; `numerical_only` is
        // looked at only when `all` is off.
        add_set_action(b, Popup{"scaling", {{"all", ""}, {"numerical_only", "numerical"}}, "selected_features",
                                [](handle self) -> object {
                                    object method = nb::getattr(self, "scaling_method");
                                    // Only this method carries a range in its text: bounds 0 and 1
                                    // give "Minmax: [0, 1]". The others share method_text.
                                    if (method.equal(nb::str("Minmax"))) {
                                        std::string s = "Minmax: [" + text_of(nb::getattr(self, "scale_min")) + ", " +
                                                        text_of(nb::getattr(self, "scale_max")) + "]";
                                        return nb::str(s.c_str());
                                    }
                                    return method_text(self, "scaling_method");
                                },
                                {{"all", false}, {"numerical_only", false}, {"show", false}, {"selected_features", true}}});
        vw::add_template(b, vw::read_template(kPkg, "scaling.vue"));
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "EncodingWidget", {base},
                            "The encoding popup of the feature table: \"Ordinal\", \"Onehot\" or \"None\" for the "
                            "chosen categorical features; \"Set\" hands the setting texts to `parent_set_func` with "
                            "the kind \"encoding\".");
        b.attr("features", t.list());
        b.attr("encoding_methods", t.list_of_text(text_list({"Ordinal", "Onehot", "None"})));
        b.attr("encoding_method", t.unicode("Ordinal"));
        b.attr("selected_features", t.list_of_text(nb::list()));
        b.attr("show", flag());
        b.attr("all", flag());
        b.attr("disabled", flag());
        b.attr("settings", t.dict(true));
        vw::add_slot(b, "parent_set_func");
        clearing_handler(b, "vue_select_method", "method", true, {{"all", false}, {"selected_features", true}});
        clearing_handler(b, "vue_select_all_features", "all", false, {{"selected_features", true}});
        clearing_handler(b, "vue_select_features", "fs", false, {{"all", false}});
        // Here `all` stands for all categorical features, and the text is the bare method name or
        // "-", as no encoding takes a parameter.
        add_set_action(b, Popup{"encoding", {{"all", "categorical"}}, "selected_features",
                                [](handle self) { return method_text(self, "encoding_method"); },
                                {{"all", false}, {"show", false}, {"selected_features", true}}});
        vw::add_template(b, vw::read_template(kPkg, "encoding.vue"));
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "ImputationWidget", {base},
                            "The imputation popup of the feature table: \"Mean\", \"Median\", \"Most frequent\", "
                            "\"Constant\" (with `const_val`) or \"None\"; \"Set\" hands the setting texts (\"Mean\", "
                            "\"Constant: 0\", \"-\") to `parent_set_func` with the kind \"imputation\".");
        b.attr("features", t.list());
        b.attr("impute_methods", t.list_of_text(text_list({"Mean", "Median", "Most frequent", "Constant", "None"})));
        b.attr("impute_method", t.unicode("Mean", true));
        b.attr("const_val", t.unicode("", true));
        b.attr("impute_features", t.list_of_text(nb::list()));
        b.attr("show", flag());
        b.attr("all", flag());
        b.attr("numerical_only", flag());
        b.attr("categorical_only", flag());
        b.attr("disabled", flag());
        b.attr("settings", t.dict(true));
        vw::add_slot(b, "parent_set_func");
        // The same exclusion as in the other popups, with three flags and the list: each handler
        // clears the three choices it does not stand for, and a new method clears all four.
        clearing_handler(b, "vue_select_impute_method", "method", true,
                         {{"all", false}, {"numerical_only", false}, {"categorical_only", false}, {"impute_features", true}});
        clearing_handler(b, "vue_select_all_features", "all", false,
                         {{"numerical_only", false}, {"categorical_only", false}, {"impute_features", true}});
        clearing_handler(b, "vue_select_numerical_features", "all", false,
                         {{"all", false}, {"categorical_only", false}, {"impute_features", true}});
        clearing_handler(b, "vue_select_categorical_features", "all", false,
                         {{"numerical_only", false}, {"all", false}, {"impute_features", true}});
        clearing_handler(b, "vue_select_impute_features", "fs", false,
                         {{"all", false}, {"numerical_only", false}, {"categorical_only", false}});
        // Fields are given in declaration order. The closing true is clear_const, so the fill
        // value goes back to None after each "Set" and is not carried over to the next feature.
        Popup popup{"imputation",
                   {{"all", ""}, {"numerical_only", "numerical"}, {"categorical_only", "categorical"}},
                   "impute_features",
                   [](handle self) -> object {
                       object method = nb::getattr(self, "impute_method");
                       // The fill value matters only for this method: a const_val of "0" gives
                       // "Constant: 0", and with any other method it stays out of the text.
                       if (method.equal(nb::str("Constant"))) {
                           std::string s = "Constant: " + text_of(nb::getattr(self, "const_val"));
                           return nb::str(s.c_str());
                       }
                       return method_text(self, "impute_method");
                   },
                   {{"all", false}, {"numerical_only", false}, {"categorical_only", false}, {"show", false},
                    {"impute_features", true}},
                   true};
        add_set_action(b, popup);
        vw::add_template(b, vw::read_template(kPkg, "imputation.vue"));
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "SplitAndSampleWidget", {base},
                            "The \"Process and register\" button and its dialog: subsampling (method, ratio, random "
                            "state), train-test split (test ratio, random state) and the register name. \"Run\" hands "
                            "one settings dictionary, its values the fields' texts, to `parent_split_func`.");
        b.attr("dialog", flag(false));
        b.attr("split", flag(true));
        b.attr("sample", flag(false));
        // Starts as true, unlike the `disabled` flag of the popups, and no handler of this class
        // changes it, so it is up to the owner to switch it off.
        b.attr("disabled", flag(true));
        b.attr("sample_methods", t.list_of_text(text_list({"Random"})));
        b.attr("sample_method", t.unicode("Random", true));
        b.attr("sample_ratio", t.unicode("0.2", true));
        b.attr("sample_random_state", t.unicode("0", true));
        b.attr("split_ratio", t.unicode("0.2", true));
        b.attr("split_random_state", t.unicode("0", true));
        b.attr("register_name", t.unicode("", true));
        b.attr("features_note", t.unicode(""));  // what a run will process, written by the panel
        vw::add_slot(b, "parent_process_func");
        vw::add_slot(b, "parent_split_func");
        b.method("vue_process", {arg("self"), arg("data", nullptr)}, [](Call& c) -> object {
            // Sets no trait itself; what the press leads to is decided by the callback.
            nb::getattr(c.self(), "parent_process_func")();
            return nb::none();
        }, "\"Process and register\" was pressed: calls `parent_process_func`.");
        b.method("vue_split_func", {arg("self"), arg("data", nullptr)}, [](Call& c) -> object {
            handle self = c.self();
            // Goes through Python's bool() for the same reason as in add_set_action: a flag may
            // hold something other than True or False.
            auto truthy = [&](const char* a) { return nb::cast<bool>(kit::builtin("bool")(nb::getattr(self, a))); };
            // With the defaults the result is {"split": {"ratio": "0.2", "random_state": "0"},
            // "register": {"name": ""}}. A step that is switched off has no key at all, so the
            // receiver has to test for the key, and it has to convert the numbers from text
            // itself.
            nb::dict settings;
            if (truthy("split")) {
                nb::dict d;
                d["ratio"] = nb::getattr(self, "split_ratio");
                d["random_state"] = nb::getattr(self, "split_random_state");
                settings["split"] = d;
            }
            if (truthy("sample")) {
                nb::dict d;
                d["method"] = nb::getattr(self, "sample_method");
                d["ratio"] = nb::getattr(self, "sample_ratio");
                d["random_state"] = nb::getattr(self, "sample_random_state");
                settings["sample"] = d;
            }
            nb::dict reg;
            reg["name"] = nb::getattr(self, "register_name");
            settings["register"] = reg;
            nb::getattr(self, "parent_split_func")(settings);
            // The dialog closes only after the callback has returned; if it raises, the dialog
            // stays open with the entries still in it.
            nb::setattr(self, "dialog", nb::bool_(false));
            return nb::none();
        }, "\"Run\": hands the settings dictionary to `parent_split_func`, then closes the dialog.");
        vw::add_template(b, vw::read_template(kPkg, "split_and_sample.vue"));
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "DataProcessWidget", {base},
                            "The data processing card: target, task type and sample weight, the feature table "
                            "(`used_rows`, selectable, with a type menu per row and the four settings popups in its "
                            "header), the split-and-sample dialog below it and the processing `status`.");
        b.attr("status", t.unicode("init"));
        b.attr("msg", t.unicode(nb::none(), true));
        b.attr("selected", t.list());
        b.attr("headers", t.list());
        // Searched by vue_set_target for the type of the target, so each row needs "name" and
        // "type"; `used_rows` is not consulted there.
        b.attr("rows", t.list());
        b.attr("used_rows", t.list());
        b.attr("target_feature", t.unicode(nb::none(), true));
        b.attr("target_features", t.list());
        b.attr("task_type", t.unicode(nb::none(), true));
        b.attr("task_types", t.list_of_text(text_list({"Regression", "Classification"})));
        b.attr("sample_weight", t.unicode(nb::none(), true));
        b.attr("sample_weights", t.list());
        b.attr("settings", t.dict(true));
        // The popups and the dialog are separate widgets placed into these traits by the owner,
        // and None leaves the place empty.
        for (const char* w : {"impute_widget", "binning_widget", "encoding_widget", "scaling_widget", "other_setting_widget"})
            b.attr(w, t.sync_widget(t.Any(nb::arg("default_value") = nb::none(), nb::arg("allow_none") = true)));
        for (const char* s : {"handle_select_dataset_func", "handle_select_feature_func", "handle_change_feature_type",
                              "update_table_func"})
            vw::add_slot(b, s);
        vw::add_slot_handler(b, "vue_select_dataset", "ds", "handle_select_dataset_func");
        vw::add_slot_handler(b, "vue_select_features", "features", "handle_select_feature_func", true,
                             "The table's selection changed: hands the selected rows to `handle_select_feature_func`.");
        // Only reports the wish: the row is not changed here, so the owner has to update the type
        // in its rows. The word passed is the same one that the popups and vue_set_target compare
        // with.
        b.method("vue_change_to_numerical", {arg("self"), arg("feature")}, [](Call& c) -> object {
            nb::getattr(c.self(), "handle_change_feature_type")(c["feature"], "numerical");
            return nb::none();
        });
        b.method("vue_change_to_categorical", {arg("self"), arg("feature")}, [](Call& c) -> object {
            nb::getattr(c.self(), "handle_change_feature_type")(c["feature"], "categorical");
            return nb::none();
        });
        // Replaces `settings` as a whole with a new mapping of three keys, so anything else stored
        // in it is lost. It copies the current traits and therefore has to run after they have
        // been set.
        auto rebuild_settings = [](handle self) {
            nb::dict s;
            s["target_feature"] = nb::getattr(self, "target_feature");
            s["task_type"] = nb::getattr(self, "task_type");
            s["sample_weight"] = nb::getattr(self, "sample_weight");
            nb::setattr(self, "settings", s);
        };
        b.method("vue_set_sample_weight", {arg("self"), arg("feature", nullptr)}, [rebuild_settings](Call& c) -> object {
            handle self = c.self();
            object feature = nb::borrow(c["feature"]);
            // An empty mapping in place of a name counts as a cleared choice and becomes None,
            // which the trait can hold.
            if (feature.equal(nb::dict())) feature = nb::none();
            nb::setattr(self, "sample_weight", feature);
            // The new weight is already set when the callback runs, whereas `settings` still has
            // the previous one until the next line.
            nb::getattr(self, "update_table_func")();
            rebuild_settings(self);
            return nb::none();
        }, "A sample weight was chosen (None when cleared).");
        // With target_features a, b and c, choosing b leaves a and c as weight choices. With None
        // no name is left out, no row matches and the task type keeps its value.
        b.method("vue_set_target", {arg("self"), arg("feature", nullptr)}, [rebuild_settings](Call& c) -> object {
            handle self = c.self();
            handle feature = c["feature"];
            nb::setattr(self, "target_feature", feature);
            nb::list weights;
            for (handle name : nb::getattr(self, "target_features"))
                if (!nb::borrow(name).equal(nb::borrow(feature))) weights.append(name);
            nb::setattr(self, "sample_weights", weights);
            nb::getattr(self, "update_table_func")();
            // The rows are read after update_table_func has run, so if that callback replaces
            // them, the new ones are searched.
            for (handle row : nb::getattr(self, "rows")) {
                if (!row["name"].equal(nb::borrow(feature))) continue;
                // Every type other than "numerical" leads to "Classification".
                bool numerical = row["type"].equal(nb::str("numerical"));
                nb::setattr(self, "task_type", nb::str(numerical ? "Regression" : "Classification"));
            }
            // Comes last so that the mapping takes up the task type just derived from the target.
            rebuild_settings(self);
            return nb::none();
        }, "A target was chosen: the other features become the sample-weight choices and the task type follows "
           "the target's type.");
        vw::add_template(b, vw::read_template(kPkg, "data_process.vue"));
        b.finish();
    }
}
