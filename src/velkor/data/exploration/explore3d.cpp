// Three-variable exploration: a 3-D scatter of three columns of a data part,
// optionally coloured by a fourth (a colour scale for a numerical column, a
// legend for a categorical one).  Rows are sampled (1000 by default), then
// those with a missing or infinite value in a column used are dropped.
#include "../analysis_common.h"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The default sample size of 1000 stated here is repeated in the argument list of run; change both
// together.
const char* kRunDoc = R"doc(Chart three variables in a 3-D scatter.

Each sampled row is one point; rows with a missing or infinite value in one of
the three columns (or in the colour column) are left out after sampling.

Parameters
----------
feature_x : str
    The column on the x axis.
feature_y : str
    The column on the y axis.
feature_z : str
    The column on the z axis.
feature_color : str, default=None
    A column whose values colour the points: a colour scale for a numerical
    column, a legend of its categories for a categorical one.
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
sample_method : str, default="random"
    How rows are sampled; only "random" is supported.
sample_size : int, default=1000
    The largest number of rows drawn; None uses every row.
random_state : int, default=0
    The seed of the row sample (NumPy's global generator is seeded with it
    when rows are sampled).

Returns
-------
ValidationResult
    key : "data_explore_3d"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    options : the chart
)doc";

}  // namespace

VELKOR_MODULE(explore3d, m) {
    object consts = kit::import("velkor.utils.constants");
    object NUMERICAL = consts.attr("NUMERICAL"), CATEGORICAL = consts.attr("CATEGORICAL");
    object auto_round_num = kit::import_attr("plotvane.plot.utils", "auto_round_num");

    kit::ClassBuilder b(m, "Explore3D", {}, "Three-variable exploration: a 3-D scatter of three columns.");
    kit::analysis_init(b, "data_explore_3d");
    b.method(
        "run",
        {arg("self"), arg("feature_x").type("str"), arg("feature_y").type("str"), arg("feature_z").type("str"),
         arg("feature_color", nullptr).type("str"), arg("dataset", "main").type("str"),
         arg("sample_method", "random").type("str"), arg("sample_size", 1000).type("Optional[int]"),
         arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            handle fx = c["feature_x"], fy = c["feature_y"], fz = c["feature_z"], fc = c["feature_color"];
            object names = ds.attr("all_feature_names");
            // The returned positions are not needed; the call is made so that an unknown axis name
            // is refused before the data is read. The types of the three axes are not looked at,
            // unlike in explore_2d, where they choose the chart.
            for (handle f : {fx, fy, fz}) vd::feature_position(names, f);

            // The colour column is read with the others; an unknown colour name
            // is refused after the sample is drawn.
            bool colour = !fc.is_none();
            nb::list used = vd::list_of({fx, fy, fz});
            // A known colour column lands at position 3 of the matrix, after x, y and z. An
            // unknown one is left out, and the type lookup below raises before position 3 is used.
            if (colour && vd::contains(names, fc)) used.append(fc);
            object data = vd::part_matrix(ds, c["dataset"], used);
            size_t n = nb::len(data);
            // With the default of 1000, a part of 1500 rows is sampled, while one of 800 rows is
            // used whole and draws nothing from the random generator.
            bool due = vd::sample_due(n, c["sample_size"]);
            bool random = nb::cast<std::string>(c["sample_method"]) == "random";
            object positions = due && random ? vd::sample_positions(n, c["sample_size"], c["random_state"]) : object(nb::none());
            object tc;
            // This lookup is what refuses an unknown colour name. It stays empty without a colour,
            // so it may be read only under the colour flag, as the branches below do.
            if (colour) tc = ds.attr("all_feature_types")[nb::int_(vd::feature_position(names, fc))];
            // An unsupported method is refused only when a sample is due, and only after the
            // colour name has been accepted.
            if (due && !random) vd::check_choice(c["sample_method"], "sample_method", {"random"});
            std::vector<size_t> cols = {0, 1, 2};
            if (colour) cols.push_back(3);
            // Rows are dropped after the draw and are not replaced, so up to 1000 points appear by
            // default, fewer if some drawn rows are incomplete. A missing colour value drops the
            // point as well.
            object sub = vd::clean_rows(vd::take_rows(data, positions), cols);

            handle pv = vd::plotvane();
            // The arguments common to the three variants are gathered once; each colour branch
            // adds its single extra key before the call.
            nb::dict kw;
            kw["x"] = vd::column(sub, 0);
            kw["y"] = vd::column(sub, 1);
            kw["z"] = vd::column(sub, 2);
            object chart;
            if (!colour) {
                chart = pv.attr("scatter3Dplot")(**kw);
            } else if (tc.equal(NUMERICAL)) {
                // The same float column feeds the points and the scale, so the scale runs exactly
                // from the smallest to the largest colour drawn. For colours 2.0, 5.0 and 9.0 it
                // spans 2.0 to 9.0.
                object col = vd::as_float(vd::column(sub, 3));
                kw["samples_color"] = col;
                chart = pv.attr("scatter3Dplot")(**kw);
                chart.attr("set_visualmap")(nb::arg("map_min") = kit::builtin("min")(col),
                                            nb::arg("map_max") = kit::builtin("max")(col), nb::arg("calculable") = true,
                                            nb::arg("title") = fc, nb::arg("precision") = auto_round_num(col));
            } else if (tc.equal(CATEGORICAL)) {
                // The categories go in as labels, one per point, and the legend takes the name of
                // the colour column as its title.
                kw["label"] = vd::column(sub, 3);
                chart = pv.attr("scatter3Dplot")(**kw);
                chart.attr("set_legend")(nb::arg("title") = fc);
            } else {
                // A colour column that is neither numerical nor categorical ends here, before the
                // styling below would touch an unset chart.
                kit::raise(PyExc_ValueError, "Unsupported feature_type for coloring variable " + kit::str_of(fc));
            }
            chart.attr("set_xaxis")(nb::arg("axis_name") = fx, nb::arg("lim") = nb::none());
            chart.attr("set_yaxis")(nb::arg("axis_name") = fy, nb::arg("lim") = nb::none());
            chart.attr("set_zaxis")(nb::arg("axis_name") = fz, nb::arg("lim") = nb::none());
            object grid = chart.attr("grid");
            // Equal edges make the plot box a cube, so none of the three axes is drawn longer than
            // the others.
            for (const char* k : {"boxWidth", "boxHeight", "boxDepth"}) nb::setattr(grid, k, nb::int_(120));
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            // Rendering comes last, after the axes, box and tooltip are set. The empty handle
            // marks a result without a table.
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, handle(), chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
