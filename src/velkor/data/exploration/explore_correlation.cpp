// Correlation heat map: the association matrix of chosen columns of a data
// part (calculate_corr) as a table and a heat map.  Rows are sampled, then
// those with a missing or infinite value in a requested column are dropped.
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

const char* kRunDoc = R"doc(Correlation table and heat map of columns.

Two numerical features are measured by `method`, two categorical features by
the symmetric Theil's U, and a numerical and a categorical feature by the
correlation ratio. Features of another type (such as dates) are left out of
the matrix. Rows with a missing or infinite value in a requested feature are
left out after sampling.

Parameters
----------
features : tuple or list, default=None
    The features, in the order of the matrix (a name may repeat); None means
    every column of the dataset.
dataset : str, default="main"
    The data part: "main", "train", "test" or an extra data set.
method : str, default="pearson"
    "pearson": linear relationship of two continuous variables, -1 to 1 (0 for
    none).
    "spearman": monotonic relationship, on ranks; robust to outliers, -1 to 1.
    "kendall": Kendall's tau, the consistency of the order of two ranked
    variables, -1 (discordance) to 1 (concordance).
    "xicor": the xi coefficient, linear and nonlinear dependence, typically 0
    to 1 (a negative value means nothing beyond being close to 0); row a,
    column b holds xi of b on a.
sample_size : int, default=None
    The largest number of rows used; None uses every row.
random_state : int, default=0
    The seed of the row sample (NumPy's global generator is seeded with it
    when rows are sampled).

Returns
-------
ValidationResult
    key : "data_explore_correlation"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    table : the matrix, a data frame indexed and labelled by the features
    options : the heat map
)doc";

}  // namespace

VELKOR_MODULE(explore_correlation, m) {
    object consts = kit::import("velkor.utils.constants");
    object NUMERICAL = consts.attr("NUMERICAL"), CATEGORICAL = consts.attr("CATEGORICAL");
    object calculate_corr = kit::import_attr("velkor.data.utils.correlation", "calculate_corr");
    kit::import("velkor.data.utils.preprocess");
    // Looked up once at module setup and captured by the lambda together with the type constants
    // and calculate_corr.
    object diverging = kit::import_attr("plotvane.plot.config", "DEFAULT_DIVERGING_PALETTE");

    kit::ClassBuilder b(m, "ExploreCorrelation", {}, "Correlation heat map of columns.");
    kit::analysis_init(b, "data_explore_correlation");
    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("dataset", "main").type("str"), arg("method", "pearson").type("str"),
         arg("sample_size", nullptr).type("int"), arg("random_state", 0).type("int")},
        [=](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            object names = ds.attr("all_feature_names");
            object types = ds.attr("all_feature_types");
            // Both cases end as a list, so a tuple works and the loop below can index it. The
            // order and any repeats of the caller are kept.
            nb::list requested = c["features"].is_none() ? nb::list(names) : nb::list(c["features"]);

            // Requested columns, and those of them that enter the matrix.
            nb::list correlated, local_names, local_types;
            std::vector<size_t> local;
            for (size_t i = 0; i < nb::len(requested); ++i) {
                // Each name is resolved before the data is read, so one unknown feature stops the
                // whole call.
                size_t pos = vd::feature_position(names, requested[i]);
                object type = types[nb::int_(pos)];
                // The indices run over the requested columns, which is also the column order of
                // the matrix read below. Every requested column is listed, even one that stays out
                // of the correlation, so a row with a missing date is dropped although dates are
                // not correlated.
                local.push_back(i);
                local_names.append(requested[i]);
                local_types.append(type);
                // For a numerical age, a date joined and a categorical city, local is 0, 1, 2 and
                // the local names hold all three, but only age and city are correlated, which
                // gives a 2 by 2 matrix.
                if (type.equal(CATEGORICAL) || type.equal(NUMERICAL)) correlated.append(requested[i]);
            }
            object data = vd::part_matrix(ds, c["dataset"], requested);
            // Called without a check of the sample size first, as in explore_1d; there is no
            // sample method to choose here.
            object positions = vd::sample_positions(nb::len(data), c["sample_size"], c["random_state"]);
            // Whole rows are removed before any coefficient is computed, so each pair of features
            // is measured on the same rows and the cells of the matrix can be compared.
            object sub = vd::clean_rows(vd::take_rows(data, positions), local);

            // Columns of `sub` follow the requested names; a repeated name is
            // found at its first place, as in the dataset.
            object table = calculate_corr(nb::arg("data") = sub, nb::arg("features") = correlated,
                                          nb::arg("feature_names") = local_names, nb::arg("feature_types") = local_types,
                                          nb::arg("method") = c["method"]);
            // The bare values carry no labels, so the names are passed again. Rows and columns
            // both use the list given to calculate_corr, which keeps each label on its own cell.
            object chart = vd::plotvane().attr("heatmap")(table.attr("values"), nb::arg("row_names") = correlated,
                                                          nb::arg("col_names") = correlated);
            chart.attr("set_xaxis")(nb::arg("axis_label_rotate") = 90);
            // Correlations run from -1 to 1: white is no correlation.
            chart.attr("set_visualmap")(nb::arg("map_min") = -1, nb::arg("map_max") = 1,
                                        nb::arg("color") = diverging);
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            chart.attr("set_title")("Correlation Heatmap");
            // The matrix is passed beside the rendered chart, so the exact numbers stay available
            // to the caller as a table, while the tooltip shows them with a precision of 4.
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, table, chart.attr("render")());
        },
        kRunDoc);
    b.finish();
}
