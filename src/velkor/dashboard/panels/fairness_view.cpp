// The fairness panel: one registered model, a protected group and its
// reference group set on one feature, and three tabs: the fairness test
// (adverse impact and related ratios), and the two mitigations, moving the
// probability cut-off and binning a feature.
//
// A group side is typed as a value, several values separated by ",", or a
// bound on a numerical feature ("<60", "<=60", ">60", ">=60").
#include "result_panel.h"

#include <cmath>
#include <sstream>

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;
using velkor::panel::setting_control;

namespace {

// Declares three tabs, each pairing a function that builds default controls from the panel's
// dataset with one that turns the controls' outputs into a test suite call on the chosen data
// part. The tabs share group_settings for the controls and group_config for reading them back, so
// the keys written by the first must match those read by the second. The group texts stay plain
// text until a test runs, when side_of parses them by the kind of column they apply to. The module
// body must fill g_pd before any of this runs, because numeric_column calls pandas through it.
handle g_pd;

// Strips spaces and tabs only; a text made of nothing else comes back empty, which callers test
// for.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), z = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, z - a + 1);
}

bool numeric_column(handle column) { return PyObject_IsTrue(g_pd.attr("api").attr("types").attr("is_numeric_dtype")(column).ptr()) == 1; }

// Six significant digits, so a median of 41.5 gives "41.5". The text is read back by number, which
// also accepts the exponent form that large values take here.
std::string number_text(double x) {
    std::ostringstream o;
    o.precision(6);
    o << x;
    return o.str();
}

// The whole text must parse: "60x", "nan" and "inf" raise with the side named in the message.
// Whole values become Python ints, so "60" and "60.0" both give 60, while "0.5" stays a float.
object number(const std::string& s, const std::string& side) {
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str() || *end != '\0' || !std::isfinite(x))
        kit::raise(PyExc_ValueError, "The " + side + " group '" + s + "' is not a number, nor a bound such as <60 or >=60.");
    // Below this limit a double holds whole numbers exactly and the cast to long long cannot
    // overflow; larger values stay floats.
    if (x == std::floor(x) && std::fabs(x) < 1e15) return nb::int_((long long) x);
    return nb::float_(x);
}

// One side of a group definition from its text.
object side_of(const std::string& raw, handle column, const std::string& side) {
    std::string s = trim(raw);
    if (s.empty()) kit::raise(PyExc_ValueError, "Give the " + side + " group: a value, values separated by ',', or a bound.");
    bool numeric = numeric_column(column);
    // Bounds exist for numerical columns only; in a text column "<60" is an ordinary value.
    if (numeric && (s[0] == '<' || s[0] == '>')) {
        // The size test lets a lone "<" through to number, which rejects the empty remainder with
        // a readable error. For "<=60" two characters are skipped, giving upper 60 with
        // upper_inclusive True; "<60" skips one and gives False.
        bool inclusive = s.size() > 1 && s[1] == '=';
        object bound = number(trim(s.substr(inclusive ? 2 : 1)), side);
        nb::dict bounds;
        if (s[0] == '<') {
            bounds["upper"] = bound;
            bounds["upper_inclusive"] = nb::bool_(inclusive);
        } else {
            bounds["lower"] = bound;
            bounds["lower_inclusive"] = nb::bool_(inclusive);
        }
        return bounds;
    }
    nb::list values;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(',', start);
        std::string part = trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        // Empty parts are dropped, so "1, 2," gives [1, 2]. In a numerical column one unreadable
        // part fails the whole side.
        if (!part.empty()) values.append(numeric ? number(part, side) : object(nb::str(part.c_str())));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    // A single value is returned bare rather than as a list of one: "A" gives "A", "A,B" gives
    // ["A", "B"].
    if (nb::len(values) == 1) return values[0];
    return values;
}

// Builds {feature: {"feature", "protected", "reference"}}, the group definition that the three
// tests receive. The column type comes from the panel's full data, not from the part under test.
// Outputs go through str first, so a control holding a number is parsed like typed text.
nb::dict group_config(handle panel, handle s) {
    object feature = s["feature"]["output"];
    object column = panel.attr("ds").attr("data")[feature];
    nb::dict group;
    group["feature"] = feature;
    group["protected"] = side_of(kit::str_of(kit::builtin("str")(s["protected"]["output"])), column, "protected");
    group["reference"] = side_of(kit::str_of(kit::builtin("str")(s["reference"]["output"])), column, "reference");
    nb::dict config;
    config[feature] = group;
    return config;
}

// The group controls of a tab: the first feature, split at its median when it
// is a number of many values, else its least frequent value against its most
// frequent one.
nb::dict group_settings(handle panel) {
    object ds = panel.attr("ds");
    nb::list features;
    for (handle f : ds.attr("feature_names")) features.append(f);
    std::string protected_text, reference_text;
    if (nb::len(features)) {
        object column = ds.attr("data")[features[0]];
        // A numerical feature with 10 or fewer distinct values is treated as categories. Above
        // that, both sides use the same rounded median text, as in "<41.5" and ">=41.5", so no
        // value can fall in both groups.
        if (numeric_column(column) && nb::cast<long>(column.attr("nunique")()) > 10) {
            double median = nb::cast<double>(kit::builtin("float")(column.attr("median")()));
            protected_text = "<" + number_text(median);
            reference_text = ">=" + number_text(median);
        } else {
            // value_counts sorts by falling frequency and leaves out missing values, so the last
            // entry is the rarest and the first the most common. A column without values leaves
            // both texts empty, and side_of then asks for a group when the test runs.
            object counts = column.attr("value_counts")();
            object index = counts.attr("index").attr("tolist")();
            size_t n = nb::len(index);
            if (n) {
                protected_text = kit::str_of(kit::builtin("str")(index[n - 1]));
                reference_text = kit::str_of(kit::builtin("str")(index[0]));
            }
        }
    }
    nb::dict s;
    s["feature"] = setting_control(nb::len(features) ? object(features[0]) : object(nb::str("")), "str", features, "Protected Feature");
    s["protected"] = setting_control(nb::str(protected_text.c_str()), "str", nb::none(), "Protected Group");
    s["reference"] = setting_control(nb::str(reference_text.c_str()), "str", nb::none(), "Reference Group");
    s["favorable_label"] = setting_control(nb::str("1"), "int", nb::none(), "Favorable Label");
    return s;
}

object out(handle settings, const char* name) { return settings[name]["output"]; }

}  // namespace

VELKOR_MODULE(fairness_view, m) {
    // Set before the panel is defined, since building the default controls already needs pandas.
    // The global is a bare handle that owns no reference, hence the keep.
    g_pd = kit::keep(kit::import("pandas"));
    using velkor::panel::ResultTab;
    velkor::panel::ResultPanelSpec setting{"FairnessPanel", "Fairness",
                                        R"doc(Panel for the fairness of a registered model and its mitigation.

Parameters
----------
experiment : Experiment
    The dashboard experiment whose registered models are tested.
data_select_disable : bool, default=False
    True locks the dataset selector to the working dataset.
param_dict : dict, optional
    The settings of the tabs ({tab: {control: setting}}); built from the dataset when None.
)doc",
                                        false,
                                        {}};
    setting.tabs.push_back(ResultTab{
        "fairness", "Fairness", "mdi-scale-balance", group_settings,
        [](handle panel, handle ts, handle part, handle s) {
            return object(ts.attr("diagnose_fairness")(group_config(panel, s),
                                                       nb::arg("favorable_label") = out(s, "favorable_label"),
                                                       nb::arg("dataset") = part));
        }});
    setting.tabs.push_back(ResultTab{
        "thresholds", "Mitigation: Thresholds", "mdi-tune-variant", group_settings,
        [](handle panel, handle ts, handle part, handle s) {
            return object(ts.attr("diagnose_mitigate_unfair_thresholds")(
                group_config(panel, s), nb::arg("favorable_label") = out(s, "favorable_label"), nb::arg("dataset") = part));
        }});
    setting.tabs.push_back(ResultTab{
        "binning", "Mitigation: Binning", "mdi-chart-histogram",
        [](handle panel) {
            // Starts from the shared group controls and adds two of its own; the feature to bin is
            // chosen separately from the protected one, though both default to the first feature.
            nb::dict s = group_settings(panel);
            nb::list features;
            for (handle f : panel.attr("ds").attr("feature_names")) features.append(f);
            s["binning_feature"] = setting_control(nb::len(features) ? object(features[0]) : object(nb::str("")), "str", features,
                                           "Binning Feature");
            nb::dict info;
            info["step"] = 1;
            info["min"] = 2;
            info["max"] = 100;
            s["bins"] = setting_control(nb::str("10"), "int", info, "Bins");
            return s;
        },
        [](handle panel, handle ts, handle part, handle s) {
            // The group arguments match the other tabs; "binning_feature" and "bins" must keep the
            // names given by the settings function above.
            return object(ts.attr("diagnose_mitigate_unfair_bins")(
                group_config(panel, s), nb::arg("favorable_label") = out(s, "favorable_label"), nb::arg("dataset") = part,
                nb::arg("binning_features") = out(s, "binning_feature"), nb::arg("bins") = out(s, "bins")));
        }});
    // Comes last because the specification must already hold all its tabs when it is handed over.
    velkor::panel::define_result_panel(m, setting);
}
