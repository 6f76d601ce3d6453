// CompareFairness: the fairness test of every model of a list, side by side.
#include "../diagnose/fairness_common.h"
#include "compare_common.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Adjacent string literals are joined at compile time, so VELKOR_GROUP_CONFIG_DOC has to expand to
// a string literal too. The text becomes the docstring of `run`, passed as the last argument of
// `b.method`.
const char* const kDoc =
    "Compare the fairness of the models between protected and reference groups.\n\n"
    "The fairness test runs for every model of the list (see `diagnose_fairness`): every\n"
    "metric for every group against its threshold.\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "favorable_label : int, default=1\n"
    "    The favourable outcome: the preferred class, or for regression 1 when larger\n"
    "    predictions are favourable and 0 when smaller ones are.\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\", \"PR\", \"RR\" or \"SMD\"; None measures \"AIR\", \"PR\" and\n"
    "    \"RR\" for classification and \"SMD\" for regression.\n"
    "threshold : float or int, default=None\n"
    "    The value a group must reach; None means 0.8 for the ratios and, for \"SMD\", -30\n"
    "    (favorable_label 1) or 30 (favorable_label 0).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"compare_fairness\"\n"
    "    data : the dataset's name\n"
    "    model : the list of the models' names\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from model name to its fairness test's value\n"
    "    table : data frame of every model, group and metric (the fairness test's table with a\n"
    "        first column \"Model\")\n"
    "    options : dict from metric to its bar chart of the groups, one series per model\n";

}  // namespace

VELKOR_MODULE(fairness, m) {
    object typing = kit::import("typing");
    for (const char* t : {"Dict", "Union"}) m.attr(t) = typing.attr(t);
    object mc = kit::import("plotvane");
    m.attr("mc") = mc;
    object pd = kit::import("pandas");
    m.attr("pd") = pd;
    object test_base = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("TestBase") = test_base;
    // `run` hands `ct::run_tests` this module together with the same name, "FairnessTest", so the
    // two spellings must stay equal.
    m.attr("FairnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.fairness", "FairnessTest");
    // A handle does not own its object: the lambda below captures the module without adding a
    // reference to it, while `mc` and `pd` are captured as owning objects and outlive this
    // function.
    handle module = m;

    kit::ClassBuilder b(m, "CompareFairness", {test_base});
    test_class::test_init(b, "compare_fairness");

    b.method(
        "run",
        {arg("self"), arg("group_config"), arg("favorable_label", 1).type("int"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("threshold", nullptr).type("Union[float, int]")},
        [module, mc, pd](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            // The call's arguments go on unchanged as keywords, so each model is tested with the
            // same groups, metric and threshold. A metric or threshold of None is not resolved
            // here but left to the test.
            auto runs = ct::run_tests(module, "FairnessTest", dataset, self.attr("model"), c.as_kwargs());
            nb::dict value = ct::by_name(runs, [](handle r) { return object(r.attr("value")); });
            nb::dict tables = ct::by_name(runs, [](handle r) { return object(r.attr("table")); });
            nb::list frames;
            for (auto [name, frame] : tables) {
                // `insert` changes a frame in place, so it works on a copy and the table held by
                // the run's own result keeps its columns.
                object f = frame.attr("copy")();
                // Position 0 makes "Model" the first column, and the single name is repeated on
                // every row of the frame. Pandas raises if the frame already has a column of that
                // name.
                f.attr("insert")(0, "Model", name);
                frames.append(f);
            }
            // Renumbering the rows keeps the labels unique: two frames labelled 0 to 5 become one
            // labelled 0 to 11, not 0 to 5 twice. `concat` raises on an empty list, so at least
            // one frame is needed.
            object table = pd.attr("concat")(frames, nb::arg("ignore_index") = true);

            // One chart per metric: the groups, one bar per model.
            nb::dict options;
            // `unique` keeps the order of first appearance, so the charts follow the order of the
            // metrics in the table.
            object metrics = pd.attr("unique")(table["Metric"]);
            for (handle metric : metrics) {
                // The Series' own `__eq__` compares element by element and gives a Boolean mask
                // that picks this metric's rows across all models.
                object rows = table[table["Metric"].attr("__eq__")(metric)];
                // The three lists run in parallel: entry i gives the group, the value and the
                // model of the same row. Groups and names are cast to text, so a numeric group
                // code is drawn as a category and not as a position on a number line.
                object chart = mc.attr("barplot")(
                    nb::arg("x") = rows["Group"].attr("astype")("str").attr("tolist")(),
                    nb::arg("y") = rows["Value"].attr("tolist")(),
                    nb::arg("label") = rows["Model"].attr("astype")("str").attr("tolist")(),
                    nb::arg("orient") = "vertical");
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Group");
                chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
                // A single line can stand for the threshold only when all rows of the metric share
                // it. If each row holds 0.8, one dashed line is drawn at 0.8; with two or more
                // distinct thresholds the line is left out.
                object limits = pd.attr("unique")(rows["Threshold"]);
                if (nb::len(limits) == 1)
                    chart.attr("add_hline")(limits[0], nb::arg("line_type") = "dashed", nb::arg("color") = "red");
                chart.attr("set_legend")();
                chart.attr("set_title")(nb::str("Fairness Comparison ({})").attr("format")(metric));
                chart.attr("set_tooltip")(nb::arg("precision") = 4);
                // The rendered chart is stored under its metric, so `options` is a dict even when
                // just one metric was measured.
                options[metric] = chart.attr("render")();
            }
            return ct::comparison_result(self, inputs, runs, value, table, options);
        },
        kDoc);
    b.finish();
}
