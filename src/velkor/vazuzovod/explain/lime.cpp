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
#include "../pending_test.h"

#include <velkor/core/local_surrogate.h>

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

}  // namespace

VELKOR_MODULE(lime, m) {
    object plotvane = kit::import("plotvane");
    object pandas = ex::pd(), numpy = ex::np();
    object result_cls = kit::import_attr("velkor.utils.results", "ValidationResult");
    object categorical_text = ex::constant("CATEGORICAL");

    kit::ClassBuilder b(m, "LIMEExplainer", {kit::import_attr("velkor.vazuzovod.base", "TestBase")},
                        "A local linear surrogate (LIME) of one prediction of the model.");
    velkor::pending::test_init(b, "explain_lime");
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
        ex::Table t = ex::Table::of(X);
        long at = nb::cast<long>(c["sample_index"]);
        if (at < 0) at += (long) t.rows;
        std::vector<std::string> names = ex::names_of(dataset.attr("feature_names"));
        object types = dataset.attr("feature_types");
        const size_t p = t.cols;
        bool centered = ex::truthy(c["centered"]);

        // Describe every column.
        std::vector<size_t> num_cols, cat_cols;
        std::vector<double> x0, scale, mean;
        std::vector<int64_t> x0_code;
        std::vector<double> cum, levels_flat, share;
        std::vector<size_t> offset{0};
        std::vector<object> levels;
        for (size_t j = 0; j < p; ++j) {
            object column = t.column(j);
            object as_float = types[j].equal(categorical_text) ? object() : ex::float_column(column);
            if (as_float.is_valid()) {
                auto x = kit::column<double>(as_float);
                double mu, sd;
                core::finite_moments(x.data, x.size, mu, sd);
                num_cols.push_back(j);
                x0.push_back(x.data[at]);
                scale.push_back(std::isfinite(sd) ? sd : 0.0);
                mean.push_back(mu);
            } else {
                ex::Categories cats = ex::categories_of(column);
                size_t k = cats.size();
                if (k == 0) kit::raise(PyExc_ValueError, "Feature '" + names[j] + "' has no values.");
                std::vector<double> cs = core::cumulative_shares(cats.codes.data(), cats.codes.size(), k);
                int64_t own = cats.codes[(size_t) at];
                cat_cols.push_back(j);
                x0_code.push_back(own);
                share.push_back(own < 0 ? 0.0 : cs[(size_t) own] - (own > 0 ? cs[(size_t) own - 1] : 0.0));
                cum.insert(cum.end(), cs.begin(), cs.end());
                if (t.numeric) {
                    auto lv = kit::column<double>(cats.levels);
                    levels_flat.insert(levels_flat.end(), lv.data, lv.data + lv.size);
                }
                offset.push_back(cum.size());
                levels.push_back(cats.levels);
            }
        }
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
        auto y = kit::column<double>(predict(batch));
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
        return result_cls(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                          nb::arg("model") = nb::getattr(model, "name", nb::none()), nb::arg("inputs") = inputs,
                          nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
    }, kRunDoc);
    b.finish();
}
