// Helpers the callers use to size and label charts.
#include <velkor/array.h>
#include <velkor/core/charts.h>
#include <velkor/kit.h>

#include <cmath>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace charts = velkor::core::charts;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// A length as pixels of `total`: "12%" is a share of it, a number or "40px"
// is pixels.
double to_pixels(handle value, double total, const char* name) {
    if (value.is_none()) return 0.0;
    if (PyUnicode_Check(value.ptr())) {
        std::string s = nb::cast<std::string>(value);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        try {
            if (!s.empty() && s.back() == '%') return std::stod(s.substr(0, s.size() - 1)) / 100.0 * total;
            if (s.size() > 2 && s.compare(s.size() - 2, 2, "px") == 0) return std::stod(s.substr(0, s.size() - 2));
            return std::stod(s);
        } catch (const std::exception&) {
            kit::raise(PyExc_ValueError, std::string("Invalid length for '") + name + "': " + s);
        }
    }
    return nb::cast<double>(kit::to_float(value));
}

}  // namespace

VELKOR_MODULE(utils, m) {
    m.doc() = "Sizing and rounding helpers of the charts.";

    kit::def(m, "get_itemheight",
             {arg("top", "10%"), arg("bottom", "20%"), arg("height", 400), arg("with_title", false)},
             [](Call& c) -> object {
                 double height = to_pixels(c["height"], 0.0, "height");
                 double top = to_pixels(c["top"], height, "top");
                 double bottom = to_pixels(c["bottom"], height, "bottom");
                 // Room for the texts at both ends of the colour bar, and for
                 // the title line above the plot when there is one.
                 double reserved = 60.0 + (nb::cast<bool>(nb::bool_(c["with_title"])) ? 30.0 : 0.0);
                 double h = height - top - bottom - reserved;
                 if (!(h > 20.0)) h = 20.0;
                 return nb::int_((long) std::floor(h));
             },
             "Height in pixels of a vertical visual map that spans a chart of `height` pixels between the grid's "
             "`top` and `bottom` margins (percent texts or pixels), leaving room for its end texts and, with "
             "`with_title`, for a title.");

    kit::def(m, "auto_round_num", {arg("values")}, [](Call& c) -> object {
        auto x = kit::column<double>(c["values"]);
        int digits;
        {
            kit::nogil release;
            digits = charts::round_digits(x.data, x.size);
        }
        return nb::int_(digits);
    }, "Number of decimals that tells the finite values apart: 0 for whole numbers and wide ranges, more for "
       "narrow ones (at most 8). Used as a visual map's precision.");
}
