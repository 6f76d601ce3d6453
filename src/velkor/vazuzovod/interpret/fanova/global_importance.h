// The two global importance tests (effects and features) built from one
// template: the names and importances the host computes on a split, as a
// value dict, a two-column table and a horizontal bar chart.
#pragma once

#include "view_common.h"

namespace velkor::views {

// Registers a test class from a GlobalSpec, whose strings supply the class, method and score
// column names, the chart title and the help texts. At run time the run method takes the split,
// calls the primitive the host must define, and passes both of its results on to the static chart
// method. Both calls go through self, so an override in a subclass takes effect. The host also has
// to carry dataset and model objects with a name, which are copied into the result.
struct GlobalSpec {
    const char* module_doc;
    const char* cls;
    const char* primitive;
    const char* primitive_doc;
    const char* chart;
    const char* run;
    const char* key;
    const char* score_column;
    const char* title;
    const char* run_doc;
};

inline void define_global_importance(nb::module_& m, const GlobalSpec& s) {
    kit::ClassBuilder b(m, s.cls, {}, s.module_doc);
    velkor::test_class::abstract_primitive(b, s.primitive, {arg("X")}, s.primitive_doc);
    std::string title = s.title;
    b.staticmethod(s.chart, {arg("feature_names"), arg("feature_importance")}, [title](Call& c) -> object {
        object numpy = np();
        object importance = numpy.attr("array")(c["feature_importance"]);
        // Sorts by magnitude but keeps the signs: importances 0.1, -0.5, 0.3 give the order 0, 2,
        // 1 and the bars 0.1, 0.3, -0.5. Names are reordered by the same index, so they must match
        // the importances one to one.
        object order = numpy.attr("argsort")(numpy.attr("abs")(importance));
        object names = numpy.attr("array")(c["feature_names"])[order];
        object values = numpy.attr("array")(importance)[order];
        object chart = plotvane().attr("barplot")(nb::arg("x") = names, nb::arg("y") = values,
                                                  nb::arg("orient") = "horizontal");
        chart.attr("set_title")(title.c_str());
        chart.attr("set_xaxis")(nb::arg("axis_name") = "Importance");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        return chart.attr("render")();
    }, "Horizontal bar chart of the importances, the largest in magnitude last; returns its options.");
    // The lambda below is kept by the class after this function returns, so it captures owned
    // strings and not the spec.
    std::string primitive = s.primitive, chart_name = s.chart, key = s.key, column = s.score_column;
    b.method(s.run, {arg("self"), arg("dataset", "test").type("str")},
             [primitive, chart_name, key, column](Call& c) -> object {
                 kit::check_declared(c);
                 handle self = c.self();
                 nb::dict inputs;
                 inputs["dataset"] = c["dataset"];
                 std::vector<object> split = split_of(self, c["dataset"]);
                 std::vector<object> got = unpack(self.attr(primitive.c_str())(split[0]), 2);
                 // The dict and the table keep the host's order; sorting happens only inside the
                 // chart method.
                 nb::dict value;
                 value["Name"] = got[0];
                 value[column.c_str()] = got[1];
                 object table = pd().attr("DataFrame")(value);
                 object options = self.attr(chart_name.c_str())(got[0], got[1]);
                 return result({{"key", nb::str(key.c_str())},
                                {"data", self.attr("dataset").attr("name")},
                                {"model", self.attr("model").attr("name")},
                                {"inputs", inputs},
                                {"value", value},
                                {"table", table},
                                {"options", options}});
             },
             s.run_doc);
    b.finish();
}

}  // namespace velkor::views
