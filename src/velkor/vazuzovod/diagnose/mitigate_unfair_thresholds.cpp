// MitigateUnFairThresholds: how the probability cut-off of a binary
// classifier trades fairness against performance.  The class-1
// probabilities are predicted once; at every cut-off of a grid the rows above
// it are labelled 1, and the labels are scored with a fairness metric for
// every group and with one performance metric.
//
// The package's fairness metrics and accuracy are read for every cut-off from
// one sort of the probabilities and cumulative sums over it
// (velkor/core/fairness.h); other metric functions are called per cut-off.
#include <velkor/array.h>
#include <velkor/core/fairness.h>
#include <velkor/data_view.h>

#include "../utils/fairness_inputs.h"
#include "fairness_common.h"
#include "slice_common.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
namespace fi = velkor::fairness_inputs;
namespace fair = velkor::core::fairness;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Given to b.method as the documentation of `run`. The defaults named in this text are written a
// second time in the argument list of `run`, so a change to one needs the same change in the
// other.
const char* const kDoc =
    "Mitigate unfairness by moving the model's probability cut-off.\n\n"
    "The class-1 probability of every row is predicted once; at each cut-off the rows whose\n"
    "probability is strictly above it are labelled 1 and the others 0, and these labels are\n"
    "scored with the fairness metric of every group and with the performance metric (also\n"
    "\"AUC\", \"LogLoss\" and \"Brier\" are computed on the labels).  Binary classification\n"
    "only.\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "favorable_label : int, default=1\n"
    "    The favourable class, handed to the fairness metric (the labels are the same for\n"
    "    either value).\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\", \"SMD\", \"PR\" or \"RR\"; None means \"AIR\".\n"
    "performance_metric : str, default=None\n"
    "    The performance metric: \"ACC\", \"AUC\", \"F1\", \"LogLoss\", \"Brier\", \"MSE\", \"MAE\"\n"
    "    or \"R2\"; None means \"ACC\".\n"
    "proba_cutoff : int or tuple, default=20\n"
    "    The number n of cut-offs of an even grid 1/(n+1), ..., n/(n+1), or the cut-offs\n"
    "    themselves (a tuple, list or array, used in the order given); at most 10000.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_mitigate_unfair_thresholds\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from cut-off to {\"Performance\": {metric: score}, \"Fairness\": {group:\n"
    "        score}}\n"
    "    table : dict of two data frames, \"Fairness\" (one column per group) and \"Performance\",\n"
    "        one row per cut-off (row axis \"Threshold\")\n"
    "    options : dict from group name to its chart: the fairness and the performance curves\n"
    "        against the cut-off, on two y axes\n";

// Most cut-offs of one run: each gets its scores per group, a row of the
// tables and a point of every chart.
constexpr long long kMaxCutoffs = 10000;

// Takes the offending amount as text, because it is called with two kinds of it: the repr of an
// integer argument, which may not fit a long long, and the length of a sequence of cut-offs. It
// raises and does not return, so callers need no branch after it.
[[noreturn]] void too_many_cutoffs(const std::string& got) {
    kit::raise(PyExc_ValueError,
               "proba_cutoff must give at most " + std::to_string(kMaxCutoffs) + " cut-offs; got " + got + ".");
}

// The cut-offs as numbers, or nothing when one is not a number.
std::optional<std::vector<double>> numbers(const nb::list& cutoffs) {
    // A single entry that is not a number gives up the whole list, because the sweep takes its
    // cut-offs as one array of doubles. The caller then scores the original Python objects one by
    // one.
    std::vector<double> out;
    for (handle c : cutoffs) {
        // Python's bool is a kind of int, so PyFloat_AsDouble would turn True into 1.0 without an
        // error. It has to be refused before the conversion.
        if (PyBool_Check(c.ptr())) return std::nullopt;
        double v = PyFloat_AsDouble(c.ptr());
        // -1.0 is both a possible value and the error return of PyFloat_AsDouble, so only a
        // pending exception tells them apart. A real -1.0 is kept.
        if (v == -1.0 && PyErr_Occurred()) {
            // The exception must be cleared, since returning nothing is a normal outcome here and
            // a pending error would disturb the next Python call.
            PyErr_Clear();
            return std::nullopt;
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace

VELKOR_MODULE(mitigate_unfair_thresholds, m) {
    st::TestGlobals g = st::test_globals(m, {"Union", "Tuple"});
    object mc = g.mc, np = g.np, pd = g.pd, test_base = g.test_base;
    object fairness_utils = kit::import("velkor.vazuzovod.utils.fairness_utils");
    // `run` looks these functions up on the module at each call, so an attribute replaced after
    // loading takes effect.
    m.attr("calculate_metric") = fairness_utils.attr("calculate_metric");
    m.attr("parse_group_config") = fairness_utils.attr("parse_group_config");
    object metric_tools = kit::import("velkor.vazuzovod.utils.metric_tools");
    m.attr("get_scorer_funcs") = metric_tools.attr("get_scorer_funcs");
    m.attr("REGRESSION") = kit::import_attr("velkor.utils.constants", "REGRESSION");
    handle module = m;
    // References taken at load time. `run` compares the module's current attributes with them by
    // identity and uses the sweep for fairness only while they are still the same objects.
    object own_metric = fairness_utils.attr("calculate_metric");
    object own_parser = fairness_utils.attr("parse_group_config");
    // Kept for an identity test too: the sweep computes the performance only when the scorer that
    // was looked up is this very function.
    object accuracy = metric_tools.attr("safe_accuracy_score");

    kit::ClassBuilder b(m, "MitigateUnFairThresholds", {test_base});
    test_class::test_init(b, "diagnose_mitigate_unfair_thresholds");

    b.method(
        "run",
        {arg("self"), arg("group_config"), arg("favorable_label", 1).type("int"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("performance_metric", nullptr).type("str"),
         arg("proba_cutoff", 20).type("Union[int, Tuple]")},
        [module, np, pd, mc, own_metric, own_parser, accuracy](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle part = c["dataset"], favorable = c["favorable_label"];
            // None is replaced before the name is used, so the default appears as "AIR" in the
            // chart labels and goes to the metric function under that name.
            object metric = c["metric"].is_none() ? object(nb::str("AIR")) : nb::borrow(c["metric"]);
            object performance =
                c["performance_metric"].is_none() ? object(nb::str("ACC")) : nb::borrow(c["performance_metric"]);

            // The weights `w` may be None; the steps below that use them either test for it or
            // pass it on to the scorer.
            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            object protected_data = dataset.attr("get_protected_data")(nb::arg("dataset") = part);
            object scorer = module.attr("get_scorer_funcs")(model, performance)[1];
            // Stands before predict_proba, so a regression dataset is turned away without asking
            // its model for probabilities.
            if (dataset.attr("task_type").equal(module.attr("REGRESSION")))
                kit::raise(PyExc_ValueError, "This test is only used for binary classification tasks.");

            object grid = nb::borrow(c["proba_cutoff"]);
            if (PyLong_Check(grid.ptr())) {
                int overflow = 0;
                // An integer too large for a long long returns -1 with `overflow` set to 1 and no
                // exception, so testing `count` alone would let it through. A return of -1 without
                // overflow is either a true -1 or a failure, which the next line separates.
                long long count = PyLong_AsLongLongAndOverflow(grid.ptr(), &overflow);
                if (count == -1 && PyErr_Occurred()) throw nb::python_error();
                // Checked before linspace runs, so an enormous count does not first allocate its
                // grid.
                if (overflow > 0 || count > kMaxCutoffs) too_many_cutoffs(kit::repr_of(grid));
                // Two more points than asked for, since both ends of the grid are cut off below.
                // PyNumber_Add returns a new reference, hence the steal, and null on failure.
                object points = nb::steal(PyNumber_Add(grid.ptr(), nb::int_(2).ptr()));
                if (!points.is_valid()) throw nb::python_error();
                // The slice drops the ends 0 and 1. For 3 cut-offs, linspace gives 0, 0.25, 0.5,
                // 0.75, 1 and the slice leaves 0.25, 0.5, 0.75. A count of 0 gives only the two
                // ends, so the grid is empty.
                grid = np.attr("linspace")(0, 1, points)[kit::builtin("slice")(1, -1)];
            } else if (PyTuple_Check(grid.ptr())) {
                // The array gives the numbers of a tuple one common type: (0, 0.5) becomes 0.0 and
                // 0.5. Other sequences are left as they are and keep their own elements as keys of
                // the result.
                grid = np.attr("array")(grid);
            }
            object groups = module.attr("parse_group_config")(
                nb::arg("data") = protected_data, nb::arg("feature_names") = dataset.attr("protected_feature_names"),
                nb::arg("group_config") = c["group_config"]);
            // Column 1 of the prediction, taken once and shared by the sweep and the per-cut-off
            // labels.
            object proba = model.attr("predict_proba")(X)[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
            nb::list cutoffs = nb::borrow<nb::list>(kit::builtin("list")(grid));
            const size_t m_cut = nb::len(cutoffs);
            // The earlier limit covers only an integer argument; cut-offs given as a sequence are
            // counted here, once they are in a list.
            if (m_cut > (size_t) kMaxCutoffs) too_many_cutoffs(std::to_string(m_cut) + " values");
            // Fixes the order of the groups. The index g into `scores` and `fair_done`, the table
            // columns and the charts all follow this list.
            nb::list group_names = nb::borrow<nb::list>(kit::builtin("list")(groups));
            const size_t n_groups = nb::len(group_names);

            // scores[g][j]: the fairness of group g at cut-off j; perf[j].
            std::vector<std::vector<object>> scores(n_groups, std::vector<object>(m_cut));
            std::vector<object> perf(m_cut);
            // Marks the groups whose scores the sweep has filled in. Those left false are scored
            // by the loop over the cut-offs further down, so the two paths can share the work.
            std::vector<bool> fair_done(n_groups, false);
            bool perf_done = false;

            auto cut = numbers(cutoffs);
            // Has no value until fi::metric_code is called, and is read only where `own` shows
            // that the call returned true.
            fair::Metric code;
            long fav = nb::cast<long>(favorable);
            std::unique_ptr<fair::CutoffSweep> sweep;
            kit::Column<double> p;
            // An empty grid or one with a non-number skips the sweep; `p` then keeps its initial
            // state, which the owner test below detects.
            if (cut && m_cut > 0) {
                try {
                    p = kit::column<double>(np.attr("asarray")(proba).attr("reshape")(-1));
                } catch (nb::python_error& e) {
                    // These two errors mean that the probabilities cannot be read as doubles,
                    // which only rules out the sweep. Other errors are passed on to the caller.
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                }
            }
            if (p.owner.is_valid() && p.size > 0) {
                // No Python object may be touched while the lock is released, so the sweep gets a
                // raw pointer and a size. `p` is declared outside this block because that pointer
                // refers to its data.
                kit::nogil release;
                sweep = std::make_unique<fair::CutoffSweep>(p.data, p.size);
            }
            if (sweep) {
                // Fairness from the sweep: the package's own metric and groups, and
                // a favourable label the 0/1 labels can take.
                bool own = module.attr("calculate_metric").is(own_metric) &&
                           module.attr("parse_group_config").is(own_parser) && fi::metric_code(metric, code) &&
                           (fav == 0 || fav == 1);
                kit::Column<double> target;
                // Only PR and RR get a target built from the true labels. For the other metrics
                // `target` stays as it was constructed.
                if (own && (code == fair::Metric::PR || code == fair::Metric::RR)) {
                    target = fi::favourable_target(y, favorable);
                    // A target of another length than the probabilities cannot be matched row by
                    // row, so all groups go to the metric function instead.
                    own = target.size == p.size;
                }
                for (size_t g = 0; own && g < n_groups; ++g) {
                    object info = groups[group_names[g]];
                    auto wp = fi::as_numbers(info["protected"], "protected weights");
                    auto wr = fi::as_numbers(info["reference"], "reference weights");
                    // Leaves this group and those after it to the loop below, while earlier groups
                    // keep their sweep scores. With three groups and a mismatch in the second,
                    // `fair_done` ends as true, false, false.
                    if (wp.size != p.size || wr.size != p.size) break;
                    // A plain buffer, because Python floats cannot be created while the lock is
                    // released; they are made from it after the inner block ends.
                    std::vector<double> out(m_cut);
                    {
                        kit::nogil release;
                        // `own` has already limited the favourable label to 0 or 1, so false here
                        // means exactly 0.
                        sweep->fairness(code, cut->data(), m_cut, fav == 1, target.data, wp.data, wr.data, out.data());
                    }
                    for (size_t j = 0; j < m_cut; ++j) scores[g][j] = nb::float_(out[j]);
                    // Set only after the scores of all cut-offs are stored, so a marked group has
                    // no gaps.
                    fair_done[g] = true;
                }
                // Accuracy from the sweep, for numeric targets without NaN.
                if (scorer.is(accuracy)) {
                    try {
                        auto yy = kit::column<double>(np.attr("asarray")(y, nb::arg("dtype") = "float64").attr("reshape")(-1));
                        kit::Column<double> ww;
                        // NaN is tested only when the lengths agree. A target that fails either
                        // test is left to the scorer, which handles it in its own way.
                        bool ok = yy.size == p.size && !st::truthy(np.attr("isnan")(yy.owner).attr("any")());
                        // Without weights `ww` stays as constructed and its data pointer is passed
                        // on in that state.
                        if (ok && !w.is_none()) {
                            ww = kit::column<double>(np.attr("asarray")(w, nb::arg("dtype") = "float64").attr("reshape")(-1));
                            ok = ww.size == p.size && !st::truthy(np.attr("isnan")(ww.owner).attr("any")());
                        }
                        if (ok) {
                            std::vector<double> out(m_cut);
                            {
                                kit::nogil release;
                                sweep->accuracy(cut->data(), m_cut, yy.data, ww.data, out.data());
                            }
                            for (size_t j = 0; j < m_cut; ++j) perf[j] = nb::float_(out[j]);
                            perf_done = true;
                        }
                    } catch (nb::python_error& e) {
                        // A target or weights that cannot become float64, such as text labels, end
                        // up here. `perf_done` is still false, so the scorer receives the original
                        // values.
                        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                    }
                }
            }
            // Everything else: the labels of each cut-off, scored by the functions.
            bool all_fair = true;
            // With no groups the flag stays true, and the loop below then runs only if the
            // performance is still open.
            for (bool d : fair_done) all_fair = all_fair && d;
            if (!all_fair || !perf_done) {
                for (size_t j = 0; j < m_cut; ++j) {
                    // The comparison is strict, so a probability of 0.5 at the cut-off 0.5 gets
                    // label 0. The labels are built once per cut-off and shared by the groups and
                    // the performance metric.
                    object labels = proba.attr("__gt__")(cutoffs[j]).attr("astype")(kit::builtin("int"));
                    for (size_t g = 0; g < n_groups; ++g) {
                        if (fair_done[g]) continue;
                        object info = groups[group_names[g]];
                        scores[g][j] = module.attr("calculate_metric")(
                            nb::arg("metric") = metric, nb::arg("y") = y, nb::arg("prediction") = labels,
                            nb::arg("protected") = info["protected"], nb::arg("reference") = info["reference"],
                            nb::arg("favorable_label") = favorable);
                    }
                    // Tested inside the loop because the loop also runs when only some fairness
                    // scores are open; accuracy from the sweep must not be computed again.
                    if (!perf_done)
                        perf[j] = scorer(nb::arg("y") = y, nb::arg("prediction") = labels, nb::arg("sample_weight") = w);
                }
            }

            // A cut-off given twice keeps its first place and its last scores.
            nb::dict value;
            for (size_t j = 0; j < m_cut; ++j) {
                nb::dict perf_entry, fair_entry, entry;
                perf_entry[performance] = perf[j];
                for (size_t g = 0; g < n_groups; ++g) fair_entry[group_names[g]] = scores[g][j];
                entry["Performance"] = perf_entry;
                entry["Fairness"] = fair_entry;
                // The cut-offs are dict keys, so they must be hashable. The cut-offs (0.3, 0.5,
                // 0.3) give two entries, 0.3 then 0.5.
                value[cutoffs[j]] = entry;
            }
            // One row per cut-off of `value`: the groups' fairness, and the performance.
            nb::list index, fairness_rows, performance_rows;
            // Reads from `value` and not from `scores`, so that repeated cut-offs are already
            // merged and the index has the same length as the rows.
            for (auto [cutoff, entry] : value) {
                index.append(cutoff);
                nb::list row;
                // Follows `group_names`, the list that also names the columns, so each score lands
                // under its own group.
                for (handle group : group_names) row.append(entry["Fairness"][group]);
                fairness_rows.append(row);
                // A list of one score, because the data frame expects a row to be a list even with
                // a single column.
                nb::list one;
                one.append(entry["Performance"][performance]);
                performance_rows.append(one);
            }
            nb::list perf_label;
            perf_label.append(performance);
            object fairness_table = pd.attr("DataFrame")(fairness_rows, nb::arg("index") = index,
                                                         nb::arg("columns") = group_names);
            fairness_table.attr("index").attr("name") = "Threshold";
            object performance_table = pd.attr("DataFrame")(performance_rows, nb::arg("index") = index,
                                                            nb::arg("columns") = perf_label);
            performance_table.attr("index").attr("name") = "Threshold";
            nb::dict table;
            table["Fairness"] = fairness_table;
            table["Performance"] = performance_table;

            // The charts' points are the distinct cut-offs, in the order of `value`.
            nb::list xs, perf_curve;
            // Collected once, outside the loop over the groups, since the x values and the
            // performance curve are the same in each group's chart.
            for (auto [cutoff, entry] : value) {
                xs.append(cutoff);
                perf_curve.append(entry["Performance"][performance]);
            }
            nb::dict options;
            for (handle group : group_names) {
                nb::list curve;
                // Walks `value` in the same order as `xs`, which is what pairs each score with its
                // cut-off.
                for (auto [cutoff, entry] : value) curve.append(entry["Fairness"][group]);
                object chart = mc.attr("lineplot")(nb::arg("x") = xs, nb::arg("y") = curve, nb::arg("label") = metric,
                                                   nb::arg("symbol") = "circle");
                chart.attr("set_yaxis")(nb::arg("axis_name") = metric, nb::arg("axis_type") = "value");
                object second = mc.attr("lineplot")(nb::arg("x") = xs, nb::arg("y") = perf_curve,
                                                    nb::arg("label") = performance, nb::arg("symbol") = "circle");
                second.attr("set_yaxis")(nb::arg("axis_name") = performance, nb::arg("axis_type") = "value");
                // The second line goes on y axis 1, with its own name and scale, because a score
                // such as LogLoss need not share the range of the fairness metric.
                chart.attr("add")(second, nb::arg("yaxis_idx") = 1);
                chart.attr("set_legend")();
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Cut-off Value");
                chart.attr("set_title")(group);
                chart.attr("set_tooltip")(nb::arg("precision") = 4);
                options[group] = chart.attr("render")();
            }
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
