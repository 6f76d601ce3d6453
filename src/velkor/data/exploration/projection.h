// What the PCA and UMAP explorers share: the preparation of the matrix they
// project and the 3-D scatter of three projected components.
//
// Preparation: the selected features of a data part are sampled, the rows
// with a missing or infinite value in a selected feature dropped, the
// categorical features encoded (ordinal codes or one-hot columns without the
// first category) and the numerical ones standardised; the matrix holds the
// categorical block first, then the numerical block.  The cleaned sample is
// kept on the explorer as `original_data` (one column per selected feature,
// one row per projected row) with the selected names as `original_features`,
// so that the scatter colours each point with the values of its own row.
#pragma once

#include "../analysis_common.h"

#include <string>
#include <vector>

namespace velkor::data {

struct Projection {
    nb::list features;      // the selected names
    object matrix;          // the matrix to project
    nb::list features_out;  // the name of each column of the matrix
    object original;        // the cleaned sample of the selected features
};

inline Projection prepare_projection(handle ds, handle features, handle part, handle sample_size, handle encoding,
                                     handle random_state) {
    static handle CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));
    static handle NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    handle npm = np();
    Projection p;
    p.features = features.is_none() ? nb::list(ds.attr("all_feature_names")) : nb::list(features);
    object names = ds.attr("all_feature_names");
    object types = ds.attr("all_feature_types");
    std::vector<size_t> all, cats, nums;
    for (size_t i = 0; i < nb::len(p.features); ++i) {
        object type = types[nb::int_(feature_position(names, p.features[i]))];
        all.push_back(i);
        if (type.equal(CATEGORICAL)) cats.push_back(i);
        else if (type.equal(NUMERICAL)) nums.push_back(i);
    }
    object data = part_matrix(ds, part, p.features);
    object sub = clean_rows(take_rows(data, sample_positions(nb::len(data), sample_size, random_state)), all);

    // The encoders take the columns as a plain matrix and are told the
    // names afterwards: a feature named twice is a repeated column, which a
    // frame with two columns of one name would refuse.
    auto block_of = [&](const std::vector<size_t>& cols, bool numbers, nb::list& labels) {
        nb::list idx;
        for (size_t j : cols) {
            idx.append(j);
            labels.append(p.features[j]);
        }
        object values = sub[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), idx)];
        if (numbers) values = values.attr("astype")("float64");
        return values;
    };
    nb::list blocks;
    if (!cats.empty()) {
        std::string how = check_choice(encoding, "categorical_encoding", {"onehot", "ordinal"});
        object pre = kit::import("sklearn.preprocessing");
        object enc = how == "onehot" ? pre.attr("OneHotEncoder")(nb::arg("drop") = "first")
                                     : pre.attr("OrdinalEncoder")();
        nb::list labels;
        object block = enc.attr("fit_transform")(block_of(cats, false, labels));
        if (truthy(kit::import_attr("scipy.sparse", "issparse")(block))) block = block.attr("toarray")();
        blocks.append(block);
        for (handle o : enc.attr("get_feature_names_out")(labels)) p.features_out.append(o);
    }
    if (!nums.empty()) {
        object scaler = kit::import_attr("sklearn.preprocessing", "StandardScaler")();
        nb::list labels;
        blocks.append(scaler.attr("fit_transform")(block_of(nums, true, labels)));
        for (handle o : labels) p.features_out.append(o);
    }
    p.matrix = npm.attr("hstack")(blocks);
    p.original = sub;
    return p;
}

// The docstring's first line names the projection (PCA or UMAP).
inline std::string scatter_doc(const char* what) {
    return std::string("Draw the 3D scatter plot of ") + what + R"doc( data.

Three columns of a projection are drawn as a 3-D scatter, one point per row,
coloured by a feature of the rows that the same object's `run` projected.

Parameters
----------
pca_data : np.ndarray of shape (n_rows, n_components)
    The projection: the values of the table of this object's last `run`.
x_component_idx : int, default=0
    The column on the x axis (0-based; negative counts from the last).
y_component_idx : int, default=1
    The column on the y axis.
z_component_idx : int, default=2
    The column on the z axis.
feature_color : str, default=None
    A feature of the last `run` whose values colour the points: a colour scale
    for a numerical feature, a legend of its categories for a categorical one.
sample_method : str, default="random"
    How rows are sampled; only "random" is supported.
sample_size : int, default=1000
    The largest number of points drawn; None draws every row.
random_state : int, default=0
    The seed of the row sample (NumPy's global generator is seeded with it
    when rows are sampled).

Returns
-------
ValidationResult
    key : the explorer's key
    data : the dataset's name
    inputs : the arguments of this call and the three axis names
    options : the chart
)doc";
}

inline kit::Params scatter_params() {
    using kit::arg;
    return {arg("self"),
            arg("pca_data"),
            arg("x_component_idx", 0).type("int"),
            arg("y_component_idx", 1).type("int"),
            arg("z_component_idx", 2).type("int"),
            arg("feature_color", nullptr).type("str"),
            arg("sample_method", "random").type("str"),
            arg("sample_size", 1000).type("Optional[int]"),
            arg("random_state", 0).type("int")};
}

// The 3-D scatter of three columns of a projection (`prefix` names the axes).
inline object component_scatter(kit::Call& c, const char* prefix, const char* title) {
    static handle CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));
    static handle NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    static handle auto_round_num = kit::keep(kit::import_attr("plotvane.plot.utils", "auto_round_num"));
    kit::check_declared(c);
    handle self = c.self();
    handle ds = nb::getattr(self, "dataset");
    auto axis_name = [&](const char* arg) {
        return nb::str((prefix + std::to_string(nb::cast<long long>(c[arg]) + 1)).c_str());
    };
    object xn = axis_name("x_component_idx"), yn = axis_name("y_component_idx"), zn = axis_name("z_component_idx");
    nb::dict inputs;
    inputs["feature_color"] = c["feature_color"];
    inputs["pca_data"] = c["pca_data"];
    inputs["random_state"] = c["random_state"];
    inputs["sample_method"] = c["sample_method"];
    inputs["sample_size"] = c["sample_size"];
    inputs["x_component_idx"] = c["x_component_idx"];
    inputs["x_name"] = xn;
    inputs["y_component_idx"] = c["y_component_idx"];
    inputs["y_name"] = yn;
    inputs["z_component_idx"] = c["z_component_idx"];
    inputs["z_name"] = zn;

    object values = np().attr("asarray")(c["pca_data"]);
    size_t n = nb::cast<size_t>(values.attr("shape")[0]);
    if (sample_due(n, c["sample_size"])) check_choice(c["sample_method"], "sample_method", {"random"});
    object positions = sample_positions(n, c["sample_size"], c["random_state"]);
    if (positions.is_none()) positions = np().attr("arange")(n);

    handle fc = c["feature_color"];
    object type;
    if (!fc.is_none()) type = ds.attr("all_feature_types")[nb::int_(feature_position(ds.attr("all_feature_names"), fc))];
    auto coords = [&](const char* arg) { return values[nb::make_tuple(positions, c[arg])]; };
    nb::dict kw;
    kw["x"] = coords("x_component_idx");
    kw["y"] = coords("y_component_idx");
    kw["z"] = coords("z_component_idx");
    kw["sampling"] = false;

    handle pv = plotvane();
    object chart;
    if (fc.is_none()) {
        chart = pv.attr("scatter3Dplot")(**kw);
    } else {
        if (!type.equal(NUMERICAL) && !type.equal(CATEGORICAL))
            kit::raise(PyExc_ValueError, "Unsupported feature_type for coloring variable " + kit::str_of(fc));
        // The colour of point i comes from the row behind row i of the projection.
        object original = nb::getattr(self, "original_data");
        nb::list selected = nb::borrow<nb::list>(nb::getattr(self, "original_features"));
        if (!contains(selected, fc))
            kit::raise(PyExc_ValueError, "The colour feature " + kit::repr_of(fc) +
                                             " was not projected by the last run; run with it among the features.");
        if (nb::len(original) != n)
            kit::raise(PyExc_ValueError, "pca_data has " + std::to_string(n) + " rows, but the last run projected " +
                                             std::to_string(nb::len(original)) + "; pass the values of its table.");
        object col = column(original, nb::cast<size_t>(selected.attr("index")(fc)))[positions];
        if (type.equal(NUMERICAL)) {
            col = as_float(col);
            kw["samples_color"] = col;
            chart = pv.attr("scatter3Dplot")(**kw);
            chart.attr("set_visualmap")(nb::arg("map_min") = kit::builtin("min")(col),
                                        nb::arg("map_max") = kit::builtin("max")(col), nb::arg("calculable") = true,
                                        nb::arg("title") = fc, nb::arg("precision") = auto_round_num(col));
        } else {
            kw["label"] = col;
            chart = pv.attr("scatter3Dplot")(**kw);
            chart.attr("set_legend")(nb::arg("title") = fc);
        }
    }
    chart.attr("set_xaxis")(nb::arg("axis_name") = xn, nb::arg("lim") = nb::none());
    chart.attr("set_yaxis")(nb::arg("axis_name") = yn, nb::arg("lim") = nb::none());
    chart.attr("set_zaxis")(nb::arg("axis_name") = zn, nb::arg("lim") = nb::none());
    object grid = chart.attr("grid");
    for (const char* k : {"boxWidth", "boxHeight", "boxDepth"}) nb::setattr(grid, k, nb::int_(120));
    chart.attr("set_title")(title);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return explore_result(nb::getattr(self, "key"), ds, inputs, handle(), chart.attr("render")());
}

// The result table of a projection: one column per component, named by the
// prefix and the component's number from 1.
inline object component_table(handle values, const char* prefix) {
    size_t k = nb::cast<size_t>(values.attr("shape")[1]);
    nb::list cols;
    for (size_t j = 0; j < k; ++j) cols.append(nb::str((prefix + std::to_string(j + 1)).c_str()));
    return pd().attr("DataFrame")(values, nb::arg("columns") = cols);
}

}  // namespace velkor::data
