// What the package's built-in trained models (neural trees, ReLU networks,
// mixtures of experts) share: their module's base classes, the checks of
// their settings, the `__init__` that stores them, reading rows to predict,
// and the PyTorch training loop with a hold-out for the early stop.
#pragma once

#include <velkor/kit.h>

#include <cmath>
#include <string>

namespace velkor::builtin_model {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// The sklearn mixins and the package's model bases, on the module.
inline void import_bases(nb::module_& m) {
    object sk = kit::import("sklearn.base");
    m.attr("RegressorMixin") = sk.attr("RegressorMixin");
    m.attr("ClassifierMixin") = sk.attr("ClassifierMixin");
    object base = kit::import("velkor.models.base");
    m.attr("ModelBaseRegressor") = base.attr("ModelBaseRegressor");
    m.attr("ModelBaseClassifier") = base.attr("ModelBaseClassifier");
}

// A setting that must be a whole number of at least `minimum`.
inline long as_long(handle v, const char* what, long minimum) {
    if (!PyIndex_Check(v.ptr()) || PyBool_Check(v.ptr()))
        kit::raise(PyExc_TypeError, std::string(what) + " must be an integer.");
    long x = nb::cast<long>(nb::steal(PyNumber_Index(v.ptr())));
    if (x < minimum) kit::raise(PyExc_ValueError, std::string(what) + " must be at least " + std::to_string(minimum) + ".");
    return x;
}

// A setting that must be a finite number >= 0.
inline double as_double(handle v, const char* what) {
    double d = nb::cast<double>(kit::to_float(v));
    if (!std::isfinite(d) || d < 0) kit::raise(PyExc_ValueError, std::string(what) + " must be a finite number >= 0.");
    return d;
}

// `__init__`: checks `name` and stores it and every setting in `names`.
template <size_t N>
void define_init(kit::ClassBuilder& b, kit::Params params, const char* const (&names)[N]) {
    b.method("__init__", std::move(params), [&names](kit::Call& c) -> object {
        kit::check_str(c["name"], "name", true);
        nb::setattr(c.self(), "name", c["name"]);
        for (const char* k : names) nb::setattr(c.self(), k, c[k]);
        return nb::none();
    });
}

// The checked training inputs as float64 arrays (X C-contiguous when
// `contiguous`); a classifier must have two classes.
struct FitInputs {
    object X, y, w;
};

inline FitInputs fit_inputs(handle np, kit::Call& c, bool classifier, const char* family, bool contiguous) {
    handle self = c.self();
    object checked = self.attr("_validate_fit_inputs")(c["X"], c["y"], c["sample_weight"]);
    FitInputs in;
    in.X = np.attr("asarray")(checked[0], nb::arg("dtype") = "float64");
    if (contiguous) in.X = np.attr("ascontiguousarray")(in.X);
    in.y = np.attr("asarray")(checked[1], nb::arg("dtype") = "float64");
    in.w = np.attr("asarray")(checked[2], nb::arg("dtype") = "float64");
    if (classifier && nb::len(object(self.attr("classes_"))) != 2)
        kit::raise(PyExc_ValueError, std::string("The ") + family + " classifier takes two classes; the target has " +
                                         std::to_string(nb::len(object(self.attr("classes_")))) + ".");
    return in;
}

// `fit(self, X, y, sample_weight=None)` running `fit(c, classifier)`, its
// docstring made of `summary` and the texts of X and of the weights.
template <class Fit>
void define_fit(kit::ClassBuilder& b, bool classifier, Fit fit, const char* summary, const char* x_text,
                const char* weight_text) {
    std::string doc = std::string(summary) + "\n\n" +
                      "Parameters\n----------\n"
                      "X : array-like of shape (n_samples, n_features)\n    " + x_text + "\n"
                      "y : array-like of shape (n_samples,)\n    Target values (a classifier: two classes of any labels).\n"
                      "sample_weight : array-like of shape (n_samples,), default=None\n    " + weight_text + "\n\n"
                      "Returns\n-------\nself : object\n    Fitted model instance.";
    b.method("fit", {kit::arg("self"), kit::arg("X"), kit::arg("y"), kit::arg("sample_weight", nullptr)},
             [classifier, fit](kit::Call& c) { return fit(c, classifier); }, doc.c_str());
}

// Two-class probabilities of log-odds `z`: 1 - sigmoid(z) and sigmoid(z).
inline object two_class_proba(handle np, handle z) {
    object p1 = kit::import_attr("scipy.special", "expit")(z);
    return np.attr("column_stack")(nb::make_tuple(nb::float_(1.0) - p1, p1));
}

// A network's prediction methods from its output `raw(self, X)`: the
// log-odds of the second class and the probabilities for a classifier, the
// prediction for a regressor.
inline void define_network_predict(kit::ClassBuilder& b, handle np, bool classifier, object (*raw)(handle, handle)) {
    if (classifier) {
        b.method("_decision_function", {kit::arg("self"), kit::arg("X")}, [raw](kit::Call& c) { return raw(c.self(), c["X"]); },
                 "The network's output: the log-odds of the second class.");
        b.method("_predict_proba", {kit::arg("self"), kit::arg("X")}, [raw, np](kit::Call& c) -> object {
            object z = raw(c.self(), c["X"]);
            return two_class_proba(np, z);
        }, "Class probabilities: one row per sample, the second column the sigmoid of the output.");
    } else {
        b.method("_predict", {kit::arg("self"), kit::arg("X")}, [raw](kit::Call& c) { return raw(c.self(), c["X"]); },
                 "The network's output.");
    }
}

// Rows to predict as a float64 array; one row given as a vector is a table of one row.
inline object float_rows(handle np, handle X) {
    object arr = np.attr("asarray")(nb::hasattr(X, "iloc") ? X.attr("to_numpy")() : object(nb::borrow(X)),
                                    nb::arg("dtype") = "float64");
    if (nb::cast<int>(arr.attr("ndim")) == 1) arr = arr.attr("reshape")(1, -1);
    return arr;
}

// One context manager's body, exited on every path.
template <class F>
void with(object ctx, F&& body) {
    ctx.attr("__enter__")();
    try {
        body();
    } catch (...) {
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// The rows held out to stop early (the first share `val_ratio` of a seeded
// permutation; none when that leaves no training row) and the training rows.
struct HoldOut {
    size_t n_val = 0;
    object val_idx, train_idx;
};

inline HoldOut hold_out(handle np, size_t n, double val_ratio, long seed) {
    object rng = np.attr("random").attr("RandomState")(seed);
    object order = rng.attr("permutation")(n);
    HoldOut h;
    h.n_val = val_ratio > 0 ? (size_t) std::floor(val_ratio * (double) n) : 0;
    if (h.n_val >= n) h.n_val = 0;
    h.val_idx = order[kit::builtin("slice")(nb::none(), h.n_val)];
    h.train_idx = order[kit::builtin("slice")(h.n_val, nb::none())];
    return h;
}

// The weighted mean loss: log-loss of log-odds for a classifier, squared error otherwise.
inline object weighted_loss(handle F, bool classifier, object out, object target, object weight) {
    object each = classifier ? F.attr("binary_cross_entropy_with_logits")(out, target, nb::arg("reduction") = "none")
                             : object((out - target).attr("pow")(2));
    return (each * weight).attr("sum")() / weight.attr("sum")().attr("clamp_min")(1e-12);
}

// Adam over `params` for at most `epochs` passes over `n_train` rows in
// seeded random batches: `batch_loss(idx)` gives a batch's loss and
// `after_step()` runs after every step. With hold-out rows (`n_val` > 0)
// the pass stops once `val_loss()` (run without gradients) has not improved
// for `patience` epochs, and `best_state` holds copies of the parameters of
// the best epoch; else of the last. Returns the epochs run.
template <class BatchLoss, class AfterStep, class ValLoss>
long train(handle torch, handle gen, handle params, double lr, size_t n_train, long batch, long epochs, size_t n_val,
           long patience, BatchLoss&& batch_loss, AfterStep&& after_step, ValLoss&& val_loss, nb::list& best_state) {
    object optim = torch.attr("optim").attr("Adam")(params, nb::arg("lr") = lr);
    double best = INFINITY;
    long since = 0, epochs_run = 0;
    best_state = nb::list();
    for (long e = 0; e < epochs; ++e) {
        ++epochs_run;
        object perm = torch.attr("randperm")(n_train, nb::arg("generator") = gen);
        for (size_t s = 0; s < n_train; s += (size_t) batch) {
            object idx = perm[kit::builtin("slice")(s, s + (size_t) batch)];
            optim.attr("zero_grad")();
            object loss = batch_loss(idx);
            loss.attr("backward")();
            optim.attr("step")();
            after_step();
        }
        if (n_val == 0) continue;
        double v = 0;
        with(torch.attr("no_grad")(), [&]() { v = val_loss(); });
        if (v < best - 1e-12) {
            best = v;
            since = 0;
            best_state = nb::list();
            for (handle t : params) best_state.append(t.attr("detach")().attr("clone")());
        } else if (++since >= patience) {
            break;
        }
    }
    if (nb::len(best_state) == 0)
        for (handle t : params) best_state.append(t.attr("detach")().attr("clone")());
    return epochs_run;
}

}  // namespace velkor::builtin_model
