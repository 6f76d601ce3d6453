// Layouts: SubPlots (several charts on one grid, sharing axes, legend and
// colour scale), the final render of a chart that its caller drops, and
// the layout of a segment test's scores over its segments' sizes made in
// one step.
#include "common.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace plotvane::charts {

namespace {

// Percent value of "12%" (or a number taken as percent).
double percent_of(handle v, double fallback) {
    if (v.is_none()) return fallback;
    if (PyUnicode_Check(v.ptr())) {
        std::string s = nb::cast<std::string>(v);
        if (!s.empty() && s.back() == '%') s.pop_back();
        try {
            return std::stod(s);
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return nb::cast<double>(kit::to_float(v));
}

std::string pct(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g%%", v);
    return buf;
}

bool same_span(handle a, handle b) {
    return nb::cast<double>(kit::to_float(a[0])) == nb::cast<double>(kit::to_float(b[0])) &&
           nb::cast<double>(kit::to_float(a[1])) == nb::cast<double>(kit::to_float(b[1]));
}

bool share_mode(handle v, const char* group) {
    if (v.is_none()) return false;
    if (PyBool_Check(v.ptr())) return truthy(v);
    std::string s = nb::cast<std::string>(nb::str(v));
    return s == "all" || s == group;
}

// Pixels a chart drawn at the left edge of a layout needs left of its plot:
// its y axis labels and name, and the first label of its x axis (which a
// rotation swings to the left).  Read from the chart's own axes (their label
// sizes) and its rendered axes (names, gaps, rotation, visibility).
double left_room_px(handle child, handle rendered) {
    auto label_chars = [&](const char* which, size_t k) -> long {
        object own = nb::getattr(child, which, nb::none());
        if (own.is_none() || !PyList_Check(own.ptr()) || k >= nb::len(own)) return 4;
        return nb::cast<long>(get(own[k], "_label_chars", py_int(4)));
    };
    double room = 0.0;
    size_t k = 0;
    for (handle a : as_list(rendered["yAxis"])) {
        size_t idx = k++;
        if (!truthy(get(a, "show", py_bool(true)))) continue;
        if (kit::str_of(get(a, "position", py_str("left"))) == "right") continue;
        double labels = labels_shown(a) ? 7.0 * (double) label_chars("yAxis", idx) + 8.0 : 0.0;
        double need = labels;
        std::string loc = kit::str_of(get(a, "nameLocation", py_str("middle")));
        object axis_name = get(a, "name", py_str(""));
        if (!axis_name.is_none() && !kit::str_of(axis_name).empty() && (loc == "middle" || loc == "center")) {
            object gap = get(a, "nameGap", py_int(20));
            double g = PyNumber_Check(gap.ptr()) ? nb::cast<double>(kit::to_float(gap)) : 20.0;
            need = std::max(labels, g + 16.0);
        }
        room = std::max(room, need);
    }
    k = 0;
    for (handle a : as_list(rendered["xAxis"])) {
        size_t idx = k++;
        if (!labels_shown(a)) continue;
        double rotate = label_rotation(a);
        object al = get(a, "axisLabel");
        double chars = (double) label_chars("xAxis", idx);
        object data = get(a, "data");
        if (PyList_Check(data.ptr()) && nb::len(data) > 0) chars = (double) kit::str_of(data[0]).size();
        if (!al.is_none() && PyDict_Check(al.ptr()) && PyLong_Check(get(al, "shorten").ptr()))
            chars = std::min(chars, (double) nb::cast<long>(get(al, "shorten")));
        double rad = std::fabs(rotate) * 3.14159265358979 / 180.0;
        // A rotated label ends at its tick: it reaches left by its length.
        double reach = rotate > 0.0 ? 6.5 * chars * std::cos(rad) : 3.5 * chars;
        room = std::max(room, reach);
    }
    return std::max(room + 10.0, 30.0);
}

bool plain_chart_type(handle chart) {
    PyObject* t = (PyObject*) Py_TYPE(chart.ptr());
    return t == handles.chart_cls.ptr() || t == handles.figure_cls.ptr();
}

// The series of all charts of a layout, for its legend.
nb::list child_series_of(const nb::list& charts) {
    nb::list out;
    for (handle ch : charts)
        for (handle s : as_list(nb::getattr(ch, "series", nb::list()))) out.append(s);
    return out;
}

// `final`: the caller drops the layout and its charts after this render (see
// render_final); charts of the package's own types then give their series up
// to the options.
object render_subplots(handle self, bool final = false) {
    nb::list charts = as_list(attr(self, "charts"));
    size_t n = nb::len(charts);
    for (handle ch : charts)
        if (!plain_chart_type(ch)) final = false;
    // Read before the charts give their series up.
    SeriesNames names;
    if (final) names = SeriesNames::read_now(child_series_of(charts));
    nb::list grid_spec = to_list(attr(self, "subplots_grid"));
    if (nb::len(grid_spec) != 2) kit::raise(PyExc_ValueError, "subplots_grid must hold two numbers");
    double gx = nb::cast<double>(kit::to_float(grid_spec[0])), gy = nb::cast<double>(kit::to_float(grid_spec[1]));
    object positions = attr(self, "subplots_position");
    nb::list pos;
    if (positions.is_none()) {
        // Row by row over the cells of the grid.
        long across = std::max(1L, (long) gx);
        for (size_t i = 0; i < n; ++i) {
            long cxi = (long) i % across, cyi = (long) i / across;
            nb::list a, b, p;
            a.append(float_or_none((double) cxi));
            a.append(float_or_none((double) cxi + 1));
            b.append(float_or_none((double) cyi));
            b.append(float_or_none((double) cyi + 1));
            p.append(a);
            p.append(b);
            pos.append(p);
        }
    } else {
        pos = to_list(positions);
        if (nb::len(pos) != n) kit::raise(PyExc_ValueError, "SubPlots: subplots_position needs one position per chart");
    }
    nb::dict d = common_entries(self);
    object frame = attr(self, "grid");
    nb::list rendered;
    bool named_y = false, colour_scale = !nb::getattr(self, "visualMap", nb::none()).is_none();
    for (size_t i = 0; i < n; ++i) {
        object cd = final ? render_plain_chart(charts[i], true) : object(nb::borrow(charts[i]).attr("render")());
        rendered.append(cd);
        for (handle a : as_list(cd["yAxis"]))
            if (truthy(get(a, "show", py_bool(true))) && nb::len(nb::str(get(a, "name", py_str("")))) > 0) named_y = true;
        if (!cd["visualMap"].is_none()) colour_scale = true;
    }
    // Margins of the whole layout: room for axis names on the left and for
    // a colour scale on the right.
    double L = percent_of(get(frame, "left"), named_y ? 12.0 : 8.0);
    // Without a left margin of the caller's, cells at the left edge get one in
    // pixels, room for their labels and axis names at any drawn width.
    bool left_in_px = get(frame, "left").is_none();
    double left_px = 0.0;
    if (left_in_px)
        for (size_t i = 0; i < n; ++i) {
            object p = pos[i];
            if (nb::cast<double>(kit::to_float(p[0][0])) == 0.0)
                left_px = std::max(left_px, left_room_px(charts[i], rendered[i]));
        }
    double Rr = percent_of(get(frame, "right"), colour_scale ? 14.0 : 8.0);
    double T = percent_of(get(frame, "top"), title_shown(self) ? 12.0 : 8.0), Bm = percent_of(get(frame, "bottom"), 10.0);
    bool contain = truthy(get(frame, "containLabel", py_bool(false)));
    double fw = 100.0 - L - Rr, fh = 100.0 - T - Bm;
    long labelled = 0;
    nb::list grids, xs, ys, series, graphic;
    object vm_out = nb::none();
    bool legend_any = false;
    bool all_axis = true;
    object composite_precision = get(attr(self, "tooltip"), "precision", py_int(4));
    object sharex = attr(self, "sharex"), sharey = attr(self, "sharey");
    for (size_t i = 0; i < n; ++i) {
        object child = charts[i];
        object cd = rendered[i];
        object p = pos[i];
        double x0 = nb::cast<double>(kit::to_float(p[0][0])), x1 = nb::cast<double>(kit::to_float(p[0][1]));
        double y0 = nb::cast<double>(kit::to_float(p[1][0])), y1 = nb::cast<double>(kit::to_float(p[1][1]));
        nb::dict g;
        if (left_in_px && x0 == 0.0) {
            g["left"] = py_int(std::lround(left_px));
            g["right"] = nb::str(pct(100.0 - (L + x1 / gx * fw)).c_str());
        } else {
            g["left"] = nb::str(pct(L + x0 / gx * fw).c_str());
            g["width"] = nb::str(pct((x1 - x0) / gx * fw).c_str());
        }
        g["top"] = nb::str(pct(T + y0 / gy * fh).c_str());
        g["height"] = nb::str(pct((y1 - y0) / gy * fh).c_str());
        g["containLabel"] = py_bool(contain);
        // A cell of category rows needs a line per label: the layout is as
        // high as its densest cell asks.
        double share = (y1 - y0) / gy * fh / 100.0;
        for (handle a : as_list(cd["yAxis"]))
            if (share > 0.0 && category_axis_of(a) && labels_shown(a))
                labelled = std::max(labelled, std::min(kMostLabelledHeight,
                                                       (long) std::ceil((double) nb::len(get(a, "data")) * kLabelRowPx / share)));
        size_t gi = nb::len(grids);
        grids.append(g);
        size_t xoff = nb::len(xs), yoff = nb::len(ys), soff = nb::len(series);
        // Shared axes: a chart that is not the first of its row (column)
        // keeps its y (x) axis but shows no labels or name there.
        bool hide_y = false, hide_x = false;
        for (size_t j = 0; j < i; ++j) {
            if (share_mode(sharey, "row") && same_span(pos[j][1], p[1])) hide_y = true;
            if (share_mode(sharex, "col") && same_span(pos[j][0], p[0])) hide_x = true;
        }
        auto place_axes = [&](const char* which, bool hide, nb::list& out) {
            for (handle a : as_list(cd[which])) {
                a["gridIndex"] = py_int((long) gi);
                if (hide) {
                    a["name"] = py_str("");
                    sub(a, "axisLabel")["show"] = py_bool(false);
                }
                out.append(a);
            }
        };
        place_axes("xAxis", hide_x, xs);
        place_axes("yAxis", hide_y, ys);
        bool explicit_precision = truthy(nb::getattr(child, "_precision_set", py_bool(false)));
        object child_precision = explicit_precision ? get(cd["tooltip"], "precision", py_int(4)) : composite_precision;
        std::string trig = nb::cast<std::string>(nb::str(get(cd["tooltip"], "trigger", py_str("item"))));
        if (trig != "axis") all_axis = false;
        for (handle s : as_list(cd["series"])) {
            s["xAxisIndex"] = py_int(nb::cast<long>(get(s, "xAxisIndex", py_int(0))) + (long) xoff);
            s["yAxisIndex"] = py_int(nb::cast<long>(get(s, "yAxisIndex", py_int(0))) + (long) yoff);
            nb::dict tip = has(s, "tooltip") && PyDict_Check(get(s, "tooltip").ptr()) ? nb::borrow<nb::dict>(get(s, "tooltip"))
                                                                                      : nb::dict();
            if (!has(tip, "precision")) tip["precision"] = child_precision;
            s["tooltip"] = tip;
            series.append(s);
        }
        object cvm = cd["visualMap"];
        if (!cvm.is_none() && vm_out.is_none()) {
            nb::list idx;
            object own = get(cvm, "seriesIndex");
            if (!own.is_none()) {
                for (handle k : to_list(own)) idx.append(py_int(nb::cast<long>(k) + (long) soff));
            } else {
                for (size_t k = soff; k < nb::len(series); ++k) idx.append(py_int((long) k));
            }
            cvm["seriesIndex"] = idx;
            vm_out = cvm;
        }
        if (has(cd, "legend")) legend_any = true;
        // A chart's own title sits above its grid.
        std::string own_title = nb::cast<std::string>(nb::str(get(cd["title"], "text", py_str(""))));
        if (!own_title.empty() && truthy(get(cd["title"], "show", py_bool(true)))) {
            object composite_title = nb::getattr(self, "title", nb::none());
            bool same = !composite_title.is_none() &&
                        nb::cast<std::string>(nb::str(get(composite_title, "text", py_str("")))) == own_title;
            if (!same) {
                nb::dict st;
                st["text"] = nb::str(own_title.c_str());
                st["fontSize"] = py_int(13);
                st["fill"] = py_str("#333");
                nb::dict gr;
                gr["type"] = py_str("text");
                gr["left"] = g["left"];
                gr["top"] = nb::str(pct(std::max(0.0, T + y0 / gy * fh - 4.0)).c_str());
                gr["style"] = st;
                graphic.append(gr);
            }
        }
        if (has(cd, "graphic"))
            for (handle gr : as_list(cd["graphic"])) graphic.append(gr);
    }
    object vm_own = nb::getattr(self, "visualMap", nb::none());
    if (!vm_own.is_none()) {
        if (vm_out.is_none()) {
            // No chart has a colour scale: one over all series of the layout.
            nb::dict v;
            v["type"] = py_str("continuous");
            v["show"] = py_bool(true);
            v["calculable"] = py_bool(true);
            v["orient"] = py_str("vertical");
            nb::dict in_range;
            in_range["color"] = to_list(handles.config.attr("DEFAULT_SQUENCIAL_PALETTE"));
            v["inRange"] = in_range;
            for (auto kv : nb::borrow<nb::dict>(plain(vm_own))) v[kv.first] = kv.second;
            vm_out = v;
        } else {
            for (auto kv : nb::borrow<nb::dict>(plain(vm_own))) vm_out[kv.first] = kv.second;
        }
    }
    if (!vm_out.is_none()) {
        vm_out["right"] = py_int(10);
        vm_out["top"] = nb::str(pct(T).c_str());
    }
    d["visualMap"] = vm_out;
    nb::dict frame_out;
    frame_out["left"] = nb::str(pct(L).c_str());
    frame_out["right"] = nb::str(pct(Rr).c_str());
    frame_out["top"] = nb::str(pct(T).c_str());
    frame_out["bottom"] = nb::str(pct(Bm).c_str());
    frame_out["containLabel"] = py_bool(contain);
    d["grid"] = frame_out;
    // ECharts takes several grids as a list; the top-level "grid" stays the
    // frame of the whole layout (a mapping, as single charts have), and the
    // grids of the cells come through the default media option, which
    // ECharts merges over it.
    nb::dict media_option;
    media_option["grid"] = grids;
    nb::dict media;
    media["option"] = media_option;
    nb::list medias;
    medias.append(media);
    d["media"] = medias;
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    d["series"] = series;
    fit_axes_to_marked_lines(d);
    if (labelled > 0) d["min_height"] = py_int(labelled);
    nb::dict tip = nb::borrow<nb::dict>(d["tooltip"]);
    if (!truthy(attr(self, "_trigger_set"))) tip["trigger"] = py_str(all_axis ? "axis" : "item");
    if (!final) names = SeriesNames::of(child_series_of(charts));
    object legend = nb::getattr(self, "legend", nb::none());
    if (legend.is_none() && legend_any) {
        d["legend"] = plain(grouped_legend(names.get()));
    }
    finish_entries(self, d, names, graphic);
    return d;
}

// The options that this sequence renders (the step line of a segment test's
// scores above the bars of its segments' sizes), made in one step, without
// the chart objects and the copies their rendering makes:
//   main = lineplot(x, y, names=names); main.set_xaxis(lim=[0, 1])
//   main.set_yaxis(axis_name=metric); main.xAxis[0].show = False
//   main.yAxis[0].axisLine = {"show": False}
//   main.add_hline(threshold, line_type="dashed", color="red")  (a threshold that is not None)
//   main.set_tooltip(precision=4)
//   bars = barplot(x=ticks, y=counts, orient="vertical")
//   bars.set_xaxis(axis_name=feature_name, axis_label_rotate=20)
//   bars.set_yaxis(axis_name="Counts", split_number=2); bars.set_tooltip(precision=0)
//   layout = SubPlots([main, bars], subplots_grid=[10, 10],
//                     subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
//   layout.set_title(title); _render_final(layout)
// `names` is a list of one text per point.
// The keys of the options made in one step, each text made once.
PyObject* option_key(const char* text) {
    static std::unordered_map<const char*, PyObject*>* made = new std::unordered_map<const char*, PyObject*>();
    auto at = made->find(text);
    if (at != made->end()) return at->second;
    PyObject* k = PyUnicode_InternFromString(text);
    if (!k) throw nb::python_error();
    made->emplace(text, k);  // kept for the process
    return k;
}

nb::dict dict_of(std::initializer_list<std::pair<const char*, handle>> items) {
    nb::dict d;
    for (auto& kv : items)
        if (PyDict_SetItem(d.ptr(), option_key(kv.first), kv.second.ptr()) != 0) throw nb::python_error();
    return d;
}

void set_item(nb::dict& d, const char* k, handle v) {
    if (PyDict_SetItem(d.ptr(), option_key(k), v.ptr()) != 0) throw nb::python_error();
}

// The values of a 1-D float64 array as they are (as_float would copy them),
// anything else as as_float reads it.
object float64_values(handle v, const char* what) {
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject*) handles.ndarray.ptr())) {
        kit::Array1<double> view;
        if (nb::try_cast<kit::Array1<double>>(v, view, false)) return nb::borrow(v);
    }
    return as_float(v, what);
}

// Whether text_list(v) is v itself, entry for entry: a list of texts, none
// ending in a null character (which NumPy's texts drop).
bool plain_texts(handle v) {
    if (!PyList_CheckExact(v.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
        PyObject* t = PyList_GET_ITEM(v.ptr(), i);
        if (!PyUnicode_CheckExact(t)) return false;
        Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        if (len > 0 && PyUnicode_READ_CHAR(t, len - 1) == 0) return false;
    }
    return true;
}

// plain() of a 1-D float64 column: its numbers, None for the others.
nb::list plain_numbers(const kit::Column<double>& c) {
    PyObject* out = PyList_New((Py_ssize_t) c.size);
    if (!out) throw nb::python_error();
    nb::list l = nb::steal<nb::list>(out);
    for (size_t i = 0; i < c.size; ++i) PyList_SET_ITEM(out, (Py_ssize_t) i, float_or_none(c.data[i]).release().ptr());
    return l;
}

// pct(v) as a text object; the few layouts drawn over and over ask for the
// same ones.
handle percent_text(double v) {
    struct Made {
        double v;
        PyObject* text;
    };
    static std::vector<Made>* made = new std::vector<Made>();  // kept for the process
    for (const Made& m : *made)
        if (std::memcmp(&m.v, &v, sizeof v) == 0) return m.text;
    PyObject* t = PyUnicode_FromString(pct(v).c_str());
    if (!t) throw nb::python_error();
    if (made->size() >= 64) {
        Py_DECREF(made->front().text);
        made->erase(made->begin());
    }
    made->push_back(Made{v, t});
    return t;
}

object scores_over_sizes(handle x_in, handle y_in, handle names, handle ticks, handle counts, handle feature_name,
                         handle title, handle threshold, handle metric) {
    auto d_of = [](std::initializer_list<std::pair<const char*, handle>> items) { return dict_of(items); };
    // The line: its points and the hints of its axes, as lineplot takes them.
    object xv = float64_values(x_in, "lineplot: x"), yv = float64_values(y_in, "lineplot: y");
    auto xc = kit::column<double>(xv), yc = kit::column<double>(yv);
    const size_t n = yc.size;
    if (xc.size != n) kit::raise(PyExc_ValueError, "lineplot: x and y must have the same length");
    if (!PyList_CheckExact(names.ptr()) || (size_t) PyList_GET_SIZE(names.ptr()) != n)
        kit::raise(PyExc_ValueError, "lineplot: names must have the same length as x and y");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), i)))
            kit::raise(PyExc_TypeError, "names must be a list of texts");
    core::Range xr = core::finite_range(xc.data, xc.size), yr = core::finite_range(yc.data, yc.size);
    const long x_chars = value_label_chars(xr.lo, xr.hi), y_chars = value_label_chars(yr.lo, yr.hi);
    PyObject* list = PyList_New((Py_ssize_t) n);
    if (!list) throw nb::python_error();
    object points = nb::steal(list);
    {
        object last_x, last_y;
        CollectorPaused paused;
        const std::vector<PyObject*>* xs = shared_x(xc.data, n);
        for (size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(list, (Py_ssize_t) i,
                            number_point(xc.data[i], yc.data[i], last_x, last_y, PyList_GET_ITEM(names.ptr(), i),
                                         xs ? (*xs)[i] : nullptr));
    }
    PyObject_GC_UnTrack(list);  // its points only (see number_point)
    // The bars, as barplot takes them.
    object cv = float64_values(counts, "barplot: y");
    nb::list categories = plain_texts(ticks) ? to_list(ticks) : text_list(ticks);
    auto cc = kit::column<double>(cv);
    nb::list values = plain_numbers(cc);
    if (nb::len(values) != nb::len(categories)) kit::raise(PyExc_ValueError, "barplot: x and y must have the same length");
    nb::list bars;
    for (handle v : values) bars.append(d_of({{"value", v}, {"itemStyle", nb::dict()}}));
    // The count axis starts at zero, as barplot's hint has it.
    core::Range cr = core::finite_range(cc.data, cc.size);
    if (cr.count) {
        cr.lo = std::min(cr.lo, 0.0);
        cr.hi = std::max(cr.hi, 0.0);
    }
    const long count_chars = value_label_chars(cr.lo, cr.hi), tick_chars = text_label_chars(categories);

    auto label_box = [&]() { return d_of({{"hideOverlap", py_bool(true)}}); };
    auto axis_line = [&](bool shown) {
        nb::dict l;
        if (!shown) set_item(l, "show", py_bool(false));
        set_item(l, "onZero", py_bool(false));
        return l;
    };
    const long line_x_gap = name_gap(x_chars, 0.0, false);
    long line_y_gap = name_gap(y_chars, 0.0, true);
    const long bar_x_gap = name_gap(tick_chars, 20.0, false), bar_y_gap = name_gap(count_chars, 0.0, true);
    object metric_name = metric.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(metric));
    object feature = feature_name.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(feature_name));

    nb::dict xa0 = d_of({{"type", handle(option_key("value"))}, {"name", handle(option_key(""))},
                         {"nameLocation", handle(option_key("middle"))}, {"scale", py_bool(true)},
                         {"axisLabel", label_box()}, {"min", py_int(0)}, {"max", py_int(1)}, {"show", py_bool(false)},
                         {"axisLine", axis_line(true)}, {"nameGap", py_int(line_x_gap)}});
    nb::dict ya0 = d_of({{"type", handle(option_key("value"))}, {"name", metric_name},
                         {"nameLocation", handle(option_key("middle"))}, {"scale", py_bool(true)},
                         {"axisLabel", label_box()}, {"axisLine", axis_line(false)}, {"nameGap", py_int(line_y_gap)}});
    nb::dict rotated = d_of({{"hideOverlap", py_bool(true)}, {"rotate", py_int(20)}});
    nb::dict xa1 = d_of({{"type", handle(option_key("category"))}, {"name", feature}, {"nameLocation", handle(option_key("middle"))},
                         {"data", to_list(categories)}, {"axisLabel", rotated}, {"axisLine", axis_line(true)},
                         {"nameGap", py_int(bar_x_gap)}, {"gridIndex", py_int(1)}});
    nb::dict ya1 = d_of({{"type", handle(option_key("value"))}, {"name", handle(option_key("Counts"))},
                         {"nameLocation", handle(option_key("middle"))}, {"scale", py_bool(false)},
                         {"axisLabel", label_box()}, {"splitNumber", py_int(2)}, {"axisLine", axis_line(true)},
                         {"nameGap", py_int(bar_y_gap)}, {"gridIndex", py_int(1)}});

    nb::dict line = d_of({{"type", handle(option_key("line"))}, {"name", handle(option_key(""))}, {"data", points},
                          {"showSymbol", py_bool(false)},
                          {"connectNulls", py_bool(false)},
                          {"encode", d_of({{"x", py_int(0)}, {"y", py_int(1)}, {"itemName", py_int(2)}, {"tooltip", py_int(1)}})}});
    if (!threshold.is_none()) {
        nb::list none2;
        none2.append(handle(option_key("none")));
        none2.append(handle(option_key("none")));
        nb::list marks;
        marks.append(d_of({{"yAxis", plain(threshold)},
                           {"lineStyle", d_of({{"type", handle(option_key("dashed"))}, {"color", handle(option_key("red"))}})},
                           {"label", d_of({{"show", py_bool(false)}})}}));
        set_item(line, "markLine", d_of({{"symbol", none2}, {"silent", py_bool(true)}, {"data", marks}}));
    }
    if (!threshold.is_none()) {
        // The score axis stretches to the threshold when the scores do not
        // reach it (fit_axes_to_marked_lines on the line chart's own options,
        // as its rendering does before the layout places it: its values are
        // the finite scores).  Its name moves clear of the ticks of the
        // wider range.
        const double at = finite_or_nan(plain(threshold));
        if (!std::isnan(at) && yr.count > 0 && !(at >= yr.lo && at <= yr.hi)) {
            double a = std::min(yr.lo, at), b = std::max(yr.hi, at);  // a scaled axis: zero need not show
            const double pad = (b - a) * 0.05;
            if (at > yr.hi) b += pad;
            if (at < yr.lo) a -= pad;
            nice_range(a, b);
            set_item(ya0, "min", float_or_none(a));
            set_item(ya0, "max", float_or_none(b));
            const long wanted = name_gap(value_label_chars(a, b), 0.0, true);
            if (wanted > line_y_gap) {
                line_y_gap = wanted;
                set_item(ya0, "nameGap", py_int(line_y_gap));
            }
        }
    }
    set_item(xa0, "gridIndex", py_int(0));
    set_item(ya0, "gridIndex", py_int(0));
    set_item(line, "xAxisIndex", py_int(0));
    set_item(line, "yAxisIndex", py_int(0));
    set_item(line, "tooltip", d_of({{"precision", py_int(4)}}));
    nb::dict bar = d_of({{"type", handle(option_key("bar"))}, {"name", handle(option_key(""))}, {"x_value", categories}, {"data", bars},
                         {"xAxisIndex", py_int(1)}, {"yAxisIndex", py_int(1)}, {"tooltip", d_of({{"precision", py_int(0)}})}});

    // The layout (render_subplots): every value axis has a name ("Counts").
    object title_text = title.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(title));
    const bool titled = !kit::str_of(title_text).empty();
    const double L = 12.0, Rr = 8.0, T = titled ? 12.0 : 8.0, Bm = 10.0, gx = 10.0, gy = 10.0;
    const double fw = 100.0 - L - Rr, fh = 100.0 - T - Bm;
    // Room on the left for the labels and names of the axes of both charts
    // (left_room_px of each).
    auto y_room = [](long chars, bool named, long gap) {
        double labels = 7.0 * (double) chars + 8.0;
        return named ? std::max(labels, (double) gap + 16.0) : labels;
    };
    const double main_room = std::max(y_room(y_chars, !kit::str_of(metric_name).empty(), line_y_gap) + 10.0, 30.0);
    double bar_room = y_room(count_chars, true, bar_y_gap);
    {
        double chars = (double) tick_chars;
        if (nb::len(categories) > 0) chars = (double) kit::str_of(categories[0]).size();
        const double rad = 20.0 * 3.14159265358979 / 180.0;
        bar_room = std::max(bar_room, 6.5 * chars * std::cos(rad));
    }
    bar_room = std::max(bar_room + 10.0, 30.0);
    const double left_px = std::max(std::max(0.0, main_room), bar_room);
    auto cell = [&](double x1, double y0, double y1) {
        return d_of({{"left", py_int(std::lround(left_px))}, {"right", nb::borrow(percent_text(100.0 - (L + x1 / gx * fw)))},
                     {"top", nb::borrow(percent_text(T + y0 / gy * fh))},
                     {"height", nb::borrow(percent_text((y1 - y0) / gy * fh))}, {"containLabel", py_bool(false)}});
    };
    nb::list grids;
    grids.append(cell(10.0, 0.0, 6.0));
    grids.append(cell(10.0, 6.5, 9.0));

    nb::dict d;
    set_item(d, "chart_id", nb::str(new_chart_id().c_str()));
    object cfg = nb::borrow(handles.config);
    set_item(d, "figsize", d_of({{"width", plain(cfg.attr("DEFAULT_WIDTH"))}, {"height", plain(cfg.attr("DEFAULT_HEIGHT"))}}));
    set_item(d, "auto_size", py_bool(true));
    set_item(d, "style", nb::dict());
    set_item(d, "title", d_of({{"text", title_text}, {"left", handle(option_key("center"))}, {"top", py_int(5)},
                               {"textStyle", d_of({{"fontSize", py_int(15)}})}}));
    set_item(d, "tooltip", d_of({{"show", py_bool(true)}, {"trigger", handle(option_key("axis"))},
                                 {"precision", py_int(4)}, {"confine", py_bool(true)}}));
    set_item(d, "visualMap", nb::none());
    set_item(d, "grid", d_of({{"left", nb::borrow(percent_text(L))}, {"right", nb::borrow(percent_text(Rr))},
                      {"top", nb::borrow(percent_text(T))}, {"bottom", nb::borrow(percent_text(Bm))},
                      {"containLabel", py_bool(false)}}));
    nb::list medias;
    medias.append(d_of({{"option", d_of({{"grid", grids}})}}));
    set_item(d, "media", medias);
    nb::list xs, ys, series;
    xs.append(xa0);
    xs.append(xa1);
    ys.append(ya0);
    ys.append(ya1);
    series.append(line);
    series.append(bar);
    set_item(d, "xAxis", xs);
    set_item(d, "yAxis", ys);
    set_item(d, "series", series);
    return d;
}

}  // namespace

void add_subplots(nb::module_& m) {
    // -- SubPlots -----------------------------------------------------------
    kit::ClassBuilder sb(m, "SubPlots", {nb::borrow(handles.chart_cls)},
                         "Several charts on one layout grid. `subplots_grid` = [cells across, cells down]; "
                         "`subplots_position` gives each chart [[left, right], [top, bottom]] in cells (fractions "
                         "allowed); without positions the charts fill the cells row by row.");
    sb.method("__init__", {arg("self"), arg("charts"), arg("subplots_grid", nullptr), arg("subplots_position", nullptr),
                           arg("sharex", nullptr), arg("sharey", nullptr)},
              [](Call& c) -> object {
                  init_chart(c.self(), "subplots");
                  nb::list charts = to_list(c["charts"]);
                  for (handle ch : charts)
                      if (!nb::hasattr(ch, "render")) kit::raise(PyExc_TypeError, "SubPlots takes a list of charts");
                  set_attr(c.self(), "charts", charts);
                  object grid = nb::borrow(c["subplots_grid"]);
                  if (grid.is_none()) {
                      nb::list g;
                      g.append(py_int((long) std::max<size_t>(1, nb::len(charts))));
                      g.append(py_int(1));
                      grid = g;
                  }
                  if (nb::len(grid) != 2) kit::raise(PyExc_ValueError, "subplots_grid must hold two numbers");
                  set_attr(c.self(), "subplots_grid", to_list(grid));
                  set_attr(c.self(), "subplots_position", c["subplots_position"]);
                  set_attr(c.self(), "sharex", c["sharex"]);
                  set_attr(c.self(), "sharey", c["sharey"]);
                  set_attr(c.self(), "_trigger_set", py_bool(false));
                  return nb::none();
              });
    auto forward_axis = [](const char* which) {
        return [which](Call& c) -> object {
            // Applies to the axis of every chart; with shared axes the
            // repeated names and labels are left out when rendering.
            for (handle ch : as_list(attr(c.self(), "charts"))) {
                nb::dict kw = c.as_kwargs();
                ch.attr(which)(**kw);
            }
            return nb::none();
        };
    };
    sb.method("set_xaxis", axis_params(), forward_axis("set_xaxis"), "Set the x axes of all charts (as set_xaxis).");
    sb.method("set_yaxis", axis_params(), forward_axis("set_yaxis"), "Set the y axes of all charts (as set_yaxis).");
    sb.method("add", {arg("self"), arg("chart"), arg("position", nullptr)}, [](Call& c) -> object {
        as_list(attr(c.self(), "charts")).append(c["chart"]);
        object pos = attr(c.self(), "subplots_position");
        if (!pos.is_none()) {
            if (c["position"].is_none()) kit::raise(PyExc_ValueError, "SubPlots.add needs a position");
            as_list(pos).append(c["position"]);
        }
        return nb::none();
    }, "Add a chart to the layout (with its position when the layout has positions).");
    sb.method("render", {arg("self")}, [](Call& c) -> object { return render_subplots(c.self()); },
              "The layout as one ECharts option dict.");
    handles.subplots_cls = kit::keep(sb.finish());
}

// The options of a chart that the caller drops (see render_plain_chart and
// render_subplots): its series move into the options.
object render_final(Call& c) {
    handle chart = c["chart"];
    if (Py_TYPE(chart.ptr()) == (PyTypeObject*) handles.subplots_cls.ptr()) return render_subplots(chart, true);
    if (plain_chart_type(chart)) return render_plain_chart(chart, true);
    return chart.attr("render")();
}

object build_scores_over_sizes(Call& c) {
    return scores_over_sizes(c["x"], c["y"], c["names"], c["ticks"], c["counts"], c["feature_name"], c["title"],
                             c["threshold"], c["metric"]);
}

}  // namespace plotvane::charts
