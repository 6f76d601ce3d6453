// What the residual-cluster tests share: a model's scores per cluster, and
// the charts: one value per cluster (and model) as bars above the clusters'
// sizes, and the feature importance of the residual model.
#pragma once

#include <velkor/kit.h>

namespace velkor::resid_charts {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// The parameters of the residual cluster test's `run`, which its comparison
// takes too.
inline kit::Params run_params() {
    using kit::arg;
    return {arg("self"),
            arg("dataset", "test").type("str"),
            arg("response_type", "abs_residual").type("str"),
            arg("metric", nullptr).type("str"),
            arg("n_clusters", 10).type("int"),
            arg("cluster_method", "pam").type("str"),
            arg("sample_size", 2000).type("int"),
            arg("rf_n_estimators", 100).type("int"),
            arg("rf_max_depth", 5).type("int"),
            arg("random_state", 0).type("int"),
            arg("n_repeats", 10).type("int"),
            arg("perturb_features", nullptr).type("Union[str, Tuple]"),
            arg("perturb_method", "normal").type("str"),
            arg("noise_level", 0.1).type("Union[float, int]"),
            arg("alpha", 0.1).type("float")};
}

// Per cluster of `ids` (`labels` holds the cluster of every row): the metric
// `scorer_func` of the rows, the mean of `response` on them and the size; NaN
// for an empty cluster.  A cluster of one class has no AUC: NaN, without
// scikit-learn's notice.
struct ClusterScores {
    nb::list metric, mean, size;
};

inline ClusterScores cluster_scores(handle np, handle labels, handle ids, handle scorer_func, handle y, handle prediction,
                                    handle w, handle response) {
    object scorer = kit::silence_warnings(nb::borrow(scorer_func), "Only one class",
                                          kit::import_attr("sklearn.exceptions", "UndefinedMetricWarning"));
    ClusterScores out;
    for (handle id : ids) {
        object rows = np.attr("flatnonzero")(labels.attr("__eq__")(id));
        size_t size = nb::len(rows);
        out.size.append(nb::int_(size));
        if (size == 0) {
            out.metric.append(np.attr("nan"));
            out.mean.append(np.attr("nan"));
            continue;
        }
        object weights = w.is_none() ? object(nb::none()) : object(w[rows]);
        out.metric.append(scorer(y[rows], prediction[rows], nb::arg("sample_weight") = weights));
        out.mean.append(nb::float_(nb::cast<double>(np.attr("mean")(response[rows]))));
    }
    return out;
}

// Bars of `values` per cluster (`ids`, texts), one series per distinct
// `labels` entry, above a bar chart of the sizes; all three lists flat and
// of equal length.
inline object cluster_chart(handle mc, handle ids, handle values, handle sizes, handle labels, handle axis_name,
                            handle title) {
    object main = mc.attr("barplot")(nb::arg("x") = ids, nb::arg("y") = values, nb::arg("label") = labels,
                                     nb::arg("orient") = "vertical");
    main.attr("set_xaxis")(nb::arg("show") = false);
    main.attr("set_tooltip")(nb::arg("precision") = 4);
    main.attr("set_yaxis")(nb::arg("axis_name") = axis_name);
    object size = mc.attr("barplot")(nb::arg("x") = ids, nb::arg("y") = sizes);
    size.attr("set_tooltip")(nb::arg("precision") = 4);
    size.attr("set_xaxis")(nb::arg("axis_name") = "Cluster ID");
    size.attr("set_yaxis")(nb::arg("axis_name") = "Size");
    nb::list charts, grid, positions, p1, p2, a1, b1, a2, b2;
    charts.append(main);
    charts.append(size);
    grid.append(10);
    grid.append(10);
    a1.append(1), a1.append(10), b1.append(0), b1.append(6.5);
    a2.append(1), a2.append(10), b2.append(7), b2.append(10);
    p1.append(a1), p1.append(b1);
    p2.append(a2), p2.append(b2);
    positions.append(p1);
    positions.append(p2);
    object sub = mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid, nb::arg("subplots_position") = positions);
    sub.attr("set_title")(title);
    sub.attr("set_legend")();
    sub.attr("set_grid")(nb::arg("contain_label") = false, nb::arg("right") = "20%");
    return sub.attr("render")();
}

// Horizontal bars of the importances, the smallest first.
inline object importance_chart(handle mc, handle np, handle names, handle importance, handle title) {
    object values = np.attr("asarray")(importance, nb::arg("dtype") = "float64");
    object order = np.attr("argsort")(values, nb::arg("kind") = "stable");
    object labels = np.attr("asarray")(names)[order];
    object chart = mc.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = values[order], nb::arg("orient") = "horizontal");
    chart.attr("set_title")(title);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

}  // namespace velkor::resid_charts
