// Runtime half of the binding kit: the callable type that every C++-defined
// function and method of the package is an instance of.  It forwards calls to
// the compiled implementation and carries what Python introspection reads:
// __signature__, __name__, __qualname__, __module__, __doc__, __defaults__.
//
// The type is a small C type so that a call costs what a call of the compiled
// implementation costs: the arguments are handed on as they come (vectorcall),
// and a method called on an instance is not bound first (as for Python's own
// functions, `obj.method(...)` calls the function with `obj` in front).  Every
// other attribute lives in the instance's __dict__.
#include <velkor/kit.h>

#include <structmember.h>

namespace nb = nanobind;
using nb::handle;
using nb::object;

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* impl;  // the compiled implementation; null until __init__ has run
    PyObject* dict;
    PyObject* weakrefs;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* impl = reinterpret_cast<FunctionObject*>(self)->impl;
    if (!impl) {
        PyErr_SetString(PyExc_TypeError, "this function has no implementation");
        return nullptr;
    }
    return PyObject_Vectorcall(impl, args, nargsf, kwnames);
}

// The class itself on class access, a bound method on instance access.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<FunctionObject*>(self)->vectorcall = function_vectorcall;
    return self;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char function_doc[] = "A function implemented in C++ that introspects like a Python function.";

PyType_Slot function_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_doc, function_doc},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "velkor._kit.Function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* g_function_type = nullptr;  // set once the type is made

}  // namespace

VELKOR_MODULE(_kit, m) {
    nb::dict ns;

    ns["__init__"] = nb::cpp_function(
        [](handle self, handle impl, handle name, handle qualname, handle module, handle signature, handle doc) {
            if (!g_function_type || !PyObject_TypeCheck(self.ptr(), g_function_type))
                throw nb::type_error("Function.__init__() needs a Function instance");
            auto* f = reinterpret_cast<FunctionObject*>(self.ptr());
            PyObject* was = f->impl;
            f->impl = impl.inc_ref().ptr();
            Py_XDECREF(was);
            nb::setattr(self, "_impl", impl);
            nb::setattr(self, "__name__", name);
            nb::setattr(self, "__qualname__", qualname);
            nb::setattr(self, "__module__", module);
            nb::setattr(self, "__signature__", signature);
            nb::setattr(self, "__doc__", doc);
            object Parameter = nb::module_::import_("inspect").attr("Parameter");
            object empty = Parameter.attr("empty");
            object positional = Parameter.attr("POSITIONAL_OR_KEYWORD");
            object kwonly = Parameter.attr("KEYWORD_ONLY");
            nb::list defaults;
            nb::dict kwdefaults, annotations;
            object params = signature.attr("parameters").attr("values")();
            for (handle p : params) {
                object kind = p.attr("kind");
                object dflt = p.attr("default");
                if (!dflt.is(empty)) {
                    if (kind.equal(positional)) defaults.append(dflt);
                    else if (kind.equal(kwonly)) kwdefaults[p.attr("name")] = dflt;
                }
                object ann = p.attr("annotation");
                if (!ann.is(empty)) annotations[p.attr("name")] = ann;
            }
            nb::setattr(self, "__defaults__", nb::len(defaults) ? object(nb::tuple(defaults)) : object(nb::none()));
            nb::setattr(self, "__kwdefaults__", nb::len(kwdefaults) ? object(kwdefaults) : object(nb::none()));
            nb::setattr(self, "__annotations__", annotations);
        },
        nb::is_method(), nb::name("init_"), nb::arg("impl"), nb::arg("name"), nb::arg("qualname"), nb::arg("module"),
        nb::arg("signature"), nb::arg("doc").none());

    ns["__repr__"] = nb::cpp_function(
        [](handle self) -> object {
            return nb::str("<function {}>").format(nb::getattr(self, "__qualname__"));
        },
        nb::is_method(), nb::name("repr_"));

    // Pickled by reference: the module attribute (or Class.method) it names.
    ns["__reduce__"] = nb::cpp_function(
        [](handle self) -> object { return nb::getattr(self, "__qualname__"); },
        nb::is_method(), nb::name("reduce_"));

    object function_type = nb::steal(PyType_FromSpec(&function_spec));
    if (!function_type.is_valid()) throw nb::python_error();
    for (auto [k, v] : ns) nb::setattr(function_type, k, v);
    g_function_type = reinterpret_cast<PyTypeObject*>(function_type.inc_ref().ptr());  // kept for the process
    m.attr("Function") = function_type;
}
