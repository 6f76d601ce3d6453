// The dataset's preprocessing pipeline.
//
// Each step entry point builds its step on the dataset and fits it at once
// (the step's `run`); the pipeline keeps the fitted steps in order.  A step's
// `transform` gives, per column it handles, a table of that column's output
// columns; the pipeline puts them in place of the column and keeps every other
// column as it is.  `preprocess` runs the steps over the unprocessed main
// table and installs the result as the dataset's processed table.
#include <velkor/analysis.h>

#include "base/steps_file.h"

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle pd;

bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// One column of a table, as a one-column table.
object column_frame(handle table, handle col) {
    nb::list key;
    key.append(col);
    return table[key];
}

// Replace each handled column by its output columns, in the table's order.
object join_forward(handle table, handle per_column) {
    nb::list pieces;
    for (handle col : table.attr("columns")) {
        if (truthy(per_column.attr("__contains__")(col))) {
            object part = per_column[col];
            part = part.attr("set_axis")(table.attr("index"), nb::arg("axis") = 0);
            pieces.append(part);
        } else {
            pieces.append(column_frame(table, col));
        }
    }
    if (!nb::len(pieces)) return nb::borrow(table);
    return pd.attr("concat")(pieces, nb::arg("axis") = 1);
}

// Columns a step produced for one input column.
object outputs_of(handle step, handle name) {
    object config = nb::getattr(step, "config", nb::dict());
    if (!truthy(config.attr("__contains__")(name))) return nb::list();
    object record = config[name];
    return record.attr("get")("feature_names_out", nb::make_tuple(name));
}

object join_inverse(handle table, handle step, handle per_column) {
    nb::dict replaced;  // first output column -> inverse table
    nb::set dropped;
    for (auto [name, frame] : nb::borrow<nb::dict>(per_column)) {
        object outs = outputs_of(step, name);
        bool first = true;
        for (handle o : outs) {
            if (!truthy(table.attr("columns").attr("__contains__")(o))) continue;
            if (first) replaced[o] = nb::borrow(frame).attr("set_axis")(table.attr("index"), nb::arg("axis") = 0);
            else dropped.add(o);
            first = false;
        }
    }
    nb::list pieces;
    for (handle col : table.attr("columns")) {
        if (truthy(replaced.attr("__contains__")(col))) pieces.append(replaced[col]);
        else if (!dropped.contains(col)) pieces.append(column_frame(table, col));
    }
    if (!nb::len(pieces)) return nb::borrow(table);
    return pd.attr("concat")(pieces, nb::arg("axis") = 1);
}

// A new metadata record for processed columns, keeping names, roles, flags,
// split and tags of the columns that remain.
object rebuild_meta(handle old_meta, handle frame) {
    nb::list names;
    for (handle c : frame.attr("columns")) names.append(nb::str(c));
    object types = kit::import_attr("velkor.data.utils.checks", "check_type")(frame)[0];
    object meta = kit::import_attr("velkor.data.column_meta", "DataColumnMeta")(
        nb::arg("name") = old_meta.attr("name"), nb::arg("feature_names") = names, nb::arg("feature_types") = nb::list(types));
    meta.attr("set_target_feature")(nb::none());
    auto keep_role = [&](const char* getter, const char* setter) {
        object n = old_meta.attr(getter);
        if (!n.is_none() && truthy(names.attr("__contains__")(n))) meta.attr(setter)(n);
    };
    keep_role("target_feature_name", "set_target_feature");
    keep_role("sample_weight_name", "set_sample_weight");
    keep_role("prediction_name", "set_prediction");
    keep_role("prediction_proba_name", "set_prediction_proba");
    object old_features = old_meta.attr("features");
    nb::list inactive;
    for (handle n : names)
        if (truthy(old_features.attr("__contains__")(n)) && !truthy(old_features[n].attr("is_active")())) inactive.append(n);
    if (nb::len(inactive)) meta.attr("set_inactive_features")(inactive);
    for (const char* f : {"task_type", "description", "tags"}) {
        object v = old_meta.attr(f);
        if (!v.is_none()) meta.attr((std::string("set_") + (std::string(f) == "task_type" ? "task_type" : f)).c_str())(v);
    }
    const std::pair<const char*, const char*> idx[] = {
        {"raw_train_idx", "set_train_idx"},
        {"raw_test_idx", "set_test_idx"},
        {"inactive_sample_idx", "set_inactive_sample_idx"},
        {"inactive_sample_idx_train", "set_inactive_sample_idx_train"},
        {"inactive_sample_idx_test", "set_inactive_sample_idx_test"},
    };
    for (auto& [get, set] : idx) meta.attr(set)(old_meta.attr(get));
    return meta;
}


// A step of the class `cls` holding `state` and the dataset, made without
// running any code of the class: object.__new__ (which checks that the class
// can be made so) and the attributes written into the object's own dict, so
// that neither __new__, __init__, __setattr__ nor __setstate__ runs.
object restored_step(handle cls, handle state, handle dataset) {
    object step = kit::builtin("object").attr("__new__")(cls);
    PyObject* dict = PyObject_GenericGetDict(step.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    object d = nb::steal(dict);
    if (PyDict_Update(d.ptr(), state.ptr()) != 0 || PyDict_SetItemString(d.ptr(), "dataset", dataset.ptr()) != 0)
        throw nb::python_error();
    return step;
}

}  // namespace

VELKOR_MODULE(base, m) {
    pd = kit::keep(kit::import("pandas"));

    kit::ClassBuilder b(m, "Preprocessing", {}, "The dataset's preprocessing pipeline: fitted steps applied in order.");
    b.method("__init__", {arg("self"), arg("dataset")}, [](Call& c) -> object {
        nb::setattr(c.self(), "dataset", c["dataset"]);
        nb::setattr(c.self(), "steps", nb::list());
        return nb::none();
    });

    auto step_method = [&b](const char* name, const char* module, const char* cls) {
        std::string mod = module, cl = cls;
        b.method(name, {arg("self"), kit::varkw("kwargs")}, [mod, cl](Call& c) -> object {
            object step = kit::import_attr(mod.c_str(), cl.c_str())(nb::arg("dataset") = nb::getattr(c.self(), "dataset"));
            object run = step.attr("run");
            PyObject* r = PyObject_Call(run.ptr(), nb::tuple().ptr(), c["kwargs"].ptr());
            if (!r) throw nb::python_error();
            object result = nb::steal(r);
            nb::getattr(c.self(), "steps").attr("append")(step);
            return result;
        }, (std::string("Fit a ") + cls + " step on the dataset and append it to the pipeline.").c_str());
    };
    step_method("impute_missing", "velkor.data.preprocessing.missing_fill", "DataImputation");
    step_method("scale_numerical", "velkor.data.preprocessing.scaling", "NumericalScaling");
    step_method("bin_numerical", "velkor.data.preprocessing.binning", "NumericalBinning");
    step_method("encode_categorical", "velkor.data.preprocessing.encoding", "CategoricalEncoding");

    b.method("reset", {arg("self")}, [](Call& c) -> object {
        nb::getattr(c.self(), "steps").attr("clear")();
        return nb::none();
    }, "Remove all steps.");

    b.method("transform", {arg("self"), arg("data")}, [](Call& c) -> object {
        object out = nb::borrow(c["data"]);
        for (handle step : nb::getattr(c.self(), "steps")) out = join_forward(out, step.attr("transform")(out));
        return out;
    }, "Run every step over `data` (a table of the unprocessed columns) and return the processed table.");

    b.method("inverse_transform", {arg("self"), arg("data")}, [](Call& c) -> object {
        object out = nb::borrow(c["data"]);
        nb::list steps = nb::borrow<nb::list>(nb::getattr(c.self(), "steps"));
        for (size_t i = nb::len(steps); i-- > 0;) out = join_inverse(out, steps[i], steps[i].attr("inverse_transform")(out));
        return out;
    }, "Map a processed table back through the steps, last step first; steps that cannot be reversed leave "
       "their columns as they are.");

    b.method("preprocess", {arg("self"), arg("data")}, [](Call& c) -> object {
        object ds = nb::getattr(c.self(), "dataset");
        object out = c.self().attr("transform")(c["data"]);
        object meta = ds.attr("column_meta");
        nb::list cols;
        for (handle col : out.attr("columns")) cols.append(nb::str(col));
        if (!meta.is_none() && !cols.equal(meta.attr("all_feature_names"))) {
            out.attr("columns") = cols;
            nb::setattr(ds, "column_meta", rebuild_meta(meta, out));
        }
        nb::setattr(ds, "data", out);
        return out;
    }, "Run the steps over the unprocessed main table `data` and install the result as the dataset's processed table.");

    b.method("save", {arg("self"), arg("path")}, [](Call& c) -> object {
        nb::list saved;
        for (handle step : nb::getattr(c.self(), "steps")) {
            nb::dict state;
            for (auto [k, v] : nb::borrow<nb::dict>(step.attr("__dict__")))
                if (nb::cast<std::string>(k) != "dataset") state[k] = v;
            saved.append(nb::make_tuple(step.type(), state));
        }
        // Written whole under a temporary name and renamed over the old file:
        // a failed or interrupted save leaves the file that was there.
        object dump = kit::import_attr("pickle", "dump");
        object write = nb::cpp_function([dump, saved](handle file) { dump(saved, file); });
        kit::import_attr("velkor.utils.store", "replace_file")(c["path"], write);
        return nb::none();
    }, "Write the fitted steps to the file `path` (the dataset itself is not saved). The file is\n"
       "replaced whole: a save that fails or is interrupted leaves the earlier file as it was.");

    b.method("load", {arg("self"), arg("path")}, [](Call& c) -> object {
        nb::list restored = velkor::steps_file::read(c["path"]);
        nb::list steps = nb::borrow<nb::list>(nb::getattr(c.self(), "steps"));
        steps.attr("clear")();
        object dataset = nb::getattr(c.self(), "dataset");
        for (handle item : restored) steps.append(restored_step(item[0], item[1], dataset));
        return nb::none();
    }, "Restore the steps saved in the file `path` into this pipeline. The file is read as data: it\n"
       "may hold plain values (None, booleans, numbers, text, bytes, lists, tuples, dicts, sets),\n"
       "NumPy dtypes, arrays and scalars of numbers, booleans, text, bytes, times and plain objects,\n"
       "pandas indexes, time stamps and time deltas, time zones of the time-zone database, the\n"
       "scikit-learn transformers the package's steps fit, and the package's step classes or step\n"
       "classes of the user's own that this session has defined. Nothing is imported for the file,\n"
       "nothing it names is changed, and it can make objects of a small multiple of its own size at\n"
       "most. A step is restored without running any code of its class: it is made by\n"
       "object.__new__ and its saved attributes are written into its __dict__ (its __new__,\n"
       "__init__, __setattr__ and __setstate__ do not run). Any other file raises\n"
       "pickle.UnpicklingError and leaves the pipeline as it was.");

    b.finish();
}
