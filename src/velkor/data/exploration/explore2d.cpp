// Two-variable exploration: one chart of two columns of a data part, chosen by
// their types: a scatter of two numerical columns (optionally coloured by a
// third column and with a polynomial trend curve), box plots of a numerical
// column per category, or grouped bars of the shares of category pairs.
// Rows are sampled, then those with a missing or infinite value in a column
// used are dropped.  Category pairs are told apart by their whole texts.
#include "../analysis_common.h"

#include <algorithm>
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

const char* kRunDoc = R"doc(Chart two variables against each other.

The chart follows the two columns' types: two numerical columns (or a date
column against a numerical one) give a scatter plot, coloured by
`feature_color` when it is given (a colour scale for a numerical colour
column, a legend for a categorical one) and with a polynomial trend curve of
order `smoother_order` when it is given; a numerical and a categorical column
give box plots of the numerical column per category; two categorical columns
give grouped bars of the shares (fractions of 1) of each pair of categories.
Rows with a missing or infinite value in a column used (the colour column
included) are left out after sampling.

Parameters
----------
feature_x : str
    The column on the x axis.
feature_y : str
    The column on the y axis.
feature_color : str, default=None
    A column whose values colour the points of a scatter.
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
sample_method : str, default="random"
    How rows are sampled; only "random" is supported.
sample_size : int, default=None
    The largest number of rows drawn; None uses every row.
smoother_order : int, default=None
    The order of the trend curve drawn through a scatter; None draws none.
random_state : int, default=0
    The seed of the row sample (NumPy's global generator is seeded with it
    when rows are sampled).

Returns
-------
ValidationResult
    key : "data_explore_2d"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    options : the chart
)doc";

// The share bars of the category pairs of two columns: pairs ordered by the
// x text, then the y text (code-point order); whole texts are compared.
object pair_bars(handle x, handle y) {
    handle np = vd::np();
    // Going through object lets NumPy size the text dtype by the longest value, so long categories
    // are not cut and cannot merge by a shared prefix.
    object tx = np.attr("asarray")(x, nb::arg("dtype") = "object").attr("astype")("str");
    object ty = np.attr("asarray")(y, nb::arg("dtype") = "object").attr("astype")("str");
    // Entry 0 holds the distinct texts in sorted order, entry 1 the index of each row's text among
    // them.
    object ux = np.attr("unique")(tx, nb::arg("return_inverse") = true);
    object uy = np.attr("unique")(ty, nb::arg("return_inverse") = true);
    // The number of y categories is the base of the pair code. It is at least 1, so that decoding
    // an empty sample does not divide by zero.
    size_t ky = std::max<size_t>(nb::len(object(uy[0])), 1);
    // Each pair becomes one integer, x index times ky plus y index. With ky = 3, x index 2 and y
    // index 1 give 7, and 7 decodes to 7 / 3 = 2 and 7 % 3 = 1. As the y index stays below ky, no
    // two pairs share a code, and sorting the codes sorts by x first, then y.
    object code = ux[1].attr("astype")("int64") * nb::int_(ky) + uy[1].attr("astype")("int64");
    // Only pairs that occur get a code here, so a combination without rows has no bar.
    object pairs = np.attr("unique")(code, nb::arg("return_counts") = true);
    object codes = pairs[0], counts = pairs[1];
    object total = counts.attr("sum")();
    // The shares are of all rows, not of the rows within one x category: counts 3 and 1 give 0.75
    // and 0.25 even if they belong to different x values. An empty sample divides by 1 and stays
    // empty.
    object shares = counts.attr("astype")("float64") / (vd::truthy(total) ? object(total) : object(nb::int_(1)));
    // Undoes the pair code with the same ky, giving one x text and one y text per bar, parallel to
    // the shares.
    object xs = ux[0][np.attr("floor_divide")(codes, nb::int_(ky))];
    object ys = uy[0][np.attr("remainder")(codes, nb::int_(ky))];
    return vd::plotvane().attr("barplot")(nb::arg("x") = xs, nb::arg("y") = shares, nb::arg("label") = ys,
                                          nb::arg("multiple") = "dodge");
}

}  // namespace

VELKOR_MODULE(explore2d, m) {
    object consts = kit::import("velkor.utils.constants");
    object NUMERICAL = consts.attr("NUMERICAL"), CATEGORICAL = consts.attr("CATEGORICAL"), DATE = consts.attr("DATE");
    object auto_round_num = kit::import_attr("plotvane.plot.utils", "auto_round_num");

    kit::ClassBuilder b(m, "Explore2D", {}, "Two-variable exploration: one chart of two columns.");
    kit::analysis_init(b, "data_explore_2d");
    b.method(
        "run",
        {arg("self"), arg("feature_x").type("str"), arg("feature_y").type("str"), arg("feature_color", nullptr).type("str"),
         arg("dataset", "main").type("str"), arg("sample_method", "random").type("str"),
         arg("sample_size", nullptr).type("int"), arg("smoother_order", nullptr).type("int"),
         arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            handle pv = vd::plotvane();
            handle fx = c["feature_x"], fy = c["feature_y"], fc = c["feature_color"];
            object names = ds.attr("all_feature_names");
            object types = ds.attr("all_feature_types");
            // Both axis names are resolved before any data is read, so an unknown one is refused
            // early.
            object tx = types[nb::int_(vd::feature_position(names, fx))];
            object ty = types[nb::int_(vd::feature_position(names, fy))];

            // The colour column is read with the others; an unknown colour name
            // is refused after the sample is drawn.
            bool colour = !fc.is_none();
            nb::list used = vd::list_of({fx, fy});
            // An unknown colour name is kept out of the request. It never leads to a read of the
            // absent third column, because the lookup of its type below raises first.
            if (colour && vd::contains(names, fc)) used.append(fc);
            object data = vd::part_matrix(ds, c["dataset"], used);
            size_t n = nb::len(data);
            bool due = vd::sample_due(n, c["sample_size"]);
            bool random = nb::cast<std::string>(c["sample_method"]) == "random";
            // Positions are drawn only when the part is larger than the sample size and the method
            // is supported. Otherwise None stands for every row, and NumPy's global generator is
            // not seeded.
            object positions = due && random ? vd::sample_positions(n, c["sample_size"], c["random_state"]) : object(nb::none());
            object tc;
            if (colour) tc = types[nb::int_(vd::feature_position(names, fc))];
            // The method matters only when rows have to be drawn, so it is checked under that
            // condition; a part that already fits the sample size goes through with any text.
            // Coming after the colour lookup, this error yields to that of an unknown colour name.
            if (due && !random) vd::check_choice(c["sample_method"], "sample_method", {"random"});
            // These are positions in the requested matrix, not in the dataset: x, y, then the
            // colour column if given.
            std::vector<size_t> cols = {0, 1};
            if (colour) cols.push_back(2);
            // Sampling comes first, so the chart can show fewer rows than were asked for: of 1000
            // drawn rows with 20 incomplete ones, 980 remain. The colour column counts here even
            // when the types lead to box plots or bars, which do not use it.
            object sub = vd::clean_rows(vd::take_rows(data, positions), cols);
            object x = vd::column(sub, 0), y = vd::column(sub, 1);

            bool x_num = tx.equal(NUMERICAL), y_num = ty.equal(NUMERICAL);
            bool x_cat = tx.equal(CATEGORICAL), y_cat = ty.equal(CATEGORICAL);
            object chart;
            bool axis_names = true;
            // A date is accepted on the x axis only; a date as feature_y matches no branch and
            // ends in the error at the bottom.
            if ((x_num || tx.equal(DATE)) && y_num) {
                if (fc.is_none()) {
                    chart = pv.attr("scatterplot")(nb::arg("x") = x, nb::arg("y") = y,
                                                   nb::arg("smoother_order") = c["smoother_order"]);
                } else if (tc.equal(NUMERICAL)) {
                    // Converted once, so that the point colours, the two ends of the colour scale
                    // and its precision all come from the same values. Missing values are already
                    // gone and cannot disturb the minimum and maximum.
                    object col = vd::as_float(vd::column(sub, 2));
                    chart = pv.attr("scatterplot")(nb::arg("x") = x, nb::arg("y") = y, nb::arg("samples_color") = col,
                                                   nb::arg("smoother_order") = c["smoother_order"],
                                                   nb::arg("allow_large") = false);
                    chart.attr("set_visualmap")(nb::arg("title") = fc, nb::arg("map_min") = kit::builtin("min")(col),
                                                nb::arg("map_max") = kit::builtin("max")(col), nb::arg("calculable") = true,
                                                nb::arg("precision") = auto_round_num(col));
                } else if (tc.equal(CATEGORICAL)) {
                    // A categorical colour goes in as the label, which splits the points into
                    // groups with a legend, instead of as a colour value per point.
                    chart = pv.attr("scatterplot")(nb::arg("x") = x, nb::arg("y") = y,
                                                   nb::arg("smoother_order") = c["smoother_order"],
                                                   nb::arg("label") = vd::column(sub, 2), nb::arg("allow_large") = false);
                    chart.attr("set_legend")(nb::arg("title") = fc);
                } else {
                    // Reached for a colour column of another type, such as a date. The type of the
                    // colour column is judged for scatters alone.
                    kit::raise(PyExc_ValueError, "Unsupported feature_type for coloring variable " + kit::str_of(fc));
                }
            } else if (x_cat && y_num) {
                chart = pv.attr("boxplot")(nb::arg("x") = x, nb::arg("y") = y, nb::arg("orient") = "vertical",
                                           nb::arg("outliers") = true);
            } else if (x_num && y_cat) {
                // The category goes in as x here too, and the horizontal orientation turns the
                // chart, so the numerical column still lies on the x axis. That is why the axis
                // names below need no swap.
                chart = pv.attr("boxplot")(nb::arg("x") = y, nb::arg("y") = x, nb::arg("orient") = "horizontal",
                                           nb::arg("outliers") = true);
            } else if (x_cat && y_cat) {
                // The y categories become the legend and the vertical axis carries shares, so this
                // branch names its own axes.
                chart = pair_bars(x, y);
                chart.attr("set_xaxis")(nb::arg("axis_name") = fx);
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Percentage", nb::arg("percent") = true);
                chart.attr("set_legend")(nb::arg("title") = fy);
                // Without this the common block below would replace the "Percentage" title with
                // the name of feature_y.
                axis_names = false;
            } else {
                kit::raise(PyExc_ValueError, "The type of " + kit::str_of(fx) + " is " + kit::str_of(tx) + ", and the type of " +
                                                 kit::str_of(fy) + " is " + kit::str_of(ty) + " which is not supported.");
            }
            if (axis_names) {
                chart.attr("set_xaxis")(nb::arg("axis_name") = fx);
                chart.attr("set_yaxis")(nb::arg("axis_name") = fy);
            }
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            vd::hide_y_axis_line(chart);
            vd::hide_x_axis_line(chart);
            // The title of the axes and the styling must be set before render, whose output is
            // what the result stores. No table goes with this chart, hence the empty handle.
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, handle(), chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
