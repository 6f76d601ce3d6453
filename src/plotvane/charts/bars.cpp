// Bars: barplot (bars per category, side by side or stacked per label)
// and barstemplot (bars of contributions with their values written beside
// them and a stem per bar on a second value axis).
#include "common.h"

#include <cstdio>
#include <cstdlib>

namespace plotvane::charts {

namespace {

// Each bar gets an itemStyle dict of its own, so build_barstemplot can colour one bar through it
// without touching its neighbours.
object bar_item(handle value) { return option_dict({{"value", value}, {"itemStyle", option_dict()}}); }

}  // namespace

// Without a label column, all entries go into one series; with one, the rows are spread over a
// label by category table and each label becomes a series. Width, colour and value labels are then
// applied to whatever series came out, so both paths must fill `series` before that point.
object build_barplot(Call& c) {
    object x = nb::borrow(c["x"]), y = nb::borrow(c["y"]), label = nb::borrow(c["label"]);
    bool horizontal = is_horizontal(c["orient"]);
    object chart = new_chart("bar");
    object yv = as_float(y, "barplot: y");
    nb::list series = as_list(attr(chart, "series"));
    nb::list categories;
    if (!is_label_column(label)) {
        // One bar per entry, in the order given.
        categories = text_list(x);
        nb::list data;
        // The copy made by plain turns NaN into None, which ECharts draws as a gap, so a missing y
        // still takes up its category.
        nb::list values = as_list(plain(yv));
        if (nb::len(values) != nb::len(categories))
            kit::raise(PyExc_ValueError, "barplot: x and y must have the same length");
        for (handle v : values) data.append(bar_item(v));
        object s = option_dict({{"type", py_str("bar")}, {"name", label_name(label)},
                       {"x_value", categories}, {"data", data}});
        series.append(s);
    } else {
        // One series per label; categories in order of first appearance.
        Groups cat = factorize(x), lab = factorize(label);
        categories = cat.names;
        size_t nc = cat.count, nl = lab.count;
        auto cc = kit::column<int64_t>(cat.codes);
        auto lc = kit::column<int64_t>(lab.codes);
        auto yc = kit::column<double>(yv);
        if (cc.size != yc.size || lc.size != yc.size)
            kit::raise(PyExc_ValueError, "barplot: x, y and label must have the same length");
        // One row of nc slots per label: with 3 categories, label 1 and category 2 share slot 1 *
        // 3 + 2 = 5. Slots start as NaN, so a pair that no row mentions becomes None and every
        // series keeps one entry per category, in step with the axis.
        std::vector<double> table(nc * nl, std::nan(""));
        // Rows with a negative category or label code are passed over, since the code could not
        // index the table. When a pair occurs more than once, the last row's y stays.
        for (size_t i = 0; i < yc.size; ++i)
            if (cc.data[i] >= 0 && lc.data[i] >= 0) table[(size_t) lc.data[i] * nc + (size_t) cc.data[i]] = yc.data[i];
        std::string multiple = nb::cast<std::string>(nb::str(c["multiple"]));
        for (size_t l = 0; l < nl; ++l) {
            nb::list data;
            for (size_t k = 0; k < nc; ++k) data.append(bar_item(float_or_none(table[l * nc + k])));
            object s = option_dict({{"type", py_str("bar")}, {"name", lab.names[l]}, {"x_value", categories}, {"data", data}});
            // ECharts piles up series that carry the same stack name; without one they stand side
            // by side.
            if (multiple == "stack" || multiple == "fill") s["stack"] = py_str("total");
            series.append(s);
        }
    }
    if (!c["bar_width"].is_none())
        for (handle s : series) s["barWidth"] = c["bar_width"];
    // The colour is set on the series, not on its bars, so an itemStyle colour that a caller gives
    // to a single bar still wins over it.
    if (!c["color"].is_none())
        for (handle s : series) sub(s, "itemStyle")["color"] = c["color"];
    if (truthy(c["show_label"]))
        for (handle s : series) s["label"] = option_dict({{"show", py_bool(true)}, {"position", py_str(horizontal ? "right" : "top")}});
    object cat_axis = category_axis(categories);
    object val_axis = value_axis(false);
    set_value_axis_hint(val_axis, yv, true);
    set_oriented_axes(chart, cat_axis, val_axis, horizontal);
    sub(attr(chart, "tooltip"), "axisPointer")["type"] = py_str("shadow");
    // Triggering on the axis shows the values of all labels of a category in one tooltip, and the
    // shadow pointer shades that category's whole band.
    attr(chart, "tooltip")["trigger"] = py_str("axis");
    return chart;
}

namespace {

// A number as a label beside a bar: four significant digits ("52.17",
// "0.7031"), large values whole ("123457").
std::string short_number(double v) {
    char buf[64];
    // From 1e4 up to 1e15 the "%.4g" form would switch to an exponent: 123456.7 would read
    // "1.235e+05" instead of "123457". Beyond that range whole digits get too long, so 2.5e15
    // stays "2.5e+15".
    if (std::isfinite(v) && std::fabs(v) >= 1e4 && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// A value shown beside a bar, its numbers written short: a number, a
// sequence of values, or a text of values joined by ", " (each part that
// reads whole as a number is shortened, other text stays).
nb::str short_value_text(handle v) {
    // Python's bool is a subclass of int and passes PyLong_Check, so it is ruled out here and ends
    // up as the text "True" or "False".
    if ((PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) && !PyBool_Check(v.ptr()))
        return nb::str(short_number(nb::cast<double>(kit::to_float(v))).c_str());
    if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) {
        std::string out;
        // Each part goes through this function again, so the tuple (52.7742, "a") gives "52.77, a"
        // and nested sequences come out as one flat text.
        for (handle part : v) out += (out.empty() ? "" : ", ") + kit::str_of(short_value_text(part));
        return nb::str(out.c_str());
    }
    std::string text = kit::str_of(nb::str(v)), out;
    size_t at = 0;
    while (true) {
        size_t end = text.find(", ", at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Decimal numerals only (no "inf", no hexadecimal).
        bool numeral = !part.empty() && part.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                       part.find_first_of("0123456789") != std::string::npos;
        char* stop = nullptr;
        double d = numeral ? std::strtod(part.c_str(), &stop) : 0.0;
        // The character test alone lets "1-2" through; strtod stops at the "-", so the part stays
        // text. "1e999" overflows to infinity and stays as written too. The text
        // "52.774267678558765, 0.7031492297948334" becomes "52.77, 0.7031".
        bool number = numeral && stop && *stop == '\0' && std::isfinite(d);
        out += number ? short_number(d) : part;
        if (end == std::string::npos) break;
        out += ", ";
        at = end + 2;
    }
    return nb::str(out.c_str());
}

}  // namespace

// Bars use the first value axis and stems the second. Both loops also gather the largest finite
// magnitude, which sets the axis limits at the end, so the axes can only be built after the bars
// and stems.
object build_barstemplot(Call& c) {
    std::string orient = nb::cast<std::string>(nb::str(c["orient"]));
    // Only "vertical" and "v" turn the bars upright and any other text means horizontal, the
    // reverse of the fallback in is_horizontal, because horizontal is the default here.
    bool horizontal = !(orient == "vertical" || orient == "v");
    nb::list names = text_list(c["x"]);
    object yv = as_float(c["y"], "barstemplot: y");
    size_t n = nb::len(names);
    if (length_of(yv) != n) kit::raise(PyExc_ValueError, "barstemplot: x and y must have the same length");
    object chart = new_chart("barstem");
    nb::list series = as_list(attr(chart, "series"));
    nb::list values = as_list(plain(yv));
    nb::list data;
    object shown_values = nb::borrow(c["value"]);
    nb::list value_texts;
    if (!shown_values.is_none()) {
        // Flattening comes before the count, so a column of shape (n, 1) passes as n values, while
        // an array of n pairs is rejected.
        object va = asarray(shown_values).attr("reshape")(-1);
        if (nb::cast<size_t>(va.attr("size")) != n)
            kit::raise(PyExc_ValueError, "barstemplot: value must have the same length as x");
        if (numeric(va)) {
            auto vc = kit::column<double>(va.attr("astype")("float64"));
            for (size_t i = 0; i < n; ++i) value_texts.append(nb::str(short_number(vc.data[i]).c_str()));
        } else {
            // Mixed values (numbers, texts, the pairs of an interaction as a
            // text "52.774267678558765, 0.7031492297948334" or a tuple): each
            // number in them written short.
            for (handle v : as_list(va.attr("tolist")())) value_texts.append(short_value_text(v));
        }
    }
    auto yc = kit::column<double>(yv);
    double ymax = 0.0;
    // Infinite and missing values are left out, as one of them would spoil the axis limit for all
    // the other bars.
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(yc.data[i])) ymax = std::max(ymax, std::fabs(yc.data[i]));
    for (size_t i = 0; i < n; ++i) {
        object item = bar_item(values[i]);
        // The sign picks both the colour and the side of the label, which goes to the outer end of
        // the bar. A missing y counts as not negative.
        bool negative = std::isfinite(yc.data[i]) && yc.data[i] < 0;
        item["itemStyle"]["color"] = py_str(negative ? "#1f77b4" : "#d62728");
        if (!shown_values.is_none())
            item["label"] = option_dict({{"show", py_bool(true)},
                                {"position", py_str(horizontal ? (negative ? "left" : "right") : (negative ? "bottom" : "top"))},
                                {"formatter", nb::str("= ") + nb::str(value_texts[i])},
                                {"color", py_str("#555")}, {"fontSize", py_int(10)}});
        data.append(item);
    }
    series.append(option_dict({{"type", py_str("bar")}, {"name", py_str("Contribution")}, {"x_value", names}, {"data", data},
                      {"barWidth", py_str("60%")}}));
    object stem = nb::borrow(c["stem_value"]);
    double smax = 0.0;
    if (!stem.is_none()) {
        object sv = as_float(stem, "barstemplot: stem_value");
        if (length_of(sv) != n) kit::raise(PyExc_ValueError, "barstemplot: stem_value must have the same length as x");
        auto sc = kit::column<double>(sv);
        for (size_t i = 0; i < n; ++i) {
            if (std::isfinite(sc.data[i])) smax = std::max(smax, std::fabs(sc.data[i]));
            // One stem per bar: from zero to the stem value, at the bar's
            // position (the second coordinate, or the first when vertical).
            nb::list p0, p1, pts;
            // ECharts reads a point as [x, y] whatever the orientation. For bar 2 with stem value
            // 0.3 the stem runs from [0, 2] to [0.3, 2] when horizontal, and from [2, 0] to [2,
            // 0.3] when vertical.
            if (horizontal) {
                p0.append(float_or_none(0.0));
                p0.append(py_int((long) i));
                p1.append(float_or_none(sc.data[i]));
                p1.append(py_int((long) i));
            } else {
                p0.append(py_int((long) i));
                p0.append(float_or_none(0.0));
                p1.append(py_int((long) i));
                p1.append(float_or_none(sc.data[i]));
            }
            pts.append(p0);
            pts.append(p1);
            // Index 1 names the second value axis, which is an x axis when horizontal and a y axis
            // when vertical; the category axis has index 0. The raised z draws the stems over the
            // bars.
            series.append(option_dict({{"type", py_str("line")}, {"name", py_str("Coefficient")}, {"data", pts},
                              {"xAxisIndex", py_int(horizontal ? 1 : 0)}, {"yAxisIndex", py_int(horizontal ? 0 : 1)},
                              {"symbol", py_str("circle")}, {"symbolSize", py_int(6)}, {"showSymbol", py_bool(true)},
                              {"lineStyle", option_dict({{"color", py_str("#555")}, {"width", py_int(1)}, {"type", py_str("dashed")}})},
                              {"itemStyle", option_dict({{"color", py_str("#555")}})}, {"z", py_int(5)}}));
        }
    }
    // Symmetric value axes keep zero of the bars and of the stems aligned.
    // Value labels ("= 3.14") sit beyond the bar ends: the axis leaves them
    // room, the more the longer they are.
    size_t longest = 0;
    // The 2 stands for the "= " that the formatter puts before each text.
    for (handle t : value_texts) longest = std::max(longest, (size_t) nb::len(t) + 2);
    // A label of "0.7031" counts 8 characters with its prefix and gives 1.1 + 0.28 = 1.38 times
    // the largest bar. The extra is capped at 0.6, reached at 18 characters, so long texts cannot
    // squeeze the bars without limit.
    double room = longest ? 1.1 + std::min(0.6, 0.035 * (double) longest) : 1.1;
    auto symmetric_axis = [](double lim) {
        object a = value_axis(false);
        a["min"] = float_or_none(-lim);
        a["max"] = float_or_none(lim);
        a["_label_chars"] = py_int(value_label_chars(-lim, lim));
        return a;
    };
    object ca = category_axis(names);
    nb::list value_axes;
    // With no finite value other than zero the limit falls back to 1, since an axis from 0 to 0
    // would have no extent. The axis of the bars must come first, because the bars name no axis
    // index and so use 0.
    value_axes.append(symmetric_axis(ymax > 0 ? nice_ceil(ymax * room) : 1.0));
    if (!stem.is_none()) {
        object sa = symmetric_axis(smax > 0 ? nice_ceil(smax * 1.1) : 1.0);
        sa["name"] = py_str("Coefficient");
        sa["position"] = py_str(horizontal ? "top" : "right");
        // The two value axes have different scales, so a second set of grid lines would not match
        // the first.
        sa["splitLine"] = option_dict({{"show", py_bool(false)}});
        value_axes.append(sa);
    }
    nb::list cats;
    cats.append(ca);
    set_attr(chart, "xAxis", horizontal ? value_axes : cats);
    set_attr(chart, "yAxis", horizontal ? cats : value_axes);
    set_attr(chart, "_orient", py_str(horizontal ? "horizontal" : "vertical"));
    return chart;
}

}  // namespace plotvane::charts
