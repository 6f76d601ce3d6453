// The binding kit: what every extension module of velkor uses to define
// Python-visible functions and classes in C++.
//
//  * kit::function / kit::ClassBuilder create objects that behave as if they
//    were written in Python: real signatures (inspect.signature), defaults of
//    any Python value, keyword binding with Python's own error texts, any
//    Python bases, state in the instance __dict__, pickling by qualified name.
//  * kit::check_* raise the package's one argument type error text.
//  * kit/array.h reads NumPy arrays and pandas columns as typed views.
//
// See DEVELOPERS.md for the pattern.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <typeinfo>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velkor::kit {

namespace nb = nanobind;
using nb::handle;
using nb::object;

#define VELKOR_MODULE(name, variable) NB_MODULE(name, variable)

// ---------------------------------------------------------------------------
// Small conveniences
// ---------------------------------------------------------------------------

inline object import(const char* module) { return nb::module_::import_(module); }

inline object import_attr(const char* module, const char* attr) {
    return nb::getattr(import(module), attr);
}

// The builtins module is read once (no trip through the import machinery
// per lookup); a plain pointer rather than a guarded static, so that no
// thread ever waits on an initialisation guard while holding the GIL.
inline object builtin(const char* name) {
    static PyObject* builtins = nullptr;
    if (!builtins) builtins = import("builtins").release().ptr();
    return nb::getattr(handle(builtins), name);
}

// Leaked (never released) reference: safe to keep in a static, because it is
// never decref'd after the interpreter has finalised.
inline handle keep(object o) { return o.release(); }

// A Python context manager entered for the lifetime of a C++ scope and exited
// at its end, an exception on its way out included (which stays the caller's:
// the exit is called as for a normal end, and a failure of the exit itself is
// reported as unraisable).  Not for contexts whose exit may fail in a way the
// caller must see, such as a file's close after writing.
class ContextScope {
public:
    explicit ContextScope(object context) : context_(std::move(context)) { context_.attr("__enter__")(); }
    ~ContextScope() {
        nb::error_scope keep_error;
        try {
            context_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(__func__);
        }
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    object context_;
};

// scikit-learn's check that an input holds no NaN or infinity turned off
// (its `assume_finite` setting, for this thread) for the scope, for tables
// the caller has read whole and found finite: the check would be one more
// pass over them with the same answer.  Models outside scikit-learn do not
// read the setting.  The caller's setting comes back at the end of the scope,
// an exception on its way out included.
class AssumeFinite : ContextScope {
public:
    AssumeFinite() : ContextScope(context()(nb::arg("assume_finite") = true)) {}

private:
    static handle context() {
        static handle config_context = keep(import_attr("sklearn", "config_context"));
        return config_context;
    }
};

// fn(X) under AssumeFinite, for a finite table X.
inline object call_on_finite(handle fn, handle X) {
    AssumeFinite scope;
    return fn(X);
}

// Raise a Python exception of the given class with one message argument.
[[noreturn]] inline void raise(handle exc_type, const std::string& message) {
    PyErr_SetObject(exc_type.ptr(), nb::str(message.c_str(), message.size()).ptr());
    throw nb::python_error();
}

[[noreturn]] inline void raise(PyObject* exc_type, const std::string& message) {
    raise(handle(exc_type), message);
}

// Raise an already constructed exception instance (or class).
[[noreturn]] inline void raise_object(handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

inline std::string type_name_of(handle value) { return Py_TYPE(value.ptr())->tp_name; }

inline std::string str_of(handle value) { return nb::cast<std::string>(nb::str(value)); }

inline std::string repr_of(handle value) { return nb::cast<std::string>(nb::repr(value)); }

// Python mangles `__name` inside class `Cls` to `_Cls__name` (leading
// underscores of the class name are dropped).
inline std::string mangle(const char* class_name, const char* attr) {
    const char* c = class_name;
    while (*c == '_') ++c;
    return std::string("_") + c + attr;
}

// ---------------------------------------------------------------------------
// Argument type checks
// ---------------------------------------------------------------------------

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
inline std::string arg_type_message(const char* arg, const char* expected, const char* got) {
    auto cut = [](const char* s) { return std::string(s).substr(0, 200); };
    return "Argument '" + cut(arg) + "' has incorrect type (expected " + cut(expected) +
           ", got " + cut(got) + ")";
}

[[noreturn]] inline void raise_arg_type(const char* arg, const char* expected, handle got) {
    raise(PyExc_TypeError, arg_type_message(arg, expected, Py_TYPE(got.ptr())->tp_name));
}

// Exact type test: subclasses are refused (bool for int, numpy.str_ for str);
// None passes only when none_ok.
inline void check_exact(handle value, const char* arg, PyTypeObject* expected, bool none_ok) {
    if (value.is_none() && none_ok) return;
    if (Py_TYPE(value.ptr()) != expected) raise_arg_type(arg, expected->tp_name, value);
}

inline void check_str(handle v, const char* arg, bool none_ok = false) { check_exact(v, arg, &PyUnicode_Type, none_ok); }
inline void check_int(handle v, const char* arg, bool none_ok = false) { check_exact(v, arg, &PyLong_Type, none_ok); }
inline void check_list(handle v, const char* arg, bool none_ok = false) { check_exact(v, arg, &PyList_Type, none_ok); }
inline void check_dict(handle v, const char* arg, bool none_ok = false) { check_exact(v, arg, &PyDict_Type, none_ok); }
inline void check_tuple(handle v, const char* arg, bool none_ok = false) { check_exact(v, arg, &PyTuple_Type, none_ok); }

// An argument declared float: converted to a Python float the way a typed
// float parameter converts (ints and anything with __float__/__index__);
// None passes through when none_ok, anything else raises the conversion's
// own TypeError.
inline object to_float(handle value, bool none_ok = false) {
    if (value.is_none() && none_ok) return nb::none();
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return nb::float_(d);
}

// to_float, with a value that is no real number refused by the shared
// type-check text ("Argument 'x' has incorrect type (expected float, got
// str)") in place of the conversion's own.
inline object to_float_arg(handle value, const char* arg, bool none_ok = false) {
    try {
        return to_float(value, none_ok);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    raise_arg_type(arg, "float", value);
}

// A whole number read from a Python value (an int, or anything with
// __index__ such as a NumPy integer): TypeError "<what> must be an integer,
// got <type>" for any other value, ValueError "<what> must be between <lo>
// and <hi>, got <value>" outside the range (integers of any size).
inline long long to_integer(handle value, const char* what, long long lo = LLONG_MIN, long long hi = LLONG_MAX) {
    PyObject* index = PyFloat_Check(value.ptr()) ? nullptr : PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(what) + " must be an integer, got " + Py_TYPE(value.ptr())->tp_name);
    }
    object holder = nb::steal(index);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    bool low = overflow < 0 || (overflow == 0 && v < lo), high = overflow > 0 || (overflow == 0 && v > hi);
    if (low || high) {
        std::string range = lo != LLONG_MIN && hi != LLONG_MAX ? "between " + std::to_string(lo) + " and " + std::to_string(hi)
                            : low ? "at least " + std::to_string(lo)
                                  : "at most " + std::to_string(hi);
        raise(PyExc_ValueError, std::string(what) + " must be " + range + ", got " + nb::cast<std::string>(nb::repr(holder)));
    }
    return v;
}

// Bounded walks over nested Python values.  Each level of a recursive walk
// holds one guard for the container it is in: RecursionError when the
// nesting passes the interpreter's recursion limit (or kMaxNesting levels,
// whichever comes first: the C stack must hold them), ValueError "Circular
// reference detected" when a container holds itself.
class NestingGuard {
public:
    static constexpr int kMaxNesting = 2000;

    NestingGuard(handle container, const char* where) : ptr_(container.ptr()) {
        for (PyObject* p : path())
            if (p == ptr_) raise(PyExc_ValueError, "Circular reference detected");
        if (path().size() >= (size_t) kMaxNesting)
            raise(PyExc_RecursionError, std::string("maximum nesting depth exceeded") + where);
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
        path().push_back(ptr_);
    }
    ~NestingGuard() {
        path().pop_back();
        Py_LeaveRecursiveCall();
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static std::vector<PyObject*>& path() {
        static thread_local std::vector<PyObject*> p;
        return p;
    }
    PyObject* ptr_;
};

// ---------------------------------------------------------------------------
// Parameters and calls
// ---------------------------------------------------------------------------

enum class Kind { Normal, VarArgs, KeywordOnly, VarKeywords };

struct Param {
    std::string name;
    Kind kind = Kind::Normal;
    bool has_default = false;
    object default_value;
    object annotation;  // empty: none
    std::string declared;  // declared type text checked by check_declared ("str", "int", "float", ...)

    // Annotation given as text ("str", "WorkspaceDataset"); the builtin type
    // names become the types themselves so signatures print like Python's.
    Param& ann(const char* text) {
        static const char* builtin_types[] = {"str", "int", "float", "bool", "list", "dict", "tuple"};
        for (const char* t : builtin_types)
            if (std::strcmp(t, text) == 0) {
                annotation = builtin(t);
                return *this;
            }
        annotation = nb::str(text);
        return *this;
    }
    Param& ann(handle a) {
        annotation = nb::borrow(a);
        return *this;
    }
    // Declared type, kept as text in the signature and enforced by
    // check_declared: "str", "int", "list", "dict", "tuple" exact type (None
    // only when the default is None or the text starts with "Optional[");
    // "float" converted; anything else ("bool", "Union[...]") not tested.
    Param& type(const char* text) {
        declared = text;
        annotation = nb::str(text);
        return *this;
    }
};

inline Param arg(const char* name) { return Param{name}; }

template <typename T>
Param arg(const char* name, T&& default_value) {
    Param p{name};
    p.has_default = true;
    if constexpr (std::is_same_v<std::decay_t<T>, std::nullptr_t>)
        p.default_value = nb::none();
    else
        p.default_value = nb::cast(std::forward<T>(default_value));
    return p;
}

inline Param kwonly(const char* name) {
    Param p{name};
    p.kind = Kind::KeywordOnly;
    return p;
}

template <typename T>
Param kwonly(const char* name, T&& default_value) {
    Param p = arg(name, std::forward<T>(default_value));
    p.kind = Kind::KeywordOnly;
    return p;
}

inline Param varargs(const char* name) {
    Param p{name};
    p.kind = Kind::VarArgs;
    return p;
}

inline Param varkw(const char* name) {
    Param p{name};
    p.kind = Kind::VarKeywords;
    return p;
}

using Params = std::vector<Param>;

// The bound arguments of one call, in declaration order.  A *args parameter
// holds a tuple, a **kwargs parameter a dict.
class Call {
public:
    Call(const Params& params, std::vector<object>&& values) : params_(params), values_(std::move(values)) {}

    handle operator[](size_t i) const { return values_[i]; }
    handle operator[](int i) const { return values_[(size_t) i]; }
    handle operator[](const char* name) const { return values_[index(name)]; }
    handle self() const { return values_[0]; }
    size_t size() const { return values_.size(); }
    void set(const char* name, object v) { values_[index(name)] = std::move(v); }
    void set(size_t i, object v) { values_[i] = std::move(v); }

    // All bound parameters (but `self`, when skip_self) as a keyword dict; a
    // **kwargs parameter contributes one entry under its own name.
    nb::dict as_kwargs(bool skip_self = true) const {
        nb::dict d;
        for (size_t i = 0; i < params_.size(); ++i) {
            if (skip_self && i == 0 && params_[i].name == "self") continue;
            d[params_[i].name.c_str()] = values_[i];
        }
        return d;
    }

    const Params& params() const { return params_; }

    size_t index(const char* name) const {
        const size_t len = std::strlen(name);
        for (size_t i = 0; i < params_.size(); ++i) {
            const std::string& p = params_[i].name;
            if (p.size() == len && std::memcmp(p.data(), name, len) == 0) return i;
        }
        raise(PyExc_KeyError, std::string("no parameter ") + name);
    }

private:
    const Params& params_;
    std::vector<object> values_;
};

using Body = std::function<object(Call&)>;

// Enforce the declared types of a call the way a typed signature does: first
// every "float" argument is converted (in order), then the exact-type tests
// run in argument order; the first failure raises.
inline void check_declared(Call& c) {
    const Params& ps = c.params();
    for (size_t i = 0; i < ps.size(); ++i) {
        const std::string& d = ps[i].declared;
        if (d == "float" || d == "Optional[float]") {
            bool none_ok = d[0] == 'O' || (ps[i].has_default && ps[i].default_value.is_none());
            c.set(i, to_float(c[i], none_ok));
        }
    }
    for (size_t i = 0; i < ps.size(); ++i) {
        std::string d = ps[i].declared;
        if (d.empty()) continue;
        bool none_ok = ps[i].has_default && ps[i].default_value.is_none();
        if (d.rfind("Optional[", 0) == 0) {
            none_ok = true;
            d = d.substr(9, d.size() - 10);
        }
        PyTypeObject* t = d == "str" ? &PyUnicode_Type : d == "int" ? &PyLong_Type : d == "list" ? &PyList_Type
                        : d == "dict" ? &PyDict_Type : d == "tuple" ? &PyTuple_Type : nullptr;
        if (t) check_exact(c[i], ps[i].name.c_str(), t, none_ok);
    }
}

struct FunctionDef {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;
    Params params;
    std::string doc;
    bool has_doc = false;
};

namespace detail {

inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (names.size() > 2 ? ", " : " ");
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Bind positional and keyword arguments as CPython binds them for a def with
// the same parameter list, with CPython's error texts.
inline std::vector<object> bind(const FunctionDef& fdef, PyObject* const* args, size_t nargs, PyObject* kwargs) {
    const Params& ps = fdef.params;
    const std::string& q = fdef.qualname;
    std::vector<object> out(ps.size());
    std::vector<bool> filled(ps.size(), false);

    size_t n_pos = 0, n_pos_defaults = 0;
    long varargs_at = -1, varkw_at = -1;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].kind == Kind::Normal) {
            ++n_pos;
            if (ps[i].has_default) ++n_pos_defaults;
        } else if (ps[i].kind == Kind::VarArgs) {
            varargs_at = (long) i;
        } else if (ps[i].kind == Kind::VarKeywords) {
            varkw_at = (long) i;
        }
    }

    size_t take = nargs < n_pos ? nargs : n_pos;
    for (size_t i = 0, k = 0; k < take; ++i)
        if (ps[i].kind == Kind::Normal) {
            out[i] = nb::borrow(args[k++]);
            filled[i] = true;
        }
    if (nargs > n_pos) {
        if (varargs_at < 0) {
            std::string msg = q + "() takes ";
            if (n_pos_defaults > 0)
                msg += "from " + std::to_string(n_pos - n_pos_defaults) + " to " + std::to_string(n_pos);
            else
                msg += std::to_string(n_pos);
            msg += std::string(" positional argument") + (n_pos == 1 && n_pos_defaults == 0 ? "" : "s") + " but " +
                   std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
            raise(PyExc_TypeError, msg);
        }
        nb::tuple rest = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t) (nargs - n_pos)));
        for (size_t k = n_pos; k < nargs; ++k) {
            Py_INCREF(args[k]);
            PyTuple_SET_ITEM(rest.ptr(), (Py_ssize_t) (k - n_pos), args[k]);
        }
        out[varargs_at] = rest;
        filled[varargs_at] = true;
    } else if (varargs_at >= 0) {
        out[varargs_at] = nb::tuple();
        filled[varargs_at] = true;
    }

    nb::dict extra;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t klen = 0;
            const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kname) throw nb::python_error();
            long found = -1;
            for (size_t i = 0; i < ps.size(); ++i)
                if ((ps[i].kind == Kind::Normal || ps[i].kind == Kind::KeywordOnly) &&
                    ps[i].name.size() == (size_t) klen && std::memcmp(ps[i].name.data(), kname, (size_t) klen) == 0) {
                    found = (long) i;
                    break;
                }
            if (found < 0) {
                if (varkw_at < 0) raise(PyExc_TypeError, q + "() got an unexpected keyword argument '" + kname + "'");
                extra[key] = handle(value);
                continue;
            }
            if (filled[found]) raise(PyExc_TypeError, q + "() got multiple values for argument '" + kname + "'");
            out[found] = nb::borrow(value);
            filled[found] = true;
        }
    }
    if (varkw_at >= 0) {
        out[varkw_at] = extra;
        filled[varkw_at] = true;
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (filled[i]) continue;
        if (ps[i].has_default) {
            out[i] = ps[i].default_value;
        } else if (ps[i].kind == Kind::KeywordOnly) {
            missing_kw.push_back(ps[i].name);
        } else {
            missing_pos.push_back(ps[i].name);
        }
    }
    auto complain = [&](const std::vector<std::string>& names, const char* what) {
        raise(PyExc_TypeError, q + "() missing " + std::to_string(names.size()) + " required " + what + " argument" +
                                   (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
    };
    if (!missing_pos.empty()) complain(missing_pos, "positional");
    if (!missing_kw.empty()) complain(missing_kw, "keyword-only");
    return out;
}

inline object signature_of(const Params& ps) {
    object inspect = import("inspect");
    object Parameter = inspect.attr("Parameter");
    object empty = Parameter.attr("empty");
    nb::list items;
    for (const Param& p : ps) {
        const char* kind = p.kind == Kind::Normal        ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::VarArgs     ? "VAR_POSITIONAL"
                           : p.kind == Kind::KeywordOnly ? "KEYWORD_ONLY"
                                                         : "VAR_KEYWORD";
        items.append(Parameter(p.name.c_str(), Parameter.attr(kind), nb::arg("default") = p.has_default ? p.default_value : empty,
                               nb::arg("annotation") = p.annotation.is_valid() ? p.annotation : empty));
    }
    return inspect.attr("Signature")(items);
}

// The Function type lives in velkor._kit; every module reuses it.
inline handle function_type() {
    static handle t = keep(import_attr("velkor._kit", "Function"));
    return t;
}

}  // namespace detail

// A Python-visible function with a real signature.  The body sees the bound
// arguments in declaration order.
inline object function(FunctionDef fdef, Body body) {
    if (fdef.qualname.empty()) fdef.qualname = fdef.name;
    auto shared = std::make_shared<FunctionDef>(std::move(fdef));
    auto fn = std::make_shared<Body>(std::move(body));
    object impl = nb::cpp_function(
        [shared, fn](nb::args args, nb::kwargs kwargs) -> object {
            size_t n = (size_t) PyTuple_GET_SIZE(args.ptr());
            std::vector<object> values =
                detail::bind(*shared, &PyTuple_GET_ITEM(args.ptr(), 0), n, PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
            Call call(shared->params, std::move(values));
            try {
                return (*fn)(call);
            } catch (const std::bad_cast&) {
                // A value that a C++ conversion could not take (an integer
                // beyond 64 bits, a negative count, a value of another
                // kind): reported as the argument error it is.
                raise(PyExc_TypeError, shared->qualname + "(): a value has a type or size that cannot be used here "
                                                          "(an integer out of range, or a value of another kind)");
            }
        },
        nb::name(shared->name.c_str()));
    return detail::function_type()(impl, shared->name.c_str(), shared->qualname.c_str(), shared->module.c_str(),
                                   detail::signature_of(shared->params),
                                   shared->has_doc ? object(nb::str(shared->doc.c_str())) : object(nb::none()));
}

// Module-level function: defines it and stores it on the module.
inline object def(nb::module_& m, const char* name, Params params, Body body, const char* doc = nullptr) {
    FunctionDef fdef;
    fdef.name = name;
    fdef.module = nb::cast<std::string>(m.attr("__name__"));
    fdef.params = std::move(params);
    if (doc) {
        fdef.doc = doc;
        fdef.has_doc = true;
    }
    object f = function(std::move(fdef), std::move(body));
    m.attr(name) = f;
    return f;
}

// Set the docstring of a function (for instance one borrowed from another
// class's `run` when the module loads).
inline void set_doc(handle fn, handle doc) { nb::setattr(fn, "__doc__", doc); }

// A callable that calls `target` with the warnings whose message starts with
// `message` (of the given category) silenced, e.g. a library's notices about
// its own guessing that the package triggers on purpose.
inline object silence_warnings(object target, const char* message, handle category = handle(PyExc_UserWarning)) {
    std::string msg = message;
    object cat = nb::borrow(category);
    return function({"silenced", "silenced", "velkor._kit", {varargs("args"), varkw("kwargs")}}, [target, msg, cat](Call& c) -> object {
        object warnings = import("warnings");
        ContextScope scope(warnings.attr("catch_warnings")());
        warnings.attr("filterwarnings")("ignore", nb::arg("message") = nb::str(msg.c_str()), nb::arg("category") = cat);
        PyObject* r = PyObject_Call(target.ptr(), c[0].ptr(), c[1].ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
}

// ---------------------------------------------------------------------------
// Third-party noise
// ---------------------------------------------------------------------------
//
// The package prints nothing it does not mean to, and it never changes the
// level or the handlers of a logger it does not own.  Libraries it calls
// sometimes report their own routine work (a store creating its tables, an
// explainer's advice on its background sample); those known notices are
// silenced only while the package's own call runs: a filter on the log
// records of the logger that writes them, removed when the call ends, and a
// scoped `warnings` filter for notices given as warnings.  A notice is named
// by its logger (or warning category) and a text the message contains.

struct Notice {
    const char* logger;    // the logger that writes it; nullptr for a warning
    const char* contains;  // a text the message holds
    handle category = handle();  // a warning's category (default UserWarning)
};

// The tracking store (MLflow) creating or upgrading its database, or failing
// to write to it for want of space.
inline const std::vector<Notice>& store_notices() {
    static const std::vector<Notice> n = {
        {"mlflow.store.db.utils", "Creating initial MLflow database tables"},
        {"mlflow.store.db.utils", "Updating database tables"},
        {"alembic.runtime.migration", "Context impl"},
        {"alembic.runtime.migration", "Will assume"},
        {"alembic.runtime.migration", "Running upgrade"},
        // A database write without space: the package raises an error that
        // says so, with the database's error as its cause.
        {"mlflow.store.db.utils", "database or disk is full"},
    };
    return n;
}

// shap's kernel explainer advising a smaller background sample: the sample
// size is the caller's argument, documented with its cost.
inline const std::vector<Notice>& shap_notices() {
    static const std::vector<Notice> n = {{"shap", "background data samples could cause slower run times"}};
    return n;
}

// While alive, the notices are silenced; everything else passes unchanged.
class Quiet {
public:
    explicit Quiet(const std::vector<Notice>& notices) {
        try {
            object logging = import("logging");
            std::vector<std::pair<std::string, std::string>> records;
            for (const Notice& n : notices) {
                if (n.logger) {
                    records.emplace_back(n.logger, n.contains);
                } else {
                    if (!warnings_.is_valid()) {
                        object w = import("warnings");
                        warnings_ = w.attr("catch_warnings")();
                        warnings_.attr("__enter__")();
                    }
                    handle cat = n.category.is_valid() ? n.category : handle(PyExc_UserWarning);
                    import("warnings").attr("filterwarnings")("ignore", nb::arg("message") = nb::str(".*") + nb::str(regex_escape(n.contains).c_str()),
                                                              nb::arg("category") = cat);
                }
            }
            if (records.empty()) return;
            auto shared = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(records));
            filter_ = function({"_notice_filter", "_notice_filter", "velkor._kit", {arg("record")}}, [shared](Call& c) -> object {
                handle record = c[0];
                std::string name = nb::cast<std::string>(nb::str(record.attr("name")));
                std::string text;
                for (auto& [logger, contains] : *shared) {
                    if (logger != name) continue;
                    if (text.empty()) text = nb::cast<std::string>(nb::str(record.attr("getMessage")()));
                    if (text.find(contains) != std::string::npos) return nb::bool_(false);
                }
                return nb::bool_(true);
            });
            for (auto& [logger, contains] : *shared) {
                (void) contains;
                if (std::find(loggers_.begin(), loggers_.end(), logger) != loggers_.end()) continue;
                loggers_.push_back(logger);
                logging.attr("getLogger")(logger.c_str()).attr("addFilter")(filter_);
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~Quiet() { release(); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    static std::string regex_escape(const char* text) {
        object escaped = import_attr("re", "escape")(nb::str(text));
        return nb::cast<std::string>(escaped);
    }

    // Undo what was set up; never throws, and keeps an error in flight.
    void release() noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            if (filter_.is_valid()) {
                object logging = import("logging");
                for (const std::string& logger : loggers_)
                    logging.attr("getLogger")(logger.c_str()).attr("removeFilter")(filter_);
            }
            if (warnings_.is_valid()) warnings_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (...) {
            PyErr_Clear();
        }
        loggers_.clear();
        filter_ = object();
        warnings_ = object();
        PyErr_Restore(type, value, traceback);
    }

    std::vector<std::string> loggers_;
    object filter_, warnings_;
};

// The tracking store opened (or used) quietly.
class QuietStore : public Quiet {
public:
    QuietStore() : Quiet(store_notices()) {}
};

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

// Filled in when the class is created; method bodies use it for super().
struct ClassRef {
    PyObject* ptr = nullptr;
    handle get() const { return handle(ptr); }
};
using ClassHandle = std::shared_ptr<ClassRef>;

// super(cls, self) as a Python method body would write `super()`.
inline object super(const ClassHandle& cls, handle self) { return builtin("super")(cls->get(), self); }

class ClassBuilder {
public:
    ClassBuilder(nb::module_& m, const char* name, std::vector<object> bases = {}, const char* doc = nullptr)
        : module_(m), name_(name), qualname_(name), bases_(std::move(bases)), cls_(std::make_shared<ClassRef>()) {
        module_name_ = nb::cast<std::string>(m.attr("__name__"));
        if (doc) ns_.emplace_back("__doc__", nb::str(doc));
    }

    // Qualified name for nested classes ("Outer.Inner"); defaults to the name.
    ClassBuilder& qualname(const char* q) {
        qualname_ = q;
        return *this;
    }

    const ClassHandle& cls() const { return cls_; }
    const std::string& name() const { return name_; }
    std::string mangled(const char* attr) const { return mangle(name_.c_str(), attr); }

    FunctionDef fdef(const char* name, Params params, const char* doc) const {
        FunctionDef s;
        s.name = name;
        s.qualname = qualname_ + "." + name;
        s.module = module_name_;
        s.params = std::move(params);
        if (doc) {
            s.doc = doc;
            s.has_doc = true;
        }
        return s;
    }

    // An instance method; params start with "self".
    ClassBuilder& method(const char* name, Params params, Body body, const char* doc = nullptr) {
        ns_.emplace_back(name, function(fdef(name, std::move(params), doc), std::move(body)));
        return *this;
    }

    // A method whose docstring is taken from another object when the class is
    // created (e.g. the `run` of the test class it forwards to).
    ClassBuilder& method_doc_from(const char* name, Params params, Body body, handle doc_source) {
        object f = function(fdef(name, std::move(params), nullptr), std::move(body));
        set_doc(f, nb::getattr(doc_source, "__doc__", nb::none()));
        ns_.emplace_back(name, f);
        return *this;
    }

    // params start with "cls".
    ClassBuilder& classmethod(const char* name, Params params, Body body, const char* doc = nullptr) {
        ns_.emplace_back(name, builtin("classmethod")(function(fdef(name, std::move(params), doc), std::move(body))));
        return *this;
    }

    ClassBuilder& staticmethod(const char* name, Params params, Body body, const char* doc = nullptr) {
        ns_.emplace_back(name, builtin("staticmethod")(function(fdef(name, std::move(params), doc), std::move(body))));
        return *this;
    }

    // Getter body receives (self); setter body receives (self, value).
    ClassBuilder& property(const char* name, Body getter, Body setter = nullptr, const char* doc = nullptr) {
        object fget = function(fdef(name, {arg("self")}, doc), std::move(getter));
        object fset = setter ? function(fdef(name, {arg("self"), arg("value")}, nullptr), std::move(setter)) : object(nb::none());
        ns_.emplace_back(name, builtin("property")(fget, fset, nb::none(), doc ? object(nb::str(doc)) : object(nb::none())));
        return *this;
    }

    ClassBuilder& attr(const char* name, object value) {
        ns_.emplace_back(name, std::move(value));
        return *this;
    }

    // Creates the class through its metaclass (so ABCMeta and friends see the
    // whole namespace), stores it on the module and returns it.
    object finish() {
        object types = import("types");
        nb::tuple bases = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t) bases_.size()));
        for (size_t i = 0; i < bases_.size(); ++i) PyTuple_SET_ITEM(bases.ptr(), (Py_ssize_t) i, bases_[i].inc_ref().ptr());
        object prepared = types.attr("prepare_class")(name_.c_str(), bases);
        object meta = prepared[0], ns = prepared[1];
        nb::dict kwds = nb::borrow<nb::dict>(prepared[2]);
        ns["__module__"] = nb::str(module_name_.c_str());
        ns["__qualname__"] = nb::str(qualname_.c_str());
        for (auto& kv : ns_) ns[kv.first.c_str()] = kv.second;
        object cls = meta(nb::str(name_.c_str()), bases, ns, **kwds);
        cls_->ptr = cls.inc_ref().ptr();  // classes live as long as the process
        if (qualname_ == name_) module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    nb::module_& module_;
    std::string name_, qualname_, module_name_;
    std::vector<object> bases_;
    std::vector<std::pair<std::string, object>> ns_;
    ClassHandle cls_;
};

// Build an exception class (base Exception unless given) on the module.
inline object exception_class(nb::module_& m, const char* name, const char* doc, handle base = handle(PyExc_Exception)) {
    ClassBuilder b(m, name, {nb::borrow(base)}, doc);
    return b.finish();
}

}  // namespace velkor::kit
