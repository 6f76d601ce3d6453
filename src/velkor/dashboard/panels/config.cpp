// The model catalogue of the dashboard: which built-in model types the
// panels offer, their classes and the settings of their parameters. The
// tables are filled as the model panels arrive; the panel base and the
// component builders read them only through the panels.
#include <velkor/kit.h>

namespace nb = nanobind;

VELKOR_MODULE(config, m) {
    m.doc() = "The dashboard's model catalogue.";
    // model-type key -> display name
    m.attr("MODEL_NAME_GENERAL") = nb::dict();
    // model-type key -> {"regression": class key, "classification": class key}
    m.attr("MODEL_NAME_DICT") = nb::dict();
    // class key -> model class (constructed without arguments)
    m.attr("MODEL_DICT") = nb::dict();
    // class key -> parameter name -> {"default", "type", "info", optional "label"}
    m.attr("MODEL_PARAM_DICT") = nb::dict();
}
