// Helpers shared across the package: hashable argument forms, docstring
// decorator, time-stamp display, JSON encoding of array values and the
// metric guard.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Independent helpers are registered here, and these two handles link one group of them: module
// init builds the hashable list and dict classes and keeps them, and the recursive conversion
// creates its results from them. The JSON encoders form a chain in which the second tries the
// first and describes whatever that one rejects, so they must be defined in this order. The
// decorators return closures that own the objects they need after the outer call has ended.
handle g_hashable_list, g_hashable_dict;

object hash_list_dict(handle value);
object hash_list_dict_of(handle value);

// Nested lists, dicts and tuples are walked with bounded depth; a container
// that holds itself is refused.
object hash_list_dict(handle value) {
    // Subclasses of list and dict are converted too, so an already hashable list is rebuilt.
    // Tuples must be exactly tuple: a named tuple is returned as it is, even with a list inside,
    // since rebuilding it would lose its type. Other values skip the nesting guard.
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        kit::NestingGuard guard(value, " while making an argument hashable");
        return hash_list_dict_of(value);
    }
    return nb::borrow(value);
}

object hash_list_dict_of(handle value) {
    if (PyList_Check(value.ptr())) {
        nb::list items;
        for (handle v : nb::borrow<nb::list>(value)) items.append(hash_list_dict(v));
        return g_hashable_list(items);
    }
    if (PyDict_Check(value.ptr())) {
        nb::dict d = nb::borrow<nb::dict>(value);
        nb::list items;
        // Keys are hashable already, being dict keys, so only the values are converted.
        for (auto [k, v] : d) items.append(nb::make_tuple(k, hash_list_dict(v)));
        return g_hashable_dict(items);
    }
    if (PyTuple_CheckExact(value.ptr())) {
        nb::tuple t = nb::borrow<nb::tuple>(value);
        nb::list items;
        bool changed = false;
        for (handle v : t) {
            object h = hash_list_dict(v);
            // A converted list or dict is a new object, so identity shows whether anything below
            // changed. (1, (2, 3)) comes back as the same tuple, while (1, [2]) becomes a new
            // tuple holding a hashable list.
            changed |= !h.is(v);
            items.append(h);
        }
        return changed ? object(nb::tuple(items)) : nb::borrow(value);
    }
    return nb::borrow(value);
}

}  // namespace

VELKOR_MODULE(helper, m) {
    object builtins = kit::import("builtins");

    // Lists and dicts that stay lists and dicts (so every consumer accepts
    // them) but can be hashed, e.g. as cache keys.
    {
        kit::ClassBuilder b(m, "HashableList", {builtins.attr("list")},
                            "A list that hashes by its items; made by hash_list_dict.");
        // The hash is taken from the current items, so the list must not be changed while it
        // serves as a key. An item that cannot be hashed raises TypeError; hash_list_dict avoids
        // this for nested plain lists and dicts by converting them first.
        b.method("__hash__", {arg("self")}, [](Call& c) -> object {
            return nb::int_(nb::hash(nb::tuple(c.self())));
        });
        g_hashable_list = kit::keep(b.finish());
    }
    {
        kit::ClassBuilder b(m, "HashableDict", {builtins.attr("dict")},
                            "A dict that hashes by its items; made by hash_list_dict.");
        b.method("__hash__", {arg("self")}, [](Call& c) -> object {
            // A frozenset ignores order, in line with dict equality: {"a": 1, "b": 2} and {"b": 2,
            // "a": 1} are equal and must hash alike.
            object items = c.self().attr("items")();
            return nb::int_(nb::hash(kit::builtin("frozenset")(items)));
        });
        g_hashable_dict = kit::keep(b.finish());
    }

    kit::def(m, "hash_list_dict", {arg("value")},
             [](Call& c) { return hash_list_dict(c[0]); },
             "Return a hashable form of a list or dict argument (recursively); other values are returned as they are.");

    kit::def(m, "add_docs", {arg("docs")}, [](Call& c) -> object {
        object docs = nb::borrow(c[0]);
        return kit::function({"decorator", "add_docs.<locals>.decorator", "velkor.utils.helper", {arg("func")}},
                             [docs](Call& inner) -> object {
                                 // The function is changed in place and the same object is handed
                                 // back, with no wrapper around it.
                                 nb::setattr(inner[0], "__doc__", docs);
                                 return nb::borrow(inner[0]);
                             });
    }, "Return a decorator that sets the decorated function's docstring to `docs`.");

    kit::def(m, "convert_timestamp_to_datetime", {arg("timestamp")}, [](Call& c) -> object {
        static handle datetime = kit::keep(kit::import_attr("datetime", "datetime"));
        // The division is in floating point, so 1500 becomes 1.5 seconds; the format then drops
        // the fraction. A failed conversion yields -1.0, which is also a valid input, so the
        // pending error is tested and not the value.
        object seconds = nb::float_(PyFloat_AsDouble(c[0].ptr()) / 1000.0);
        if (PyErr_Occurred()) throw nb::python_error();
        return datetime.attr("fromtimestamp")(seconds).attr("strftime")("%Y-%m-%d %H:%M:%S");
    }, "Turn a tracking-store time stamp (milliseconds since the epoch) into a local 'YYYY-MM-DD HH:MM:SS' text.");

    {
        kit::ClassBuilder b(m, "NumpyEncoder", {kit::import_attr("json", "JSONEncoder")},
                            "JSON encoder that also writes NumPy scalars and arrays, and dates as ISO text.");
        // The json module calls this only for objects it cannot write itself. What is returned is
        // encoded again, so the elements of an object array that need help come back here one by
        // one.
        b.method("default", {arg("self"), arg("obj")}, [cls = b.cls()](Call& c) -> object {
            static handle np = kit::keep(kit::import("numpy"));
            handle o = c["obj"];
            if (nb::isinstance(o, np.attr("integer"))) return nb::int_(o);
            if (nb::isinstance(o, np.attr("floating"))) return nb::float_(o);
            if (nb::isinstance(o, np.attr("bool_"))) return nb::bool_(PyObject_IsTrue(o.ptr()) == 1);
            if (nb::isinstance(o, np.attr("ndarray"))) return o.attr("tolist")();
            if (nb::isinstance(o, np.attr("datetime64"))) return nb::str(o);
            if (nb::hasattr(o, "isoformat")) return o.attr("isoformat")();
            // The inherited method raises TypeError for an unknown object. ResultEncoder relies on
            // that to know when to describe a value instead.
            return kit::super(cls, c.self()).attr("default")(o);
        });
        b.finish();
    }

    {
        kit::ClassBuilder b(m, "ResultEncoder", {m.attr("NumpyEncoder")},
                            R"doc(JSON encoder of registered test results.

It writes what `NumpyEncoder` writes, and every other value that JSON cannot hold as
a description of what it was: a data frame as {"class": "DataFrame", "table": its
"split" form}, a series as {"class": "Series", "name", "index", "data"}, a set as a
list, and any other object as {"class": its class name} with its "name" (when it
has a text name).  A model (any estimator) always has its "name", None when it has
none, and its "params" (its `get_params()`); an object with neither a name nor
parameters also gets its "text" (its printed form).
)doc");
        b.method("default", {arg("self"), arg("obj")}, [cls = b.cls()](Call& c) -> object {
            handle o = c["obj"];
            try {
                return kit::super(cls, c.self()).attr("default")(o);
            } catch (nb::python_error& e) {
                // Only TypeError means that the value has no JSON form; any other error is a real
                // failure and goes on to the caller.
                if (!e.matches(PyExc_TypeError)) throw;
            }
            static handle pd = kit::keep(kit::import("pandas"));
            // Covers frozenset as well. The list follows the set's iteration order, which is not
            // sorted.
            if (PyAnySet_Check(o.ptr())) return kit::builtin("list")(o);
            nb::dict out;
            if (nb::isinstance(o, pd.attr("DataFrame"))) {
                out["class"] = "DataFrame";
                out["table"] = o.attr("to_dict")(nb::arg("orient") = "split");
                return out;
            }
            if (nb::isinstance(o, pd.attr("Series"))) {
                out["class"] = "Series";
                out["name"] = o.attr("name");
                out["index"] = o.attr("index").attr("tolist")();
                out["data"] = o.attr("tolist")();
                return out;
            }
            out["class"] = nb::getattr(o.type(), "__name__");
            object name = nb::getattr(o, "name", nb::none());
            object get_params = nb::getattr(o, "get_params", nb::none());
            // Having a callable get_params is the whole test for a model; no base class is
            // required.
            bool estimator = !get_params.is_none() && PyCallable_Check(get_params.ptr());
            // A model always says its name (None when it has none).
            if (PyUnicode_Check(name.ptr()) || estimator) out["name"] = PyUnicode_Check(name.ptr()) ? name : nb::none();
            if (estimator) {
                try {
                    object params = get_params();
                    if (PyDict_Check(params.ptr())) out["params"] = params;
                } catch (nb::python_error& e) {
                    // A get_params that fails, as it does when o is a class and not an instance,
                    // only leaves "params" out, so one odd object does not stop the whole result
                    // from being written.
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            // A length of 1 means that only "class" was set. A model has "name" by now, so it does
            // not get "text" even when its parameters could not be read.
            if (nb::len(out) == 1) out["text"] = kit::builtin("repr")(o);
            return out;
        });
        b.finish();
    }

    kit::def(m, "safe_execute", {arg("default")}, [](Call& c) -> object {
        // This one object is returned on every failure, not a copy, so a caller that changes a
        // mutable default changes it for later calls too.
        object fallback = nb::borrow(c[0]);
        return kit::function({"decorator", "safe_execute.<locals>.decorator", "velkor.utils.helper", {arg("func")}},
                             [fallback](Call& deco) -> object {
            object func = nb::borrow(deco[0]);
            object wrapper = kit::function(
                {"wrapper", "safe_execute.<locals>.wrapper", "velkor.utils.helper", {kit::varargs("args"), kit::varkw("kwargs")}},
                [func, fallback](Call& call) -> object {
                    PyObject* r = PyObject_Call(func.ptr(), call[0].ptr(), call[1].ptr());
                    if (r) return nb::steal(r);
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still
                    // pass through and can stop the program.
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                    PyErr_Clear();
                    return fallback;
                });
            // functools.wraps: the wrapper introspects as the wrapped function.
            for (const char* a : {"__module__", "__name__", "__qualname__", "__doc__"})
                if (nb::hasattr(func, a)) nb::setattr(wrapper, a, nb::getattr(func, a));
            nb::setattr(wrapper, "__wrapped__", func);
            // inspect.signature stops at an object that has its own __signature__. With it
            // removed, the lookup follows __wrapped__ and reports func's parameters instead of
            // *args and **kwargs.
            nb::delattr(wrapper, "__signature__");
            return wrapper;
        });
    }, "Return a decorator that makes a function return `default` instead of raising.");
}
