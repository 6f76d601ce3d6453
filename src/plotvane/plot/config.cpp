// Colours and sizes shared by every chart of the package.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;

namespace {

nb::list colours(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* c : items) out.append(nb::str(c));
    return out;
}

}  // namespace

VELKOR_MODULE(config, m) {
    m.doc() = "Palettes and default sizes of the charts.";
    // Categorical colours: one per series, in series order.
    m.attr("DEFAULT_PALETTE") = colours({"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                                         "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"});
    // Sequential colours, from low to high values (dark to light).
    m.attr("DEFAULT_SQUENCIAL_PALETTE") = colours({"#440154", "#482878", "#3e4989", "#31688e", "#26828e",
                                                   "#1f9e89", "#35b779", "#6ece58", "#b5de2b", "#fde725"});
    // Diverging colours for values on both sides of zero (low to high).
    m.attr("DEFAULT_DIVERGING_PALETTE") = colours({"#2166ac", "#4393c3", "#92c5de", "#d1e5f0", "#f7f7f7",
                                                   "#fddbc7", "#f4a582", "#d6604d", "#b2182b"});
    m.attr("DEFAULT_WIDTH") = nb::int_(600);
    m.attr("DEFAULT_HEIGHT") = nb::int_(400);
    // Scatters drawn without the large-data mode, and 3-D scatters with
    // sampling, keep at most this many points.
    m.attr("MAX_SCATTER_POINTS") = nb::int_(10000);
    m.attr("MAX_SCATTER3D_POINTS") = nb::int_(5000);
}
