// Helpers of the model parameter tables that the zoo and tuning panels keep
// (the model catalogue's MODEL_PARAM_DICT, built by config.cpp): {model class
// name: {parameter key: setting}}.
#pragma once

#include <velkor/kit.h>

namespace velkor::panel {

namespace nb = nanobind;

// Offers the features `features` of the panel's table as the monotone choices
// of every model of the parameter table `params`; what was chosen among an
// earlier table's features goes back to the default.
inline void offer_monotone_features(nb::handle panel, nb::handle params, nb::handle features) {
    nb::object offered = kit::builtin("list")(features);  // one list, as every choice offers the same
    for (auto [name, specs] : nb::borrow<nb::dict>(params))
        for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"}) {
            if (!PyDict_Check(specs.ptr()) || !nb::borrow<nb::dict>(specs).contains(mono)) continue;
            nb::object setting = specs[mono];
            setting["info"] = offered;
            if (nb::borrow<nb::dict>(setting).contains("output"))
                setting["output"] = panel.attr("render_param")(setting["default"], setting["type"]);
        }
}

}  // namespace velkor::panel
