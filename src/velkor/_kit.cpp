// Runtime half of the binding kit: the callable type that every C++-defined
// function and method of the package is an instance of.  It forwards calls to
// the compiled implementation and carries what Python introspection reads:
// __signature__, __name__, __qualname__, __module__, __doc__, __defaults__.
#include <velkor/kit.h>

namespace nb = nanobind;
using nb::handle;
using nb::object;

VELKOR_MODULE(_kit, m) {
    object types = nb::module_::import_("types");
    object method_type = types.attr("MethodType");

    nb::dict ns;
    ns["__module__"] = "velkor._kit";
    ns["__qualname__"] = "Function";
    ns["__doc__"] = "A function implemented in C++ that introspects like a Python function.";

    ns["__init__"] = nb::cpp_function(
        [](handle self, handle impl, handle name, handle qualname, handle module, handle signature, handle doc) {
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

    ns["__call__"] = nb::cpp_function(
        [](handle self, nb::args args, nb::kwargs kwargs) -> object {
            object impl = nb::getattr(self, "_impl");
            PyObject* r = PyObject_Call(impl.ptr(), args.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::is_method(), nb::name("call_"));

    ns["__get__"] = nb::cpp_function(
        [method_type](handle self, handle obj, handle) -> object {
            if (obj.is_none()) return nb::borrow(self);
            return method_type(self, obj);
        },
        nb::is_method(), nb::name("get_"), nb::arg("obj").none(), nb::arg("objtype").none() = nb::none());

    ns["__repr__"] = nb::cpp_function(
        [](handle self) -> object {
            return nb::str("<function {}>").format(nb::getattr(self, "__qualname__"));
        },
        nb::is_method(), nb::name("repr_"));

    // Pickled by reference: the module attribute (or Class.method) it names.
    ns["__reduce__"] = nb::cpp_function(
        [](handle self) -> object { return nb::getattr(self, "__qualname__"); },
        nb::is_method(), nb::name("reduce_"));

    object function_type = nb::module_::import_("builtins").attr("type")("Function", nb::tuple(), ns);
    m.attr("Function") = function_type;
}
