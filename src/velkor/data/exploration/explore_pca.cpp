// PCA exploration: the principal components of chosen columns of a data part
// (scikit-learn's PCA on the prepared matrix, see projection.h), the score
// table, the loadings heat map with the explained-variance bars, and the 3-D
// scatter of three components.
#include "projection.h"

#include <velkor/model_threads.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(Principal-component projection of the data.

The selected features of the data part are prepared as one matrix: rows with a
missing or infinite value in a selected feature are left out (after
sampling), categorical features are encoded and numerical features
standardised (mean 0, standard deviation 1); the matrix holds the encoded
categorical columns first, then the numerical ones. Features of another type
(such as dates) take no part in the projection. The rows used are kept on the
object for `visualize_pca_scatter`.

Parameters
----------
features : tuple or list, default=None
    The features to project; None means every column of the dataset.
n_components : int, default=None
    The number of components (at most the number of columns of the matrix);
    None means the number of selected features.
dataset : str, default="main"
    The data part: "main", "train" or "test" (or an extra data set).
sample_size : int, default=None
    The largest number of rows used; None uses every row.
categorical_encoding : str, default="ordinal"
    "ordinal": one column of integer codes per categorical feature;
    "onehot": one 0/1 column per category but the first.
random_state : int, default=0
    The seed of the row sample and of the PCA.

Returns
-------
ValidationResult
    key : "data_explore_pca"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    table : the component scores, one row per row used and the columns "PC1",
        "PC2", ...
    options : the loadings heat map beside the bars of the explained variance
        (fractions of 1) of each component
)doc";

}  // namespace

// Module initialisation fetches scikit-learn's PCA class once, and the lambda of `run` captures it
// by value, so a missing scikit-learn shows when this module is imported and not at the first run.
// `run` feeds the other two methods: it hands the fitted loadings to `_visualize_pca_loadings` and
// leaves the cleaned rows on the object for the colours of `visualize_pca_scatter`.
VELKOR_MODULE(explore_pca, m) {
    object PCA = kit::import_attr("sklearn.decomposition", "PCA");
    kit::import("velkor.data.utils.preprocess");

    kit::ClassBuilder b(m, "ExplorePCA", {}, "PCA exploration of chosen columns of a data part.");
    kit::analysis_init(b, "data_explore_pca");

    // `run` looks this method up on `self` by name and passes its arguments by keyword, so the
    // method name and the four argument names must change in both places together. It reads
    // nothing from the explorer; whatever the chart shows comes in through the arguments.
    b.staticmethod(
        "_visualize_pca_loadings",
        {arg("components"), arg("feature_names"), arg("n_components"), arg("explained_variance")},
        [](Call& c) -> object {
            handle pv = vd::plotvane();
            object count = c["n_components"] + nb::int_(1);  // an n_components that is no number fails here
            nb::list labels;
            // The bound is one past the number of components: with n_components 3, count is 4 and
            // the labels are PC1, PC2 and PC3. They name the rows of the heat map and the bars
            // alike, so the count has to equal the number of rows of `components`.
            for (long long i = 1; i < nb::cast<long long>(count); ++i)
                labels.append(nb::str(("PC" + std::to_string(i)).c_str()));
            // scikit-learn's components_ has one row per component and one column per input
            // column, hence the component labels on the rows and the feature names on the columns.
            object heat = pv.attr("heatmap")(c["components"], nb::arg("col_names") = c["feature_names"],
                                             nb::arg("row_names") = labels);
            heat.attr("set_title")("PCA Loadings");
            heat.attr("set_tooltip")(nb::arg("precision") = 4);
            // The explained variance is passed on as fractions of 1; nothing here multiplies it by
            // 100, and the axis is told to show percentages by `percent` below.
            object bars = pv.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = c["explained_variance"]);
            bars.attr("set_xaxis")(nb::arg("axis_name") = "Components");
            bars.attr("set_yaxis")(nb::arg("axis_name") = "Explained Variance (%)", nb::arg("percent") = true);
            bars.attr("set_tooltip")(nb::arg("precision") = 4);
            // The spans in `positions` count cells of this 10 by 10 grid, so they must be rescaled
            // if the grid changes.
            nb::list grid = vd::list_of({nb::int_(10), nb::int_(10)});
            auto range = [](int a, int b) { return vd::list_of({nb::int_(a), nb::int_(b)}); };
            // Both charts at the left edge of the layout, which leaves room for the names of the features.
            nb::list positions = vd::list_of({vd::list_of({range(0, 10), range(7, 10)}), vd::list_of({range(0, 10), range(0, 6)})});
            // Charts and positions are matched by their order in the two lists: the bars come
            // first and take the span 7 to 10, the heat map comes second and takes 0 to 6.
            // Reordering one list means reordering the other.
            object fig = pv.attr("SubPlots")(vd::list_of({bars, heat}), nb::arg("subplots_grid") = grid,
                                             nb::arg("subplots_position") = positions);
            fig.attr("set_title")("PCA Loadings");
            fig.attr("set_toolbox")(nb::arg("tool_list") = vd::list_of({nb::str("saveAsImage")}));
            fig.attr("set_visualmap")(nb::arg("calculable") = true);
            return fig.attr("render")();
        },
        "Chart of the loadings of the components (a heat map, one row per component and one column per\n"
        "input column) beside the bars of the share of the variance each component explains.");

    // The prefix and the 0-based column index make the axis name, so index 0 is shown as "PC1",
    // the name the same column has in the table of `run`.
    b.method("visualize_pca_scatter", vd::scatter_params(),
             [](Call& c) -> object { return vd::component_scatter(c, "PC", "PC Scatter Plot"); },
             vd::scatter_doc("PCA").c_str());

    // The steps run in a fixed order: prepare the matrix, cap the number of components, fit, store
    // the rows used, then build the table and the chart from the fitted model.
    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("n_components", nullptr).type("int"), arg("dataset", "main").type("str"),
         arg("sample_size", nullptr).type("int"), arg("categorical_encoding", "ordinal").type("str"),
         arg("random_state", 0).type("int")},
        [PCA](Call& c) -> object {
            kit::check_declared(c);
            // Taken from the call before any default is resolved, so an n_components left at None
            // is reported as None and not as the number worked out below.
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            object n_components = nb::borrow(c["n_components"]);
            // The default counts selected features, not matrix columns. Three features that
            // one-hot encoding turns into eight columns still give three components, and a date
            // feature is counted although it adds no column; the cap below takes care of the
            // latter.
            if (n_components.is_none())
                n_components = nb::int_(nb::len(c["features"].is_none() ? object(ds.attr("all_feature_names"))
                                                                        : nb::borrow(c["features"])));
            vd::Projection p = vd::prepare_projection(ds, c["features"], c["dataset"], c["sample_size"],
                                                      c["categorical_encoding"], c["random_state"]);
            long long cols = nb::cast<long long>(p.matrix.attr("shape")[1]);
            long long want = nb::cast<long long>(n_components);
            // The cap keeps the request within the width of the matrix: 5 selected features of
            // which one is a date give 4 columns, so min(4, 5) asks for 4 components.
            object pca = PCA(nb::arg("n_components") = nb::int_(std::min(cols, want)),
                             nb::arg("random_state") = c["random_state"]);
            object scores;
            {
                // The decomposition's thread pools (BLAS) take the CPUs the package's own workers would.
                kit::ModelThreads threads(true);
                // The inner scope ends the thread setting as soon as the fit is over, also when
                // the fit throws, so the table and the chart are built outside it.
                scores = pca.attr("fit_transform")(p.matrix);
            }
            // Stored after the fit, so a failed preparation or fit leaves the rows of the earlier
            // run in place. The two attributes belong together: the scatter finds a feature's
            // position in `original_features` and reads that column of `original_data`.
            nb::setattr(self, "original_data", p.original);
            nb::setattr(self, "original_features", p.features);
            object table = vd::component_table(scores, "PC");
            // `n_components` is the capped number given to the constructor, which matches the rows
            // of components_. The names are those of the matrix columns, encoded categories
            // included, and not the list of selected features.
            object options = self.attr("_visualize_pca_loadings")(
                nb::arg("components") = pca.attr("components_"), nb::arg("feature_names") = p.features_out,
                nb::arg("n_components") = pca.attr("n_components"),
                nb::arg("explained_variance") = pca.attr("explained_variance_ratio_"));
            return vd::explore_result(nb::getattr(self, "key"), ds, inputs, table, options);
        },
        kRunDoc);
    b.finish();
}
