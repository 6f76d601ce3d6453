// SHAPExplainer: the SHAP contribution of every feature to one prediction,
// from the kernel explainer of the shap library against background rows of a
// second data part (one baseline row, or a sample drawn by shap's
// independent masker).
#include <velkor/data_view.h>
#include "explain_common.h"

#include <velkor/model_threads.h>
#include "../test_class.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace ex = velkor::explain;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kRunDoc = R"doc(Explain one prediction of the model by the SHAP value of every feature.

The contributions come from the kernel explainer of the shap library against background
rows of a second data part: with `baseline_sample_index` the one row at that position (the
contributions then add up to the difference between the sample's and the baseline row's
predictions), otherwise at most `baseline_sample_size` rows drawn by shap's independent
masker.  A classifier is explained by its class-1 probability.

Parameters
----------
dataset : str, default="test"
    The data part that holds the sample to explain.
sample_index : int, default=0
    The position of the sample among the rows of the data part (negative counts from the
    end).
baseline_dataset : str, default="train"
    The data part from which the background rows come.
baseline_sample_index : int, default=None
    The position of the single background row in the baseline part; None uses a
    sample of background rows.
baseline_sample_size : int, default=500
    The largest number of background rows; used when `baseline_sample_index` is None.
random_state : int, default=0
    The seed of numpy's global generator before the background sample; used when
    `baseline_sample_index` is None.

Returns
-------
ValidationResult
    key : "explain_shap"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (the feature names), "Value" (the sample's feature values)
        and "Effect" (the contributions), in the dataset's feature order
    table : data frame of the features, their values and contributions
    options : bar chart of the contributions, the largest in size last
)doc";

// The contributions of class 1 out of what the installed shap returns for a
// model with several outputs: a list with one vector per output, or one array
// with the features along the first axis and the outputs along the last.
object class_one(handle values, size_t n_features) {
    // Both branches end in a one-dimensional float64 array. The caller checks its length against
    // the number of features.
    object numpy = ex::np();
    object arr;
    // One vector per output: entry 1 belongs to class 1, and the reshape flattens it, so a (1, 3)
    // or a (3,) vector both give 3 numbers.
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
        arr = numpy.attr("asarray")(nb::borrow(values)[1], nb::arg("dtype") = "float64").attr("reshape")(-1);
    } else {
        arr = numpy.attr("asarray")(values, nb::arg("dtype") = "float64");
        // Brings the array to one row per feature. With 3 features and 2 classes, shapes (3, 2)
        // and (1, 3, 2) both become (3, 2); a size that does not divide by the number of features
        // makes numpy raise.
        arr = arr.attr("reshape")(n_features, -1);
        // A full slice, made on the first call and kept for later ones; with the index 1 it
        // selects what Python writes as arr[:, 1]. A single output has no column 1, and numpy
        // raises an IndexError.
        static handle all = kit::keep(kit::builtin("slice")(nb::none()));
        arr = arr[nb::make_tuple(all, 1)];
    }
    return arr;
}

}  // namespace

VELKOR_MODULE(shap, m) {
    object logging = kit::import("logging");
    // Loggers are found by name, so the level can be set here before shap itself is imported.
    // Messages below WARNING are dropped, warnings and errors still pass.
    logging.attr("getLogger")("shap").attr("setLevel")(logging.attr("WARNING"));
    object plotvane = kit::import("plotvane");
    object pandas = ex::pd(), numpy = ex::np();
    object result_cls = kit::import_attr("velkor.utils.results", "ValidationResult");

    kit::ClassBuilder b(m, "SHAPExplainer", {kit::import_attr("velkor.vazuzovod.base", "TestBase")},
                        "SHAP contributions of the features to one prediction of the model.");
    velkor::test_class::test_init(b, "explain_shap");
    // Picks the sample and the background rows, chooses the model function by task, lets shap
    // compute the contributions, and reduces them to one number per feature. The result keeps the
    // dataset's feature order; only the chart is sorted.
    b.method("run",
             {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int"),
              arg("baseline_dataset", "train").type("str"), arg("baseline_sample_index", nullptr).type("int"),
              arg("baseline_sample_size", 500).type("int"), arg("random_state", 0).type("int")},
             [=](Call& c) -> object {
        kit::check_declared(c);
        handle self = c.self();
        nb::dict inputs = ex::inputs_record(c);
        object dataset = self.attr("dataset"), model = self.attr("model");
        object X = kit::X_y_view(dataset, c["dataset"])[0];
        // A single integer index drops the row axis, so the sample is one vector of feature
        // values. It is explained as such, and later reordered and tabled feature by feature.
        object sample = X[c["sample_index"]];
        object base = kit::X_y_view(dataset, c["baseline_dataset"])[0];
        // The library is loaded on first use: it is slow to import.
        object shap = kit::import("shap");
        object background;
        // Compared with None, not tested for truth, because 0 is a valid position: it selects the
        // first row of the baseline part.
        if (!c["baseline_sample_index"].is_none()) {
            background = base[c["baseline_sample_index"]];
        } else {
            // This sets numpy's global generator, which the whole process shares, so the caller's
            // later draws from it are affected too. The branch with a fixed baseline row leaves it
            // alone.
            numpy.attr("random").attr("seed")(c["random_state"]);
            object masker = shap.attr("maskers").attr("Independent")(base, nb::arg("max_samples") = c["baseline_sample_size"]);
            background = masker.attr("data");
        }
        // The explainer needs a two-dimensional background. A single row of 8 features has shape
        // (8,) and becomes (1, 8); a sample of shape (500, 8) keeps its shape.
        background = numpy.attr("reshape")(background, nb::make_tuple(-1, background.attr("shape")[-1]));
        // An array and not a list, because the chart below indexes the names with a whole array of
        // positions.
        object names = numpy.attr("array")(dataset.attr("feature_names"));
        object task = dataset.attr("task_type");
        bool classification = false;
        object predict;
        // The task decides both the function shap calls and how its answer is read: `predict`
        // gives one number per row, `predict_proba` one column per class, from which class_one
        // later takes one. The flag must therefore change together with the function.
        if (task.equal(ex::constant("REGRESSION"))) {
            predict = model.attr("predict");
        } else if (task.equal(ex::constant("CLASSIFICATION"))) {
            predict = model.attr("predict_proba");
            classification = true;
        } else {
            kit::raise(PyExc_ValueError, "Only regression and classification tasks can be explained, not " +
                                             kit::repr_of(task) + ".");
        }
        // Declared outside the block so that it survives it, while the notice filter and the
        // thread setting end at the closing brace.
        object values;
        {
            // The background size is the caller's documented choice: shap's
            // advice on it is not repeated at every call.
            kit::Quiet quiet(kit::shap_notices());
            // The explainer calls the model many times: on the CPUs the
            // package's own workers would take.
            kit::ModelThreads threads;
            // Construction belongs inside the guarded block as well as shap_values, since
            // KernelExplainer already calls the model on the background when it is built.
            object explainer = shap.attr("KernelExplainer")(nb::arg("model") = predict, nb::arg("data") = background,
                                                            nb::arg("feature_names") = names);
            // `silent` turns off shap's progress bar.
            values = explainer.attr("shap_values")(sample, nb::arg("silent") = true);
        }
        size_t p = nb::len(names);
        object effect = classification
                            ? class_one(values, p)
                            : numpy.attr("asarray")(values, nb::arg("dtype") = "float64").attr("reshape")(-1);
        // Stops a result that would pair names with the wrong numbers. A regression model with two
        // outputs and 3 features, for example, could flatten to 6 contributions, which is refused
        // here.
        if (nb::len(effect) != p)
            kit::raise(PyExc_ValueError, "shap returned " + std::to_string(nb::len(effect)) + " contributions for " +
                                             std::to_string(p) + " features.");
        // Sorts by size, smallest first, and ignores the sign: effects [0.3, -0.5, 0.1] give the
        // order [2, 0, 1], so the chart shows 0.1, 0.3, -0.5.
        object order = numpy.attr("argsort")(numpy.attr("abs")(effect));
        // Names, effects and sample values are all indexed with the same order, which keeps each
        // bar with its own label and value.
        object chart = plotvane.attr("barstemplot")(nb::arg("x") = names[order], nb::arg("y") = effect[order],
                                                    nb::arg("value") = sample[order]);
        chart.attr("set_tooltip")(nb::arg("precision") = 4);
        object options = chart.attr("render")();
        // Filled from the unsorted arrays, so row i of the table is the dataset's feature i. The
        // insertion order of the keys becomes the column order.
        nb::dict value;
        value["Name"] = names;
        value["Value"] = sample;
        value["Effect"] = effect;
        object table = pandas.attr("DataFrame")(value);
        return ex::explanation_result(result_cls, self, dataset, model, inputs, value, table, options);
    }, kRunDoc);
    b.finish();
}
