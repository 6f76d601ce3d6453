// Rendering a chart: its options as a plain dict, with axis names clear of
// their labels, long category names shortened, value axes stretched to the
// lines marked on them and the height that a dense category axis needs.
#include "common.h"

namespace plotvane::charts {

// Pixels from an axis to its name in the middle: past labels of `chars`
// characters turned by `rotate` degrees.
long name_gap(long chars, double rotate, bool vertical_axis) {
    double rad = std::fabs(rotate) * 3.14159265358979 / 180.0;
    double width = 7.0 * (double) chars;
    long gap;
    if (vertical_axis)
        gap = (long) (std::cos(rad) * width + std::sin(rad) * 12.0 + 14.0);
    else
        gap = (long) (std::sin(rad) * width + std::cos(rad) * 12.0 + 16.0);
    return std::clamp(gap, 20L, 160L);
}

// Rotation of an axis's labels, in degrees.
double label_rotation(handle axis) {
    object al = get(axis, "axisLabel");
    if (al.is_none() || !PyDict_Check(al.ptr()) || get(al, "rotate").is_none()) return 0.0;
    return nb::cast<double>(kit::to_float(get(al, "rotate")));
}

bool labels_shown(handle axis) {
    if (!truthy(get(axis, "show", py_bool(true)))) return false;
    object al = get(axis, "axisLabel");
    return al.is_none() || !PyDict_Check(al.ptr()) || truthy(get(al, "show", py_bool(true)));
}

bool category_axis_of(handle axis) {
    return kit::str_of(get(axis, "type", py_str("value"))) == "category" && PyList_Check(get(axis, "data").ptr());
}

namespace {

bool has_visible(handle d, const char* key) {
    object v = get(d, key);
    if (v.is_none() || !PyDict_Check(v.ptr())) return false;
    return truthy(get(v, "show", py_bool(true)));
}

// Name gap of an axis whose name sits in the middle: clear of its labels.
// Axes stay at the edge of the plot rather than crossing at zero.
void place_axis_name(handle axis, bool vertical_axis) {
    object line = get(axis, "axisLine");
    if (line.is_none() || !PyDict_Check(line.ptr())) {
        line = option_dict();
        axis["axisLine"] = line;
    } else {
        line = to_dict(line);
        axis["axisLine"] = line;
    }
    if (!has(line, "onZero")) line["onZero"] = py_bool(false);
    if (has(axis, "nameGap")) return;
    std::string loc = nb::cast<std::string>(nb::str(get(axis, "nameLocation", py_str("middle"))));
    if (loc != "middle" && loc != "center") {
        axis["nameGap"] = py_int(10);
        return;
    }
    long chars = nb::cast<long>(get(axis, "_label_chars", py_int(4)));
    axis["nameGap"] = py_int(name_gap(chars, label_rotation(axis), vertical_axis));
}

// Longest label of a category axis, in characters (not capped).
long longest_label(handle axis) {
    long longest = 0;
    for (handle l : nb::borrow<nb::list>(get(axis, "data"))) longest = std::max(longest, (long) nb::len(nb::str(l)));
    return longest;
}

// Long category names take the room of the plot: beside a y axis they are
// shown to 30 characters, standing under an x axis (labels rotated) to a
// third of the chart's height (10 to 20 characters), shortened in the
// middle by the drawing script ("customer_mon…balance_00", which keeps
// what tells similar names apart); the tooltip names the item whole.  The
// axis's label size follows, for the name placed beside it (kSideLabelChars
// beside a y axis).
constexpr long kStandingLabelChars = 20;

long standing_label_chars(double height_px) {
    return std::clamp((long) std::lround(height_px / 3.0 / 7.0), 10L, kStandingLabelChars);
}

// The height a chart is drawn at, in pixels, when its size says it
// (numbers up to 50 are hundreds of pixels); `fallback` otherwise.
double height_px(handle figsize, double fallback) {
    object h = get(figsize, "height");
    if (h.is_none() || PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()))) return fallback;
    double v = nb::cast<double>(kit::to_float(h));
    if (!std::isfinite(v) || v <= 0) return fallback;
    return v <= 50.0 ? v * 100.0 : v;
}

void shorten_category_labels(handle axis, bool vertical_axis, double chart_height) {
    if (!category_axis_of(axis)) return;
    long cap = vertical_axis ? kSideLabelChars
                             : (std::fabs(label_rotation(axis)) >= 30.0 ? standing_label_chars(chart_height) : 0);
    if (cap == 0 || longest_label(axis) <= cap) return;
    object al = get(axis, "axisLabel");
    nb::dict label = al.is_none() || !PyDict_Check(al.ptr()) ? nb::dict() : nb::borrow<nb::dict>(to_dict(al));
    label["shorten"] = py_int(cap);
    axis["axisLabel"] = label;
    axis["_label_chars"] = py_int(cap);
}

// A margin of the grid: pixels, or a share of the chart's height.
void add_margin(handle v, double& px, double& share, double fallback_share) {
    if (v.is_none()) {
        share += fallback_share;
    } else if (PyUnicode_Check(v.ptr())) {
        std::string t = nb::cast<std::string>(v);
        bool pct = !t.empty() && t.back() == '%';
        if (pct) t.pop_back();
        double d = 0.0;
        try {
            d = std::stod(t);
        } catch (const std::exception&) {
            d = 0.0;
        }
        (pct ? share : px) += pct ? d / 100.0 : d;
    } else if (PyNumber_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        px += nb::cast<double>(kit::to_float(v));
    }
}

// Height in pixels that a chart of one grid needs to give each label of its
// y category axes a line of its own, besides its margins and the labels and
// name of its x axes; 0 for a chart without such an axis.
long labelled_height(const nb::dict& grid, const std::vector<object>& xs, const std::vector<object>& ys) {
    size_t rows = 0;
    for (const object& a : ys)
        if (category_axis_of(a) && labels_shown(a)) rows = std::max(rows, (size_t) nb::len(get(a, "data")));
    if (rows == 0) return 0;
    double px = (double) rows * kLabelRowPx, share = 0.0;
    for (const object& a : xs) {
        if (!truthy(get(a, "show", py_bool(true)))) continue;
        double rad = std::fabs(label_rotation(a)) * 3.14159265358979 / 180.0;
        double chars = (double) nb::cast<long>(get(a, "_label_chars", py_int(4)));
        if (labels_shown(a)) px += std::sin(rad) * 7.0 * chars + std::cos(rad) * 14.0 + 8.0;
        std::string name = kit::str_of(get(a, "name", py_str("")));
        std::string loc = kit::str_of(get(a, "nameLocation", py_str("middle")));
        if (!name.empty() && (loc == "middle" || loc == "center"))
            px += nb::cast<double>(kit::to_float(get(a, "nameGap", py_int(20)))) + 10.0;
    }
    add_margin(get(grid, "top"), px, share, 0.1);
    add_margin(get(grid, "bottom"), px, share, 0.1);
    share = std::min(share, 0.6);
    return std::min((long) std::ceil(px / (1.0 - share)), kMostLabelledHeight);
}

object title_dict(handle self) {
    object t = nb::getattr(self, "title", nb::none());
    if (t.is_none()) return option_dict({{"text", py_str("")}, {"left", py_str("center")}});
    return t;
}

}  // namespace

bool title_shown(handle self) {
    object t = nb::getattr(self, "title", nb::none());
    return !t.is_none() && PyDict_Check(t.ptr()) && nb::len(nb::str(get(t, "text", py_str("")))) > 0;
}

nb::dict common_entries(handle self) {
    nb::dict d;
    d["chart_id"] = attr(self, "chart_id");
    d["figsize"] = plain(attr(self, "figsize"));
    d["auto_size"] = py_bool(!truthy(attr(self, "_figsize_set")));
    d["style"] = nb::dict();
    object title = plain(title_dict(self));
    d["title"] = title;
    d["tooltip"] = plain(attr(self, "tooltip"));
    return d;
}

void finish_entries(handle self, nb::dict& d, const SeriesNames& names, nb::list extra_graphic) {
    object legend = nb::getattr(self, "legend", nb::none());
    nb::list graphic = as_list(plain(nb::getattr(self, "graphic", nb::list())));
    for (handle g : extra_graphic) graphic.append(g);
    if (!legend.is_none()) {
        d["legend"] = plain(legend);
        nb::dict ld0 = nb::borrow<nb::dict>(d["legend"]);
        if (!has(ld0, "data")) ld0["data"] = names.get();
        object lt = get(legend, "_title");
        if (!lt.is_none()) {
            // The legend's title: a text just above the legend.
            nb::dict style;
            style["text"] = lt;
            style["fontWeight"] = py_str("bold");
            style["fill"] = py_str("#333");
            nb::dict g;
            g["type"] = py_str("text");
            g["right"] = py_int(10);
            g["top"] = py_str("12%");
            g["style"] = style;
            graphic.append(g);
            nb::dict ld = nb::borrow<nb::dict>(d["legend"]);
            if (nb::cast<std::string>(nb::str(get(ld, "top", py_str("")))) == "middle") ld["top"] = py_str("17%");
        }
    }
    if (nb::len(graphic)) d["graphic"] = graphic;
    object tb = nb::getattr(self, "toolbox", nb::none());
    if (!tb.is_none()) d["toolbox"] = plain(tb);
    object ev = nb::getattr(self, "event", nb::none());
    if (!ev.is_none()) d["event"] = plain(ev);
}

// A value axis whose range the chart lets ECharts choose still shows every
// marked line drawn against it (a threshold above every segment's score):
// such an axis gets a range over its series' values and the lines, on round
// ends.  Works on rendered options (plain dicts), single charts and layouts.
double finite_or_nan(handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))) return NAN;
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return NAN;
    }
    return std::isfinite(d) ? d : NAN;
}

namespace {

// Dict keys read once per point of a series: made once.
PyObject* key(const char* text) {
    PyObject* k = PyUnicode_InternFromString(text);
    if (!k) throw nb::python_error();
    return k;
}

// d[k] (borrowed), None when missing or d is not a dict; `k` an interned key.
handle item_of(handle d, PyObject* k) {
    PyObject* v = PyDict_Check(d.ptr()) ? PyDict_GetItem(d.ptr(), k) : nullptr;
    return v ? handle(v) : handle(Py_None);
}

}  // namespace

void fit_axes_to_marked_lines(nb::dict& d) {
    static PyObject* const k_series = key("series");
    static PyObject* const k_markline = key("markLine");
    static PyObject* const k_data = key("data");
    static PyObject* const k_value = key("value");
    static PyObject* const k_dims[2] = {key("xAxis"), key("yAxis")};
    static PyObject* const k_index[2] = {key("xAxisIndex"), key("yAxisIndex")};
    handle series = item_of(d, k_series);
    if (!PyList_Check(series.ptr())) return;
    auto axis_of = [&](handle s, int dim) -> long {
        handle i = item_of(s, k_index[dim]);
        return PyLong_Check(i.ptr()) ? nb::cast<long>(i) : 0;
    };
    for (int dim = 0; dim < 2; ++dim) {
        object axes = nb::borrow(item_of(d, k_dims[dim]));
        if (!PyList_Check(axes.ptr())) continue;
        size_t n_axes = nb::len(axes);
        std::vector<double> lo(n_axes, INFINITY), hi(n_axes, -INFINITY), line_lo(n_axes, INFINITY),
            line_hi(n_axes, -INFINITY);
        // The marked lines first: only an axis with a line may need a range,
        // and only its series' values are read then.
        for (handle s : nb::borrow<nb::list>(series)) {
            if (!PyDict_Check(s.ptr())) continue;
            long ai = axis_of(s, dim);
            if (ai < 0 || (size_t) ai >= n_axes) continue;
            handle ml = item_of(s, k_markline);
            handle items = item_of(ml, k_data);
            if (!PyList_Check(items.ptr())) continue;
            for (handle item : nb::borrow<nb::list>(items)) {
                if (!PyDict_Check(item.ptr())) continue;
                double v = finite_or_nan(item_of(item, k_dims[dim]));
                if (std::isnan(v)) continue;
                line_lo[ai] = std::min(line_lo[ai], v);
                line_hi[ai] = std::max(line_hi[ai], v);
            }
        }
        std::vector<char> open(n_axes, 0);
        bool any_open = false;
        for (size_t ai = 0; ai < n_axes; ++ai) {
            if (!(line_lo[ai] <= line_hi[ai])) continue;
            handle axis = axes[ai];
            if (!PyDict_Check(axis.ptr()) || has(axis, "min") || has(axis, "max")) continue;
            if (kit::str_of(get(axis, "type", py_str("value"))) != "value") continue;
            open[ai] = 1;
            any_open = true;
        }
        if (!any_open) continue;
        for (handle s : nb::borrow<nb::list>(series)) {
            if (!PyDict_Check(s.ptr())) continue;
            long ai = axis_of(s, dim);
            if (ai < 0 || (size_t) ai >= n_axes || !open[ai]) continue;
            // Values that reach past the lines on both sides settle it: the
            // axis keeps its own range whatever the other values are.
            if (lo[ai] <= line_lo[ai] && hi[ai] >= line_hi[ai]) continue;
            // The series' values along this dimension: [x, y] pairs, or one
            // value per item along the axis that is not the category axis.
            long other = axis_of(s, 1 - dim);
            handle other_axes = item_of(d, k_dims[1 - dim]);
            bool other_is_category = PyList_Check(other_axes.ptr()) && other >= 0 &&
                                     other < (long) PyList_GET_SIZE(other_axes.ptr()) &&
                                     kit::str_of(get(PyList_GET_ITEM(other_axes.ptr(), other), "type", py_str("value"))) ==
                                         "category";
            handle data = item_of(s, k_data);
            if (!PyList_Check(data.ptr())) continue;
            double a = lo[ai], b = hi[ai];
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(data.ptr()); ++j) {
                handle item = PyList_GET_ITEM(data.ptr(), j);
                handle v = PyDict_Check(item.ptr()) ? item_of(item, k_value) : item;
                double x = NAN;
                if (PyList_Check(v.ptr())) {
                    if (PyList_GET_SIZE(v.ptr()) >= 2) x = finite_or_nan(PyList_GET_ITEM(v.ptr(), dim));
                } else if (other_is_category) {
                    x = finite_or_nan(v);
                }
                if (std::isnan(x)) continue;
                a = std::min(a, x);
                b = std::max(b, x);
                if (a <= line_lo[ai] && b >= line_hi[ai]) break;
            }
            lo[ai] = a;
            hi[ai] = b;
        }
        for (size_t ai = 0; ai < n_axes; ++ai) {
            if (!open[ai] || !(lo[ai] <= hi[ai])) continue;
            handle axis = axes[ai];
            // An axis that is not scaled reaches zero of itself: a line
            // between zero and the values is already shown.
            if (!truthy(get(axis, "scale", py_bool(false)))) {
                lo[ai] = std::min(lo[ai], 0.0);
                hi[ai] = std::max(hi[ai], 0.0);
            }
            if (line_lo[ai] >= lo[ai] && line_hi[ai] <= hi[ai]) continue;
            double a = std::min(lo[ai], line_lo[ai]), b = std::max(hi[ai], line_hi[ai]);
            double pad = (b - a) * 0.05;
            if (line_hi[ai] > hi[ai]) b += pad;
            if (line_lo[ai] < lo[ai]) a -= pad;
            nice_range(a, b);
            axis["min"] = float_or_none(a);
            axis["max"] = float_or_none(b);
            // The ticks of the wider range may be longer than the values':
            // a name beside them moves clear.
            object gap = get(axis, "nameGap");
            std::string loc = kit::str_of(get(axis, "nameLocation", py_str("middle")));
            if (PyLong_Check(gap.ptr()) && (loc == "middle" || loc == "center")) {
                long wanted = name_gap(value_label_chars(a, b), label_rotation(axis), dim == 1);
                if (wanted > nb::cast<long>(gap)) axis["nameGap"] = py_int(wanted);
            }
        }
    }
}

namespace {

// The grid of a chart alone: margins clear of the title, legend and colour
// bar.  A chart of category rows (bars or cells named beside the y axis)
// grows with its rows: its margins are pixels, as many as at the default
// height.  Labels standing under an x axis without a name need little room
// below them.
nb::dict default_grid(handle self, const nb::dict& d, const std::vector<object>& xs, const std::vector<object>& ys) {
    nb::dict g;
    bool side = has_visible(d, "legend") || (!get(d, "visualMap").is_none() && truthy(get(get(d, "visualMap"), "show", py_bool(true))));
    bool rows = false, standing = false, x_named = false;
    for (const object& a : ys) rows = rows || (category_axis_of(a) && labels_shown(a));
    for (const object& a : xs) {
        if (!truthy(get(a, "show", py_bool(true)))) continue;
        standing = standing || (labels_shown(a) && std::fabs(label_rotation(a)) >= 30.0);
        x_named = x_named || !kit::str_of(get(a, "name", py_str(""))).empty();
    }
    g["left"] = py_str("6%");
    g["right"] = py_str(side ? "18%" : "6%");
    if (rows) {
        g["top"] = py_int(title_shown(self) ? 60 : 40);
        g["bottom"] = py_int(x_named ? 48 : 24);
    } else {
        g["top"] = py_str(title_shown(self) ? "15%" : "10%");
        g["bottom"] = py_str(standing && !x_named ? "4%" : "12%");
    }
    g["containLabel"] = py_bool(true);
    return g;
}

}  // namespace

// `final`: the caller drops the chart after this render (see render_final),
// so its series move into the options instead of being copied.
object render_plain_chart(handle self, bool final) {
    std::string kind = nb::cast<std::string>(attr(self, "kind"));
    if (kind == "scatter3D") return render_3d(self);
    nb::dict d = common_entries(self);
    object vm = nb::getattr(self, "visualMap", nb::none());
    d["visualMap"] = vm.is_none() ? object(nb::none()) : plain(vm);
    object legend = nb::getattr(self, "legend", nb::none());
    if (!legend.is_none()) d["legend"] = plain(legend);
    std::vector<object> x_axes, y_axes;
    double drawn_height = height_px(attr(self, "figsize"), 400.0);
    for (handle a : axis_list(self, "xAxis")) {
        object a2 = handles.option_dict(a);
        shorten_category_labels(a2, false, drawn_height);
        place_axis_name(a2, false);
        x_axes.push_back(a2);
    }
    for (handle a : axis_list(self, "yAxis")) {
        object a2 = handles.option_dict(a);
        shorten_category_labels(a2, true, drawn_height);
        place_axis_name(a2, true);
        y_axes.push_back(a2);
    }
    nb::dict grid = default_grid(self, d, x_axes, y_axes);
    object own = plain(attr(self, "grid"));
    for (auto kv : nb::borrow<nb::dict>(own)) grid[kv.first] = kv.second;
    d["grid"] = grid;
    if (!d["visualMap"].is_none()) {
        nb::dict v = nb::borrow<nb::dict>(d["visualMap"]);
        if (nb::cast<std::string>(nb::str(get(v, "top", py_str("")))) == "middle") v["top"] = get(grid, "top");
    }
    long labelled = labelled_height(grid, x_axes, y_axes);
    nb::list xs, ys;
    for (const object& a : x_axes) xs.append(plain(a));
    for (const object& a : y_axes) ys.append(plain(a));
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    SeriesNames names;
    object series = attr(self, "series");
    if (final) {
        // The chart keeps an empty list; what it held is ours alone unless
        // someone else holds it too (plain_taken copies what others reach).
        if (!legend.is_none()) names = SeriesNames::read_now(series);
        set_attr(self, "series", nb::list());
        d["series"] = plain_taken(series);
    } else {
        names = SeriesNames::of(series);
        d["series"] = plain(series);
    }
    fit_axes_to_marked_lines(d);
    // Each label of a vertical category axis gets its line (28 pairs of an
    // H-statistic, hundreds of effects of a one-hot table all readable): a
    // chart of the default size grows to it, and every chart says the height
    // it needs ("min_height"), which the drawing area and the report give it
    // whatever size a panel sets.
    if (labelled > 0) {
        d["min_height"] = py_int(labelled);
        nb::dict fs = nb::borrow<nb::dict>(d["figsize"]);
        object h = get(fs, "height");
        if (!truthy(attr(self, "_figsize_set")) && PyLong_Check(h.ptr()) && nb::cast<long>(h) < labelled)
            fs["height"] = py_int(labelled);
    }
    finish_entries(self, d, names);
    return d;
}

}  // namespace plotvane::charts
