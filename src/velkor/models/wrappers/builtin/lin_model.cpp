// Built-in linear models: ElasticNet and LogisticRegression behind the
// scikit-learn adapter, with the mix-in VkLinModelBase that one-hot encodes
// the categorical features inside the model (fit and every prediction) and
// gives the models their per-feature effects.
//
// Encoding: one block of columns per feature, in feature order.  A numerical
// feature keeps its raw column; a categorical feature gets one 0/1 column per
// category (the encoder's sorted categories), the first of which is always
// zero, so the first category and unseen categories are the reference level.
//
// Effects: the contribution of one feature to the linear predictor is read
// straight from its raw column in the numeric core (value times coefficient,
// or the coefficient of the row's category), one pass over the rows per
// feature, without encoding the table.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/linear_effects.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// A one-element list.
object list_of(handle item) {
    nb::list l;
    l.append(item);
    return l;
}

// Handles hold no reference of their own, so destroying these globals at process exit touches no
// Python object. Module initialisation fills them through kit::keep before it defines the classes,
// and the code below uses them without checking.
handle g_np, g_pd, g_deepcopy, g_one_hot, g_numerical, g_categorical, g_slice;

// The interpreter module is imported when a model is first interpreted.
const char* const kInterpreterModule = "velkor.vazuzovod.interpret.lin_model.base";

// The test looks for an attribute and not for a type, so whatever offers iloc is indexed by
// position the pandas way.
bool is_frame(handle X) { return nb::hasattr(X, "iloc"); }

size_t n_rows(handle X) { return nb::cast<size_t>(X.attr("shape")[0]); }
// Reading shape[1] means that a table must have two dimensions. A 1-D array raises IndexError
// here.
size_t n_cols(handle X) { return nb::cast<size_t>(X.attr("shape")[1]); }

// Column `j` of a table, all rows, as a NumPy array: 1-D, or 2-D with one
// column when `keep_2d`.
object take_column(handle X, long j, bool keep_2d) {
    // A list as key keeps the column dimension and a plain integer drops it. With 5 rows, key [2]
    // gives shape (5, 1) and key 2 gives shape (5,).
    object key = keep_2d ? list_of(nb::int_(j)) : object(nb::int_(j));
    object all = g_slice(nb::none());
    // iloc selects by position, so the labels of a frame play no part and its columns must come in
    // the order used at fit.
    if (is_frame(X)) return X.attr("iloc")[nb::make_tuple(all, key)].attr("to_numpy")();
    return X[nb::make_tuple(all, key)];
}

// ------------------------------------------------------------------ encoding

// The encoded table of `data`: one pandas block per encoder entry, joined side
// by side.
object encode(handle encoders, handle data) {
    // A dictionary iterates in insertion order, which _encode_categorical makes the feature order.
    // The layout of coef_ depends on that order, so it must not change between fit and prediction.
    nb::list blocks;
    object DataFrame = g_pd.attr("DataFrame");
    for (auto [name, entry] : nb::borrow<nb::dict>(encoders)) {
        long fidx = nb::cast<long>(entry["fidx"]);
        object names = entry["feature_names_out"];
        object encoder = entry["encoder"];
        object column = take_column(data, fidx, true);
        // An entry without an encoder is a numerical feature, whose column goes through unchanged
        // as a block of width one.
        if (encoder.is_none()) {
            blocks.append(DataFrame(column, nb::arg("columns") = names));
            continue;
        }
        // The encoder sees the column under the name it was fitted with.
        object dense = encoder.attr("transform")(DataFrame(column, nb::arg("columns") = list_of(name)))
                           .attr("toarray")();
        // With categories a, b and c, a row holding b becomes 0, 1, 0, while a row holding a turns
        // from 1, 0, 0 into 0, 0, 0, just like an unseen value. The column is zeroed and not
        // removed, so that the block keeps one column per output name.
        dense[nb::make_tuple(g_slice(nb::none()), 0)] = 0;  // the reference category
        blocks.append(DataFrame(dense, nb::arg("columns") = names));
    }
    // Each block was built from a plain array and so has a fresh row index from 0. That lets
    // concat line the rows up by position even when the input frame had a shuffled or repeated
    // index. An empty encoder table makes concat raise ValueError.
    return g_pd.attr("concat")(blocks, nb::arg("axis") = 1);
}

// ------------------------------------------------------------------- effects

// A feature table prepared once for any number of effect evaluations: a
// row-major float64 view when every column is numeric, else the table itself.
struct Table {
    object X;
    size_t rows = 0, cols = 0;
    // True exactly when prepare has filled mat. Code that reads mat has to test this first and
    // otherwise fetch single columns from X.
    bool numeric = false;
    kit::Matrix<double> mat;
};

// Accepts the NumPy kinds for booleans, signed and unsigned integers, and floats. An object column
// fails the test even if each of its values is a number.
bool numeric_kind(handle dtype) {
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

Table prepare(handle X) {
    Table t;
    t.X = nb::borrow(X);
    t.rows = n_rows(X);
    t.cols = n_cols(X);
    bool numeric;
    if (is_frame(X)) {
        numeric = true;
        // One column of another kind is enough to turn the fast path off for the whole table:
        // int64, float64 and object together give false.
        for (handle dt : X.attr("dtypes")) numeric = numeric && numeric_kind(dt);
    } else {
        numeric = nb::hasattr(X, "dtype") && numeric_kind(X.attr("dtype"));
    }
    if (numeric) {
        // Naming the dtype turns a frame of mixed integer, boolean and float columns into a single
        // float64 array. Integers beyond 2^53 may be rounded by this.
        t.mat = kit::matrix<double>(is_frame(X) ? X.attr("to_numpy")(nb::arg("dtype") = "float64") : object(nb::borrow(X)));
        t.numeric = true;
    }
    return t;
}

// One feature of the fitted model: where its column is and which slice of
// coef_ covers its output columns.
struct FeatureSlot {
    // The encoder is None for a numerical feature. The fidx counts columns of the raw table,
    // whereas offset and width count columns of the encoded one.
    object name, encoder;
    long fidx = 0;
    size_t offset = 0, width = 0;
};

// Turns encoders_ into slots by keeping a running sum of the widths. A numerical feature, a
// categorical one with 3 categories and another numerical one get offsets 0, 1 and 4, and
// total_width becomes 5. The model must have been fitted, as encoders_ is set there.
std::vector<FeatureSlot> feature_slots(handle self, size_t* total_width) {
    std::vector<FeatureSlot> slots;
    size_t offset = 0;
    for (auto [name, entry] : nb::borrow<nb::dict>(self.attr("encoders_"))) {
        FeatureSlot s;
        s.name = nb::borrow(name);
        s.encoder = entry["encoder"];
        s.fidx = nb::cast<long>(entry["fidx"]);
        s.offset = offset;
        s.width = nb::len(object(entry["feature_names_out"]));
        offset += s.width;
        slots.push_back(std::move(s));
    }
    *total_width = offset;
    return slots;
}

// coef_ as float64, checked to hold exactly one coefficient per encoded
// column (a classifier of three or more classes has one row per class).
kit::Column<double> checked_coef(handle self, size_t width) {
    auto coef = kit::column<double>(self.attr("coef_"));
    // fit stores coef_ flattened, so three classes over 5 encoded columns give 15 values and are
    // refused. Without this check the offsets would pick up the first class's coefficients and
    // ignore the others.
    if (coef.size != width)
        kit::raise(PyExc_ValueError,
                   "Feature effects need one coefficient per encoded column: the model has " +
                       std::to_string(coef.size) + " coefficients for " + std::to_string(width) +
                       " columns (a classifier of more than two classes has one set per class).");
    return coef;
}

// Adds the contribution of one feature to out (t.rows values).
void add_feature_effect(const Table& t, const FeatureSlot& s, const double* coef, double* out) {
    // The position is about to be used in raw pointer arithmetic, so it must lie within this
    // table, which may have fewer columns than the one used at fit. Negative positions are refused
    // and do not count from the end.
    if (s.fidx < 0 || (size_t) s.fidx >= t.cols)
        kit::raise(PyExc_IndexError, "index " + std::to_string(s.fidx) + " is out of bounds for axis 1 with size " +
                                         std::to_string(t.cols));
    // From here on, c[0] is the feature's own first coefficient. With offset 1 and width 3, c[0]
    // to c[2] are coef[1] to coef[3].
    const double* c = coef + s.offset;
    if (s.encoder.is_none()) {
        if (t.numeric) {
            kit::nogil release;
            // The column is read in place from the row-major matrix with a step of t.cols. For
            // column 1 of a 3-column table, the values sit at positions 1, 4, 7 and so on.
            core::add_numeric_effect(t.mat.data + s.fidx, t.rows, t.cols, c[0], out);
        } else {
            // The single column is extracted as a 1-D array, hence the step of 1 below. It is
            // declared before the lock is released, so it is destroyed after the lock has been
            // taken back.
            auto x = kit::column<double>(take_column(t.X, s.fidx, false));
            kit::nogil release;
            core::add_numeric_effect(x.data, x.size, 1, c[0], out);
        }
        return;
    }
    // Each encoder was fitted on a single column, so its list of categories has one entry.
    object cats = s.encoder.attr("categories_")[0];
    // Both sides must be numeric for a comparison as doubles. If the model was fitted on text
    // categories and the table now holds numbers, the lookup below is used instead.
    if (t.numeric && numeric_kind(cats.attr("dtype"))) {
        auto k = kit::column<double>(cats);
        kit::nogil release;
        core::add_categorical_effect(t.mat.data + s.fidx, t.rows, t.cols, k.data, k.size, c, out);
        return;
    }
    // Categories or values that are not numbers: codes by exact lookup.
    object codes = g_pd.attr("Index")(cats).attr("get_indexer")(take_column(t.X, s.fidx, false));
    auto code = kit::column<int64_t>(codes);
    // Taken while the interpreter lock is still held, since asking a Python object for its length
    // needs it.
    const size_t k = nb::len(cats);
    kit::nogil release;
    core::add_coded_effect(code.data, code.size, c, k, out);
}

// Accepts one integer-like object, such as a NumPy integer, or an iterable of them. So 2 gives [2]
// and [0, 2] gives [0, 2]; order and repeats are kept.
std::vector<long> positions_of(handle fidx) {
    std::vector<long> out;
    if (PyIndex_Check(fidx.ptr())) {
        out.push_back(nb::cast<long>(nb::steal(PyNumber_Index(fidx.ptr()))));
        return out;
    }
    for (handle p : fidx) {
        object i = nb::steal(PyNumber_Index(p.ptr()));
        // PyNumber_Index returns null for an element such as 1.5, and the TypeError it has set is
        // passed on here.
        if (!i.is_valid()) throw nb::python_error();
        out.push_back(nb::cast<long>(i));
    }
    return out;
}

// ------------------------------------------------------------------- classes

struct Twin {
    // The first three names are looked up or created on the module, as positional initialisers.
    // The flag decides which prediction methods the class receives.
    const char* cls;
    const char* adapter;
    const char* estimator;  // scikit-learn class name
    bool classifier;
};

std::string model_doc(const Twin& t) {
    return std::string("A lightweight wrapper of :class:`sklearn.linear_model.") + t.estimator +
           "`.\n\n"
           "Categorical features are one-hot encoded inside the wrapper, at fit and at every prediction,\n"
           "so raw tables can be passed as they are.\n\n"
           "Parameters\n----------\n"
           "name : str, default=None\n    Identifier for the model instance.\n"
           "feature_names : list, default=None\n    Names of the feature columns, in order.\n"
           "feature_types : list, default=None\n"
           "    Types of the feature columns, in order; the available types are \"numerical\" and\n"
           "    \"categorical\".\n"
           "*args\n    Variable length argument list passed to the underlying " + t.estimator + " model.\n"
           "**kwargs\n    Arbitrary keyword arguments passed to the underlying " + t.estimator + " model.";
}

const char* const kGetParamsDoc =
    "Get parameters for this estimator.\n\n"
    "Parameters\n----------\n"
    "deep : bool, default=True\n"
    "    If True, will return the parameters for this estimator and contained subobjects that are\n"
    "    estimators.\n\n"
    "Returns\n-------\nparams : dict\n"
    "    The wrapped estimator's parameters, with `feature_names` and `feature_types`, so that a copy\n"
    "    rebuilt from them encodes the same columns.";

const char* const kSetParamsDoc =
    "Set the parameters of this estimator.\n\n"
    "Parameters\n----------\n"
    "**params : dict\n"
    "    `feature_names`, `feature_types`, `name` and `estimator` set the model's own attributes; every\n"
    "    other keyword goes to the wrapped estimator's set_params.\n\n"
    "Returns\n-------\nself : object\n    The model.";

const char* const kFitDoc =
    "Fits the estimator to the provided data.\n\n"
    "Parameters\n----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n    Raw feature table; categorical columns are encoded here.\n"
    "y : np.ndarray of shape (n_samples,)\n    Target values.\n"
    "sample_weight : np.ndarray of shape (n_samples,), default=None\n    Per-row weights.\n\n"
    "Returns\n-------\nself : object\n    Fitted model instance.";

// Creates one model class from the adapter and the shared mix-in. Encoding state and effects come
// from the mix-in's methods, while the methods added here tie them to the wrapped estimator and
// take precedence over both bases.
void define_model(nb::module_& m, const Twin& t, handle mixin) {
    object adapter = m.attr(t.adapter);
    object est_cls = m.attr(t.estimator);
    std::string doc = model_doc(t);
    kit::ClassBuilder b(m, t.cls, {adapter, nb::borrow(mixin)}, doc.c_str());

    b.method("__init__",
             {arg("self"), arg("name", nullptr).ann("str"), arg("feature_names", nullptr),
              arg("feature_types", nullptr), kit::varargs("args"), kit::varkw("kwargs")},
             [adapter, est_cls, mixin](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 // Both base constructors are called explicitly, the mix-in's first so that the
                 // feature lists are already on the model when the adapter's runs. In a call with
                 // the positional arguments "m", None, None, 0.5, the first three are consumed by
                 // the wrapper and ElasticNet receives 0.5.
                 mixin.attr("__init__")(c.self(), c["feature_names"], c["feature_types"]);
                 object est = nb::steal(PyObject_Call(est_cls.ptr(), c["args"].ptr(), c["kwargs"].ptr()));
                 if (!est.is_valid()) throw nb::python_error();
                 adapter.attr("__init__")(c.self(), nb::arg("name") = c["name"], nb::arg("estimator") = est);
                 return nb::none();
             });

    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        nb::dict params;
        params["feature_names"] = nb::getattr(c.self(), "feature_names");
        params["feature_types"] = nb::getattr(c.self(), "feature_types");
        // The estimator's parameters are merged last, so they would win over an entry of the same
        // name. Passing the result to the constructor sends the two feature lists to their own
        // arguments and the rest to the estimator.
        params.update(nb::getattr(c.self(), "estimator").attr("get_params")(nb::arg("deep") = c["deep"]));
        return params;
    }, kGetParamsDoc);

    b.method("set_params", {arg("self"), kit::varkw("params")}, [adapter](Call& c) -> object {
        nb::dict params = nb::borrow<nb::dict>(c["params"]);
        for (const char* own : {"feature_names", "feature_types"}) {
            if (!params.contains(own)) continue;
            nb::setattr(c.self(), own, params[own]);
            // The key is removed once it has been applied, so that the adapter's set_params below
            // sees just the remaining parameters. Encoders that are already fitted stay as they
            // are until the next fit.
            PyDict_DelItemString(params.ptr(), own);
        }
        adapter.attr("set_params")(c.self(), **params);
        return nb::borrow(c.self());
    }, kSetParamsDoc);

    b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        handle self = c.self(), X = c["X"];
        // This must be set before the encoders are fitted, because _encode_categorical reads it to
        // make default names and types.
        nb::setattr(self, "n_features_in_", X.attr("shape")[1]);
        nb::tuple parts = nb::borrow<nb::tuple>(self.attr("_encode_categorical")(X));
        nb::setattr(self, "encoders_", parts[0]);
        nb::setattr(self, "feature_names_out_list_", parts[1]);
        nb::setattr(self, "categories_list_", parts[2]);
        // Training goes through the same encode function as prediction, which keeps the column
        // order and the zeroed reference columns identical in both.
        object encoded = encode(self.attr("encoders_"), X);
        object est = nb::getattr(self, "estimator");
        est.attr("fit")(encoded, c["y"], c["sample_weight"]);
        // A regressor's coefficients are already 1-D, and a two-class LogisticRegression has shape
        // (1, width), so flattening gives both one value per encoded column. With more classes the
        // rows are laid end to end, which checked_coef later refuses; predictions use the
        // estimator itself and are not affected.
        nb::setattr(self, "coef_", g_np.attr("asarray")(est.attr("coef_")).attr("flatten")());
        nb::setattr(self, "intercept_", g_np.attr("asarray")(est.attr("intercept_")).attr("flatten")());
        return nb::borrow(self);
    }, kFitDoc);

    // Makes a method body that encodes X and calls the named estimator method on the result. It
    // captures the bare pointer, so the name passed in must be a string literal or live as long as
    // the class. The model needs its encoders_ from fit first.
    auto forward = [](const char* method) {
        return [method](Call& c) -> object {
            handle self = c.self();
            return nb::getattr(self, "estimator").attr(method)(encode(self.attr("encoders_"), c["X"]));
        };
    };
    const char* x_doc = "Parameters\n----------\nX : np.ndarray of shape (n_samples, n_features)\n    Raw feature table.\n\n";
    if (!t.classifier) {
        std::string d = std::string("Makes predictions using the fitted model.\n\n") + x_doc +
                        "Returns\n-------\nprediction : np.ndarray of shape (n_samples,)\n    The predicted values.";
        b.method("_predict", {arg("self"), arg("X")}, forward("predict"), d.c_str());
    } else {
        std::string d1 = std::string("Computes the decision function for the given input data.\n\n") + x_doc +
                         "Returns\n-------\nlogit_prediction : np.ndarray\n    Array of logit predictions.";
        b.method("_decision_function", {arg("self"), arg("X")}, forward("decision_function"), d1.c_str());
        std::string d2 = std::string("Predicts class probabilities for the given input data.\n\n") + x_doc +
                         "Returns\n-------\nproba : np.ndarray of shape (n_samples, n_classes)\n"
                         "    Class probabilities, one column per class in the estimator's class order.";
        b.method("_predict_proba", {arg("self"), arg("X")}, forward("predict_proba"), d2.c_str());
    }
    b.finish();
}

// Builds the base class shared by both models. Apart from the constructor, its methods lean on
// attributes that the model's fit sets, such as n_features_in_, encoders_ and coef_, so the class
// is not usable on its own.
object define_mixin(nb::module_& m) {
    kit::ClassBuilder b(m, "VkLinModelBase", {});

    b.method("__init__", {arg("self"), arg("feature_names", nullptr), arg("feature_types", nullptr)}, [](Call& c) -> object {
        // The lists are stored exactly as given, including None. The filled-in versions go to
        // feature_names_ and feature_types_, so interpret can still tell whether names were
        // supplied.
        nb::setattr(c.self(), "feature_names", c["feature_names"]);
        nb::setattr(c.self(), "feature_types", c["feature_types"]);
        return nb::none();
    });

    // Fits one encoder per categorical feature; returns (encoder table,
    // output names per feature, categories per feature).
    b.method("_encode_categorical", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle self = c.self(), X = c["X"];
        object given_names = nb::getattr(self, "feature_names"), given_types = nb::getattr(self, "feature_types");
        object names, types;
        if (given_names.is_none()) {
            long n = nb::cast<long>(self.attr("n_features_in_"));
            nb::list l;
            // Without given names, a table of 3 columns gets X0, X1 and X2.
            for (long i = 0; i < n; ++i) l.append(nb::str(("X" + std::to_string(i)).c_str()));
            names = l;
        } else {
            // The copy keeps later changes to the caller's list from reaching the fitted names.
            names = g_deepcopy(given_names);
        }
        if (given_types.is_none()) {
            long n = nb::cast<long>(self.attr("n_features_in_"));
            nb::list l;
            for (long i = 0; i < n; ++i) l.append(g_numerical);
            types = l;
        } else {
            types = g_deepcopy(given_types);
        }
        nb::setattr(self, "feature_names_", names);
        nb::setattr(self, "feature_types_", types);

        nb::dict encoders;
        nb::list outs, cats;
        object DataFrame = g_pd.attr("DataFrame");
        size_t n = std::min(nb::len(names), nb::len(types));
        for (size_t fidx = 0; fidx < n; ++fidx) {
            object name = names[fidx], type = types[fidx];
            // The table is keyed by name, so a repeated name would overwrite the earlier entry and
            // lose a column from the encoded layout.
            if (encoders.contains(name))
                kit::raise(PyExc_ValueError, "Feature names must be unique: '" + kit::str_of(name) +
                                                 "' names more than one column.");
            object encoder = nb::none(), categories = nb::none(), out;
            // Any type that does not equal the categorical constant takes the other branch and is
            // passed through as a raw column.
            if (type.equal(g_categorical)) {
                // With this setting a category unseen at fit encodes as a row of zeros instead of
                // raising an error at prediction.
                encoder = g_one_hot(nb::arg("handle_unknown") = "ignore");
                nb::dict frame;
                // Fitting on a frame with a named column lets the encoder build its output names
                // from it, for instance city_a and city_b for a column called city.
                frame[name] = take_column(X, (long) fidx, false);
                encoder.attr("fit")(DataFrame(frame));
                out = encoder.attr("get_feature_names_out")().attr("tolist")();
                categories = encoder.attr("categories_")[0].attr("tolist")();
            } else {
                out = list_of(name);
            }
            nb::dict entry;
            entry["fidx"] = nb::int_(fidx);
            entry["encoder"] = encoder;
            entry["feature_names_out"] = out;
            encoders[name] = entry;
            // One entry is appended per feature, None for a numerical one, so the index into both
            // lists equals the feature's column position. extract_model_info relies on that.
            cats.append(categories);
            outs.append(out);
        }
        return nb::make_tuple(encoders, outs, cats);
    });

    // Contribution of the feature(s) at `fidx` (a column position or a list of
    // them) to the linear predictor, row by row; the intercept is not included.
    b.method("predict_effect", {arg("self"), arg("fidx"), arg("X")}, [](Call& c) -> object {
        handle self = c.self();
        std::vector<long> wanted = positions_of(c["fidx"]);
        size_t width = 0;
        std::vector<FeatureSlot> slots = feature_slots(self, &width);
        // The check covers the whole model, not just the requested features, because every offset
        // assumes one coefficient per encoded column.
        auto coef = checked_coef(self, width);
        Table t = prepare(c["X"]);
        std::vector<double> out(t.rows, 0.0);
        // Effects are added up, so positions 0 and 2 give the sum of both contributions in each
        // row, and a position listed twice counts twice. A position that matches no feature leaves
        // the output unchanged.
        for (long p : wanted)
            for (const FeatureSlot& s : slots)
                if (s.fidx == p) add_feature_effect(t, s, coef.data, out.data());
        return kit::to_numpy(std::move(out));
    });

    // Fills velkor_effects_ (one record per feature) and main_effect_mean_
    // (each feature's mean contribution over X).
    b.method("extract_model_info", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle self = c.self(), X = c["X"];
        const size_t cols = n_cols(X);
        nb::setattr(self, "main_effect_mean_", g_np.attr("zeros")(cols));
        object types = self.attr("feature_types_");
        object cats = self.attr("categories_list_");
        object outs = self.attr("feature_names_out_list_");
        size_t width = 0;
        std::vector<FeatureSlot> slots = feature_slots(self, &width);
        auto coef = checked_coef(self, width);
        object coef_arr = self.attr("coef_");
        Table t = prepare(X);

        // The effect buffer is shared by all features to avoid an allocation for each, and means
        // has one place per column of X.
        std::vector<double> means(cols, 0.0), effect(t.rows);
        nb::dict main;
        for (const FeatureSlot& s : slots) {
            nb::dict record;
            record["fidx"] = list_of(nb::int_(s.fidx));
            record["type"] = types[s.fidx];
            record["categories"] = cats[s.fidx];
            // A slice of a NumPy array is a view, so the copy keeps edits to a record from
            // changing coef_. A feature with offset 1 and width 3 takes coef_[1:4].
            record["coefs"] = coef_arr[g_slice(s.offset, s.offset + s.width)].attr("copy")();
            record["feature_names_out"] = outs[s.fidx];
            main[s.name] = record;
            // add_feature_effect adds to what is already in the buffer, so without this reset each
            // mean would include the features before it.
            std::fill(effect.begin(), effect.end(), 0.0);
            add_feature_effect(t, s, coef.data, effect.data());
            double mu;
            {
                kit::nogil release;
                mu = core::mean(effect.data(), effect.size());
            }
            // The index is within range because add_feature_effect has already refused a position
            // outside the columns of X.
            means[(size_t) s.fidx] = mu;
        }
        nb::dict effects;
        effects["main_effect"] = main;
        // The finished results are published after the loop, so velkor_effects_ keeps its previous
        // value if a feature raises on the way.
        nb::setattr(self, "main_effect_mean_", kit::to_numpy(std::move(means)));
        nb::setattr(self, "velkor_effects_", effects);
        return nb::none();
    });

    b.method("interpret", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        handle self = c.self(), dataset = c["dataset"];
        // The extraction runs first because everything below reads and rewrites the records it has
        // just stored.
        self.attr("extract_model_info")(nb::arg("X") = dataset.attr("train_x"));
        // A model built without feature names calls its columns X0, X1, ...;
        // the interpreters look effects up by the dataset's names, so the
        // records are keyed by the dataset's name of their column.
        object names = dataset.attr("feature_names");
        object effects = self.attr("velkor_effects_");
        nb::dict main = nb::borrow<nb::dict>(effects["main_effect"]);
        // Records are renamed only if the model made up its own names and the dataset has as many
        // names as there are records. Otherwise the keys stay as they were extracted.
        if (nb::getattr(self, "feature_names").is_none() && nb::len(names) == nb::len(main)) {
            // A separate dictionary is filled because changing keys while iterating over the old
            // one is not allowed in Python. It also keeps the feature order.
            nb::dict renamed;
            for (auto [key, record] : main) {
                // The position is stored as a one-element list, hence the [0]. A record under X1
                // with fidx [1] is moved to the dataset's second name.
                long fidx = nb::cast<long>(nb::borrow(record["fidx"])[0]);
                if (fidx < 0 || fidx >= (long) nb::len(names))
                    kit::raise(PyExc_ValueError, "An effect record names a column the dataset does not have.");
                object name = names[nb::int_(fidx)];
                if (renamed.contains(name)) kit::raise(PyExc_ValueError, "Feature names must be unique.");
                // A numerical feature's single output column carries the feature's name and so is
                // renamed with it. A categorical feature keeps the encoder's names, such as X1_a.
                if (record["categories"].is_none()) record["feature_names_out"] = list_of(name);
                renamed[name] = record;
            }
            // The dictionary is the one the model holds, so this assignment updates
            // velkor_effects_ before the interpreter receives the model.
            effects["main_effect"] = renamed;
        }
        object interpreter = kit::import_attr(kInterpreterModule, "InterpretLinModel");
        return interpreter(nb::arg("model") = self, nb::arg("dataset") = dataset);
    });
    return b.finish();
}

}  // namespace

VELKOR_MODULE(lin_model, m) {
    // The globals are set before anything is defined on the module, as the functions below use
    // them without testing for null.
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    g_deepcopy = kit::keep(kit::import_attr("copy", "deepcopy"));
    g_slice = kit::keep(kit::builtin("slice"));
    g_one_hot = kit::keep(kit::import_attr("sklearn.preprocessing", "OneHotEncoder"));
    object linear = kit::import("sklearn.linear_model");
    m.attr("ElasticNet") = linear.attr("ElasticNet");
    m.attr("LogisticRegression") = linear.attr("LogisticRegression");
    m.attr("OneHotEncoder") = nb::borrow(g_one_hot);
    object constants = kit::import("velkor.utils.constants");
    // _encode_categorical compares the given feature types with these constants, so a caller's
    // strings must equal them to be recognised as categorical.
    g_numerical = kit::keep(constants.attr("NUMERICAL"));
    g_categorical = kit::keep(constants.attr("CATEGORICAL"));
    object adapters = kit::import("velkor.models.wrappers.sklearn");
    m.attr("VkSKLearnRegressor") = adapters.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = adapters.attr("VkSKLearnClassifier");

    // wrapper_func(encoders): the encoding function of an encoder table.
    kit::def(m, "wrapper_func", {arg("encoders")}, [module = nb::cast<std::string>(m.attr("__name__"))](Call& c) -> object {
        // An owned reference, captured by the returned function, keeps the encoder table alive for
        // as long as that function exists. The table is not copied, so later changes to it show up
        // in the encoding.
        object encoders = nb::borrow(c["encoders"]);
        kit::FunctionDef fdef;
        fdef.name = "transform";
        fdef.qualname = "wrapper_func.<locals>.transform";
        fdef.module = module;
        fdef.params = {arg("data")};
        return kit::function(std::move(fdef), [encoders](Call& call) -> object { return encode(encoders, call["data"]); });
    });

    // The mix-in must exist before the two models, which both take it as their second base class.
    object mixin = define_mixin(m);
    define_model(m, {"VkElasticNet", "VkSKLearnRegressor", "ElasticNet", false}, mixin);
    define_model(m, {"VkLogisticRegression", "VkSKLearnClassifier", "LogisticRegression", true}, mixin);
}
