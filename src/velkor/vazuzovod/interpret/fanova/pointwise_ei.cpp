// Effect contributions to one prediction of a functional-ANOVA interpreter.
#include "local_importance.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
namespace test_class = velkor::test_class;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// Builds a mix-in class that explains one prediction by the contributions of the model's effects.
// The run method picks one row of a split, passes it to the host's calculating method, and puts
// the answer into a dict, a data frame and a chart. Both the calculation and the chart are looked
// up on the instance, so a subclass can replace either. Nothing is stored on the instance between
// calls.
VELKOR_MODULE(pointwise_ei, m) {
    m.attr("abstractmethod") = kit::import_attr("abc", "abstractmethod");
    kit::ClassBuilder b(m, "LocalEffectImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the effect contributions of one sample
(`run_pointwise_ei`).

The host supplies `dataset`, `model` and `calculate_pointwise_ei`.
)doc");
    // The order of the returned tuple is a contract: run_pointwise_ei reads it by index, with the
    // values second and the contributions third.
    test_class::abstract_primitive(b, "calculate_pointwise_ei", {arg("X")},
        R"doc(Return the effect names, the values shown, their contributions to the prediction of one row, and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    A one-row feature table.

Returns
-------
tuple
    (names, values, contributions, prediction).
)doc");
    b.staticmethod("_visualize_pointwise_ei",
                   {arg("names"), arg("values"), arg("scores"), arg("target"), arg("prediction")},
                   [](Call& c) -> object {
                       return vw::barstem_chart(c["names"], c["values"], c["scores"], c["target"], c["prediction"]);
                   },
                   "Horizontal bar-stem chart of the contributions, by ascending magnitude, titled with the "
                   "prediction and the actual response; returns its options.");
    b.method("run_pointwise_ei",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int")},
             [](Call& c) -> object {
                 // The arguments are checked first, before the host's dataset is touched.
                 vw::check_sample_args(c);
                 handle self = c.self();
                 nb::dict inputs;
                 inputs["dataset"] = c["dataset"];
                 inputs["sample_index"] = c["sample_index"];
                 std::vector<object> split = vw::split_of(self, c["dataset"]);
                 object X = split[0], y = split[1];
                 // Indexing with a one-element list keeps the row two-dimensional, as
                 // calculate_pointwise_ei expects. With a NumPy table of shape (100, 5), X[[3]]
                 // has shape (1, 5), whereas X[3] would have shape (5,).
                 nb::list at;
                 at.append(c["sample_index"]);
                 object row = X[at];
                 std::vector<object> got = vw::unpack(self.attr("calculate_pointwise_ei")(row), 4);
                 // The insertion order of the keys becomes the column order of the data frame, so
                 // Importance precedes Values although the host returns them the other way round.
                 // The three sequences need equal lengths, or pandas raises ValueError.
                 nb::dict value;
                 value["Name"] = got[0];
                 value["Importance"] = got[2];
                 value["Values"] = got[1];
                 object table = vw::pd().attr("DataFrame")(value);
                 // Arguments go by keyword, so an override of the chart method must keep these
                 // parameter names. The target is read with the plain index, not the list, which
                 // gives a single response for the title; index -1 picks the last sample in both
                 // places.
                 object options = self.attr("_visualize_pointwise_ei")(
                     nb::arg("names") = got[0], nb::arg("values") = got[1], nb::arg("scores") = got[2],
                     nb::arg("target") = y[c["sample_index"]], nb::arg("prediction") = got[3]);
                 return vw::result({{"key", nb::str("interpret_pointwise_ei")},
                                    {"data", self.attr("dataset").attr("name")},
                                    {"model", self.attr("model").attr("name")},
                                    {"inputs", inputs},
                                    {"value", value},
                                    {"table", table},
                                    {"options", options}});
             },
             R"doc(Calculate and visualize local effect importance for a specific data sample.

Every main effect and pairwise interaction contributes its value at the sample; with
the intercept they add up to the prediction.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split (negative counts from the end).

Returns
-------
ValidationResult
    key : "interpret_pointwise_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call ("dataset", "sample_index")
    value : dict with "Name" (the effect names), "Importance" (the contributions) and
        "Values" (the feature value of a main effect, the two feature values of an
        interaction)
    table : data frame with the columns "Name", "Importance" and "Values"
    options : a horizontal bar-stem plot where x-axis is importance, and y-axis is the feature
        names, titled with the prediction and the sample's actual response
)doc");
    b.finish();
}
