// Encoding of categorical columns: a step of the dataset's preprocessing
// pipeline.
//
// `run` fits one scikit-learn encoder per column on a data part as the
// pipeline delivers it to this step (the unprocessed table passed through the
// steps already in the pipeline), and keeps
//   config                  column -> {"fidx": its position among the input
//                           columns, "encoder": the fitted encoder,
//                           "feature_names_out": the columns it becomes}
//   all_feature_names_in_   the columns of the table it was fitted on
//   all_feature_names_out_  the columns of that table after the step
//   method, target_name_, fitted_
// all in the instance's __dict__, so the pipeline can pickle and restore it.
//
// Methods:
//   "ordinal"  the column becomes the codes 0, 1, ... of its categories in
//              ascending order; missing and unknown values become NaN;
//   "onehot"   one 0/1 column per category, named "<column>_<category>";
//              missing and unknown values give zeros in every one of them;
//   "target"   scikit-learn's TargetEncoder fitted on every row with a target
//              (no cross-fitting): the column becomes the smoothed mean of the
//              target per category (per class of a multi-class target, one
//              column "<column>_<class>" each); missing values are a category
//              of their own, unknown values get the target's mean.
// `inverse_transform` maps ordinal codes (rounded) and one-hot columns back to
// their categories, NaN where no category fits, and target encodings to the
// category whose encoding lies nearest, which restores the column only where
// no two categories share an encoding.
#include "../analysis_common.h"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* kRunDoc = R"doc(Encode categorical columns as numbers.

A step of the dataset's preprocessing pipeline: the encoders are fitted on the
data part as the pipeline delivers it to this step, and the pipeline applies
them to every table it transforms (`preprocess`, `transform`) and reverses
them in `inverse_transform`.

Parameters
----------
features : str or tuple, default=None
    The columns to encode (a name, or a tuple or list of names); None means
    every categorical input feature.
dataset : str, default="main"
    The data part on which the encoders are fitted.
method : str, default="ordinal"
    "ordinal": the codes 0, 1, ... of the categories in ascending order;
    missing and unknown values become NaN.
    "onehot": one 0/1 column "<column>_<category>" per category; missing and
    unknown values give zeros in all of them.
    "target": the smoothed mean of the target per category (scikit-learn's
    TargetEncoder fitted on all rows with a target, without cross-fitting);
    one column "<column>_<class>" per class of a multi-class target; missing
    values form a category, unknown values get the target's mean. Its inverse
    maps each value to the category with the nearest encoding, so it restores
    a column only where no two categories share an encoding.
target : str, default=None
    The target column of the "target" method; None means the dataset's target.

Returns
-------
ValidationResult
    key : "data_preprocess_encoding"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict from each encoded column to its "categories" and its
        "feature_names_out"
    table : data frame with one row per category (per category and class for
        a multi-class target): "Feature", "Category", "Count" (rows of the
        data part), "Output" (the output column) and "Encoded" (the code, 1
        for one-hot columns, or the target encoding)
    options : dict from each encoded column to a bar chart: the category
        counts ("ordinal", "onehot") or the target encodings ("target"), at
        most the 30 most frequent categories
)doc";

// The limit applies to the charts only; the result table and the fitted encoders keep every
// category.
const size_t kMaxBars = 30;

// Filled once when the module is initialised and null before that. The handles own nothing
// themselves, which is why each object passes through kit::keep first.
handle OrdinalEncoder, OneHotEncoder, TargetEncoder, NUMERICAL, CATEGORICAL;

using vd::contains;

// The names of `features` (None: the categorical input features in the table).
nb::list resolve_features(handle ds, handle features, handle table) {
    nb::list out;
    object columns = table.attr("columns");
    // The dataset's list describes its input features, while the table may already have been
    // changed by earlier steps of the pipeline. A categorical feature that is no longer a column
    // of the table is left out silently, whereas a name the user gives must exist.
    if (features.is_none()) {
        nb::list names = nb::borrow<nb::list>(ds.attr("feature_names"));
        nb::list types = nb::borrow<nb::list>(ds.attr("feature_types"));
        for (size_t j = 0; j < nb::len(names); ++j)
            if (nb::borrow(types[j]).equal(CATEGORICAL) && contains(columns, names[j])) out.append(names[j]);
        return out;
    }
    nb::list given;
    // The exact type checks refuse subclasses of str, tuple and list as well, and both refusals
    // name the argument.
    if (PyUnicode_CheckExact(features.ptr())) {
        given.append(features);
    } else if (PyTuple_CheckExact(features.ptr()) || PyList_CheckExact(features.ptr())) {
        for (handle f : features) {
            if (!PyUnicode_CheckExact(f.ptr())) kit::raise_arg_type("features", "str or tuple of str", f);
            given.append(f);
        }
    } else {
        kit::raise_arg_type("features", "str or tuple", features);
    }
    for (handle f : given) {
        if (!contains(columns, f))
            kit::raise(PyExc_ValueError, "Unknown feature " + kit::repr_of(f) + ": it is not a column of the data.");
        // Repeated names are dropped and the first position is kept: ("b", "a", "b") gives b, a.
        // The type of a named column is not checked, so a numerical column can be encoded when
        // asked for by name.
        if (!contains(out, f)) out.append(f);
    }
    return out;
}

// One column of a table as an (n, 1) array; missing values as NaN when `nan_missing`.
object column_2d(handle table, handle col, bool nan_missing) {
    handle np = vd::np(), pd = vd::pd();
    object v = table[col].attr("to_numpy")();
    // None, NaN and pandas' NA can stand side by side in an object column. Writing them all as NaN
    // gives the target encoder one missing category instead of several. The copy is needed because
    // to_numpy may return a view, and the assignment would then change the table itself.
    if (nan_missing && nb::cast<std::string>(v.attr("dtype").attr("kind")) == "O") {
        v = v.attr("copy")();
        v[pd.attr("isna")(v)] = np.attr("nan");
    }
    // scikit-learn encoders expect a 2-D input, here with a single feature.
    return v.attr("reshape")(-1, 1);
}

// A column to encode with a fitted encoder, in the kind of values the encoder
// was fitted on: text categories see every value as an object (numbers then
// are unknown categories), numeric categories see numbers (values that are no
// number are missing).
object column_for(handle table, handle col, handle enc, bool nan_missing) {
    handle np = vd::np(), pd = vd::pd();
    object X = column_2d(table, col, nan_missing);
    // Each encoder is fitted on one column, so its categories are at position 0, and their dtype
    // shows which kind of values it was fitted on.
    std::string fitted = nb::cast<std::string>(enc.attr("categories_")[0].attr("dtype").attr("kind"));
    std::string given = nb::cast<std::string>(X.attr("dtype").attr("kind"));
    bool fitted_numeric = fitted == "b" || fitted == "i" || fitted == "u" || fitted == "f";
    bool given_numeric = given == "b" || given == "i" || given == "u" || given == "f";
    // Without this cast, numbers would meet text categories in a numeric array. As objects they
    // simply match nothing: the number 1 is not the category "1" and is treated as unknown.
    if (!fitted_numeric && given != "O") return X.attr("astype")("object");
    // The opposite case: with the numeric categories 1 and 2, the text "2" is read as 2.0 and
    // found, and "x" becomes NaN. The data is flattened first because a Series has one dimension,
    // then shaped back to one column.
    if (fitted_numeric && !given_numeric)
        return pd.attr("to_numeric")(pd.attr("Series")(X.attr("reshape")(-1)), nb::arg("errors") = "coerce")
            .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"))
            .attr("reshape")(-1, 1);
    return X;
}

std::string category_text(handle c) { return kit::str_of(c); }

// cats[idx] where valid, NaN elsewhere, keeping the categories' dtype when it can.
object take_categories(handle cats, object idx, object valid) {
    handle np = vd::np();
    size_t k = nb::len(cats);
    // Rows without a valid category may carry an index such as -1. Clipping makes every index
    // usable by `take`; whatever the clipped rows pick up is overwritten with NaN below.
    object safe = np.attr("clip")(idx, 0, k ? (long) k - 1 : 0).attr("astype")("int64");
    // With no categories there is nothing to take from, so every row is missing.
    if (k == 0) return np.attr("full")(nb::len(idx), np.attr("nan"));
    object out = cats.attr("take")(safe);
    // The dtype is widened only when NaN has to be stored. For the integer categories 3, 5, 7 with
    // indices 2, -1, where the second is invalid, `take` gives 7, 3 and the result is 7.0, NaN.
    // With all rows valid, the integers stay integers. Fixed-width text becomes object, as it
    // would otherwise store NaN as text.
    if (!vd::truthy(np.attr("all")(valid))) {
        std::string kind = nb::cast<std::string>(out.attr("dtype").attr("kind"));
        if (kind != "O" && kind != "f") out = out.attr("astype")(kind == "U" || kind == "S" ? "object" : "float64");
        // `take` returned a new array, so this write does not reach the encoder's own categories.
        out[np.attr("logical_not")(valid)] = np.attr("nan");
    }
    return out;
}

// Encodings of a fitted target encoder as a (categories, outputs) matrix.
object target_matrix(handle enc) {
    // The encoder keeps one array of encodings per output. Stacked as columns, row i belongs to
    // category i of categories_[0] and column o to output o. This holds because each encoder is
    // fitted on a single column.
    return vd::np().attr("column_stack")(enc.attr("encodings_"));
}

// Category index nearest to each row of M (n, k) among the rows of E (c, k).
std::pair<object, object> nearest_category(object M, object E) {
    handle np = vd::np();
    size_t c = nb::len(E);
    size_t k = nb::cast<size_t>(E.attr("shape")[1]);
    // One missing or infinite entry makes the whole row invalid, even when the other classes have
    // values. The returned index of such a row means nothing and must be used together with
    // `valid`.
    object valid = np.attr("all")(np.attr("isfinite")(M), nb::arg("axis") = 1);
    // Zeros stand in for the entries that are not finite, so the distances below stay computable;
    // `valid` has already recorded these rows.
    object M0 = np.attr("where")(np.attr("isfinite")(M), M, 0.0);
    if (k == 1) {
        object e = E[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
        object m = M0[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
        // With a single output, sorting and binary search replace the comparison with every
        // category. `order` leads from a sorted position back to the category index.
        object order = np.attr("argsort")(e, nb::arg("kind") = "stable");
        object es = e[order];
        // The nearest encoding is either the first one not below m or the one just before it. For
        // encodings 0.5, 0.1, 0.9 the sorted list is 0.1, 0.5, 0.9. The value 0.6 gets position 2
        // and is compared with 0.5 and 0.9; 0.5 is nearer, and `order` maps it to category 0.
        // Clipping handles values outside the range, where both neighbours become the same end.
        object pos = np.attr("searchsorted")(es, m);
        object left = np.attr("clip")(pos - nb::int_(1), 0, (long) c - 1);
        object right = np.attr("clip")(pos, 0, (long) c - 1);
        // A value halfway between two encodings goes to the smaller one.
        object take_left = np.attr("less_equal")(np.attr("abs")(m - es[left]), np.attr("abs")(es[right] - m));
        return {order[np.attr("where")(take_left, left, right)], valid};
    }
    // Several outputs are compared by squared distance over all classes. One pass per category
    // needs memory for n by k numbers at a time, not for all categories at once.
    object best = np.attr("zeros")(nb::len(M), nb::arg("dtype") = "int64");
    object best_d = np.attr("full")(nb::len(M), np.attr("inf"));
    for (size_t j = 0; j < c; ++j) {  // one vectorised pass per category
        object d = np.attr("sum")(np.attr("square")(M0 - E[nb::int_(j)]), nb::arg("axis") = 1);
        // The strict comparison keeps the earlier category when two are equally near. `better` has
        // to be computed before `best_d` is lowered, or no row would count as improved.
        object better = np.attr("less")(d, best_d);
        best[better] = nb::int_(j);
        best_d = np.attr("minimum")(d, best_d);
    }
    return {best, valid};
}

object bar_chart(handle name, object labels, object values, const char* y_name, const std::string& title,
                 handle label = handle()) {
    nb::dict kw;
    kw["x"] = labels;
    kw["y"] = values;
    kw["orient"] = "vertical";
    // A null handle, the default, means a single series: no label is passed and no legend drawn.
    // The test is for a null pointer, so callers pass handle() and not None.
    if (label.is_valid()) kw["label"] = label;
    object chart = vd::plotvane().attr("barplot")(**kw);
    chart.attr("set_xaxis")(nb::arg("axis_name") = name, nb::arg("axis_label_rotate") = 20);
    chart.attr("set_yaxis")(nb::arg("axis_name") = y_name);
    chart.attr("set_title")(title);
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    if (label.is_valid()) chart.attr("set_legend")();
    vd::hide_y_axis_line(chart);
    return chart.attr("render")();
}

}  // namespace

VELKOR_MODULE(encoding, m) {
    // The encoder classes are looked up at module initialisation, so `run` only has to call them.
    object pre = kit::import("sklearn.preprocessing");
    OrdinalEncoder = kit::keep(pre.attr("OrdinalEncoder"));
    OneHotEncoder = kit::keep(pre.attr("OneHotEncoder"));
    TargetEncoder = kit::keep(pre.attr("TargetEncoder"));
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));

    kit::ClassBuilder b(m, "CategoricalEncoding");
    kit::analysis_init(b, "data_preprocess_encoding", true);

    b.method(
        "run",
        {arg("self"), arg("features", nullptr), arg("dataset", "main").type("str"), arg("method", "ordinal").type("str"),
         arg("target", nullptr).type("str")},
        [](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            handle ds = nb::getattr(self, "dataset");
            handle np = vd::np(), pd = vd::pd();
            std::string method = vd::check_choice(c["method"], "method", {"ordinal", "onehot", "target"});
            // A target given with another method is refused, not ignored, so the recorded inputs
            // never name a column that had no effect.
            if (method != "target" && !c["target"].is_none())
                kit::raise(PyExc_ValueError, "target is used by the \"target\" method only.");

            object table = vd::step_fit_table(ds, c["dataset"]);
            nb::list features = resolve_features(ds, c["features"], table);
            object columns = table.attr("columns");
            // Needed twice: as the default target of the "target" method, and to keep the
            // dataset's target from being one-hot encoded.
            object ds_target = ds.attr("target_feature_name");

            // The target of target encoding: its values, the rows that have one, its kind.
            object y, y_ok, target_type, target_name = nb::none();
            if (method == "target") {
                target_name = c["target"].is_none() ? ds_target : nb::borrow(c["target"]);
                if (target_name.is_none())
                    kit::raise(PyExc_ValueError, "Target encoding needs a target: set the dataset's target or pass target.");
                if (!contains(columns, target_name))
                    kit::raise(PyExc_ValueError, "Unknown target " + kit::repr_of(target_name) + ": it is not a column of the data.");
                if (contains(features, target_name))
                    kit::raise(PyExc_ValueError, "The target " + kit::repr_of(target_name) + " cannot encode itself.");
                // The kind comes from the dataset's own list of columns. A target that is only in
                // the table, for instance a column made by an earlier step, is not found there and
                // counts as a class target.
                bool numerical = false;
                nb::list all_names = nb::borrow<nb::list>(ds.attr("all_feature_names"));
                nb::list all_types = nb::borrow<nb::list>(ds.attr("all_feature_types"));
                for (size_t j = 0; j < nb::len(all_names); ++j)
                    if (nb::borrow(all_names[j]).equal(target_name)) numerical = nb::borrow(all_types[j]).equal(NUMERICAL);
                object raw_y = table[target_name];
                y_ok = raw_y.attr("notna")().attr("to_numpy")();
                if (numerical) {
                    y = pd.attr("to_numeric")(raw_y, nb::arg("errors") = "coerce").attr("to_numpy")(
                        nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
                    // For a numerical target this replaces the mask from `notna`: text that is not
                    // a number and infinite values also count as having no target, and their rows
                    // are left out of the fit.
                    y_ok = np.attr("isfinite")(y);
                    target_type = nb::str("continuous");
                } else {
                    y = raw_y.attr("to_numpy")();
                    // Only rows with a value are counted, so a missing target does not become a
                    // class. Two classes give "binary" with one output column, three or more give
                    // "multiclass" with one output per class.
                    size_t classes = nb::len(pd.attr("unique")(y[y_ok]));
                    if (classes < 2)
                        kit::raise(PyExc_ValueError, "Target encoding needs at least two classes of the target " +
                                                         kit::repr_of(target_name) + ".");
                    target_type = nb::str(classes == 2 ? "binary" : "multiclass");
                }
                // y is cut with the same mask that selects the rows of X for each column below,
                // which keeps the two aligned row by row.
                y = y[y_ok];
                // Only a numerical target can still be empty here, as the class count above has
                // already refused the other kind.
                if (nb::len(y) == 0)
                    kit::raise(PyExc_ValueError, "The target " + kit::repr_of(target_name) + " has no value in this data part.");
            } else if (method == "onehot" && !ds_target.is_none() && contains(features, ds_target)) {
                kit::raise(PyExc_ValueError, "The target " + kit::repr_of(ds_target) +
                                                 " cannot be one-hot encoded: the dataset would lose its target.");
            }

            nb::dict config;
            nb::list rows;        // the result table, one record per category (and class)
            nb::dict value, options;
            nb::list columns_in = nb::list(columns.attr("tolist")());
            for (handle col : features) {
                object X = column_2d(table, col, method == "target");
                object present = np.attr("logical_not")(pd.attr("isna")(X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)]));
                // Target encoding drops the rows without a target but keeps missing values of the
                // column, which form a category. The other two methods fit on present values only,
                // so their categories never include a missing one.
                object fit_X = method == "target" ? object(X[y_ok]) : object(X[present]);
                // The second test is for target encoding: a column with nothing but missing values
                // still leaves rows to fit on, yet has nothing to encode.
                if (nb::len(fit_X) == 0 || !vd::truthy(np.attr("any")(present)))
                    kit::raise(PyExc_ValueError, "The column " + kit::repr_of(col) + " has no value in the data part " +
                                                     kit::repr_of(c["dataset"]) + "; it cannot be encoded.");
                object enc;
                nb::list outs;
                if (method == "ordinal") {
                    // scikit-learn accepts NaN as the code of unknown values only with a float
                    // dtype, so the codes are float64 although they are whole numbers.
                    enc = OrdinalEncoder(nb::arg("handle_unknown") = "use_encoded_value", nb::arg("unknown_value") = np.attr("nan"),
                                         nb::arg("encoded_missing_value") = np.attr("nan"), nb::arg("dtype") = np.attr("float64"));
                    outs.append(col);
                } else if (method == "onehot") {
                    // Dense output is requested because `transform` puts the result straight into
                    // a data frame.
                    enc = OneHotEncoder(nb::arg("handle_unknown") = "ignore", nb::arg("sparse_output") = false,
                                        nb::arg("dtype") = np.attr("float64"));
                } else {
                    enc = TargetEncoder(nb::arg("target_type") = target_type);
                }
                // `fit` learns the encodings from all rows given. TargetEncoder's fit_transform
                // would cross-fit and return different values for the training rows than
                // `transform` does.
                if (method == "target") enc.attr("fit")(fit_X, y);
                else enc.attr("fit")(fit_X);
                object cats = enc.attr("categories_")[0];
                if (method == "onehot") {
                    // The names follow the order of the categories, which is also the order of the
                    // encoder's output columns. A column "color" with the categories blue and red
                    // becomes color_blue, color_red. `transform` assigns the names by position and
                    // `inverse_transform` reads them back the same way.
                    for (handle cat : cats) outs.append(nb::str((kit::str_of(col) + "_" + category_text(cat)).c_str()));
                } else if (method == "target") {
                    if (nb::cast<std::string>(enc.attr("target_type_")) == "multiclass") {
                        // The order of `classes_` matches the order of the encodings, so name o
                        // belongs to column o of the target matrix.
                        for (handle cls : enc.attr("classes_")) outs.append(nb::str((kit::str_of(col) + "_" + category_text(cls)).c_str()));
                    } else {
                        outs.append(col);
                    }
                }
                nb::dict record;
                record["fidx"] = columns_in.attr("index")(col);
                record["encoder"] = enc;
                record["feature_names_out"] = outs;
                // `config` is still a local dict here; the instance does not see it until all
                // columns are fitted and the output names checked.
                config[col] = record;

                // Counts of the categories in the part (missing ones counted for target encoding).
                object fit_col = fit_X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
                // Counted on the rows used for fitting, so with target encoding the rows without a
                // target are not included.
                object counts = pd.attr("Series")(fit_col, nb::arg("dtype") = "object")
                                    .attr("value_counts")(nb::arg("dropna") = false);
                nb::list count_list;
                for (handle cat : cats) {
                    bool is_missing = vd::truthy(pd.attr("isna")(cat));
                    // NaN does not equal itself, so the missing category is counted directly and
                    // not looked up as a key.
                    object n_cat = is_missing ? object(pd.attr("isna")(fit_col).attr("sum")())
                                              : object(counts.attr("get")(cat, 0));
                    count_list.append(nb::int_(n_cat));
                }
                object E = method == "target" ? target_matrix(enc) : object(nb::none());
                size_t i = 0;
                for (handle cat : cats) {
                    // Target encoding gives one row per category and output: 3 categories and 4
                    // classes make 12 rows, with the count repeated for each class. The other
                    // methods give one row per category.
                    for (size_t o = 0; o < (method == "target" ? nb::len(outs) : 1); ++o) {
                        nb::dict row;
                        row["Feature"] = col;
                        row["Category"] = cat;
                        row["Count"] = count_list[i];
                        if (method == "ordinal") {
                            row["Output"] = col;
                            // The encoder's code for a category is its position in `categories_`,
                            // so the loop counter is the code.
                            row["Encoded"] = nb::float_((double) i);
                        } else if (method == "onehot") {
                            // One-hot outputs run parallel to the categories, hence the index i
                            // here; target outputs run over the classes and use o.
                            row["Output"] = outs[i];
                            row["Encoded"] = nb::float_(1.0);
                        } else {
                            row["Output"] = outs[o];
                            row["Encoded"] = nb::float_(E[nb::make_tuple(i, o)]);
                        }
                        rows.append(row);
                    }
                    ++i;
                }
                nb::dict v;
                v["categories"] = nb::list(cats.attr("tolist")());
                v["feature_names_out"] = outs;
                value[col] = v;

                // Chart: at most the most frequent categories.
                object count_arr = np.attr("asarray")(count_list, nb::arg("dtype") = "int64");
                // Sorting the negated counts puts the most frequent first, and the stable sort
                // keeps tied categories in their own order: counts 3, 7, 7 give the order 1, 2, 0.
                // Labels and values must both be taken with this order.
                object order = np.attr("argsort")(-count_arr, nb::arg("kind") = "stable")[nb::slice(nb::none(), nb::int_(kMaxBars), nb::none())];
                object labels = np.attr("asarray")(nb::list(cats.attr("tolist")()), nb::arg("dtype") = "object")[order].attr("astype")("str");
                std::string name = kit::str_of(col);
                if (method == "target") {
                    object Eo = E[order];
                    size_t k = nb::len(outs);
                    // The encodings are laid out class by class, so the labels repeat as a block
                    // and the class names element by element. With bars a, b and classes p, q the
                    // x values are a, b, a, b, the series names p, p, q, q, and the transposed
                    // matrix gives the values in that same order.
                    object x = np.attr("tile")(labels, k);
                    object yv = Eo.attr("T").attr("reshape")(-1);
                    object label = k > 1 ? object(np.attr("repeat")(np.attr("asarray")(outs).attr("astype")("str"), nb::len(labels)))
                                         : object();
                    options[col] = bar_chart(col, x, yv, "Encoded Value", "Target Encoding of " + name,
                                             k > 1 ? handle(label) : handle());
                } else {
                    options[col] = bar_chart(col, labels, count_arr[order], "Counts", "Categories of " + name);
                }
            }

            // Output columns: each encoded column replaced by its outputs, in place.
            nb::list names_out;
            // Outputs take the place of their column, so the others keep their relative order: a,
            // color, b becomes a, color_blue, color_red, b.
            for (handle col : columns_in) {
                if (contains(config, col))
                    for (handle o : config[col]["feature_names_out"]) names_out.append(o);
                else
                    names_out.append(col);
            }
            // A clash arises, for example, when "color" is one-hot encoded and the table already
            // has a column "color_red". Columns are found by name in `transform` and
            // `inverse_transform`, so names have to be unique.
            object dup = pd.attr("Index")(names_out).attr("duplicated")();
            if (vd::truthy(dup.attr("any")())) {
                object repeated = pd.attr("unique")(np.attr("asarray")(names_out, nb::arg("dtype") = "object")[dup]);
                kit::raise(PyExc_ValueError, "The encoding would give several columns the same name: " +
                                                 kit::str_of(nb::list(repeated.attr("tolist")())) + ".");
            }

            // Everything that can be refused has been refused by now, so a failed call leaves an
            // earlier fit unchanged. `transform` and `inverse_transform` read `method` and
            // `config` together, and the two must come from the same run.
            nb::setattr(self, "method", c["method"]);
            nb::setattr(self, "target_name_", target_name);
            nb::setattr(self, "config", config);
            nb::setattr(self, "all_feature_names_in_", columns_in);
            nb::setattr(self, "all_feature_names_out_", names_out);
            nb::setattr(self, "fitted_", nb::bool_(true));

            // Naming the columns explicitly fixes their order and gives the table its five columns
            // even when no feature was selected and `rows` is empty.
            nb::list table_cols = vd::list_of({nb::str("Feature"), nb::str("Category"), nb::str("Count"), nb::str("Output"),
                                               nb::str("Encoded")});
            object result_table = pd.attr("DataFrame")(rows, nb::arg("columns") = table_cols);
            return vd::make_result("data_preprocess_encoding", ds, inputs, value, result_table, options);
        },
        kRunDoc);

    b.method("transform", {arg("self"), arg("table")}, [](Call& c) -> object {
        handle self = c.self();
        // The default covers an instance on which `run` has never set the attribute.
        if (!vd::truthy(nb::getattr(self, "fitted_", nb::bool_(false))))
            kit::raise(PyExc_ValueError, "The encoding step is not fitted yet; call run first.");
        handle table = c["table"];
        bool target = nb::cast<std::string>(nb::getattr(self, "method")) == "target";
        object columns = table.attr("columns");
        nb::dict out;
        for (auto [col, record] : nb::borrow<nb::dict>(nb::getattr(self, "config"))) {
            if (!contains(columns, col))
                kit::raise(PyExc_ValueError, "The table lacks the column " + kit::repr_of(col) + " that the encoding step encodes.");
            // Missing values must be written as NaN exactly when `run` did so, for the target
            // method; otherwise they would not match the missing category. For the other two
            // methods a missing value is in no category and is handled as unknown.
            object X = column_for(table, col, record["encoder"], target);
            object values = record["encoder"].attr("transform")(X);
            // Names are assigned by position, and the table's index is reused so that the rows
            // line up with the columns that were not encoded.
            out[col] = vd::pd().attr("DataFrame")(values, nb::arg("columns") = record["feature_names_out"],
                                                  nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Encode the step's columns of `table`: a dict from each encoded column to a data frame of its output columns.");

    b.method("inverse_transform", {arg("self"), arg("table")}, [](Call& c) -> object {
        handle self = c.self();
        if (!vd::truthy(nb::getattr(self, "fitted_", nb::bool_(false))))
            kit::raise(PyExc_ValueError, "The encoding step is not fitted yet; call run first.");
        handle np = vd::np(), pd = vd::pd();
        handle table = c["table"];
        std::string method = nb::cast<std::string>(nb::getattr(self, "method"));
        object columns = table.attr("columns");
        nb::dict out;
        for (auto [col, record] : nb::borrow<nb::dict>(nb::getattr(self, "config"))) {
            nb::list outs = nb::borrow<nb::list>(record["feature_names_out"]);
            size_t found = 0;
            // A table may hold none of a column's outputs, and the column is then skipped, or all
            // of them. A part is refused, because the missing outputs could have held the matching
            // category.
            for (handle o : outs) found += contains(columns, o) ? 1 : 0;
            if (found == 0) continue;  // nothing of this column left to restore
            if (found != nb::len(outs))
                kit::raise(PyExc_ValueError, "The table holds only some of the columns " + kit::str_of(outs) +
                                                 " encoded from " + kit::repr_of(col) + ".");
            object enc = record["encoder"];
            // Selecting by `outs` restores the fitted order whatever the order in the table, so
            // column j of M is output j of the encoder.
            object M = table[outs].attr("to_numpy")(nb::arg("dtype") = "float64");
            object cats = enc.attr("categories_")[0];
            object idx, valid;
            if (method == "ordinal") {
                object code = M[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
                // Codes that are not finite become -1 and fail the range test below. Rounding goes
                // to the nearest whole number: with 3 categories, 1.4 gives category 1, 2.4 gives
                // 2, and 2.6 gives 3, which is out of range and restored as NaN.
                idx = np.attr("rint")(np.attr("where")(np.attr("isfinite")(code), code, -1.0));
                valid = np.attr("logical_and")(np.attr("greater_equal")(idx, 0), np.attr("less")(idx, nb::len(cats)));
            } else if (method == "onehot") {
                // np.argmax would pick a NaN as the maximum, so missing entries are lowered to
                // minus infinity and cannot win.
                object filled = np.attr("where")(np.attr("isnan")(M), -np.attr("inf"), M);
                idx = np.attr("argmax")(filled, nb::arg("axis") = 1);
                // The largest entry must exceed 0.5: 0.2, 0.8 restores the second category, while
                // a row of zeros, as `transform` writes for unknown and missing values, is
                // restored as NaN.
                valid = np.attr("greater")(np.attr("max")(filled, nb::arg("axis") = 1), 0.5);
            } else {
                // The target matrix is rebuilt from the fitted encoder, so nothing beyond the
                // encoder itself has to be stored for the inverse.
                auto [best, ok] = nearest_category(M, target_matrix(enc));
                idx = best;
                valid = ok;
            }
            // All three methods end here with an index and a mask per row. For target encoding the
            // chosen category can be the missing one, and the row then becomes NaN although its
            // mask is true.
            object restored = take_categories(cats, idx, valid);
            nb::dict frame;
            frame[col] = restored;
            out[col] = pd.attr("DataFrame")(frame, nb::arg("index") = table.attr("index"));
        }
        return out;
    }, "Restore the step's columns from their encodings in `table`: a dict from each encoded column to a one-column "
       "data frame (NaN where no category fits; target encodings map to the nearest category).");

    b.finish();
}
