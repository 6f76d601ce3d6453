// The dataset's preprocessing pipeline.
//
// Each step entry point builds its step on the dataset and fits it at once
// (the step's `run`); the pipeline keeps the fitted steps in order.  A step's
// `transform` gives, per column it handles, a table of that column's output
// columns; the pipeline puts them in place of the column and keeps every other
// column as it is.  `preprocess` runs the steps over the unprocessed main
// table and installs the result as the dataset's processed table.
#include <velkor/analysis.h>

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


// ---------------------------------------------------------------------------
// Reading a pipeline file
// ---------------------------------------------------------------------------
//
// A pipeline file is a pickle, and a pickle can name any callable of any
// module to be called while it loads.  The file is read by an unpickler that
// resolves exactly the names a file of fitted steps holds, as `save` writes
// them (module and qualified name): the package's step classes and the
// objects they keep, the scikit-learn transformers the steps fit, the NumPy
// functions of the function transformers, NumPy arrays and scalars, and the
// values a fitted step can keep of its data (pandas indexes, dtypes, time
// stamps; Python sets, dates).  Each is taken from the objects already loaded
// in this session: nothing is imported for a file, so a file cannot make the
// loader import a module of its choosing.  Any other name becomes a stand-in
// that refuses to be called or instantiated, so that nothing the file names
// runs while it loads.  A stand-in is accepted in one place only, as the
// class of a step: a step class of the user's own (defined in the notebook or
// in a module of the user's, already loaded in this session), whose steps are
// then restored as the package restores its own, without running any code of
// the class (made by `object.__new__`, given their saved attributes).

handle g_unpickler, g_named_base;

// The four step classes, imported on first use (they import this module's
// neighbours).
nb::list step_classes() {
    static handle classes;
    if (!classes.is_valid()) {
        nb::list l;
        for (auto [mod, cls] : {std::pair{"velkor.data.preprocessing.missing_fill", "DataImputation"},
                                std::pair{"velkor.data.preprocessing.scaling", "NumericalScaling"},
                                std::pair{"velkor.data.preprocessing.binning", "NumericalBinning"},
                                std::pair{"velkor.data.preprocessing.encoding", "CategoricalEncoding"}})
            l.append(kit::import_attr(mod, cls));
        classes = kit::keep(l);
    }
    return nb::borrow<nb::list>(classes);
}

bool is_subclass(handle obj, handle base) {
    if (!PyType_Check(obj.ptr())) return false;
    int r = PyObject_IsSubclass(obj.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

[[noreturn]] void refuse_file(handle path, const std::string& why) {
    kit::raise(kit::import_attr("pickle", "UnpicklingError"),
               kit::repr_of(path) + " is not a preprocessing file written by save_preprocessing: " + why +
                   " It was not loaded, and nothing it names was run.");
}

// The names a file of fitted steps holds, (module, qualified name) -> object,
// made once from the objects themselves, under the names pickle writes for
// them.
nb::dict admitted_names() {
    static handle names;
    if (names.is_valid()) return nb::borrow<nb::dict>(names);
    nb::dict d;
    auto admit_as = [&](const char* module, const char* name, handle obj) { d[nb::make_tuple(module, name)] = obj; };
    auto admit = [&](handle obj) {
        d[nb::make_tuple(nb::getattr(obj, "__module__"), nb::getattr(obj, "__qualname__"))] = obj;
    };
    // The package's steps and what they keep: the imputer of the imputation
    // step, the output-name rule of the scaling step's function transformers.
    for (handle cls : step_classes()) admit(cls);
    admit(kit::import_attr("velkor.data.preprocessing.missing_fill", "IndicatorImputer"));
    admit(kit::import_attr("velkor.data.preprocessing.scaling", "NumericalScaling").attr("_trans_feature_names_out"));
    // The transformers the scaling and encoding steps fit.
    object pre = kit::import("sklearn.preprocessing");
    for (const char* cls : {"StandardScaler", "MinMaxScaler", "QuantileTransformer", "FunctionTransformer",
                            "OrdinalEncoder", "OneHotEncoder", "TargetEncoder"})
        admit(pre.attr(cls));
    // NumPy: the function transformers' functions (ufuncs, named in numpy),
    // arrays, dtypes and scalars.  A file written under NumPy 1 names the
    // array and scalar rebuilders in numpy.core.multiarray.
    object np = kit::import("numpy");
    for (const char* f : {"log1p", "expm1", "square", "sqrt"}) admit_as("numpy", f, np.attr(f));
    admit(np.attr("ndarray"));
    admit(np.attr("dtype"));
    object multiarray = kit::import("sys").attr("modules").attr("get")("numpy._core.multiarray");
    if (multiarray.is_none()) multiarray = kit::import("numpy.core.multiarray");
    for (const char* f : {"_reconstruct", "scalar"}) {
        admit_as("numpy._core.multiarray", f, multiarray.attr(f));
        admit_as("numpy.core.multiarray", f, multiarray.attr(f));
    }
    for (handle t : kit::builtin("set")(np.attr("sctypeDict").attr("values")())) admit(t);
    object dtypes = kit::import("sys").attr("modules").attr("get")("numpy.dtypes");
    if (!dtypes.is_none())
        for (handle t : nb::borrow<nb::dict>(dtypes.attr("__dict__")).values())
            if (is_subclass(t, np.attr("dtype"))) admit(t);
    // pandas: its public index, dtype, time-stamp and time-delta types, and
    // the functions that rebuild them.
    object pd = kit::import("pandas");
    nb::list kinds;
    for (const char* k : {"Index", "Timestamp", "Timedelta"}) kinds.append(pd.attr(k));
    kinds.append(kit::import_attr("pandas.api.extensions", "ExtensionDtype"));
    for (handle t : nb::borrow<nb::dict>(pd.attr("__dict__")).values()) {
        for (handle kind : kinds)
            if (is_subclass(t, kind)) {
                admit(t);
                break;
            }
    }
    admit(kit::import_attr("pandas.core.indexes.base", "_new_Index"));
    for (object value : {object(pd.attr("Timestamp")(0)), object(pd.attr("Timedelta")(0)), object(pd.attr("NaT"))})
        admit(value.attr("__reduce__")()[0]);
    // Python values a step can keep of its data.
    for (const char* n : {"set", "frozenset", "complex", "slice", "range", "bytearray"})
        admit_as("builtins", n, kit::builtin(n));
    admit_as("collections", "OrderedDict", kit::import_attr("collections", "OrderedDict"));
    for (const char* n : {"datetime", "date", "time", "timedelta", "timezone"})
        admit_as("datetime", n, kit::import_attr("datetime", n));
    names = kit::keep(d);
    return d;
}

object find_step_global(handle self, handle module_arg, handle name_arg) {
    object found = admitted_names().attr("get")(nb::make_tuple(module_arg, name_arg));
    if (!found.is_none()) return found;
    // A stand-in, which refuses to be called: a step class of the user's own
    // is looked up once the file has loaded (checked_steps).
    nb::dict ns;
    ns["_velkor_global"] = nb::make_tuple(module_arg, name_arg);
    ns["_velkor_path"] = nb::getattr(self, "_velkor_path", nb::none());
    return kit::builtin("type")(name_arg, nb::make_tuple(g_named_base), ns);
}

// An entry of a namespace read without running code: a module's or a class's
// own dict (a module-level __getattr__, a metaclass, a descriptor never runs).
object own_entry(handle owner, handle key) {
    PyObject* dict = nullptr;
    if (PyModule_Check(owner.ptr())) dict = PyModule_GetDict(owner.ptr());
    else if (PyType_Check(owner.ptr())) dict = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict;
    if (!dict) return object();
    PyObject* v = PyDict_GetItemWithError(dict, key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return object();
    }
    return nb::borrow(v);
}

// A class defined by the user: in the notebook (`__main__`) or in a module of
// the user's own, not of the interpreter's library or of an installed package.
bool users_own(handle cls) {
    object module_name = own_entry(cls, nb::str("__module__"));
    if (!module_name.is_valid() || !PyUnicode_Check(module_name.ptr())) return false;
    if (kit::str_of(module_name) == "__main__") return true;
    object module = kit::import("sys").attr("modules").attr("get")(module_name);
    object file = module.is_none() ? object() : own_entry(module, nb::str("__file__"));
    if (!file.is_valid() || !PyUnicode_Check(file.ptr())) return false;
    object path = kit::import("os").attr("path");
    object real = path.attr("realpath")(file);
    object sys = kit::import("sys");
    nb::list roots;
    for (const char* p : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"}) roots.append(sys.attr(p));
    object site = kit::import("site");
    for (handle p : site.attr("getsitepackages")()) roots.append(p);
    roots.append(site.attr("getusersitepackages")());
    for (const char* pkg : {"velkor", "plotvane"}) {
        object m = sys.attr("modules").attr("get")(pkg);
        if (!m.is_none()) roots.append(path.attr("dirname")(nb::getattr(m, "__file__", nb::str(""))));
    }
    for (handle root : roots) {
        if (!PyUnicode_Check(root.ptr()) || nb::len(root) == 0) continue;
        object r = path.attr("realpath")(root);
        object common;
        try {
            common = path.attr("commonpath")(nb::make_tuple(r, real));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        if (common.equal(r)) return false;
    }
    return true;
}

// The class a stand-in names, when it is a step class of the user's own that
// this session has defined (nothing is imported for it, and none of its code
// runs to find it).
object users_step_class(handle stand_in, handle path) {
    object named = nb::getattr(stand_in, "_velkor_global");
    std::string module = kit::str_of(named[0]), name = kit::str_of(named[1]);
    std::string what = "its step class " + module + "." + name;
    object obj = kit::import("sys").attr("modules").attr("get")(named[0]);
    if (obj.is_none())
        refuse_file(path, what + " is not defined in this session (define or import it first; nothing is imported "
                                 "for a file).");
    for (handle part : nb::str(named[1]).attr("split")(".")) {
        obj = own_entry(obj, part);
        if (!obj.is_valid()) break;
    }
    if (!obj.is_valid() || !PyType_Check(obj.ptr()))
        refuse_file(path, what + " is not a class defined in this session.");
    if (!users_own(obj))
        refuse_file(path, what + " is not a step class of your own (one defined in the notebook or in a module of "
                                 "yours); a file of fitted steps holds no other.");
    return obj;
}

// The loaded content: a list of (step class, state dict) pairs; stand-ins of
// step classes of the user's own are replaced by their classes.
nb::list checked_steps(handle saved, handle path) {
    if (!PyList_Check(saved.ptr()))
        refuse_file(path, "it holds " + kit::type_name_of(saved) + ", not a list of fitted steps.");
    nb::list steps;
    for (handle item : saved) {
        bool ok = PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!ok) refuse_file(path, "one of its entries is not a fitted step (a step class and its state).");
        handle cls = PyTuple_GET_ITEM(item.ptr(), 0);
        object resolved;
        for (handle known : step_classes())
            if (cls.is(known)) resolved = nb::borrow(known);
        if (!resolved.is_valid() && is_subclass(cls, g_named_base)) resolved = users_step_class(cls, path);
        if (!resolved.is_valid()) refuse_file(path, "one of its entries is not a fitted step (a step class and its state).");
        steps.append(nb::make_tuple(resolved, handle(PyTuple_GET_ITEM(item.ptr(), 1))));
    }
    return steps;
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
    {
        object base_unpickler = kit::import_attr("pickle", "Unpickler");
        kit::ClassBuilder u(m, "_StepsUnpickler", {base_unpickler},
                            "Reads a pipeline file, resolving only the names a file of fitted steps holds.");
        u.method("__init__", {arg("self"), arg("file")}, [base_unpickler](Call& c) -> object {
            base_unpickler.attr("__init__")(c.self(), c["file"]);
            nb::setattr(c.self(), "_velkor_path", nb::getattr(c["file"], "name", nb::none()));
            return nb::none();
        });
        u.method("find_class", {arg("self"), arg("module"), arg("name")},
                 [](Call& c) -> object { return find_step_global(c.self(), c["module"], c["name"]); });
        g_unpickler = kit::keep(u.finish());

        // The stand-in of a name a file of fitted steps never calls: calling
        // it, or making an object of it, stops the load.
        kit::ClassBuilder named(m, "_NamedGlobal", {}, "Stands in for a name of a pipeline file that is never called.");
        named.staticmethod("__new__", {arg("cls"), kit::varargs("args"), kit::varkw("kwargs")}, [](Call& c) -> object {
            object g = nb::getattr(c["cls"], "_velkor_global");
            refuse_file(nb::getattr(c["cls"], "_velkor_path", nb::none()),
                        "it calls " + kit::str_of(g[0]) + "." + kit::str_of(g[1]) +
                            " while it loads, which a file of fitted steps never does.");
        });
        g_named_base = kit::keep(named.finish());
    }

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
        object f = kit::builtin("open")(c["path"], "rb");
        object saved;
        try {
            saved = g_unpickler(f).attr("load")();
        } catch (...) {
            try {
                f.attr("close")();
            } catch (nb::python_error&) {
            }
            throw;
        }
        f.attr("close")();
        nb::list restored = checked_steps(saved, c["path"]);
        nb::list steps = nb::borrow<nb::list>(nb::getattr(c.self(), "steps"));
        steps.attr("clear")();
        object dataset = nb::getattr(c.self(), "dataset");
        for (handle item : restored) steps.append(restored_step(item[0], item[1], dataset));
        return nb::none();
    }, "Restore the steps saved in the file `path` into this pipeline. Only a file of fitted steps as\n"
       "`save` writes them is read: the scikit-learn transformers the package's steps fit, the NumPy,\n"
       "pandas and Python values that fitted steps hold, under the package's step classes or step\n"
       "classes of the user's own that this session has defined. No module is imported for the file.\n"
       "A step is restored without running any code of its class: it is made by object.__new__ and\n"
       "its saved attributes are written into its __dict__ (its __new__, __init__, __setattr__ and\n"
       "__setstate__ do not run). Nothing else the file names is run while it loads: any other file\n"
       "raises pickle.UnpicklingError and leaves the pipeline as it was.");

    b.finish();
}
