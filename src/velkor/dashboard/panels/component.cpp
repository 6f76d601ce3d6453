// Widget builders shared by the panels: the register button with its name
// dialog, the row of a navigator's extra widgets, the feature-type control,
// the setting inputs of a parameter description, the search-range inputs
// of a tuned parameter and the message snackbar.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Kept for the life of the process (never released after shutdown).
handle g_v;                         // ipyvuetify
// The same rule holds here as for g_v: a plain handle owns no reference, so it stays valid because
// kit::keep holds one. Both are assigned when the module is set up, before a builder can be
// called.
handle g_inputs;                    // velkor.dashboard.custom_widgets.inputs
// One slot for the whole process, not one per dialog. The object is allocated and deliberately not
// deleted, so no destructor drops a Python reference after the interpreter has ended.
object& g_pending = *new object();  // the name entered in the register dialog being confirmed

// Builds a new Python list on each call, so two widgets do not share a children list. The elements
// must already be objects, which is why the callers wrap literals in nb::str.
nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

// Passes the length explicitly, so the string is taken whole and not cut at an embedded zero byte.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// The slot dict that makes `child` the activator of a dialog or menu.
nb::dict activator(object child) {
    // The variable name "x" has to agree with the `v_on = "x.on"` of the buttons passed in as
    // `child`: the slot hands its open handlers to the button under that name. If one is renamed
    // without the other, the button no longer opens its dialog or menu.
    nb::dict slot;
    slot["name"] = "activator";
    slot["variable"] = "x";
    slot["children"] = child;
    return slot;
}

// Compares by identity, so just the builtin type object itself matches. `bool` is not taken for
// `int` although it is a subclass, and the text "int" matches nothing.
bool is_type(handle t, const char* name) { return t.ptr() == kit::builtin(name).ptr(); }

}  // namespace

VELKOR_MODULE(component, m) {
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_inputs = kit::keep(kit::import("velkor.dashboard.custom_widgets.inputs"));
    // A default-constructed object holds a null pointer. Setting None here gives
    // pending_register_name a real object to return before the first confirmation.
    g_pending = nb::none();
    m.attr("v") = nb::borrow(g_v);
    // The builder lambdas copy this bare handle without counting a reference; they rely on the one
    // kept for g_v above.
    handle v = g_v;

    // The name can be read just while on_confirm is running `register_func`. A callback that
    // defers its work must fetch the name before it returns, because the slot is back to None
    // afterwards.
    kit::def(m, "pending_register_name", {}, [](Call&) -> object { return g_pending; },
             "The name entered in the register dialog whose confirmation is being handled (None otherwise).");

    // Handed to kit::function together with a name and a qualified name for each of the event
    // handlers below.
    std::string mod = kit::str_of(m.attr("__name__"));
    // Builds the widgets first, then links them with three handlers: on_input enables the confirm
    // button, on_cancel closes the dialog, and on_confirm publishes the name and runs the
    // callback. The handlers outlive this call, so what they need is captured by value and not
    // read from `c`.
    kit::def(m, "register_btn_popup", {arg("experiment"), arg("register_func")}, [v, mod](Call& c) -> object {
        // Takes a reference of its own, since on_confirm keeps the callback long after the
        // arguments of this call are gone.
        object register_func = nb::borrow(c["register_func"]);
        std::string exp = kit::str_of(c["experiment"]);
        object field = v.attr("TextField")(nb::arg("label") = "Register Name", nb::arg("v_model") = "",
                                           nb::arg("outlined") = true, nb::arg("dense") = true,
                                           nb::arg("hide_details") = true, nb::arg("class_") = "mt-4");
        // Starts disabled because the field starts empty; on_input switches it from then on.
        object confirm = v.attr("Btn")(nb::arg("color") = "primary", nb::arg("disabled") = true,
                                       nb::arg("children") = list_of({nb::str("Register")}));
        object cancel = v.attr("Btn")(nb::arg("text") = true, nb::arg("children") = list_of({nb::str("Cancel")}));
        object opener = v.attr("Btn")(
            nb::arg("color") = "primary", nb::arg("small") = true, nb::arg("outlined") = true, nb::arg("v_on") = "x.on",
            nb::arg("class_") = "mx-1",
            nb::arg("children") = list_of({v.attr("Icon")(nb::arg("small") = true, nb::arg("left") = true,
                                                          nb::arg("children") = list_of({nb::str("mdi-content-save")})),
                                           nb::str("Register")}));
        object card = v.attr("Card")(nb::arg("children") = list_of({
            v.attr("CardTitle")(nb::arg("class_") = "text-h6",
                                nb::arg("children") = list_of({text("Register the result in " + exp)})),
            v.attr("CardText")(nb::arg("children") = list_of({field})),
            v.attr("CardActions")(nb::arg("children") = list_of({v.attr("Spacer")(), cancel, confirm})),
        }));
        // Created closed. The opener sits in the activator slot and is not one of the children, so
        // it is visible while the dialog is closed.
        object dialog = v.attr("Dialog")(nb::arg("v_model") = false, nb::arg("width") = "420",
                                         nb::arg("v_slots") = list_of({activator(opener)}),
                                         nb::arg("children") = list_of({card}));
        // The handlers hold weak references because the dialog reaches its buttons and field, and
        // these reach their handlers: a strong capture would close the circle and keep the widgets
        // alive through each other. Calling such a reference gives the widget, or None once it is
        // gone.
        object self_ref = kit::import_attr("weakref", "ref")(dialog);
        object field_ref = kit::import_attr("weakref", "ref")(field);
        object confirm_ref = kit::import_attr("weakref", "ref")(confirm);
        object opener_ref = kit::import_attr("weakref", "ref")(opener);
        // Runs on the field's input events and works from the text sent with the event, so it does
        // not depend on whether the field's `v_model` has been updated yet.
        object on_input = kit::function({"on_input", "register_btn_popup.<locals>.on_input", mod,
                                         {arg("widget"), arg("event"), arg("data")}},
                                        [confirm_ref](Call& cc) -> object {
                                            // None is treated like an empty text, which disables
                                            // the button.
                                            std::string s = cc["data"].is_none() ? "" : kit::str_of(cc["data"]);
                                            // npos means that no character other than a space or
                                            // tab was found, which covers the empty text too. "  "
                                            // gives blank = true and a disabled button; " a" finds
                                            // index 1 and enables it.
                                            bool blank = s.find_first_not_of(" \t") == std::string::npos;
                                            nb::setattr(confirm_ref(), "disabled", nb::bool_(blank));
                                            return nb::none();
                                        });
        field.attr("on_event")("input", on_input);
        object on_cancel = kit::function({"on_cancel", "register_btn_popup.<locals>.on_cancel", mod,
                                          {arg("widget"), arg("event"), arg("data")}},
                                         [self_ref](Call&) -> object {
                                             // Closes the dialog and leaves the field alone, so
                                             // text already typed is there again at the next
                                             // opening.
                                             nb::setattr(self_ref(), "v_model", nb::bool_(false));
                                             return nb::none();
                                         });
        cancel.attr("on_event")("click", on_cancel);
        // Escape closes the dialog: the dialog does so itself once the focus
        // is in it, and the opening button keeps the focus until then.
        opener.attr("on_event")("keydown.esc", on_cancel);
        // The order matters: check the name, publish it in g_pending, close the dialog, show the
        // button as busy, run the callback, then reset both. `register_func` is called without
        // arguments and gets the name through pending_register_name.
        object on_confirm = kit::function({"on_confirm", "register_btn_popup.<locals>.on_confirm", mod,
                                           {arg("widget"), arg("event"), arg("data")}},
                                          [self_ref, field_ref, opener_ref, register_func](Call&) -> object {
                                              // Read from the widget and not from the event,
                                              // because a click carries no text of the field.
                                              object name = field_ref().attr("v_model");
                                              std::string s = name.is_none() ? "" : kit::str_of(name);
                                              // Finds the first and last characters to keep. For "
                                              // my model " a is 1 and z is 8, so substr(1, 8)
                                              // yields "my model"; the space inside the name
                                              // stays.
                                              size_t a = s.find_first_not_of(" \t"), z = s.find_last_not_of(" \t");
                                              // The disabled button normally prevents this case,
                                              // but its state came from an earlier input event
                                              // while the text is read now. Returning here leaves
                                              // the dialog open and also keeps npos out of the
                                              // substr call below.
                                              if (a == std::string::npos) return nb::none();
                                              // Has to be set before `register_func` runs, as this
                                              // is how the callback learns the name.
                                              g_pending = text(s.substr(a, z - a + 1));
                                              // Closed before the callback starts, so the dialog
                                              // is also closed when the registration fails.
                                              nb::setattr(self_ref(), "v_model", nb::bool_(false));
                                              // The button turns while the result is stored.
                                              object opener = opener_ref();
                                              // Skips the change if the opener no longer exists,
                                              // so a vanished button does not stop the
                                              // registration. Capturing by reference is fine
                                              // because the lambda is used within this call alone.
                                              auto busy = [&](bool on) {
                                                  if (!opener.is_none()) nb::setattr(opener, "loading", nb::bool_(on));
                                              };
                                              busy(true);
                                              // Both resets are needed on the error path as well:
                                              // otherwise a failed registration would leave its
                                              // name pending and the button turning. The exception
                                              // is then passed on unchanged.
                                              try {
                                                  register_func();
                                              } catch (...) {
                                                  g_pending = nb::none();
                                                  busy(false);
                                                  throw;
                                              }
                                              g_pending = nb::none();
                                              busy(false);
                                              return nb::none();
                                          });
        confirm.attr("on_event")("click", on_confirm);
        // Python attributes that give users of the dialog direct access to the field and the
        // confirm button, without walking through the card's children.
        nb::setattr(dialog, "name_field", field);
        nb::setattr(dialog, "confirm_btn", confirm);
        return dialog;
    }, "A \"Register\" button whose dialog asks for a name; confirming calls `register_func()` while "
       "`pending_register_name()` gives the name entered.");

    // `list` makes a copy and accepts any iterable, so later changes to the caller's list do not
    // reach the row. None is not iterable and raises a TypeError.
    kit::def(m, "custom_widgets_container", {arg("widgets")}, [v](Call& c) -> object {
        return v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "d-flex align-center",
                              nb::arg("children") = kit::builtin("list")(c["widgets"]));
    }, "One row holding the given widgets, in order.");

    // Makes one row per feature, each with its own RadioGroup, and hands the same
    // `type_change_func` to all of them. The function tells the features apart by the `name`
    // attribute of the widget it receives.
    kit::def(m, "type_change_radio", {arg("ds"), arg("type_change_func")}, [v](Call& c) -> object {
        handle ds = c["ds"];
        object func = nb::borrow(c["type_change_func"]);
        nb::list rows;
        // Without data the names and types are not read at all: the menu is still built, but with
        // no rows and a disabled button.
        bool has_data = !ds.attr("data").is_none();
        if (has_data) {
            // Two parallel sequences: entry i of the types belongs to entry i of the names. The
            // loop indexes both with i, so skipping the target does not shift the types of the
            // features after it.
            object names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
            object target = ds.attr("target_feature_name");
            for (size_t i = 0; i < nb::len(names); ++i) {
                object name = names[i];
                // A Python `==` comparison. With a target of None no text name is equal, and every
                // feature gets a row.
                if (name.equal(target)) continue;
                // The current type preselects the radio with the same value. A type other than
                // "numerical" or "categorical" matches neither of them.
                object group = v.attr("RadioGroup")(
                    nb::arg("v_model") = types[i], nb::arg("row") = true, nb::arg("dense") = true,
                    nb::arg("hide_details") = true, nb::arg("class_") = "mt-0",
                    nb::arg("children") = list_of({v.attr("Radio")(nb::arg("label") = "numerical", nb::arg("value") = "numerical"),
                                                   v.attr("Radio")(nb::arg("label") = "categorical", nb::arg("value") = "categorical")}));
                // Set before the handler is registered, so the name is in place for the first
                // change event.
                nb::setattr(group, "name", name);
                group.attr("on_event")("change", func);
                rows.append(v.attr("Html")(
                    nb::arg("tag") = "div", nb::arg("class_") = "d-flex align-center justify-space-between px-4",
                    nb::arg("children") = list_of({v.attr("Html")(nb::arg("tag") = "span", nb::arg("class_") = "mr-4",
                                                                  nb::arg("children") = list_of({kit::builtin("str")(name)})),
                                                   group})));
            }
        }
        object opener = v.attr("Btn")(
            nb::arg("small") = true, nb::arg("outlined") = true, nb::arg("color") = "primary", nb::arg("v_on") = "x.on",
            nb::arg("class_") = "mx-1", nb::arg("disabled") = !has_data,
            nb::arg("children") = list_of({v.attr("Icon")(nb::arg("small") = true, nb::arg("left") = true,
                                                          nb::arg("children") = list_of({nb::str("mdi-swap-horizontal")})),
                                           nb::str("Feature Types")}));
        // The height limit with scrolling keeps the menu usable for a dataset with many features.
        object card = v.attr("Card")(nb::arg("style_") = "max-height: 420px; overflow-y: auto;",
                                     nb::arg("children") = list_of({
                                         v.attr("CardTitle")(nb::arg("class_") = "text-subtitle-1",
                                                             nb::arg("children") = list_of({nb::str("Feature Types")})),
                                         v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = "pb-3",
                                                        nb::arg("children") = rows)}));
        // A click inside the menu would otherwise close it, and the types of several features
        // could not be changed in one go.
        object menu = v.attr("Menu")(nb::arg("offset_y") = true, nb::arg("close_on_content_click") = false,
                                     nb::arg("v_slots") = list_of({activator(opener)}),
                                     nb::arg("children") = list_of({card}));
        // `radios` holds the rows and not the groups themselves: each entry is a div whose
        // children are the label and then the RadioGroup.
        nb::setattr(menu, "radios", rows);
        return menu;
    }, "A \"Feature Types\" menu with a numerical/categorical choice per feature of `ds` (the target left "
       "out); a change calls `type_change_func(widget, \"change\", new type)` with `widget.name` the feature.");

    // The order of the cases decides the widget. `list` comes first, since its `info` is a list
    // too and would otherwise end up as a single select; choices come before numbers, so an `int`
    // with a list of choices becomes a select and not a number field.
    kit::def(m, "get_param_widget",
             {arg("label"), arg("default"), arg("type"), arg("info", nullptr), arg("hide_details", true),
              arg("class_", "my-2")},
             [v](Call& c) -> object {
                 handle type = c["type"], info = c["info"];
                 object label = nb::borrow(c["label"]);
                 if (label.is_none()) label = nb::str("");
                 object dflt = nb::borrow(c["default"]);
                 // A list or tuple in `info` means choices; a dict is left for the number case,
                 // which reads bounds from it.
                 bool choices = PyList_Check(info.ptr()) || PyTuple_Check(info.ptr());
                 if (is_type(type, "list")) {
                     object chosen = dflt;
                     // A text default is turned into a list: "None" becomes the empty list, and
                     // "x1" becomes ["x1"]. Taking the text as it is would let it pass for a
                     // sequence of characters.
                     if (PyUnicode_Check(dflt.ptr())) chosen = kit::str_of(dflt) == "None" ? object(nb::list()) : object(list_of({dflt}));
                     if (chosen.is_none()) chosen = nb::list();
                     // Nothing chosen is shown as the text "None". The default "None" thus goes
                     // through [] and back to "None", and so do None and an empty list.
                     if (nb::len(chosen) == 0) chosen = nb::str("None");
                     return g_inputs.attr("VelkorChipSelect")(
                         nb::arg("label") = label, nb::arg("items") = choices ? kit::builtin("list")(info) : object(nb::list()),
                         nb::arg("v_model") = chosen, nb::arg("hide_details") = c["hide_details"], nb::arg("class_") = c["class_"]);
                 }
                 // The default is passed on unconverted here, so it should have the same type as
                 // the choices to be found among them.
                 if (choices) {
                     return v.attr("Select")(nb::arg("label") = label, nb::arg("items") = kit::builtin("list")(info),
                                             nb::arg("v_model") = dflt, nb::arg("outlined") = true, nb::arg("dense") = true,
                                             nb::arg("hide_details") = c["hide_details"], nb::arg("class_") = c["class_"]);
                 }
                 if (is_type(type, "int") || is_type(type, "float")) {
                     // Used when `info` is not a dict or lacks the key: no bounds, and a step of 1
                     // for `int` or 0.1 for `float`. The step is given as a float in both cases.
                     object mn = nb::none(), mx = nb::none(), step = is_type(type, "int") ? object(nb::float_(1.0)) : object(nb::float_(0.1));
                     if (PyDict_Check(info.ptr())) {
                         nb::dict d = nb::borrow<nb::dict>(info);
                         if (d.contains("min")) mn = d["min"];
                         if (d.contains("max")) mx = d["max"];
                         if (d.contains("step")) step = kit::to_float(d["step"]);
                     }
                     // The value is handed over as text: 0.1 becomes "0.1", a default that is
                     // already text such as "100" stays as it is, and None becomes an empty field.
                     return g_inputs.attr("VelkorNumberField")(
                         nb::arg("label") = label, nb::arg("v_model") = dflt.is_none() ? object(nb::str("")) : kit::builtin("str")(dflt),
                         nb::arg("min") = mn, nb::arg("max") = mx, nb::arg("step") = step,
                         nb::arg("hide_details") = c["hide_details"], nb::arg("class_") = c["class_"]);
                 }
                 return v.attr("TextField")(nb::arg("label") = label,
                                            nb::arg("v_model") = dflt.is_none() ? object(nb::str("")) : kit::builtin("str")(dflt),
                                            nb::arg("outlined") = true, nb::arg("dense") = true,
                                            nb::arg("hide_details") = c["hide_details"], nb::arg("class_") = c["class_"]);
             },
             "One input for a parameter description: a select over the choices of `info`, a number field "
             "(bounds and step from `info`) for `int` and `float`, a chip select for `list` (its `v_model` the "
             "chosen items, or \"None\" when nothing is chosen), else a text field. `v_model` holds the value.");

    // The shape of the result depends on the type: one chip select for a categorical parameter,
    // but a tuple of four widgets for `int` and `float`. Callers must tell the two apart.
    kit::def(m, "get_param_tune_widget", {arg("param_value"), arg("param_type"), arg("param_widget_info", nullptr)},
             [v](Call& c) -> object {
                 handle type = c["param_type"], info = c["param_widget_info"];
                 object value = nb::borrow(c["param_value"]);
                 bool integer = is_type(type, "int");
                 // Any type other than exactly `int` or `float` is handled as a set of values to
                 // try.
                 if (!integer && !is_type(type, "float")) {
                     nb::list items = (PyList_Check(info.ptr()) || PyTuple_Check(info.ptr())) ? nb::list(kit::builtin("list")(info)) : nb::list();
                     // A list is used as the selection directly, a single value becomes a
                     // selection of one, and None selects nothing.
                     nb::list chosen;
                     if (PyList_Check(value.ptr())) chosen = nb::borrow<nb::list>(value);
                     else if (!value.is_none()) chosen.append(value);
                     return g_inputs.attr("VelkorChipSelect")(nb::arg("label") = "Values", nb::arg("items") = items,
                                                              nb::arg("v_model") = chosen, nb::arg("class_") = "my-1");
                 }
                 object mn = nb::none(), mx = nb::none();
                 if (PyDict_Check(info.ptr())) {
                     nb::dict d = nb::borrow<nb::dict>(info);
                     if (d.contains("min")) mn = d["min"];
                     if (d.contains("max")) mx = d["max"];
                 }
                 // The range runs from the current value up to the upper bound. Value 3 with
                 // bounds 1 and 30 gives 3 to 30; without a value it is 1 to 30. If there is no
                 // upper bound, both ends are equal: value 1 gives 1 to 1. With nothing known,
                 // both fields are empty.
                 object lo = value.is_none() ? mn : value;
                 object hi = mx.is_none() ? lo : mx;
                 auto as_text = [](handle x) { return x.is_none() ? object(nb::str("")) : kit::builtin("str")(x); };
                 object step = integer ? object(nb::float_(1.0)) : object(nb::float_(0.1));
                 object scale = v.attr("Select")(nb::arg("label") = "Scale", nb::arg("items") = list_of({nb::str("Linear"), nb::str("Logarithmic"), nb::str("Exponential")}),
                                                 nb::arg("v_model") = "Linear", nb::arg("outlined") = true, nb::arg("dense") = true,
                                                 nb::arg("hide_details") = true, nb::arg("class_") = "my-1");
                 object low = g_inputs.attr("VelkorNumberField")(nb::arg("label") = "Min", nb::arg("v_model") = as_text(lo),
                                                                 nb::arg("min") = mn, nb::arg("max") = mx, nb::arg("step") = step,
                                                                 nb::arg("class_") = "my-1");
                 object high = g_inputs.attr("VelkorNumberField")(nb::arg("label") = "Max", nb::arg("v_model") = as_text(hi),
                                                                  nb::arg("min") = mn, nb::arg("max") = mx, nb::arg("step") = step,
                                                                  nb::arg("class_") = "my-1");
                 // Starts at 5 grid points and has a lower bound of 1 but no upper one.
                 object grid = g_inputs.attr("VelkorNumberField")(nb::arg("label") = "Grid", nb::arg("v_model") = "5",
                                                                  nb::arg("min") = 1, nb::arg("step") = 1.0, nb::arg("class_") = "my-1");
                 // The widgets carry no role of their own, so callers depend on this order.
                 return nb::make_tuple(scale, low, high, grid);
             },
             "The search range of one tuned parameter: a chip select of the values to try for a categorical "
             "parameter, or (scale, minimum, maximum, grid count) inputs for an `int` or `float` parameter.");

    kit::def(m, "custom_snackbar", {arg("text"), arg("color", nullptr), arg("absolute", false), arg("left", false),
                                    arg("timeout", 3000)},
             [v](Call& c) -> object {
                 object color = c["color"].is_none() ? object(nb::str("success")) : nb::borrow(c["color"]);
                 // Created hidden. `right` is the negated truth value of `left`, so exactly one
                 // side applies; going through `bool` lets `left` be any Python value. The timeout
                 // counts in milliseconds, so the default shows the message for three seconds.
                 return v.attr("Snackbar")(nb::arg("v_model") = false, nb::arg("color") = color,
                                           nb::arg("absolute") = c["absolute"], nb::arg("left") = c["left"],
                                           nb::arg("right") = !nb::cast<bool>(kit::builtin("bool")(c["left"])),
                                           nb::arg("top") = true, nb::arg("timeout") = c["timeout"],
                                           nb::arg("children") = list_of({nb::borrow(c["text"])}));
             },
             "A snackbar with `text`, shown by setting its `v_model` to True (green, or `color`).");
}
