// A small estimator written with the binding kit.  It is the worked example of
// DEVELOPERS.md and what the tests use to check that kit-made classes behave
// like Python classes (scikit-learn bases, super(), name mangling, pickling).
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/core.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

VELKOR_MODULE(_kit_probe, m) {
    object base = kit::import("sklearn.base");

    kit::ClassBuilder b(m, "MeanRegressor", {base.attr("RegressorMixin"), base.attr("BaseEstimator")},
                        "Predicts the mean of the finite targets, shifted by `offset`.");
    auto secret = b.mangled("__fit_count");  // "_MeanRegressor__fit_count"

    b.method("__init__", {arg("self"), arg("offset", 0.0).ann("float"), arg("name", nullptr).ann("str"),
                          arg("tags", nb::dict())},
             [](Call& c) -> object {
                 object offset = kit::to_float(c["offset"]);  // an int is accepted and becomes a float
                 kit::check_str(c["name"], "name", true);
                 nb::setattr(c.self(), "offset", offset);
                 nb::setattr(c.self(), "name", c["name"]);
                 nb::setattr(c.self(), "tags", c["tags"]);
                 return nb::none();
             });

    b.method("fit", {arg("self"), arg("X"), arg("y")}, [secret](Call& c) -> object {
        auto y = kit::column<double>(c["y"]);  // a view when y already is float64
        core::FiniteSum s;
        {
            kit::nogil release;
            s = core::finite_sum(y.data, y.size);
        }
        double offset = nb::cast<double>(nb::getattr(c.self(), "offset"));
        nb::setattr(c.self(), "mean_", nb::float_(s.count ? s.sum / (double) s.count + offset : offset));
        long count = nb::cast<long>(nb::getattr(c.self(), secret.c_str(), nb::int_(0)));
        nb::setattr(c.self(), secret.c_str(), nb::int_(count + 1));
        return nb::borrow(c.self());
    });

    b.method("predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        size_t n = nb::len(c["X"]);
        std::vector<double> out(n, nb::cast<double>(nb::getattr(c.self(), "mean_")));
        return kit::to_numpy(std::move(out));
    }, "Return the fitted mean for every row of X.");

    b.method("describe", {arg("self")}, [](Call& c) -> object {
        return nb::str("MeanRegressor(offset={})").format(nb::getattr(c.self(), "offset"));
    });

    b.property("fit_count", [secret](Call& c) -> object {
        return nb::getattr(c.self(), secret.c_str(), nb::int_(0));
    });

    b.classmethod("from_offset", {arg("cls"), arg("offset")}, [](Call& c) -> object {
        return c["cls"](nb::arg("offset") = c["offset"]);
    });

    b.staticmethod("twice", {arg("n").ann("int")}, [](Call& c) -> object {
        kit::check_int(c["n"], "n");
        return nb::int_(2 * nb::cast<long>(c["n"]));
    });

    object cls = b.finish();

    // A subclass made in C++ that calls the parent through super().
    kit::ClassBuilder sub(m, "ShiftedMeanRegressor", {cls});
    sub.method("describe", {arg("self")}, [ref = sub.cls()](Call& c) -> object {
        return nb::str("Shifted ") + kit::super(ref, c.self()).attr("describe")();
    });
    sub.finish();

    // Declared argument types enforced by kit::check_declared.
    kit::def(m, "typed", {arg("name").type("str"), arg("count", nullptr).type("int"), arg("rate", 0.5).type("float"),
                          arg("span", nb::make_tuple(0, 1)).type("Optional[tuple]"), arg("anything", 1).type("Union[int, str]")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 return c.as_kwargs(false);
             });
}
