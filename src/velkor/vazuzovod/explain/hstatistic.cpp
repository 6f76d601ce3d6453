// HStatistics: Friedman's H-statistic of pairwise feature interactions.
//
// For a pair (j, k) the partial dependences PD_j, PD_k and PD_jk are computed
// on each feature's grid (categories, or points between two percentiles);
// every grid cell is weighted by the rows whose values lie nearest to it, each
// function is centred on its weighted mean, and
//   H^2 = sum w (PD_jk - PD_j - PD_k)^2 / sum w PD_jk^2.
// H (the square root) is 0 when the pair's effect is additive and 1 when the
// pair acts only through its interaction.
#include "batches.h"
#include "../test_class.h"

#include <map>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Turns a request for features into a list of index pairs and measures the interaction strength of
// each pair on the model's predictions. The run method checks the request first, then fetches the
// rows and the prediction function, and builds one grid and one single-feature curve per feature
// taking part. Each pair then needs only its joint surface, which is combined with the two stored
// curves. Results stay in pair order in the value and the table; only the chart is sorted.
const char* const kRunDoc = R"doc(Calculate Friedman's H-statistic of the pairwise feature interactions.

The statistic compares the two-feature partial dependence of each pair with the sum of
the two one-feature partial dependences on a grid of each feature's values (every grid
cell weighted by the rows nearest to it, every function centred):
H^2 = sum (PD_jk - PD_j - PD_k)^2 / sum PD_jk^2.  H is 0 for a pair whose effect is
additive and 1 for a pair that acts only through its interaction.

Parameters
----------
features : tuple or list, default=None
    The features whose pairs are measured: names (every pair among them; one name pairs
    it with every other feature) or pairs of names (exactly those pairs).  None uses
    every feature.  Every name must be a feature name (else InvalidArgument).
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random after
    numpy's global generator is seeded with `random_state`.
percentiles : tuple, default=(0, 1)
    The lower and upper percentiles (between 0 and 1) of a numerical feature's values
    that bound its grid.
grid_resolution : int, default=10
    The number of grid points per numerical feature, from 1 to 100; a feature with
    fewer distinct values uses them all.  A categorical feature uses its categories.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "explain_hstatistic"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Feature1", "Feature2" (the names of each pair) and "H-statistic"
        (its H), one entry per pair in the order of the features
    table : data frame of the pairs and their H-statistics, in the same order
    options : horizontal bar chart of the H-statistics, the strongest pair last
)doc";

// The pairs that `features` asks for, as positions.
std::vector<std::pair<size_t, size_t>> requested_pairs(handle features, const std::vector<std::string>& names) {
    // Every branch below appends to this list, and its order becomes the order of the results.
    // Names are turned into positions through require_feature, so later code can index names
    // without further checks.
    std::vector<std::pair<size_t, size_t>> pairs;
    // Keeps the order in which the indices were requested: {2, 0, 1} gives (2,0), (2,1), (0,1).
    auto all_pairs_of = [&](const std::vector<size_t>& idx) {
        for (size_t a = 0; a < idx.size(); ++a)
            for (size_t b = a + 1; b < idx.size(); ++b) pairs.emplace_back(idx[a], idx[b]);
    };
    // The smaller position goes first, so the pairs follow the feature order: with four features
    // and i = 2 they are (0,2), (1,2), (2,3).
    auto with_every_other = [&](size_t i) {
        for (size_t k = 0; k < names.size(); ++k)
            if (k != i) pairs.emplace_back(std::min(i, k), std::max(i, k));
    };
    if (features.is_none()) {
        std::vector<size_t> idx;
        for (size_t i = 0; i < names.size(); ++i) idx.push_back(i);
        all_pairs_of(idx);
    } else if (PyUnicode_Check(features.ptr())) {
        // A bare string is handled before the list branch and means this feature against all
        // others.
        with_every_other(ex::require_feature(names, features));
    } else {
        nb::list entries = ex::as_list(features);
        // Both flags start true and are cleared by the first entry that doesn't fit. A list mixing
        // names and pairs clears both and ends in the error below.
        bool all_text = true, all_pairs = true;
        for (handle e : entries) {
            if (!PyUnicode_Check(e.ptr())) all_text = false;
            if (!(PyTuple_Check(e.ptr()) || PyList_Check(e.ptr())) || nb::len(e) != 2) all_pairs = false;
        }
        // An empty list leaves both flags true, so it has to be rejected before they are read.
        if (nb::len(entries) == 0)
            ex::invalid_argument("features must name at least one feature.");
        if (all_text) {
            std::vector<size_t> idx;
            for (handle e : entries) {
                size_t i = ex::require_feature(names, e);
                // Repeated names are dropped, since a feature would otherwise be paired with
                // itself. ["a", "a"] therefore shrinks to one index and acts like the single name
                // "a".
                if (std::find(idx.begin(), idx.end(), i) == idx.end()) idx.push_back(i);
            }
            if (idx.size() == 1) with_every_other(idx[0]);
            else all_pairs_of(idx);
        } else if (all_pairs) {
            // Explicit pairs keep their given order and are not deduplicated: (a, b) and (b, a)
            // give two entries.
            for (handle e : entries) {
                size_t a = ex::require_feature(names, nb::borrow(e)[0]), b = ex::require_feature(names, nb::borrow(e)[1]);
                if (a == b) ex::invalid_argument("A pair of features needs two different names.");
                pairs.emplace_back(a, b);
            }
        } else {
            ex::invalid_argument("features must hold feature names or pairs of feature names.");
        }
    }
    // Reached when the table has a single feature: None or that feature's own name then yields no
    // pair.
    if (pairs.empty()) ex::invalid_argument("The H-statistic needs at least two features.");
    return pairs;
}

}  // namespace

VELKOR_MODULE(hstatistic, m) {
    object plotvane = kit::import("plotvane");
    object pandas = ex::pd(), numpy = ex::np();
    object result_cls = kit::import_attr("velkor.utils.results", "ValidationResult");
    object categorical_text = ex::constant("CATEGORICAL");

    kit::ClassBuilder b(m, "HStatistics", {kit::import_attr("velkor.vazuzovod.base", "TestBase")},
                        "Friedman's H-statistic of pairwise feature interactions.");
    velkor::test_class::test_init(b, "explain_hstatistic");
    b.method("run",
             ex::grid_run_params("Union[Tuple, List]", 10),
             [=](Call& c) -> object {
        ex::GridRun run = ex::grid_run(c);
        handle self = c.self();
        const std::vector<std::string>& names = run.names;
        // The request is checked before the rows are fetched, so a wrong name fails early.
        std::vector<std::pair<size_t, size_t>> pairs = requested_pairs(c["features"], names);
        run.resolve(c["grid_resolution"], true);
        ex::ScoredRows rows = ex::scored_rows(run.dataset, run.model, c);
        object X = rows.X, predict = rows.predict;
        ex::Table t = ex::Table::of(X);
        // Holds predict by reference, so it must not outlive this call.
        std::function<object(object)> score = [&predict](object batch) -> object { return predict(batch); };

        // One grid and one partial dependence per feature taking part.
        std::map<size_t, ex::FeatureGrid> grids;
        std::map<size_t, std::vector<double>> single;
        // Curves are shared between pairs: 10 features make 45 pairs but need 10 single curves,
        // not 90. Both maps are filled together, so looking in grids is enough, and the grid must
        // go in first because the curve is computed on it.
        for (auto [a, bb] : pairs)
            for (size_t i : {a, bb})
                if (!grids.count(i)) {
                    grids.emplace(i, run.grid_of(t, i, categorical_text, true));
                    single.emplace(i, ex::partial_dependence(t, grids.at(i), nullptr, score));
                }
        std::vector<double> h(pairs.size());
        nb::list first, second;
        for (size_t p = 0; p < pairs.size(); ++p) {
            const ex::FeatureGrid& g1 = grids.at(pairs[p].first);
            const ex::FeatureGrid& g2 = grids.at(pairs[p].second);
            // Calls the model through Python, so it runs before the interpreter lock is released.
            std::vector<double> joint = ex::partial_dependence(t, g1, &g2, score);
            const std::vector<double>& pd1 = single.at(pairs[p].first);
            const std::vector<double>& pd2 = single.at(pairs[p].second);
            {
                // Only plain C++ arrays are touched in this scope; the lock is held again before
                // the Python strings are built.
                kit::nogil release;
                // Both grids come from the same table, so their nearest arrays describe the same
                // rows and can be counted jointly.
                std::vector<double> w = core::joint_counts(g1.nearest.data(), g2.nearest.data(), g1.nearest.size(),
                                                           g1.size(), g2.size());
                h[p] = core::h_statistic(joint.data(), pd1.data(), pd2.data(), w.data(), g1.size(), g2.size());
            }
            first.append(nb::str(names[pairs[p].first].c_str()));
            second.append(nb::str(names[pairs[p].second].c_str()));
        }
        // Passes a copy, because the sort and the bars still read h.
        object hv = kit::to_numpy(std::vector<double>(h));
        nb::dict value;
        value["Feature1"] = numpy.attr("array")(first);
        value["Feature2"] = numpy.attr("array")(second);
        value["H-statistic"] = hv;
        object table = pandas.attr("DataFrame")(value);

        // Sorts positions rather than h itself, which leaves the value and the table in pair
        // order.
        std::vector<size_t> order(pairs.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // NaN compares false both ways and would break the ordering std::stable_sort requires, so
        // it counts as -1, below any square root. For example, {0.4, NaN, 0.1} gives the order 1,
        // 2, 0. Ties keep pair order.
        std::stable_sort(order.begin(), order.end(), [&h](size_t a, size_t b2) {
            double x = std::isnan(h[a]) ? -1.0 : h[a], y = std::isnan(h[b2]) ? -1.0 : h[b2];
            return x < y;
        });
        nb::list labels, bars;
        for (size_t i : order) {
            labels.append(nb::str((names[pairs[i].first] + " x " + names[pairs[i].second]).c_str()));
            // Takes the real statistic, so an undefined one reaches the chart as NaN and not as
            // the -1 used for sorting.
            bars.append(nb::float_(h[i]));
        }
        object chart = plotvane.attr("barplot")(nb::arg("x") = labels, nb::arg("y") = bars, nb::arg("orient") = "horizontal");
        chart.attr("set_title")("Friedman's H-statistic");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        object options = chart.attr("render")();
        return ex::explanation_result(result_cls, self, run.dataset, run.model, run.inputs, value, table, options);
    }, kRunDoc);
    b.finish();
}
