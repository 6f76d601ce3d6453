// LIMEExplainer: a local linear surrogate (LIME) of one prediction.
//
// Perturbed copies of the sample are drawn around it (numerical features
// shifted by normal noise scaled by the feature's standard deviation in the
// data part, categorical features drawn from the part's category shares),
// scored by the model and weighted by their proximity to the sample
// (exponential kernel of width 0.75 * sqrt(number of features) on the
// standardised distance).  The weighted least-squares fit of the scores on the
// perturbed values (a categorical feature as "same category as the sample")
// gives each feature's coefficient; its contribution is the coefficient times
// the sample's value, measured from the part's mean when centred.
#include <velkor/data_view.h>
#include "explain_common.h"

#include <velkor/model_threads.h>

#include <memory>
#include "../test_class.h"

#include <velkor/core/local_surrogate.h>
#include <velkor/core/parallel.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Perturbed samples per explanation.
constexpr size_t kSamples = 5000;

const char* const kRunDoc = R"doc(Explain one prediction of the model with a local surrogate (LIME).

Perturbed copies of the sample are scored by the model and a linear model is fitted to the
scores, each copy weighted by its proximity to the sample; its coefficients give each
feature's local slope.  Numerical features are perturbed by normal noise scaled by their
standard deviation in the data part, categorical features drawn from the part's category
shares (and described as "same category as the sample").  Classifiers are explained by
their class-1 probability.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_index : int, default=0
    The position of the sample among the rows of the data part (negative counts from the
    end).
centered : bool, default=True
    Whether the contributions are measured from the feature means of the data part
    (coefficient times the sample's distance from the mean; for a categorical feature,
    times the share of rows outside the sample's category) rather than from zero
    (coefficient times the sample's value; for a categorical feature, the coefficient).
random_state : int, default=0
    The seed of numpy's global generator before the perturbations are drawn.

Returns
-------
ValidationResult
    key : "explain_lime"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (the feature names), "Value" (the sample's values),
        "Coefficient" (the surrogate's coefficients) and "Effect" (the contributions), in
        the dataset's feature order
    table : data frame of the same columns
    options : bar chart of the contributions, the largest in size last
)doc";

// What LIME reads of a data part besides the sample: the mean and spread of
// every numerical column, the categories of every other one with their
// shares and every row's category.  It depends on the part only, so it is
// kept for the last table read (the dataset hands out the same read-only
// array while its data part is unchanged) and computed once per part.
struct PartStats {
    size_t rows = 0, p = 0;
    bool numeric = false;
    std::vector<size_t> num_cols, cat_cols;
    std::vector<double> scale, mean;
    std::vector<std::vector<int64_t>> codes;  // per categorical column
    std::vector<double> cum, levels_flat;
    std::vector<size_t> offset{0};
    std::vector<object> levels;
};

std::shared_ptr<const PartStats> compute_stats(handle X, handle types, const std::vector<std::string>& names) {
    static handle categorical_text = kit::keep(ex::constant("CATEGORICAL"));
    ex::Table t = ex::Table::of(X);
    auto st = std::make_shared<PartStats>();
    st->rows = t.rows;
    st->p = t.cols;
    st->numeric = t.numeric;
    for (size_t j = 0; j < t.cols; ++j) {
        object column = t.column(j);
        object as_float = types[j].equal(categorical_text) ? object() : ex::float_column(column);
        if (as_float.is_valid()) {
            auto x = kit::column<double>(as_float);
            double mu, sd;
            core::finite_moments(x.data, x.size, mu, sd);
            st->num_cols.push_back(j);
            st->scale.push_back(std::isfinite(sd) ? sd : 0.0);
            st->mean.push_back(mu);
        } else {
            ex::Categories cats = ex::categories_of(column);
            size_t k = cats.size();
            if (k == 0) kit::raise(PyExc_ValueError, "Feature '" + names[j] + "' has no values.");
            std::vector<double> cs = core::cumulative_shares(cats.codes.data(), cats.codes.size(), k);
            st->cat_cols.push_back(j);
            st->cum.insert(st->cum.end(), cs.begin(), cs.end());
            if (t.numeric) {
                auto lv = kit::column<double>(cats.levels);
                st->levels_flat.insert(st->levels_flat.end(), lv.data, lv.data + lv.size);
            }
            st->offset.push_back(st->cum.size());
            st->levels.push_back(cats.levels);
            st->codes.push_back(std::move(cats.codes));
        }
    }
    return st;
}

// A fingerprint of a numeric 2-D array's values, read in place; 0 for any
// other array (never cached).
uint64_t table_fingerprint(handle X) {
    nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> view;
    if (!nb::try_cast(X, view, false)) return 0;
    uint64_t h;
    {
        kit::nogil release;
        h = core::fingerprint(view.data(), view.shape(0), view.shape(1), view.stride(0), view.stride(1));
    }
    return h ? h : 1;
}

std::shared_ptr<const PartStats> part_stats(handle X, handle types, const std::vector<std::string>& names) {
    // The last float64 table read, with the column types it was read under
    // and the fingerprint of its values (a table changed in place is read
    // anew).
    static PyObject* last_table = nullptr;
    static PyObject* last_types = nullptr;
    static uint64_t last_print = 0;
    static std::shared_ptr<const PartStats> last;
    object type_list = nb::list(kit::builtin("list")(types));
    uint64_t print = table_fingerprint(X);
    if (print && last && last_table == X.ptr() && last_print == print && nb::handle(last_types).equal(type_list))
        return last;
    auto st = compute_stats(X, types, names);
    if (print) {
        Py_XDECREF(last_table);
        Py_XDECREF(last_types);
        last_table = X.inc_ref().ptr();
        last_types = type_list.inc_ref().ptr();
        last_print = print;
        last = st;
    }
    return st;
}

}  // namespace

VELKOR_MODULE(lime, m) {
    object plotvane = kit::import("plotvane");
    object pandas = ex::pd(), numpy = ex::np();
    object result_cls = kit::import_attr("velkor.utils.results", "ValidationResult");
    object categorical_text = ex::constant("CATEGORICAL");

    kit::ClassBuilder b(m, "LIMEExplainer", {kit::import_attr("velkor.vazuzovod.base", "TestBase")},
                        "A local linear surrogate (LIME) of one prediction of the model.");
    velkor::test_class::test_init(b, "explain_lime");
    b.method("run",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int"),
              arg("centered", true).type("bool"), arg("random_state", 0).type("int")},
             [=](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        nb::dict inputs = ex::inputs_record(c);
        object dataset = self.attr("dataset"), model = self.attr("model");
        object X = kit::X_y_view(dataset, c["dataset"])[0];
        object sample = nb::borrow(X)[c["sample_index"]];  // IndexError outside the part
        long at = nb::cast<long>(c["sample_index"]);
        std::vector<std::string> names = ex::names_of(dataset.attr("feature_names"));
        object types = dataset.attr("feature_types");
        bool centered = ex::truthy(c["centered"]);
        std::shared_ptr<const PartStats> st = part_stats(X, types, names);
        const size_t p = st->p;
        if (at < 0) at += (long) st->rows;

        // The sample's own values and categories.
        const std::vector<size_t>& num_cols = st->num_cols;
        const std::vector<size_t>& cat_cols = st->cat_cols;
        std::vector<double> x0;
        for (size_t j : num_cols) {
            object one = ex::float_column(nb::borrow(X)[nb::make_tuple(kit::builtin("slice")(at, at + 1), j)]);
            x0.push_back(kit::column<double>(one).data[0]);
        }
        std::vector<int64_t> x0_code;
        std::vector<double> share;
        for (size_t j = 0; j < cat_cols.size(); ++j) {
            int64_t own = st->codes[j][(size_t) at];
            const double* cs = st->cum.data() + st->offset[j];
            x0_code.push_back(own);
            share.push_back(own < 0 ? 0.0 : cs[(size_t) own] - (own > 0 ? cs[(size_t) own - 1] : 0.0));
        }
        const std::vector<double>& scale = st->scale;
        const std::vector<double>& mean = st->mean;
        const std::vector<double>& cum = st->cum;
        const std::vector<double>& levels_flat = st->levels_flat;
        const std::vector<size_t>& offset = st->offset;
        const std::vector<object>& levels = st->levels;
        struct {
            bool numeric;
        } t{st->numeric};
        const size_t qn = num_cols.size(), qc = cat_cols.size(), n = kSamples;

        object random = numpy.attr("random");
        random.attr("seed")(c["random_state"]);
        auto eps = kit::matrix<double>(random.attr("standard_normal")(nb::make_tuple(n, qn)));
        auto u = kit::matrix<double>(random.attr("random_sample")(nb::make_tuple(n, qc)));
        std::vector<double> num(n * qn);
        std::vector<int64_t> codes(n * qc);
        {
            kit::nogil release;
            core::perturb_numeric(n, x0.data(), scale.data(), qn, eps.data, num.data());
            core::perturb_categorical(n, x0_code.data(), cum.data(), offset.data(), qc, u.data, codes.data());
        }

        // The perturbed rows in the table's own layout.
        object batch;
        if (t.numeric) {
            std::vector<double> rows(n * p);
            {
                kit::nogil release;
                core::fill_surrogate_rows(n, p, num_cols.data(), num.data(), qn, cat_cols.data(), codes.data(), qc,
                                          levels_flat.data(), offset.data(), rows.data());
            }
            batch = kit::to_numpy(std::move(rows), n, p);
        } else {
            static handle all = kit::keep(kit::builtin("slice")(nb::none()));
            batch = numpy.attr("empty")(nb::make_tuple(n, p), nb::arg("dtype") = "object");
            nb::list nc;
            for (size_t j : num_cols) nc.append(j);
            if (qn) batch[nb::make_tuple(all, nc)] = kit::to_numpy(std::vector<double>(num), n, qn);
            object code_array = kit::to_numpy(std::vector<int64_t>(codes), n, qc);
            for (size_t j = 0; j < qc; ++j)
                batch[nb::make_tuple(all, cat_cols[j])] = levels[j].attr("take")(code_array[nb::make_tuple(all, j)]);
        }
        object predict = ex::prediction_function(dataset, model, nb::str("auto"));
        kit::Column<double> y;
        {
            kit::ModelThreads threads;
            y = kit::column<double>(predict(batch));
        }
        if (y.size != n) kit::raise(PyExc_ValueError, "The model returned a wrong number of predictions.");

        std::vector<double> design(n * (qn + qc)), weight(n);
        core::LinearFit fit;
        {
            kit::nogil release;
            core::surrogate_design(n, num.data(), eps.data, scale.data(), qn, codes.data(), x0_code.data(), qc,
                                   0.75 * std::sqrt((double) p), design.data(), weight.data());
            fit = core::weighted_linear_fit(design.data(), n, qn + qc, y.data, weight.data());
        }
        std::vector<double> coef(p), effect(p);
        for (size_t j = 0; j < qn; ++j) {
            coef[num_cols[j]] = fit.coef[j];
            effect[num_cols[j]] = fit.coef[j] * (centered ? x0[j] - mean[j] : x0[j]);
        }
        for (size_t j = 0; j < qc; ++j) {
            coef[cat_cols[j]] = fit.coef[qn + j];
            effect[cat_cols[j]] = fit.coef[qn + j] * (centered ? 1.0 - share[j] : 1.0);
        }
        object name_array = numpy.attr("array")(dataset.attr("feature_names"));
        object effects = kit::to_numpy(std::move(effect));
        nb::dict value;
        value["Name"] = name_array;
        value["Value"] = sample;
        value["Coefficient"] = kit::to_numpy(std::move(coef));
        value["Effect"] = effects;
        object table = pandas.attr("DataFrame")(value);
        object order = numpy.attr("argsort")(numpy.attr("abs")(effects));
        object chart = plotvane.attr("barstemplot")(nb::arg("x") = name_array[order], nb::arg("y") = effects[order],
                                                    nb::arg("value") = sample[order]);
        chart.attr("set_title")("LIME");
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        object options = chart.attr("render")();
        return ex::explanation_result(result_cls, self, dataset, model, inputs, value, table, options);
    }, kRunDoc);
    b.finish();
}
