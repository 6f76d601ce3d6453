// The base of every test class: keeps the dataset and the model (or the list
// of models of a comparison) and names the default metric of each task type.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(base, m) {
    object constants = kit::import("velkor.utils.constants");

    kit::ClassBuilder b(m, "TestBase", {},
                        "Base class of the tests of the test suite.\n\n"
                        "A test is constructed on a dataset and a model (a list of models for a comparison)\n"
                        "and does its whole work in one public method, `run`, which returns a new\n"
                        "ValidationResult.\n\n"
                        "Parameters\n----------\n"
                        "dataset : WorkspaceDataset\n    The dataset the test reads.\n"
                        "model : ModelBase, or list of ModelBase\n    The model under test, or the models to compare.\n");
    b.attr("REGRESSION_METRIC_DEFAULT", constants.attr("REGRESSION_METRIC_DEFAULT"));
    b.attr("CLASSIFICATION_METRIC_DEFAULT", constants.attr("CLASSIFICATION_METRIC_DEFAULT"));
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model").ann("ModelBase")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), "model", c["model"]);
                 return nb::none();
             });
    b.finish();
}
