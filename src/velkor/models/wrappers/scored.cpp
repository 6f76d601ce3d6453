// Adapters for models whose predictions were computed elsewhere and stored as
// a column of the dataset.  Asked to predict for a feature table, the adapter
// finds the data part whose feature table equals it and returns that part's
// stored prediction column (a classifier: the stored class-1 probability as a
// two-column probability table).
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Two adapter classes are built here from one template. Module init fills these two handles and
// publishes the base classes, then calls define_adapter once per Flavour; the registered methods
// read the handles later, at call time. The constructor stores the dataset and the resolved column
// name on the instance. Prediction reads both back, searches the dataset's parts for a feature
// table equal to X and slices the stored column out of that part. No model is evaluated, so an X
// that matches no part ends in a ValueError.
handle g_np, g_pd;

struct Flavour {
    const char* cls;
    const char* mixin;
    const char* base;
    const char* column;  // parameter, attribute and dataset attribute naming the stored column
    // Decides three things together: which hook is registered, whether the result is one column or
    // the pair 1 - p and p, and whether classes_ is set.
    bool classifier;
    const char* doc;
    const char* hook_doc;
};

// The stored column of the first data part whose feature table equals X.
object stored_prediction(handle self, handle X, const std::string& column, bool classifier) {
    object dataset = nb::getattr(self, "dataset");
    object frame = g_pd.attr("DataFrame");
    object parts = dataset.attr("get_data_list")();
    for (handle part : parts) {
        object features = dataset.attr("get_X_y_data")(nb::arg("dataset") = part)[0];
        // Both sides become DataFrames so that equals can compare them whatever they came as. The
        // test covers labels, dtypes and row order: a plain array gets the column labels 0, 1, ...
        // and does not match a frame with named columns. NaNs in the same cell count as equal.
        // When two parts have equal features, the earlier one in the list is used.
        if (!nb::cast<bool>(frame(X).attr("equals")(frame(features)))) continue;
        // The position below is counted in all_feature_names, so the data must keep all its
        // columns. With active_feature true, a dropped column would shift the positions and a
        // wrong column could be read.
        object data = dataset.attr("get_data")(nb::arg("dataset") = part, nb::arg("active_sample") = true,
                                               nb::arg("active_feature") = false);
        object position = dataset.attr("all_feature_names").attr("index")(nb::getattr(self, column.c_str()));
        object all_rows = kit::builtin("slice")(nb::none());
        if (!classifier) return data[nb::make_tuple(all_rows, position)];
        // A one-element list, unlike the plain integer above, keeps the column axis. hstack then
        // puts two (n, 1) blocks side by side; flat arrays would be joined end to end into 2n
        // values. Stored probabilities 0.2 and 0.9 give the rows (0.8, 0.2) and (0.1, 0.9).
        nb::list one;
        one.append(position);
        object p = data[nb::make_tuple(all_rows, one)];
        // The C API call returns a new reference, or null with a Python error set; the null is
        // turned into an exception before steal takes ownership.
        PyObject* q = PyNumber_Subtract(nb::int_(1).ptr(), p.ptr());
        if (!q) throw nb::python_error();
        return g_np.attr("hstack")(nb::make_tuple(nb::steal(q), p));
    }
    kit::raise(PyExc_ValueError, classifier ? "Prediction proba for this X not available."
                                            : "Prediction for this X not available.");
}

void define_adapter(nb::module_& m, const Flavour& f) {
    kit::ClassBuilder b(m, f.cls, {m.attr(f.mixin), m.attr(f.base)}, f.doc);
    // The lambdas below outlive this call, while f refers to a temporary of the module init, so
    // they capture copies of these two values instead of f.
    const std::string column = f.column;
    const bool classifier = f.classifier;

    b.method("__init__", {arg("self"), arg("dataset"), arg(f.column, nullptr).ann("str"), arg("name", nullptr).ann("str")},
             [column, classifier](Call& c) -> object {
        handle self = c.self();
        kit::check_str(c[2], column.c_str(), true);
        kit::check_str(c["name"], "name", true);
        nb::setattr(self, "name", c["name"]);
        nb::setattr(self, "dataset", c["dataset"]);
        // An explicit column wins. Otherwise the dataset's own setting is read once and stored
        // here, so a later change of that setting on the dataset does not reach this adapter. The
        // column is read as c[2] because its parameter name differs between the two classes.
        if (!c[2].is_none()) {
            nb::setattr(self, column.c_str(), c[2]);
        } else {
            if (nb::getattr(c["dataset"], column.c_str()).is_none())
                kit::raise(PyExc_ValueError,
                           column + " is not specified and dataset also does not set " + column);
            nb::setattr(self, column.c_str(), nb::getattr(c["dataset"], column.c_str()));
        }
        // There is no fit step, so the instance counts as fitted from construction on.
        nb::setattr(self, "is_fitted_", nb::bool_(true));
        // The order 0, 1 must match the column order of stored_prediction, which puts 1 - p first
        // and p second.
        if (classifier) {
            nb::list classes;
            classes.append(0);
            classes.append(1);
            nb::setattr(self, "classes_", classes);
        }
        return nb::none();
    });

    b.method(classifier ? "_predict_proba" : "_predict", {arg("self"), arg("X")},
             [column, classifier](Call& c) -> object {
        return stored_prediction(c.self(), c["X"], column, classifier);
    }, f.hook_doc);
    b.finish();
}

}  // namespace

VELKOR_MODULE(scored, m) {
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    m.attr("np") = nb::borrow(g_np);
    m.attr("pd") = nb::borrow(g_pd);
    object sk_base = kit::import("sklearn.base");
    // These bases must be module attributes before define_adapter runs, because it looks them up
    // on the module by the names in the Flavour.
    m.attr("RegressorMixin") = sk_base.attr("RegressorMixin");
    m.attr("ClassifierMixin") = sk_base.attr("ClassifierMixin");
    object base = kit::import("velkor.models.base");
    m.attr("ModelBaseRegressor") = base.attr("ModelBaseRegressor");
    m.attr("ModelBaseClassifier") = base.attr("ModelBaseClassifier");

    define_adapter(m, {"VkScoredRegressor", "RegressorMixin", "ModelBaseRegressor", "prediction_name", false,
                       "A wrapper for a scored regression model that provides predictions\n"
                       "without holding the model object itself.\n\n"
                       "Parameters\n----------\n"
                       "dataset : WorkspaceDataset\n    The dataset that stores the predictions.\n"
                       "prediction_name : str, default=None\n"
                       "    The column holding the predictions; None takes the dataset's prediction_name.\n"
                       "name : str, default=None\n    The name of the model.",
                       "Predicts the target values for the given input data X.\n\n"
                       "Parameters\n----------\nX : array-like\n"
                       "    A feature table equal to one data part of the dataset.\n\n"
                       "Returns\n-------\narray-like\n    The predicted values.\n\n"
                       "Raises\n------\nValueError\n    If predictions for the given input data are not available."});
    define_adapter(m, {"VkScoredClassifier", "ClassifierMixin", "ModelBaseClassifier", "prediction_proba_name", true,
                       "A wrapper for a scored classification model that provides predictions\n"
                       "and probability estimates without holding the model object itself.\n\n"
                       "Parameters\n----------\n"
                       "dataset : WorkspaceDataset\n    The dataset that stores the probabilities.\n"
                       "prediction_proba_name : str, default=None\n"
                       "    The column holding the class-1 probabilities; None takes the dataset's\n"
                       "    prediction_proba_name.\n"
                       "name : str, default=None\n    The name of the model.",
                       "Predicts the class probabilities for the given input data X.\n\n"
                       "Parameters\n----------\nX : array-like\n"
                       "    A feature table equal to one data part of the dataset.\n\n"
                       "Returns\n-------\narray-like\n    The class probabilities: 1 - p and p for the stored probability p.\n\n"
                       "Raises\n------\nValueError\n"
                       "    If probability predictions for the given input data are not available."});
}
