// The example data sets that ship with the package: one CSV file per set in
// the folder "dataset" of the package `data`, read by name.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// A shipped file with more rows than this has been damaged or replaced.
constexpr Py_ssize_t kMaxRows = 50000;

}  // namespace

VELKOR_MODULE(loading, m) {
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    m.attr("pd") = kit::import("pandas");
    m.attr("CorruptedBuiltInDataset") = kit::import_attr("velkor.exceptions", "CorruptedBuiltInDataset");

    nb::list names;
    for (const char* name : {"BikeSharing", "TaiwanCredit", "MockLending", "CaliforniaHousing"}) names.append(name);
    m.attr("BUILTIN_DATASETS") = names;

    // Module globals are looked up at every call, as a function body would:
    // the list of names may grow at run time, and the folder follows the
    // module's own file.
    handle globals = kit::keep(nb::borrow(m.attr("__dict__")));
    auto global = [globals](const char* name) -> object {
        PyObject* v = PyDict_GetItemString(globals.ptr(), name);  // borrowed
        if (!v) kit::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
        return nb::borrow(v);
    };

    kit::def(m, "load_builtin_data", {arg("name").ann("str")}, [global](Call& c) -> object {
        handle name = c[0];
        kit::check_str(name, "name");

        object folder = nb::str(global("Path")(global("__file__")).attr("parent").attr("parent").attr("absolute")()) +
                        nb::str("/dataset/");

        int listed = PySequence_Contains(global("BUILTIN_DATASETS").ptr(), name.ptr());
        if (listed < 0) throw nb::python_error();
        if (!listed) kit::raise(PyExc_RuntimeError, "The specified data does not exist.");

        object data = global("pd").attr("read_csv")(folder + nb::borrow<nb::str>(name) + nb::str(".csv"));
        object rows = data.attr("shape")[0];
        if (rows > nb::int_(kMaxRows)) kit::raise(global("CorruptedBuiltInDataset"), "Invalid data shape.");
        return data;
    });
}
