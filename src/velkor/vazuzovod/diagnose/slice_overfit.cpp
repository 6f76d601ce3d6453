// SliceOverfit: the segments where the model overfits.  The segments are cut
// once, on the training part; the segment accuracy test scores both parts on
// those segments; every segment's gap is its test metric minus its training
// metric, and segments whose gap is at or worse than a threshold (by default
// the gap over the whole parts) are weak.
//
// The two parts' segments are matched by what the segment is (its category,
// its bin edges, or "Missing"), never by the text of its label.
#include <velkor/data_view.h>
#include "../test_class.h"
#include "slice_common.h"

#include <cmath>
#include <limits>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Stands for a value that does not exist, such as the gap of a segment found in one part only.
// Arithmetic on it stays NaN, and the heat map recognises it as the value that is unequal to
// itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The raw pieces and the VELKOR_ macros are adjacent string literals that join into one docstring
// at compile time, so a macro's text has to end with a line break for the next parameter to start
// on its own line.
const char* const kDoc = R"doc(Find the segments where the model overfits: the gap between its test and training metric per segment.

The segments are cut on the training part and both parts are scored on the same
segments (rows with a missing value of a sliced feature form a segment "Missing"). A
batch of feature pairs is not supported.

Parameters
----------
)doc" VELKOR_SEGMENT_FEATURES_DOC R"doc(train_dataset : str, default="train"
    The data part that is cut into segments; the subtrahend of every gap.
test_dataset : str, default="test"
    The data part on which the model is tested; it must differ from `train_dataset`.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
)doc" VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The gap at or beyond which a segment counts as weak; None uses the gap on the
    whole data.

Returns
-------
ValidationResult
    key : "diagnose_slice_overfit"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows with their train and test metrics, the gap and
        the weak flag
    table : data frame of the gaps, worst first
    options : gap chart, or a dict of charts by feature name for several features
)doc";

// Asks through Python's `__contains__`, so it accepts mapping objects other than a plain dict.
bool contains(handle mapping, const char* key) { return st::truthy(mapping.attr("__contains__")(key)); }

// What a segment is, as a hashable value: ("missing",), ("value", k),
// ("range", lower, upper), ("category", value), or its label when the row
// does not describe it.
object segment_content(handle info_entry, handle label, bool has_info) {
    // Without a description the label is the only identity left. The leading tag keeps such a key
    // apart from a described one: ("label", "A") never equals ("category", "A").
    if (!has_info) return nb::make_tuple("label", label);
    // A description of None and a dict holding "missing" give the same key, so the two forms pair
    // up with each other.
    if (info_entry.is_none()) return nb::make_tuple("missing");
    if (PyDict_Check(info_entry.ptr())) {
        if (contains(info_entry, "missing")) return nb::make_tuple("missing");
        if (contains(info_entry, "value")) return nb::make_tuple("value", info_entry["value"]);
        // A dict with neither "missing" nor "value" is taken as a bin and must hold both edges.
        // Bins match only if both edges are equal: 0 to 10 and 0 to 10.5 stay apart even if
        // rounding gave them the same label.
        return nb::make_tuple("range", info_entry["lower"], info_entry["upper"]);
    }
    // Whatever is neither None nor a dict is the category value itself. It becomes part of a dict
    // key, so it must be hashable.
    return nb::make_tuple("category", info_entry);
}

// Finds the row's description of one feature. `has` travels beside the value because a stored None
// means the missing-value segment, while an absent entry means falling back to the label; the
// value alone could not tell the two apart.
object content_of(handle row, handle feature, const char* label_key) {
    bool has = contains(row, "Segment_Info") && st::truthy(row["Segment_Info"].attr("__contains__")(feature));
    return segment_content(has ? object(row["Segment_Info"][feature]) : object(nb::none()), row[label_key], has);
}

// Keys of one side's rows: (feature key, segment content, occurrence of that
// pair so far), so that repeated segments still pair up in order.
std::vector<object> row_keys(handle rows, bool pair) {
    // Filled in row order, so keys[i] belongs to rows[i]. `_process_results` relies on this when
    // it goes from a key's index back to its row.
    std::vector<object> keys;
    nb::dict seen;
    for (handle row : rows) {
        object base;
        if (pair) {
            object f1 = row["Feature1"], f2 = row["Feature2"];
            base = nb::make_tuple(nb::make_tuple(f1, f2),
                                  nb::make_tuple(content_of(row, f1, "Segment1"), content_of(row, f2, "Segment2")));
        } else {
            object f = row["Feature"];
            // The feature is part of the key because a batch puts the rows of several features in
            // one list; a bin from 0 to 10 of one feature must not pair with the same bin of
            // another.
            base = nb::make_tuple(f, content_of(row, f, "Segment"));
        }
        // The first row with a given base gets 0 and the next gets 1, so two equal segments yield
        // (base, 0) and (base, 1). They stay distinct dict keys, and the second one in training
        // joins the second one in test.
        long n = seen.contains(base) ? nb::cast<long>(seen[base]) : 0;
        seen[base] = nb::int_(n + 1);
        keys.push_back(nb::make_tuple(base, n));
    }
    return keys;
}

// None becomes NaN instead of an error, so an undefined metric leads to an undefined gap. Other
// values pass through Python's float(), which takes numpy scalars as well as plain numbers.
double as_double(handle v) {
    if (v.is_none()) return kNaN;
    return nb::cast<double>(kit::builtin("float")(v));
}

// One NaN object is created on the first call and shared from then on. The result is a plain
// handle that owns nothing, so callers wrap it in nb::borrow before they use it as an object.
handle nan_value() {
    static handle v = kit::keep(nb::float_(kNaN));
    return v;
}

// The comparison runs in Python, so the sign may be an int or a numpy scalar. Zero counts as not
// positive.
bool positive(handle v) { return st::truthy(v.attr("__gt__")(0)); }

}  // namespace

VELKOR_MODULE(slice_overfit, m) {
    object typing = kit::import("typing");
    for (const char* t : {"Tuple", "Dict", "Union"}) m.attr(t) = typing.attr(t);
    object np = kit::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = kit::import("pandas");
    // `run` reads this name and `get_scorer_funcs` from the module each time it is called, not
    // once at import, so replacing the attribute takes effect on the next run.
    m.attr("SlicingAccuracy") = kit::import_attr("velkor.vazuzovod.diagnose.slicing_accuracy", "SlicingAccuracy");
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    object base = st::segment_test_base(m);
    m.attr("validate_features") = kit::import_attr("velkor.utils.arg_checks", "validate_features");
    object constants = kit::import("velkor.utils.constants");
    for (const char* t : {"NUMERICAL", "CATEGORICAL", "DATE", "REGRESSION", "CLASSIFICATION"})
        m.attr(t) = constants.attr(t);
    // A handle holds no reference, so the lambdas that capture it do not keep the module alive
    // through its own class.
    handle module = m;

    kit::ClassBuilder b(m, "SliceOverfit", {base});
    test_class::test_init(b, "diagnose_slice_overfit", "Slicing Overfit Test");

    // ---- one feature ---------------------------------------------------------
    b.method(
        "_re_visualize_1D",
        {arg("self"), arg("feature_name"), arg("train_dataset"), arg("res_value"), arg("threshold"), arg("metric")},
        [module, np](Call& c) -> object {
            handle self = c.self(), feature = c["feature_name"];
            // Must be spelled exactly as `_process_results` names the column: part "train" gives
            // "train-Size".
            std::string size_key = kit::str_of(c["train_dataset"]) + "-Size";
            nb::list counts, scores, ticks;
            for (handle row : c["res_value"]) {
                // For a batch, `res_value` holds the rows of several features; only those of the
                // requested one are charted, in list order.
                if (!object(row["Feature"]).equal(feature)) continue;
                // A segment that occurs in the test part only has NaN as its training size, which
                // the float64 conversion below accepts.
                counts.append(row[size_key.c_str()]);
                scores.append(row["GAP"]);
                ticks.append(row["Segment"]);
            }
            object dataset = self.attr("dataset");
            // The types are stored in the same order as the names, so the position of the name
            // selects the type.
            object type = dataset.attr("all_feature_types")[dataset.attr("all_feature_names").attr("index")(feature)];
            // Dates share the chart method of numerical features. A type outside these three
            // raises before any chart is drawn.
            const char* builder;
            if (type.equal(module.attr("CATEGORICAL")))
                builder = "_visualize_1D_categorical";
            else if (type.equal(module.attr("NUMERICAL")) || type.equal(module.attr("DATE")))
                builder = "_visualize_1D_numerical";
            else
                kit::raise(PyExc_ValueError, "The feature '" + kit::str_of(feature) + "' has the type '" +
                                                 kit::str_of(type) + "', which cannot be charted.");
            // The ticks go through an object array first, which keeps each label as it is; the
            // conversion to text then works label by label, whatever mix of types the list holds.
            return self.attr(builder)(
                nb::arg("scores") = np.attr("array")(scores, nb::arg("dtype") = "float64"),
                nb::arg("ticks") = np.attr("array")(ticks, nb::arg("dtype") = "object").attr("astype")("str"),
                nb::arg("counts") = np.attr("array")(counts, nb::arg("dtype") = "float64"),
                nb::arg("threshold") = c["threshold"], nb::arg("feature_name") = feature,
                nb::arg("name") = self.attr("name"), nb::arg("metric") = nb::str(c["metric"]) + nb::str(" GAP"));
        },
        "Gap chart of one feature: the gap of every segment over the training part's segment sizes.");

    // ---- feature pair --------------------------------------------------------
    b.method(
        "_re_visualize_2D",
        {arg("self"), arg("features_names"), arg("res_value"), arg("counts_dict"), arg("threshold"), arg("metric"),
         arg("score_sign")},
        [np](Call& c) -> object {
            handle self = c.self();
            object f1 = c["features_names"][0], f2 = c["features_names"][1];
            // Grid rows and columns are the segments of each feature, in order of
            // first occurrence; a cell holds the gap of its segment pair.
            nb::dict row_at, col_at;
            // The index maps, the tick lists and the count vectors grow together, so index k means
            // the same segment in all three of a side.
            nb::list row_ticks, col_ticks;
            std::vector<double> row_counts, col_counts;
            struct Cell {
                size_t i, j;
                double gap, size;
            };
            std::vector<Cell> cells;
            std::string size_key;
            object rows = nb::borrow(c["res_value"]);
            for (handle row : rows) {
                // The part's name is not an argument here, so the size column is found by its
                // suffix. `_process_results` writes the training size before the test size and
                // dicts keep insertion order, so the first match is the training one. Changing
                // that order there would put test sizes into this chart.
                if (size_key.empty())
                    for (handle k : row) {
                        std::string key = nb::cast<std::string>(nb::str(k));
                        // The length test comes first so that size() - 5 cannot wrap below zero.
                        // "train-Size" has 10 characters and matches from position 5.
                        if (key.size() > 5 && key.compare(key.size() - 5, 5, "-Size") == 0) {
                            size_key = key;
                            break;
                        }
                    }
                // Grid lines are told apart by content, not by tick text, so two bins whose labels
                // read the same still get separate lines.
                object k1 = content_of(row, f1, "Segment1"), k2 = content_of(row, f2, "Segment2");
                if (!row_at.contains(k1)) {
                    // The length before the append is the index the new tick will take: 0 for the
                    // first segment, 1 for the second.
                    row_at[k1] = nb::int_(nb::len(row_ticks));
                    row_ticks.append(nb::str(row["Segment1"]));
                    row_counts.push_back(0.0);
                }
                if (!col_at.contains(k2)) {
                    col_at[k2] = nb::int_(nb::len(col_ticks));
                    col_ticks.append(nb::str(row["Segment2"]));
                    col_counts.push_back(0.0);
                }
                // No size column gives 0; a pair that occurs in the test part only gives NaN,
                // which the summing loop leaves out.
                double size = size_key.empty() ? 0.0 : as_double(row[size_key.c_str()]);
                cells.push_back({nb::cast<size_t>(row_at[k1]), nb::cast<size_t>(col_at[k2]), as_double(row["GAP"]),
                                 size});
            }
            const size_t n1 = nb::len(row_ticks), n2 = nb::len(col_ticks);
            // The grid starts as NaN, so a combination of segments that no row describes stays
            // empty instead of showing a gap of 0.
            std::vector<double> sum(n1 * n2, 0.0), count(n1 * n2, 0.0), grid(n1 * n2, kNaN);
            for (const Cell& cell : cells) {
                // Flat row-major position: with n2 = 4, row 2 and column 1 land at 2 * 4 + 1 = 9.
                size_t at = cell.i * n2 + cell.j;
                // False only for NaN. One such gap would otherwise turn the whole cell's sum into
                // NaN.
                if (cell.gap == cell.gap) {
                    sum[at] += cell.gap;
                    count[at] += 1.0;
                }
                if (cell.size == cell.size) {
                    // The sizes shown along the axes are sums over the pairs: two pairs of 30 and
                    // 20 rows in the same grid row give that segment 50.
                    row_counts[cell.i] += cell.size;
                    col_counts[cell.j] += cell.size;
                }
            }
            // Rows that repeat a pair are averaged, so gaps of 0.1 and 0.3 show as 0.2. The count
            // test also avoids dividing by zero and leaves cells without a usable gap at NaN.
            for (size_t k = 0; k < n1 * n2; ++k)
                if (count[k] > 0) grid[k] = sum[k] / count[k];
            object map_range = nb::none();
            // Has to be worked out before the `_visualize_2D` call, because that call moves `grid`
            // away.
            if (!c["threshold"].is_none())
                map_range = st::heat_map_range(c["threshold"], positive(c["score_sign"]), grid);
            nb::list ticks, counts;
            ticks.append(row_ticks);
            ticks.append(col_ticks);
            counts.append(kit::to_numpy(std::move(row_counts)));
            counts.append(kit::to_numpy(std::move(col_counts)));
            return self.attr("_visualize_2D")(
                nb::arg("scores") = kit::to_numpy(std::move(grid), n1, n2), nb::arg("ticks") = ticks,
                nb::arg("counts") = counts, nb::arg("map_range") = map_range,
                nb::arg("feature_names") = c["features_names"], nb::arg("name") = self.attr("name"),
                nb::arg("metric") = nb::str(c["metric"]) + nb::str(" GAP"));
        },
        "Gap heat map of a feature pair, with the training part's segment sizes of each feature.");

    // ---- gap table -----------------------------------------------------------
    b.method(
        "_process_results",
        {arg("self"), arg("features"), arg("train_dataset"), arg("test_dataset"), arg("train_res"), arg("test_res"),
         arg("counts_dict"), arg("metric"), arg("threshold"), arg("score_sign")},
        [](Call& c) -> object {
            handle self = c.self();
            object train_rows = c["train_res"].attr("value"), test_rows = c["test_res"].attr("value");
            std::string train = kit::str_of(c["train_dataset"]), test = kit::str_of(c["test_dataset"]);
            std::string metric = kit::str_of(c["metric"]);
            // The result columns carry the part's name, so with equal names the test columns would
            // overwrite the training columns of the same row.
            if (train == test) kit::raise(PyExc_ValueError, st::same_parts_error(train));
            if (nb::len(train_rows) == 0) kit::raise(PyExc_ValueError, "The training part gave no segment rows.");
            // The first training row decides between the one-feature and the pair layout for both
            // parts, so all rows of a call must share one layout. The emptiness check above makes
            // this access valid.
            object first = train_rows[0];
            bool pair;
            if (contains(first, "Feature"))
                pair = false;
            else if (contains(first, "Feature1"))
                pair = true;
            else
                kit::raise(PyExc_ValueError, "The segment rows name no feature.");

            std::vector<object> train_keys = row_keys(train_rows, pair), test_keys = row_keys(test_rows, pair);
            nb::dict test_at;
            // Maps a key to its position in the test rows. The occurrence number inside the key
            // keeps repeated segments from overwriting each other here.
            for (size_t i = 0; i < test_keys.size(); ++i) test_at[test_keys[i]] = nb::int_(i);
            nb::dict in_train;
            for (auto& k : train_keys) in_train[k] = nb::bool_(true);

            std::vector<const char*> key_cols =
                pair ? std::vector<const char*>{"Feature1", "Segment1", "Feature2", "Segment2"}
                     : std::vector<const char*>{"Feature", "Segment"};
            std::string train_size = train + "-Size", train_metric = train + "-" + metric;
            std::string test_size = test + "-Size", test_metric = test + "-" + metric;
            nb::list res_value;
            // Builds one joined row. Either side may be an invalid handle, but not both, since the
            // segment names are read from the side that exists. An absent side is filled with NaN,
            // so the rows keep the same size, metric and sample columns.
            auto gap_row = [&](handle tr, handle te) {
                handle source = tr.is_valid() ? tr : te;
                nb::dict row;
                for (const char* k : key_cols) row[k] = source[k];
                row[train_size.c_str()] = tr.is_valid() ? object(tr["Size"]) : nb::borrow(nan_value());
                row[train_metric.c_str()] = tr.is_valid() ? object(tr[c["metric"]]) : nb::borrow(nan_value());
                row[test_size.c_str()] = te.is_valid() ? object(te["Size"]) : nb::borrow(nan_value());
                row[test_metric.c_str()] = te.is_valid() ? object(te[c["metric"]]) : nb::borrow(nan_value());
                // The samples are those of the test row, so a segment without test rows has NaN
                // here instead of a list of positions.
                row["Sample_ID"] = te.is_valid() ? object(te["Sample_ID"]) : nb::borrow(nan_value());
                row["Sample_Dataset"] = te.is_valid() ? object(te["Sample_Dataset"]) : nb::borrow(nan_value());
                // Carried over so that `_re_visualize_2D` can identify the segments by content
                // again; without it, it would fall back to the labels.
                if (contains(source, "Segment_Info")) row["Segment_Info"] = source["Segment_Info"];
                // Test 0.80 and training 0.90 give -0.10; an error of 5.0 against 3.0 gives 2.0.
                // The worse direction thus depends on the metric, which is why `score_sign` goes
                // along with the gap.
                double gap = (tr.is_valid() && te.is_valid()) ? as_double(te[c["metric"]]) - as_double(tr[c["metric"]]) : kNaN;
                row["GAP"] = nb::float_(gap);
                row["Threshold"] = c["threshold"];
                res_value.append(row);
            };
            // Training segments come first and in their own order, whether or not the test part
            // has a partner for them.
            for (size_t i = 0; i < train_keys.size(); ++i) {
                handle te;
                object idx = test_at.contains(train_keys[i]) ? object(test_at[train_keys[i]]) : object();
                // `te_row` owns the fetched row while `gap_row` works on it; the handles passed on
                // own nothing.
                object te_row = idx.is_valid() ? object(test_rows[idx]) : object();
                gap_row(train_rows[i], te_row.is_valid() ? handle(te_row) : te);
            }
            // Segments that only the test part has are appended last, with a NaN gap, instead of
            // being dropped.
            for (size_t i = 0; i < test_keys.size(); ++i)
                if (!in_train.contains(test_keys[i])) gap_row(handle(), test_rows[i]);

            object table = self.attr("_identify_segment")(nb::arg("res_value") = res_value,
                                                          nb::arg("score_sign") = c["score_sign"],
                                                          nb::arg("threshold") = c["threshold"],
                                                          nb::arg("score_key") = "GAP");
            // Charts: one feature, a pair, or one chart per feature of a batch.
            handle features = c["features"];
            object all_names = self.attr("dataset").attr("all_feature_names");
            // `names` holds if every entry is a feature name, `batch` if every entry is a tuple or
            // list that starts with one. An empty `features` leaves both true, but its length of 0
            // fits no chart branch, so it ends in the error below, as three plain names do.
            bool names = true, batch = true;
            for (handle f : features) {
                names = names && st::truthy(all_names.attr("__contains__")(f));
                batch = batch && (PyTuple_Check(f.ptr()) || PyList_Check(f.ptr())) && nb::len(f) >= 1 &&
                        st::truthy(all_names.attr("__contains__")(f[0]));
            }
            object options;
            size_t n = nb::len(features);
            if (names && n == 1) {
                options = self.attr("_re_visualize_1D")(features[0], c["train_dataset"], res_value, c["threshold"],
                                                        c["metric"]);
            } else if (names && n == 2) {
                options = self.attr("_re_visualize_2D")(features, res_value, c["counts_dict"], c["threshold"],
                                                        c["metric"], c["score_sign"]);
            } else if (!names && batch) {
                nb::dict charts;
                // Each call gets the complete row list, since `_re_visualize_1D` picks out its own
                // feature's rows.
                for (handle f : features)
                    charts[f[0]] = self.attr("_re_visualize_1D")(f[0], c["train_dataset"], res_value, c["threshold"],
                                                                 c["metric"]);
                options = charts;
            } else {
                kit::raise(PyExc_ValueError,
                           "features must be one or two feature names, or a tuple of one-feature tuples.");
            }
            return nb::make_tuple(res_value, table, options);
        },
        "Join the two parts' segment rows segment by segment, compute every gap (test metric\n"
        "minus training metric), flag the weak segments and draw the gap charts.\n\n"
        "Returns\n-------\ntuple\n    (gap rows, gap table worst first, chart options).");

    // ---- run -----------------------------------------------------------------
    b.method(
        "run",
        {arg("self"), arg("features", nullptr).type("Union[str, Tuple]"), arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"), arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"), arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"), arg("threshold", nullptr).type("Union[float, int]")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            st::check_two_parts(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            handle method = c["method"];
            st::validate(c["features"], dataset, method);
            object features = kit::builtin("tuple")(st::normalised_features(c["features"], dataset));
            object metric = st::default_metric(self, c["metric"]);

            handle train = c["train_dataset"], test = c["test_dataset"];
            // Only the training part feeds the cut; the test part is first touched when it is
            // scored on the finished segments.
            object data = kit::data_view(dataset, train);
            object xyw = kit::X_y_view(dataset, train);
            object X = xyw[0], y = xyw[1], w = xyw[2];
            st::require_target(y);
            // Computed whatever the method is, so this test needs a target column even for cuts
            // that depend on the feature values alone.
            object resid = st::residuals(y, st::residual_prediction(model, dataset.attr("task_type"), X));
            object binned = st::slicing_bins(module.attr("get_slicing_bins"), dataset, method, X, data, resid, w,
                                             c["bins"], c["n_estimators"]);
            object bins_dict = binned[0], counts_dict = binned[1];

            // Scores one part with a SlicingAccuracy object of its own. "precompute" hands over
            // the training cut, so both parts get the same segments. No threshold is passed, so
            // each run falls back to its own default, which is read back below.
            auto accuracy = [&](handle part) {
                object test_obj = module.attr("SlicingAccuracy")(nb::arg("dataset") = dataset, nb::arg("model") = model);
                return test_obj.attr("run")(nb::arg("features") = features, nb::arg("dataset") = part,
                                            nb::arg("method") = "precompute", nb::arg("bins") = bins_dict,
                                            nb::arg("metric") = metric);
            };
            object train_res = accuracy(train), test_res = accuracy(test);
            object threshold = nb::borrow(c["threshold"]);
            if (threshold.is_none()) {
                // Each run's first row holds that part's default threshold. With 0.80 on test and
                // 0.90 on training the default gap is -0.10, the same test minus training order as
                // in the rows.
                object a = test_res.attr("value")[0]["Threshold"], b2 = train_res.attr("value")[0]["Threshold"];
                threshold = a.attr("__sub__")(b2);
            }
            object sign = module.attr("get_scorer_funcs")(model, metric)[0];
            // Called through `self`, so a subclass that overrides `_process_results` is respected.
            // Its result must stay in the order rows, table, options, which the return below
            // unpacks by position.
            object out = self.attr("_process_results")(
                nb::arg("features") = features, nb::arg("train_dataset") = train, nb::arg("test_dataset") = test,
                nb::arg("train_res") = train_res, nb::arg("test_res") = test_res, nb::arg("counts_dict") = counts_dict,
                nb::arg("metric") = metric, nb::arg("threshold") = threshold, nb::arg("score_sign") = sign);
            return st::test_result(self, dataset, model, inputs, out[0], out[1], out[2]);
        },
        kDoc);
    b.finish();
}
