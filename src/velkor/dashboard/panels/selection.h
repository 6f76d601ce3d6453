// A change of what a panel works on (its dataset, or the model or models it
// examines) is all or nothing: what the selectors name, what the tabs show
// and what Register stores stay one model and one table.
//
// The page sets a selector's value before it sends the change, so when the
// chosen model or dataset cannot be loaded (deleted meanwhile, say) the
// selector already names it. `choose` runs the loading steps of the change;
// when one fails, the panel's attributes that the steps set and the selectors
// go back to the model and table in use, and the error goes on to the
// handler's frame (`handled`), which writes it in the panel. What the tabs
// show is left alone: it is still the result of what is in use.
#pragma once

#include <velkor/kit.h>

#include <string>
#include <vector>

namespace velkor::panel {

namespace nb = nanobind;

// The trait holding a selector's value: the chosen entries of a multiple
// select, else its value.
inline const char* value_trait(nb::handle select) { return nb::hasattr(select, "v_models") ? "v_models" : "v_model"; }

// Notes what the selector `select` offers and names now as what is in use.
inline void note_in_use(nb::handle select) {
    if (select.is_none() || !nb::hasattr(select, "items")) return;
    nb::dict state;
    state["items"] = select.attr("items");
    state["value"] = select.attr(value_trait(select));
    nb::setattr(select, "_velkor_in_use", state);
}

// Runs `body`, the loading steps of a change chosen in the selector held by
// the panel's attribute `source`; they may also set the selectors `others`
// and the panel's attributes `attrs`. When `body` fails, each of those
// attributes gets back its earlier value (or is removed again), `source`
// names again what was noted in use (or, never noted, what it named before),
// and `others` offer and name again what they did.
template <class Body>
void choose(nb::handle panel, const char* source, std::initializer_list<const char*> others,
            std::initializer_list<const char*> attrs, Body&& body) {
    struct Attribute {
        std::string name;
        nb::object value;  // not valid: the panel had no such attribute
    };
    struct Shown {
        nb::object widget, items, value;
    };
    std::vector<Attribute> kept;
    for (const char* name : attrs)
        kept.push_back({name, nb::hasattr(panel, name) ? nb::object(panel.attr(name)) : nb::object()});
    std::vector<Shown> shown;
    auto keep = [&](const char* name, bool chosen_on_page) {
        nb::object widget = nb::getattr(panel, name, nb::none());
        if (widget.is_none() || !nb::hasattr(widget, "items")) return;
        nb::object noted = nb::getattr(widget, "_velkor_in_use", nb::none());
        if (chosen_on_page && PyDict_Check(noted.ptr()))
            shown.push_back({widget, noted["items"], noted["value"]});
        else
            shown.push_back({widget, widget.attr("items"), widget.attr(value_trait(widget))});
    };
    keep(source, true);
    for (const char* name : others) keep(name, false);
    try {
        body();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        for (const Attribute& a : kept) {
            if (a.value.is_valid()) nb::setattr(panel, a.name.c_str(), a.value);
            else if (nb::hasattr(panel, a.name.c_str())) nb::delattr(panel, a.name.c_str());
        }
        for (const Shown& s : shown) {
            nb::setattr(s.widget, "items", s.items);
            nb::setattr(s.widget, value_trait(s.widget), s.value);
        }
        throw;
    }
    for (const Shown& s : shown) note_in_use(s.widget);
}

// `choose` for a change of models: `chosen`, the model name or names the page
// chose. When the loading fails, a chosen model that is no longer registered
// (deleted meanwhile) also leaves the panel's model lists and selectors.
template <class Body>
void choose_models(nb::handle panel, const char* source, std::initializer_list<const char*> others,
                   std::initializer_list<const char*> attrs, nb::handle chosen, Body&& body) {
    try {
        choose(panel, source, others, attrs, std::forward<Body>(body));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) {
            try {
                panel.attr("forget_unregistered_models")(chosen);
            } catch (nb::python_error&) {
                // the failed load is what the panel reports
            }
        }
        throw;
    }
}

// Loads the registered dataset `name` chosen in the panel's dataset selector
// as its table (None: nothing to load); one that cannot be loaded leaves the
// panel on the table in use.
inline void load_chosen_data(nb::handle panel, nb::handle name) {
    if (name.is_none()) return;
    choose(panel, "dataset_select", {}, {"ds"}, [&] { panel.attr("load_experiment_data")(nb::arg("name") = name); });
}

}  // namespace velkor::panel
