// PFIExplainer: permutation feature importance.  On a sample of the rows of a
// data part, scikit-learn's permutation_importance shuffles one feature at a
// time and scores the model (its own `score`) on the shuffled copies; a
// feature's importance is the mean loss of score, floored at 0.
#include <velkor/data_view.h>
#include "batches.h"
#include "../test_class.h"

#include <velkor/core/core.h>
#include <velkor/core/permutation.h>
#include <velkor/limits.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace ex = velkor::explain;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kRunDoc = R"doc(Calculate the permutation feature importance of the model.

Each feature of the data part is shuffled `n_repeats` times; its importance is the mean
drop of the model's score (its own `score` method) over the shuffles, floored at 0.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random after
    numpy's global generator is seeded with `random_state`.
n_repeats : int, default=10
    The number of times each feature is shuffled, from 1 to 10000.
random_state : int, default=0
    The seed of the row sample and of the shuffles.

Returns
-------
ValidationResult
    key : "explain_pfi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (feature names) and "Importance" (mean importances), in the
        dataset's feature order
    table : data frame of the feature names and their importances
    options : horizontal bar chart of the importances, the most important last
)doc";

// Permutation importance as scikit-learn's permutation_importance computes it
// on the rows X[rows] (rows None: all of X; same generator draws, same
// shuffles, same scores), with the shuffled copies scored in large batches:
// every copy of every feature is a block of a batch table, so that the model
// predicts a few times instead of once per copy.  The sample is read from X
// in place and never copied whole: beyond the batch, a call holds the
// shuffled columns of the batch, the generator's shuffled positions and the
// composed permutation (two of 32 bits, this round's and the next).  The
// baseline is scored on the batch buffer's first block before any shuffle; a
// model that kept those rows keeps them unchanged (the batches then go into a
// buffer of their own), while shuffled copies are rewritten from batch to
// batch, as scikit-learn rewrites its own.
// Taken when the table is float64 and the model scores with the regressor's
// or classifier's stock `score` (r2_score, accuracy_score of `predict`);
// anything else goes to scikit-learn itself.  Returns the mean importances, or
// an invalid object when the batched form does not apply.
object batched_importances(handle model, handle X, handle rows, handle y, handle n_repeats, handle random_state) {
    static handle regressor_score = kit::keep(kit::import_attr("sklearn.base", "RegressorMixin").attr("score"));
    static handle classifier_score = kit::keep(kit::import_attr("sklearn.base", "ClassifierMixin").attr("score"));
    // The score the model answers with (an instance attribute included).
    object bound = nb::getattr(model, "score", nb::none());
    object score = nb::getattr(bound, "__func__", nb::none());
    bool regression = score.is(regressor_score), classification = score.is(classifier_score);
    if (!regression && !classification) return object();
    if (!PyLong_CheckExact(n_repeats.ptr()) || nb::cast<long>(n_repeats) < 1) return object();
    if (!random_state.is_none() && !PyLong_CheckExact(random_state.ptr()) &&
        !nb::isinstance(random_state, ex::np().attr("random").attr("RandomState")))
        return object();
    if (!nb::isinstance(X, ex::np().attr("ndarray")) || nb::cast<int>(X.attr("ndim")) != 2 ||
        nb::cast<std::string>(X.attr("dtype").attr("str")) != "<f8")
        return object();
    // The table in place, whatever its layout.
    nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> table;
    if (!nb::try_cast(X, table, false)) return object();
    core::SampleRows sample;
    sample.data = table.data();
    sample.row_stride = table.stride(0);
    sample.col_stride = table.stride(1);
    sample.p = table.shape(1);
    kit::Column<int64_t> at;
    if (rows.is_none()) {
        sample.n = table.shape(0);
    } else {
        at = kit::column<int64_t>(rows);
        for (size_t i = 0; i < at.size; ++i)
            if (at.data[i] < 0 || (size_t) at.data[i] >= table.shape(0)) return object();
        sample.at = at.data;
        sample.n = at.size;
    }
    const size_t n = sample.n, p = sample.p, R = nb::cast<size_t>(n_repeats);
    if (n == 0 || p == 0 || n > std::numeric_limits<core::RowPosition>::max()) return object();
    object yv = ex::np().attr("asarray")(y);
    kit::Column<double> yc;
    if (regression) {
        std::string kind = nb::cast<std::string>(yv.attr("dtype").attr("kind"));
        if (nb::cast<int>(yv.attr("ndim")) != 1 || (kind != "f" && kind != "i" && kind != "u")) return object();
        yc = kit::column<double>(yv);
        if (yc.size != n) return object();
    }
    // The targets' part of every block's score, taken once.
    core::R2Targets targets;
    if (regression) {
        kit::nogil release;
        targets = core::r2_targets(yc.data, n);
    }

    // The generator draws of permutation_importance: one seed for all
    // features, each feature's shuffles drawn afresh from it.
    object check_random_state = kit::import_attr("sklearn.utils", "check_random_state");
    object rs = check_random_state(random_state);
    object seed = rs.attr("randint")(ex::np().attr("iinfo")(ex::np().attr("int32")).attr("max").attr("__add__")(1));
    object predict_fn = model.attr("predict");
    // Both set below, once the sample is in the batch buffer.
    bool finite = false;
    core::ModelFillSplit split;
    auto predict = [&](handle batch) {
        kit::ModelThreads threads(false, split.model);
        return finite ? kit::call_on_finite(predict_fn, batch) : predict_fn(batch);
    };
    object r2 = kit::import_attr("sklearn.metrics", "r2_score");
    object accuracy = kit::import_attr("sklearn.metrics", "accuracy_score");
    // A classifier's labels are compared in the core when the targets and the
    // predictions are both whole numbers (integers, or both float64): the
    // targets once as they are, each batch's predictions as the model gives
    // them.  Other labels (texts, mixed kinds) go to accuracy_score.
    static handle ndarray = kit::keep(ex::np().attr("ndarray")), np_dtype = kit::keep(ex::np().attr("dtype"));
    auto label_kind = [](handle a) -> char {
        if (!nb::isinstance(a, ndarray) || nb::cast<int>(a.attr("ndim")) != 1) return '\0';
        object dtype = a.attr("dtype");
        if (!nb::isinstance(dtype, np_dtype)) return '\0';
        const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        const size_t size = nb::cast<size_t>(dtype.attr("itemsize"));
        if (kind == "i" || kind == "b" || (kind == "u" && size < 8)) return 'i';
        return kind == "f" && size == 8 ? 'f' : '\0';
    };
    const char y_kind = classification ? label_kind(yv) : '\0';
    kit::Column<int64_t> y_int;
    kit::Column<double> y_float;
    if (y_kind == 'i') y_int = kit::column<int64_t>(yv);
    if (y_kind == 'f') y_float = kit::column<double>(yv);
    // The score of a block of predictions, as the model's stock score gives it.
    auto score_of_block = [&](handle pred, const double* pc, size_t b) -> object {
        if (regression) {
            double v;
            {
                kit::nogil release;
                v = core::r2_score(yc.data, pc + b * n, n, targets);
            }
            if (v == v) return nb::float_(v);
        }
        object part = pred[nb::slice((Py_ssize_t) (b * n), (Py_ssize_t) ((b + 1) * n), (Py_ssize_t) 1)];
        return regression ? r2(y, part) : accuracy(y, part);
    };
    // The accuracy of every block of a classifier's batch of predictions.
    auto label_scores = [&](handle pred, size_t blocks_in) -> std::vector<double> {
        std::vector<double> v(blocks_in, std::numeric_limits<double>::quiet_NaN());
        const char kind = y_kind ? label_kind(pred) : '\0';
        if (kind == 'i' && y_kind == 'i') {
            kit::Column<int64_t> pc = kit::column<int64_t>(pred);
            if (pc.size != blocks_in * n) return v;
            kit::nogil release;
            for (size_t b = 0; b < blocks_in; ++b) v[b] = core::accuracy_score(y_int.data, pc.data + b * n, n);
        } else if (kind == 'f' && y_kind == 'f') {
            kit::Column<double> pc = kit::column<double>(pred);
            if (pc.size != blocks_in * n) return v;
            kit::nogil release;
            for (size_t b = 0; b < blocks_in; ++b) v[b] = core::accuracy_score(y_float.data, pc.data + b * n, n);
        }
        return v;
    };
    // Blocks in batches, shuffle by shuffle (block k: feature k % p, shuffle
    // k / p); with room for every feature, in batches of whole rounds, so
    // that a block of the buffer keeps its feature from batch to batch.
    const size_t blocks = p * R;
    size_t per_batch = std::max<size_t>(1, std::min(blocks, ex::batch_rows(p) / n));
    if (per_batch >= p) per_batch = per_batch / p * p;
    // One buffer for every batch: after the first, a block only changes in
    // the column it replaced and the one it replaces now.
    object buffer = ex::batch_buffer(per_batch * n, p);
    double* buf = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(buffer).data();
    std::vector<size_t> current(per_batch, core::kNeverFilled);
    // The baseline is scored on the sample itself, as the first block holds
    // it before any shuffle.
    object unshuffled = buffer[nb::slice((Py_ssize_t) 0, (Py_ssize_t) n, (Py_ssize_t) 1)];
    // The array whose memory every block lies in: a view of the rows the
    // model keeps holds it.
    object owner = buffer.attr("base");
    if (owner.is_none()) owner = buffer;
    {
        kit::nogil release;
        core::fill_sample(sample, buf);
        // The shuffled copies hold the sample's own values: when it is finite,
        // so is every batch, and the model's input check can be left out.
        finite = core::all_finite(buf, n * p);
    }
    current[0] = core::kSampleAsIs;
    // The model and the passes between its calls (the shuffles, the column
    // refills, the scores) split the CPUs once for the whole run: the
    // model's pool keeps spinning on its share for a while after each call,
    // and the passes keep to the other share, each pass within it to the
    // workers its bytes are worth.
    split = core::split_model_and_fill(core::worker_count());
    core::WorkerCap passes(split.fill);
    const Py_ssize_t rows_refs = Py_REFCNT(unshuffled.ptr()), owner_refs = Py_REFCNT(owner.ptr());
    object baseline;
    if (finite) {
        object pred = predict(unshuffled);
        kit::Column<double> pc;
        if (regression) {
            pc = kit::column<double>(pred);
            if (pc.size != n) return object();
        } else if ((size_t) nb::len(pred) != n) {
            return object();
        }
        baseline = score_of_block(regression ? handle(pc.owner) : handle(pred), pc.data, 0);
    } else {
        kit::ModelThreads threads(false, split.model);
        baseline = model.attr("score")(unshuffled, y);
    }
    // A model that kept the unshuffled rows (or a view of them: a cache, a
    // log) keeps them as it was handed them: the shuffled copies go into a
    // buffer of their own, and the model's stays as it is.
    if (Py_REFCNT(unshuffled.ptr()) > rows_refs || Py_REFCNT(owner.ptr()) > owner_refs) {
        buffer = ex::batch_buffer(per_batch * n, p);
        buf = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(buffer).data();
        std::fill(current.begin(), current.end(), core::kNeverFilled);
    }
    unshuffled = object();
    owner = object();
    // Shuffle r of every feature takes the sample's column at one permutation
    // of the sample's rows: the r-th shuffle of the positions composed with
    // the ones before it.  Blocks come in round order, so one permutation,
    // composed anew from round to round, serves every block.
    object shuffler = check_random_state(seed);
    object idx = ex::np().attr("arange")(n);
    auto step = kit::column<int64_t>(idx);  // shuffled in place by the generator
    std::vector<core::RowPosition> perm, next(n);
    size_t round = 0;  // the rounds `perm` has taken
    std::vector<double> values_buf(per_batch * n);
    std::vector<object> score_of(blocks);  // [feature * R + shuffle]
    for (size_t start = 0; start < blocks; start += per_batch) {
        const size_t nb_ = std::min(per_batch, blocks - start);
        object batch = nb_ == per_batch ? buffer
                                        : buffer[nb::slice((Py_ssize_t) 0, (Py_ssize_t) (nb_ * n), (Py_ssize_t) 1)];
        std::vector<size_t> cols(nb_);
        std::vector<const double*> values(nb_);
        for (size_t b = 0; b < nb_; ++b) {
            const size_t k = start + b;
            if (k / p == round) {
                shuffler.attr("shuffle")(idx);
                bool ok;
                {
                    kit::nogil release;
                    ok = core::compose_permutation(round ? perm.data() : nullptr, step.data, n, next.data());
                    perm.swap(next);
                    next.resize(n);
                }
                if (!ok) kit::raise(PyExc_RuntimeError, "The shuffled positions are not a permutation of the rows.");
                ++round;
            }
            cols[b] = k % p;
            values[b] = values_buf.data() + b * n;
            kit::nogil release;
            core::permuted_column(sample, cols[b], perm.data(), values_buf.data() + b * n);
        }
        {
            kit::nogil release;
            core::refill_replaced_columns(sample, cols.data(), values.data(), nb_, buf, current.data());
        }
        object pred = predict(batch);
        kit::Column<double> pc;
        if (regression) {
            pc = kit::column<double>(pred);
            if (pc.size != nb_ * n) return object();
        } else if ((size_t) nb::len(pred) != nb_ * n) {
            return object();
        }
        std::vector<double> labels;
        if (classification) labels = label_scores(pred, nb_);
        for (size_t b = 0; b < nb_; ++b) {
            object value = classification && labels[b] == labels[b]
                               ? object(nb::float_(labels[b]))
                               : score_of_block(regression ? handle(pc.owner) : handle(pred), pc.data, b);
            const size_t k = start + b;
            score_of[(k % p) * R + k / p] = value;
        }
    }
    nb::list scores;  // scores[feature][shuffle]
    for (size_t c = 0; c < p; ++c) {
        nb::list row;
        for (size_t r = 0; r < R; ++r) row.append(score_of[c * R + r]);
        scores.append(row);
    }
    object importances = ex::np().attr("subtract")(baseline, ex::np().attr("array")(scores));
    return ex::np().attr("mean")(importances, nb::arg("axis") = 1);
}

}  // namespace

VELKOR_MODULE(pfi, m) {
    m.attr("plotvane") = kit::import("plotvane");
    m.attr("np") = ex::np();
    m.attr("pd") = ex::pd();
    m.attr("permutation_importance") = kit::import_attr("sklearn.inspection", "permutation_importance");
    m.attr("TestBase") = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    handle mod = m;

    kit::ClassBuilder b(m, "PFIExplainer", {m.attr("TestBase")}, "Permutation feature importance of the model.");
    velkor::test_class::test_init(b, "explain_pfi");
    b.staticmethod("_visualize", {arg("feature_names"), arg("feature_importance")}, [mod](Call& c) -> object {
        object chart = mod.attr("plotvane").attr("barplot")(nb::arg("x") = c["feature_names"],
                                                           nb::arg("y") = c["feature_importance"],
                                                           nb::arg("orient") = "horizontal");
        chart.attr("set_title")("Permutation Feature Importance");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        return chart.attr("render")();
    }, "Horizontal bar chart of the importances, in the order given; returns its options.");
    b.method("run",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_size", 5000).type("int"),
              arg("n_repeats", 10), arg("random_state", 0)},
             [mod](Call& c) -> object {
        kit::check_declared(c);
        // A whole number of shuffles is bounded here; anything else is scikit-learn's to judge.
        if (PyLong_Check(c["n_repeats"].ptr()) && !PyBool_Check(c["n_repeats"].ptr()))
            velkor::limits::count(c["n_repeats"], "n_repeats", velkor::limits::kMaxRepeats);
        handle self = c.self();
        nb::dict inputs = ex::inputs_record(c);
        object dataset = self.attr("dataset"), model = self.attr("model");
        object numpy = mod.attr("np");
        object data = kit::X_y_view(dataset, c["dataset"]);
        object X = data[0], y = data[1];
        size_t n = nb::len(X);
        object subidx;
        const bool sampled = (long long) n > kit::to_integer(c["sample_size"], "sample_size");
        if (sampled) {
            // Seeded, so that the same arguments give the same rows and importances.
            numpy.attr("random").attr("seed")(c["random_state"]);
            subidx = numpy.attr("random").attr("choice")(n, c["sample_size"], nb::arg("replace") = false);
        } else {
            subidx = nb::none();  // every row, read in place
        }
        object ys = sampled ? y[subidx].attr("ravel")() : y.attr("ravel")();
        object mean = batched_importances(model, X, subidx, ys, c["n_repeats"], c["random_state"]);
        if (!mean.is_valid()) {
            // scikit-learn gets the rows as a table of its own.
            if (!sampled) subidx = numpy.attr("arange")(n);
            mean = mod.attr("permutation_importance")(nb::arg("estimator") = model, nb::arg("X") = X[subidx], nb::arg("y") = ys,
                                                      nb::arg("n_repeats") = c["n_repeats"],
                                                      nb::arg("random_state") = c["random_state"])
                       .attr("importances_mean");
        }
        object names = numpy.attr("array")(dataset.attr("feature_names"));
        object importance = numpy.attr("clip")(numpy.attr("array")(mean), 0, numpy.attr("inf"));
        object sort_idx = numpy.attr("argsort")(importance);
        object options = self.attr("_visualize")(names[sort_idx], importance[sort_idx]);
        nb::dict value;
        value["Name"] = names;
        value["Importance"] = importance;
        object table = mod.attr("pd").attr("DataFrame")(value);
        return mod.attr("ValidationResult")(
            nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
            nb::arg("model") = nb::getattr(model, "name", nb::none()), nb::arg("inputs") = inputs,
            nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
    }, kRunDoc);
    b.finish();
}
