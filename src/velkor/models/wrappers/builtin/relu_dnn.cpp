// The package's ReLU networks: small fully connected networks with ReLU
// hidden units and one linear output, trained with PyTorch on the CPU.  The
// fitted weights are kept as NumPy arrays (the input standardisation folded
// into the first layer), so predictions and the local linear models run in
// the package's core without PyTorch, and the model pickles as plain arrays.
#include <velkor/array.h>
#include <velkor/core/relu_net.h>
#include <velkor/kit.h>

#include "net_common.h"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;
namespace model = velkor::builtin_model;
using model::as_long;
using model::as_double;

namespace {

// Filled in when the module is initialised; fit and the prediction functions rely on it being set.
handle g_np;

const char* const kParamsDoc =
    "Parameters\n----------\n"
    "name : str, default=None\n    Identifier for the model instance.\n"
    "hidden_layer_sizes : tuple of int, default=(40, 40)\n    Units of every hidden layer.\n"
    "max_epochs : int, default=200\n    Largest number of passes over the training rows.\n"
    "learning_rate : float, default=0.001\n    Step size of the Adam optimiser.\n"
    "batch_size : int, default=500\n    Rows per optimisation step.\n"
    "l1_reg : float, default=1e-5\n    Weight of the L1 penalty on the weights.\n"
    "val_ratio : float, default=0.2\n"
    "    Share of the training rows held out to stop early: training stops when their loss has not\n"
    "    improved for `n_epoch_no_change` epochs and keeps the best epoch's weights (0: no hold-out,\n"
    "    every epoch runs).\n"
    "n_epoch_no_change : int, default=20\n    Patience of the early stop, in epochs.\n"
    "random_state : int, default=0\n    Seed of the weights, the hold-out and the batches.\n\n"
    "Attributes\n----------\n"
    "coefs_ : list of ndarray\n    The weights of every layer (outputs x inputs), on the raw inputs.\n"
    "intercepts_ : list of ndarray\n    The biases of every layer.\n"
    "n_iter_ : int\n    Epochs run.\n";

// The default of hidden_layer_sizes is a Python tuple, so it is put into the parameter by hand
// instead of through the short form of arg. Being immutable, it can be shared between models.
kit::Params init_params() {
    nb::tuple sizes = nb::make_tuple(40, 40);
    kit::Param h = arg("hidden_layer_sizes");
    h.has_default = true;
    h.default_value = sizes;
    return {arg("self"),        arg("name", nullptr).ann("str"), h,
            arg("max_epochs", 200),       arg("learning_rate", 0.001),  arg("batch_size", 500),
            arg("l1_reg", 1e-5),          arg("val_ratio", 0.2),        arg("n_epoch_no_change", 20),
            arg("random_state", 0)};
}

// Has to name the same parameters as init_params, apart from self and name, since define_init
// receives both.
const char* const kParamNames[] = {"hidden_layer_sizes", "max_epochs", "learning_rate", "batch_size", "l1_reg",
                                   "val_ratio", "n_epoch_no_change", "random_state"};

// The network of the fitted model, viewed for the core.
struct Net {
    core::ReluNet net;
    std::vector<kit::Matrix<double>> w;
    std::vector<kit::Column<double>> b;
};

// Rebuilds the core's description of the network from `coefs_` and `intercepts_` at each call, so
// predictions follow the arrays currently on the model. The core sees pointers and sizes only, so
// the shapes are checked here.
Net net_of(handle self) {
    object check = kit::import_attr("sklearn.utils.validation", "check_is_fitted");
    check(self);
    Net n;
    nb::list coefs = nb::borrow<nb::list>(kit::builtin("list")(self.attr("coefs_")));
    nb::list intercepts = nb::borrow<nb::list>(kit::builtin("list")(self.attr("intercepts_")));
    if (nb::len(coefs) == 0 || nb::len(coefs) != nb::len(intercepts))
        kit::raise(PyExc_ValueError, "The network's coefs_ and intercepts_ do not match.");
    for (size_t l = 0; l < nb::len(coefs); ++l) {
        n.w.push_back(kit::matrix<double>(coefs[l]));
        n.b.push_back(kit::column<double>(intercepts[l]));
    }
    // sizes lists the widths from input to output. With 8 features and hidden layers (40, 40) it
    // grows to 8, 40, 40, 1, one entry more than there are layers.
    n.net.sizes.push_back(n.w[0].cols);
    for (size_t l = 0; l < n.w.size(); ++l) {
        // A layer must take as many inputs as the one before it has outputs, and have one bias per
        // output. sizes.back() is the previous layer's width at this point, so the check must come
        // before the push.
        if (n.w[l].cols != n.net.sizes.back() || n.b[l].size != n.w[l].rows)
            kit::raise(PyExc_ValueError, "The network's layers do not fit together.");
        n.net.sizes.push_back(n.w[l].rows);
        n.net.weights.push_back(n.w[l].data);
        n.net.biases.push_back(n.b[l].data);
    }
    // The callers allocate one output value per row, so a wider last layer is refused.
    if (n.net.sizes.back() != 1) kit::raise(PyExc_ValueError, "The network must have one output.");
    return n;
}

kit::Matrix<double> rows_for(const Net& n, handle X) {
    object arr = model::float_rows(g_np, X);
    kit::Matrix<double> M = kit::matrix<double>(arr);
    // relu_forward and relu_local_linear are given no column count for X and can only go by
    // sizes[0], so the width is compared here for both callers.
    if (M.cols != n.net.sizes[0])
        kit::raise(PyExc_ValueError, "X has " + std::to_string(M.cols) + " features, but the network takes " +
                                         std::to_string(n.net.sizes[0]) + ".");
    return M;
}

object raw_output(handle self, handle X) {
    Net n = net_of(self);
    kit::Matrix<double> M = rows_for(n, X);
    std::vector<double> out(M.rows);
    {
        // Inside this block the interpreter lock is not held; it must stay free of Python calls.
        kit::nogil release;
        core::relu_forward(n.net, M.data, M.rows, out.data());
    }
    return kit::to_numpy(std::move(out));
}

// Trains the network with PyTorch and stores its weights on the model.
object fit(Call& c, bool classifier) {
    handle self = c.self();
    model::FitInputs in = model::fit_inputs(g_np, c, classifier, "ReLU network", false);
    object X = in.X, y = in.y, w = in.w;
    std::vector<long> sizes;
    // Each width must be at least 1. An empty tuple is accepted and gives a network without hidden
    // units, which is a plain linear model.
    for (handle h : self.attr("hidden_layer_sizes")) sizes.push_back(as_long(h, "hidden_layer_sizes", 1));
    long epochs = as_long(self.attr("max_epochs"), "max_epochs", 1);
    long batch = as_long(self.attr("batch_size"), "batch_size", 1);
    long patience = as_long(self.attr("n_epoch_no_change"), "n_epoch_no_change", 1);
    long seed = as_long(self.attr("random_state"), "random_state", 0);
    double lr = as_double(self.attr("learning_rate"), "learning_rate");
    double l1 = as_double(self.attr("l1_reg"), "l1_reg");
    double val_ratio = as_double(self.attr("val_ratio"), "val_ratio");
    if (val_ratio >= 1) kit::raise(PyExc_ValueError, "val_ratio must be below 1.");

    object torch = kit::import("torch");
    object F = kit::import("torch.nn.functional");
    const size_t n = nb::len(X), p = nb::cast<size_t>(X.attr("shape")[1]);
    // Inputs (and a regression target) standardised for training.
    object mu = X.attr("mean")(nb::arg("axis") = 0);
    object sd = X.attr("std")(nb::arg("axis") = 0);
    // A constant column would divide by zero; with a deviation of 1 it becomes a column of zeros.
    sd = g_np.attr("where")(sd.attr("__gt__")(0.0), sd, 1.0);
    double ym = 0.0, ys = 1.0;
    // The target is standardised for regression only. A classifier's output is a log-odds, with no
    // scale to undo afterwards. A constant target keeps ys = 1.
    if (!classifier) {
        ym = nb::cast<double>(y.attr("mean")());
        ys = nb::cast<double>(y.attr("std")());
        if (!(ys > 0)) ys = 1.0;
    }
    object Xs = (X - mu) / sd;
    object ysd = classifier ? object(y) : object((y - nb::float_(ym)) / nb::float_(ys));

    // Hold-out rows for the early stop.
    model::HoldOut held = model::hold_out(g_np, n, val_ratio, seed);
    const size_t n_val = held.n_val;
    object val_idx = held.val_idx, train_idx = held.train_idx;

    // PyTorch's thread count applies to the whole process, so the caller's value is kept and
    // restored both after training and when it raises.
    object saved_threads = torch.attr("get_num_threads")();
    torch.attr("set_num_threads")(1);
    // Training runs in single precision; the weights are widened to float64 before the
    // standardisation is folded in, so that step is done in double precision.
    object f32 = torch.attr("float32");
    auto tensor = [&](object a) { return torch.attr("as_tensor")(g_np.attr("ascontiguousarray")(a), nb::arg("dtype") = f32); };
    nb::list coefs, intercepts;
    long epochs_run = 0;
    try {
        object gen = torch.attr("Generator")();
        // The starting weights come from this generator, so a given random_state repeats them and
        // the global PyTorch generator is not advanced by them.
        gen.attr("manual_seed")(seed);
        object Xt = tensor(Xs[train_idx]), yt = tensor(ysd[train_idx]), wt = tensor(w[train_idx]);
        object Xv = tensor(Xs[val_idx]), yv = tensor(ysd[val_idx]), wv = tensor(w[val_idx]);
        // He-uniform weights, zero biases.
        nb::list W, B, params;
        long fan_in = (long) p;
        std::vector<long> outs = sizes;
        // The output layer is one more entry of width 1, so the loop below creates it like a
        // hidden layer.
        outs.push_back(1);
        for (long out : outs) {
            // rand gives values in [0, 1), stretched here to [-bound, bound). With 24 inputs the
            // bound is sqrt(6 / 24) = 0.5. The bound shrinks as a layer gets wider inputs, which
            // keeps the size of the signals similar from layer to layer.
            double bound = std::sqrt(6.0 / (double) fan_in);
            object wl = (torch.attr("rand")(out, fan_in, nb::arg("generator") = gen, nb::arg("dtype") = f32) * nb::float_(2 * bound)) -
                        nb::float_(bound);
            // Switched on after the arithmetic above, so that the weights are a leaf tensor that
            // can be optimised rather than the result of a recorded operation.
            wl.attr("requires_grad_")();
            object bl = torch.attr("zeros")(out, nb::arg("dtype") = f32);
            bl.attr("requires_grad_")();
            W.append(wl);
            B.append(bl);
            // Weights and biases alternate in params, so layer l is found at positions 2l and 2l +
            // 1 of best_state after training.
            params.append(wl);
            params.append(bl);
            fan_in = out;
        }
        auto forward = [&](object x) {
            object h = x;
            size_t L = nb::len(W);
            for (size_t l = 0; l < L; ++l) {
                h = F.attr("linear")(h, W[l], B[l]);
                // The last layer is left without ReLU, since the output must be able to take
                // negative values.
                if (l + 1 < L) h = torch.attr("relu")(h);
            }
            return h.attr("reshape")(-1);
        };
        auto loss_of = [&](object out, object target, object weight) {
            return model::weighted_loss(F, classifier, out, target, weight);
        };
        // The L1 penalty covers the weights of all layers but not the biases, and acts on the
        // standardised scale, so features are penalised alike whatever their units. It belongs to
        // the training loss alone: the hold-out loss below leaves it out, so early stopping
        // compares the pure fit.
        auto batch_loss = [&](object idx) {
            object loss = loss_of(forward(Xt[idx]), yt[idx], wt[idx]);
            if (l1 > 0) {
                object pen = torch.attr("zeros")(nb::make_tuple(), nb::arg("dtype") = f32);
                for (handle wl : W) pen = pen + wl.attr("abs")().attr("sum")();
                loss = loss + pen * nb::float_(l1);
            }
            return loss;
        };
        nb::list best_state;
        // There are no constraints to restore here, so the callback that the neural trees use for
        // their projection is empty.
        epochs_run = model::train(
            torch, gen, params, lr, nb::len(train_idx), batch, epochs, n_val, patience, batch_loss, [] {},
            [&]() { return nb::cast<double>(loss_of(forward(Xv), yv, wv).attr("item")()); }, best_state);
        for (size_t l = 0; l < nb::len(W); ++l) {
            // Widening float32 to float64 makes a copy, so these arrays no longer share memory
            // with the tensors. There is no detach here, so the entries of best_state must not
            // require gradients, or numpy() would raise.
            coefs.append(g_np.attr("asarray")(best_state[2 * l].attr("numpy")(), nb::arg("dtype") = "float64"));
            intercepts.append(g_np.attr("asarray")(best_state[2 * l + 1].attr("numpy")(), nb::arg("dtype") = "float64"));
        }
    } catch (...) {
        torch.attr("set_num_threads")(saved_threads);
        throw;
    }
    torch.attr("set_num_threads")(saved_threads);

    // The standardisations folded into the first and the last layer.
    object W0 = coefs[0] / sd;  // columns divided by the input scale
    coefs[0] = W0;
    // Comes from w * (x - mu) / sd + b: the mean moves into the bias through the already divided
    // weights. With w = 6, sd = 3, mu = 4 and b = 1 the raw weight is 2 and the bias 1 - 8 = -7;
    // at x = 7 both forms give 7.
    intercepts[0] = intercepts[0] - W0.attr("__matmul__")(mu);
    size_t last = nb::len(coefs) - 1;
    // Undoes the target's scaling in the output layer: a standardised output of 0.5 with ys = 4
    // and ym = 10 becomes 12. Without hidden layers, last is 0 and this multiplies the layer
    // already adjusted above, which is still right because the input step came first.
    if (!classifier) {
        coefs[last] = coefs[last] * nb::float_(ys);
        intercepts[last] = intercepts[last] * nb::float_(ys) + nb::float_(ym);
    }
    // Set after training and rescaling have succeeded, so a fit that raises earlier leaves the
    // former weights on the model.
    nb::setattr(self, "coefs_", coefs);
    nb::setattr(self, "intercepts_", intercepts);
    nb::setattr(self, "n_features_in_", nb::int_(p));
    nb::setattr(self, "n_iter_", nb::int_(epochs_run));
    nb::setattr(self, "is_fitted_", nb::bool_(true));
    return nb::borrow(self);
}

// Shares net_of and rows_for with raw_output, so both accept the same tables and read the same
// weights. The coefficients already refer to raw inputs, because fit folded the standardisation
// into the layers.
object local_linear_models(Call& c) {
    Net n = net_of(c.self());
    kit::Matrix<double> M = rows_for(n, c["X"]);
    const size_t p = M.cols;
    // One block of rows x features, which the core fills and to_numpy then shapes into a matrix
    // without a loop here.
    std::vector<double> coef(M.rows * p), intercept(M.rows);
    std::vector<int64_t> pattern(M.rows);
    {
        kit::nogil release;
        core::relu_local_linear(n.net, M.data, M.rows, coef.data(), intercept.data(), pattern.data());
    }
    return nb::make_tuple(kit::to_numpy(std::move(coef), M.rows, p), kit::to_numpy(std::move(intercept)),
                          kit::to_numpy(std::move(pattern)));
}

// Creates the regressor or the classifier from the same functions. The mixin and the base are read
// from the module, so import_bases must have run.
void define(nb::module_& m, const char* name, const char* mixin, const char* base, bool classifier) {
    std::string doc = std::string(classifier ? "A ReLU network classifier (two classes) trained with PyTorch on the CPU.\n\n"
                                             : "A ReLU network regressor trained with PyTorch on the CPU.\n\n") +
                      "Hidden units are max(0, w . x + b) and the output unit is linear (a classifier's output is\n"
                      "the log-odds of the second class), so at every input the network is a linear model of the\n"
                      "input: `local_linear_models` gives it, and `interpret` the interpreter of these local linear\n"
                      "models.\n\n" + kParamsDoc;
    kit::ClassBuilder b(m, name, {m.attr(mixin), m.attr(base)}, doc.c_str());
    model::define_init(b, init_params(), kParamNames);
    model::define_fit(b, classifier, fit, "Train the network.", "Numerical input features.",
                      "Per-row weights of the loss.");
    model::define_network_predict(b, g_np, classifier, raw_output);
    b.method("local_linear_models", {arg("self"), arg("X")}, local_linear_models,
             "The local linear model of every row of X.\n\n"
             "Rows with the same activation pattern (the same active hidden units) share one linear model,\n"
             "which is the network itself around them.\n\n"
             "Returns\n-------\ntuple\n"
             "    (coefficients of shape (n_samples, n_features), intercepts of shape (n_samples,), pattern\n"
             "    ids of shape (n_samples,): 0, 1, ... in order of first appearance); coefficients . x +\n"
             "    intercept is the network's output (a classifier's log-odds) at each row.");
    // The interpreter class is imported when the method is called, so loading this module does not
    // load the interpretation code. It receives the fitted model itself, not a copy of the
    // weights.
    b.method("interpret", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        object cls = kit::import_attr("velkor.vazuzovod.interpret.kalindra.base", "InterpretReLUDNN");
        return cls(nb::arg("model") = c.self(), nb::arg("dataset") = c["dataset"]);
    },
             "Interpret the network by its local linear models on the given dataset.\n\n"
             "Returns\n-------\nInterpretReLUDNN\n    The interpreter of the model and the dataset.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(relu_dnn, m) {
    // NumPy has to be set before define, which passes g_np on to the prediction methods, and the
    // bases before the classes that derive from them.
    g_np = kit::keep(kit::import("numpy"));
    model::import_bases(m);
    define(m, "VkReLUDNNRegressor", "RegressorMixin", "ModelBaseRegressor", false);
    define(m, "VkReLUDNNClassifier", "ClassifierMixin", "ModelBaseClassifier", true);
}
