// Scatter and 3-D: scatterplot (points grouped or coloured, with trend
// curves), scatter3Dplot, and the fixed view in which a 3-D chart renders
// (its points projected, the box with its ticks and axis names).
#include "common.h"

#include <cstdio>

namespace plotvane::charts {

namespace {

// The value goes through Python's int() before the bounds 0 and 10000 are applied, so 7.9 is taken
// as 7. The builder's name is put in front of the argument's name so that an error tells which
// chart was being built.
long symbol_size(handle v, const char* builder) {
    return (long) kit::to_integer(nb::int_(v), (std::string(builder) + ": symbol_size").c_str(), 0, 10000);
}

// Rows of a scatter kept for drawing: all of them, or a fixed-seed sample of
// at most `cap` when sampling is asked for.
object kept_rows(size_t n, bool sample, size_t cap) {
    // None stands for "every row" and lets select_rows hand back its input untouched. A column of
    // exactly `cap` rows is also kept whole.
    if (!sample || n <= cap) return nb::none();
    std::vector<size_t> idx;
    {
        // The sampling works on C++ data only, so other Python threads may run meanwhile. `idx` is
        // declared outside the block because the numpy array made from it needs the interpreter
        // lock again.
        kit::nogil release;
        idx = core::sample_rows(n, cap, 0);
    }
    std::vector<int64_t> out(idx.begin(), idx.end());
    return kit::to_numpy(std::move(out));
}

// With row numbers, numpy's integer indexing copies the rows in the order given. Applying the same
// `rows` to x, y, colours and labels therefore keeps the values of one point at one position. With
// None the result is the very same object, not a copy.
object select_rows(handle arr, handle rows) { return rows.is_none() ? nb::borrow(arr) : arr.attr("__getitem__")(rows); }

}  // namespace

// Reads both columns, picks the rows to draw, then adds the points in one of three ways: coloured
// by value, one series per label group, or a single series. `samples_color` wins over `label` for
// the points, but `grouped` stays true, so trend curves are still split by label. The curves come
// last because they reuse the groups' colours and extend their legend.
object build_scatterplot(Call& c) {
    ColumnRead xr = read_column(c["x"]), yr = read_column(c["y"]);
    object xv = xr.values, yv = yr.values;
    size_t n = length_of(xv);
    // Must come before the sampling: row numbers are drawn from the length of x alone and then
    // index y as well.
    if (length_of(yv) != n) kit::raise(PyExc_ValueError, "scatterplot: x and y must have the same length");
    object label = nb::borrow(c["label"]), colour = nb::borrow(c["samples_color"]);
    bool allow_large = truthy(c["allow_large"]);
    size_t cap = (size_t) kit::to_integer(c["max_points"].is_none() ? handles.config.attr("MAX_SCATTER_POINTS") : c["max_points"],
                                          "scatterplot: max_points", 1);
    // Without the large-data mode every point is drawn on its own (colours,
    // hover), which the browser can afford for a bounded number of points.
    object rows = kept_rows(n, !allow_large, cap);
    object chart = new_chart("scatter");
    nb::list series = as_list(attr(chart, "series"));
    // A point's coordinate on a category axis is its category's name.
    auto coords = [&](const ColumnRead& r) -> object {
        // A text column holds category codes, so the kept codes are picked first and then used as
        // positions in the list of names: codes 1, 0, 1 with names a, b give b, a, b.
        object v = select_rows(r.values, rows);
        if (r.kind != Kind::Text) return v;
        // The object type matters when one axis is text and the other numeric: column_stack then
        // keeps the numbers as numbers, where a numpy string type would turn them into text.
        object names = np_attr("asarray")(r.names, nb::arg("dtype") = "object");
        return names.attr("__getitem__")(v.attr("astype")("int64"));
    };
    object px = coords(xr), py = coords(yr);
    size_t shown = length_of(px);
    // The default size goes by the points drawn, not the rows given: 1000 points get 8, 1001 get 5
    // and 5001 get 3. An explicit symbol_size replaces it.
    long symbol = shown > 5000 ? 3 : shown > 1000 ? 5 : 8;
    if (!c["symbol_size"].is_none()) symbol = symbol_size(c["symbol_size"], "scatterplot");
    // The dict is returned after being appended, and the list holds that same object, so a caller
    // can still add options to the series, as the grouped branch does with itemStyle.
    auto scatter_series = [&](object points, object name, size_t count) {
        object s = option_dict({{"type", py_str("scatter")}, {"name", name}, {"data", points}, {"symbolSize", py_int(symbol)}});
        // The test is per series: a group of 2000 points keeps ordinary drawing even if the whole
        // chart has far more, and one of 2001 switches to the large mode.
        if (allow_large && count > 2000) {
            s["large"] = py_bool(true);
            s["largeThreshold"] = py_int(2000);
        }
        series.append(s);
        return s;
    };
    object cv;
    Groups g;
    bool grouped = is_label_column(label);
    if (!colour.is_none()) {
        cv = select_rows(as_float(colour, "scatterplot: samples_color"), rows);
        if (length_of(cv) != shown) kit::raise(PyExc_ValueError, "scatterplot: samples_color must match x");
        // The colour is the third value of each point, which is why the visual map is given
        // dimension 2.
        scatter_series(np_attr("column_stack")(nb::make_tuple(px, py, cv)), py_str(""), shown);
        set_attr(chart, "visualMap", visual_map_for(cv, 2));
    } else if (grouped) {
        // Only the drawn rows are factorized, so a group that the sample missed gets neither a
        // points series nor a legend entry here.
        g = factorize(select_rows(asarray(label).attr("reshape")(-1), rows));
        if (length_of(g.codes) != shown) kit::raise(PyExc_ValueError, "scatterplot: label must match x");
        object pts = np_attr("column_stack")(nb::make_tuple(px, py));
        for (size_t i = 0; i < g.count; ++i) {
            // The comparison gives one boolean per drawn point. It selects the group's rows of
            // `pts`, and its sum is the group's size.
            object mask = g.codes.attr("__eq__")(py_int((long) i));
            object s = scatter_series(pts.attr("__getitem__")(mask), g.names[i], nb::cast<size_t>(mask.attr("sum")()));
            // Each group keeps its colour: its trend curve is drawn in it.
            s["itemStyle"] = option_dict({{"color", palette_colour(i)}});
        }
        set_attr(chart, "legend", grouped_legend(to_list(g.names)));
    } else {
        scatter_series(np_attr("column_stack")(nb::make_tuple(px, py)),
                       label_name(label), shown);
    }
    object order = nb::borrow(c["smoother_order"]);
    // A text axis gets no curve, since its codes are only positions in a list of names and a
    // polynomial through them would have no meaning.
    if (!order.is_none() && xr.kind != Kind::Text && yr.kind != Kind::Text) {
        // Trend curves: least-squares polynomials of the given order, per
        // colour group when the points are grouped, on all rows (not only
        // the drawn sample).
        long ord = (long) kit::to_integer(nb::int_(order), "scatterplot: smoother_order", 0, kMaxOrder);
        auto xc = kit::column<double>(xv);
        auto yc = kit::column<double>(yv);
        size_t ng = 1;
        // Without groups every row has code 0 and `ng` is 1, so the same call fits one curve
        // through all the points.
        std::vector<int64_t> codes(n, 0);
        nb::list names;
        if (grouped) {
            // This numbering covers all rows and is independent of `g`. The codes are copied into
            // a vector because `all` ends with this block, while the fit below still needs them.
            Groups all = factorize(label);
            auto cc = kit::column<int64_t>(all.codes);
            codes.assign(cc.data, cc.data + cc.size);
            ng = all.count;
            names = all.names;
        }
        const size_t m = 100;
        // One flat array for all groups, `m` values each: point 5 of group 2 is at 2 * 100 + 5 =
        // 205.
        std::vector<double> gx(ng * m), gy(ng * m);
        std::vector<uint8_t> ok(ng);
        {
            // The column views and the output vectors are set up before the lock is released;
            // inside the block only their raw pointers are used.
            kit::nogil release;
            core::trend_groups(xc.data, yc.data, codes.data(), n, ng, (int) ord, m, gx.data(), gy.data(), ok.data());
        }
        // A group's curve in its points' colour (groups are matched by name:
        // the drawn sample may meet them in another order), listed in the
        // legend after the groups.
        nb::dict group_colour;
        // Numbering goes on after the drawn groups. If the sample shows b and a, they hold colours
        // 0 and 1 as their points do, and a group c met only in the full data takes index 2 for
        // its curve.
        size_t next_colour = 0;
        if (grouped)
            for (size_t i = 0; i < g.count; ++i) group_colour[nb::str(g.names[i])] = palette_colour(next_colour++);
        object legend = nb::getattr(chart, "legend", nb::none());
        for (size_t gi = 0; gi < ng; ++gi) {
            // A group whose flag is zero is passed over entirely: no series, no legend entry and
            // no colour index used up.
            if (!ok[gi]) continue;
            nb::list data;
            for (size_t j = 0; j < m; ++j) {
                nb::list p;
                p.append(float_or_none(gx[gi * m + j]));
                p.append(float_or_none(gy[gi * m + j]));
                data.append(p);
            }
            object name = grouped ? object(nb::str(names[gi]) + nb::str(" trend")) : object(py_str("Trend"));
            // The higher `z` draws the curve over the points, and its own tooltip is off so that
            // hovering reports the points.
            object s = option_dict({{"type", py_str("line")}, {"name", name}, {"data", data}, {"showSymbol", py_bool(false)},
                           {"smooth", py_bool(true)}, {"z", py_int(5)},
                           {"lineStyle", option_dict({{"width", py_int(2)}})},
                           {"tooltip", option_dict({{"show", py_bool(false)}})}, {"_trend", py_bool(true)}});
            if (!grouped) {
                sub(s, "lineStyle")["color"] = py_str("#d62728");
            } else {
                nb::str group = nb::str(names[gi]);
                if (!group_colour.contains(group)) group_colour[group] = palette_colour(next_colour++);
                object colour = group_colour[group];
                sub(s, "lineStyle")["color"] = colour;
                s["itemStyle"] = option_dict({{"color", colour}});
                // A legend with an explicit list shows only the names in it, so the curve's name
                // is added exactly as its series carries it.
                if (!legend.is_none()) as_list(get(legend, "data")).append(name);
            }
            series.append(s);
        }
    }
    object xa = column_axis(xr), ya = column_axis(yr);
    set_axes(chart, xa, ya);
    // The count after sampling, which can be smaller than the number of rows passed in.
    set_attr(chart, "_rows_drawn", py_int((long) shown));
    return chart;
}

// Stores the points unprojected: each series keeps its rows of x, y, z under `_xyz` and its colour
// values, or None, under `_c`, which render_3d turns into flat coordinates. Sampling is done only
// on request here, whereas build_scatterplot samples unless allow_large is set. Text columns stay
// as codes, because the projection needs numbers; their names travel on the axis.
object build_scatter3d(Call& c) {
    ColumnRead xr = read_column(c["x"]), yr = read_column(c["y"]), zr = read_column(c["z"]);
    object xv = xr.values, yv = yr.values, zv = zr.values;
    size_t n = length_of(xv);
    if (length_of(yv) != n || length_of(zv) != n)
        kit::raise(PyExc_ValueError, "scatter3Dplot: x, y and z must have the same length");
    size_t cap = (size_t) kit::to_integer(c["max_points"].is_none() ? handles.config.attr("MAX_SCATTER3D_POINTS") : c["max_points"],
                                          "scatter3Dplot: max_points", 1);
    object rows = kept_rows(n, truthy(c["sampling"]), cap);
    object pts = np_attr("column_stack")(nb::make_tuple(select_rows(xv, rows), select_rows(yv, rows), select_rows(zv, rows)));
    object chart = new_chart("scatter3D");
    nb::list series = as_list(attr(chart, "series"));
    object label = nb::borrow(c["label"]), colour = nb::borrow(c["samples_color"]);
    long symbol = n > 2000 ? 4 : 7;
    if (!c["symbol_size"].is_none()) symbol = symbol_size(c["symbol_size"], "scatter3Dplot");
    auto add = [&](object points, object name, object colours) {
        object s = option_dict({{"type", py_str("scatter3D")}, {"name", name}, {"symbolSize", py_int(symbol)}, {"_xyz", points},
                       {"_c", colours}});
        series.append(s);
    };
    if (!colour.is_none()) {
        object cv = select_rows(as_float(colour, "scatter3Dplot: samples_color"), rows);
        if (length_of(cv) != nb::len(pts)) kit::raise(PyExc_ValueError, "scatter3Dplot: samples_color must match x");
        add(pts, py_str(""), cv);
        // Dimension 5 refers to the rows that render_3d writes, not to `_xyz`: projected x and y
        // are 0 and 1, the three coordinates 2 to 4, and the colour 5.
        set_attr(chart, "visualMap", visual_map_for(cv, 5));
    } else if (is_label_column(label)) {
        Groups g = factorize(select_rows(asarray(label).attr("reshape")(-1), rows));
        for (size_t i = 0; i < g.count; ++i) add(pts.attr("__getitem__")(g.codes.attr("__eq__")(py_int((long) i))), g.names[i], nb::none());
        set_attr(chart, "legend", grouped_legend(g.names));
    } else {
        add(pts, label_name(label), nb::none());
    }
    // A column of text is placed by category (0, 1, ...) and its axis
    // labelled with the category names.
    auto axis3d = [](const char* name, const ColumnRead& r) -> object {
        object a = option_dict({{"name", py_str(name)}});
        // render_3d recognises a category axis by this non-empty `data` list; a numeric axis has
        // no such entry and is scaled from its values.
        if (r.kind == Kind::Text) {
            a["type"] = py_str("category");
            a["data"] = r.names;
        }
        return a;
    };
    // Each axis is wrapped in a list of one, and render_3d fetches it as entry 0.
    nb::list xs, ys, zs;
    xs.append(axis3d("x", xr));
    ys.append(axis3d("y", yr));
    zs.append(axis3d("z", zr));
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    set_attr(chart, "zAxis", zs);
    set_attr(chart, "grid", option_dict({{"boxWidth", py_int(100)}, {"boxHeight", py_int(100)}, {"boxDepth", py_int(100)},
                                {"top", py_str("10%")}, {"left", py_str("5%")}, {"right", py_str("15%")}, {"bottom", py_str("5%")},
                                {"viewControl", option_dict({{"alpha", py_int(20)}, {"beta", py_int(40)}})}}));
    set_attr(chart, "_rows_drawn", py_int((long) nb::len(pts)));
    return chart;
}

// Turns the 3-D chart into an ordinary 2-D one. It first settles the range of all three axes,
// since the projection depends on them, then projects every series, the corners of the box and the
// ticks with the same view. The result is scatter series on two hidden value axes, followed by one
// series of lines for the box and one of bare labels for the texts.
object render_3d(handle self) {
    nb::dict d = common_entries(self);
    object grid3d = attr(self, "grid");
    core::View3D view;
    // The view's order is x, y, z with z vertical, so the depth goes to index 1 and the height to
    // index 2.
    view.box[0] = nb::cast<double>(kit::to_float(get(grid3d, "boxWidth", py_int(100))));
    view.box[1] = nb::cast<double>(kit::to_float(get(grid3d, "boxDepth", py_int(100))));
    view.box[2] = nb::cast<double>(kit::to_float(get(grid3d, "boxHeight", py_int(100))));
    object vc = get(grid3d, "viewControl");
    // If viewControl is absent or not a dict, the view keeps the angles it was constructed with.
    if (!vc.is_none() && PyDict_Check(vc.ptr())) {
        view.alpha = nb::cast<double>(kit::to_float(get(vc, "alpha", py_int(20))));
        view.beta = nb::cast<double>(kit::to_float(get(vc, "beta", py_int(40))));
    }
    nb::list series = as_list(attr(self, "series"));
    const char* axes[3] = {"xAxis", "yAxis", "zAxis"};
    nb::list names;
    object categories[3] = {nb::none(), nb::none(), nb::none()};
    for (int k = 0; k < 3; ++k) {
        // Range of each coordinate over all series, unless the axis has one.
        double lo = INFINITY, hi = -INFINITY;
        for (handle s : series) {
            object xyz = get(s, "_xyz");
            if (xyz.is_none()) continue;
            // One coordinate of a row-by-row table is spread out in memory, so it is made
            // contiguous before being read through a plain pointer and a size.
            auto col = kit::column<double>(np_attr("ascontiguousarray")(xyz.attr("T").attr("__getitem__")(py_int(k))));
            core::Range r = core::finite_range(col.data, col.size);
            // A column without a finite value leaves the range as it was, possibly still infinite,
            // which is dealt with below.
            if (r.count) {
                lo = std::min(lo, r.lo);
                hi = std::max(hi, r.hi);
            }
        }
        object axis = axis_at(self, axes[k], nb::int_(0));
        object cats = get(axis, "data");
        // Each category gets a slot of width 1 centred on its code: three categories span -0.5 to
        // 2.5. This replaces the range found in the data.
        if (PyList_Check(cats.ptr()) && nb::len(cats) > 0) {
            categories[k] = cats;
            lo = -0.5;
            hi = (double) nb::len(cats) - 0.5;
        }
        // Explicit limits are read last and so override both the data's range and the category
        // slots.
        if (!get(axis, "min").is_none()) lo = nb::cast<double>(kit::to_float(get(axis, "min")));
        if (!get(axis, "max").is_none()) hi = nb::cast<double>(kit::to_float(get(axis, "max")));
        // One unusable end resets both: with no data and only a minimum of 5, the axis still
        // becomes 0 to 1.
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            lo = 0.0;
            hi = 1.0;
        }
        // A single distinct value would give a range of zero width; 3 to 3 becomes 2.5 to 3.5,
        // with the value in the middle.
        if (!(hi > lo)) {
            lo -= 0.5;
            hi += 0.5;
        }
        view.lo[k] = lo;
        view.hi[k] = hi;
        names.append(nb::str(get(axis, "name", py_str(""))));
    }
    nb::list out_series;
    nb::list visible_idx;
    // Largest absolute projected coordinate, gathered over the points and then the box's corners;
    // it sets the limits of the hidden axes at the end.
    double extent = 0.0;
    for (handle s : series) {
        object xyz = get(s, "_xyz");
        if (xyz.is_none()) continue;
        // Forcing float64 and contiguous rows is what makes `i * 3 + k` the place of coordinate k
        // of point i.
        auto m = kit::matrix<double>(np_attr("ascontiguousarray")(xyz, nb::arg("dtype") = "float64"));
        size_t n = m.rows;
        std::vector<double> xs(n), ys(n), zs(n), px(n), py(n);
        for (size_t i = 0; i < n; ++i) {
            xs[i] = m.data[i * 3];
            ys[i] = m.data[i * 3 + 1];
            zs[i] = m.data[i * 3 + 2];
        }
        {
            kit::nogil release;
            core::project3d(view, xs.data(), ys.data(), zs.data(), n, px.data(), py.data());
        }
        object colours = get(s, "_c");
        // An empty vector means that the series has no colour values; the rows, the dimensions and
        // the tooltip below all test for that.
        std::vector<double> cv;
        if (!colours.is_none()) {
            auto cc = kit::column<double>(colours);
            cv.assign(cc.data, cc.data + cc.size);
        }
        // The list starts with empty slots. `hold` owns it from here, so it is freed if a
        // conversion throws, and PyList_SET_ITEM takes over the reference that `p.release()` gives
        // up. The list must not be used before the loop has filled every slot.
        PyObject* data = PyList_New((Py_ssize_t) n);
        object hold = nb::steal(data);
        for (size_t i = 0; i < n; ++i) {
            // A point with a non-finite projected x is left out, so that it can't spoil the axis
            // limits.
            if (std::isfinite(px[i])) extent = std::max(extent, std::max(std::fabs(px[i]), std::fabs(py[i])));
            nb::list p;
            p.append(float_or_none(px[i]));
            p.append(float_or_none(py[i]));
            const double coord[3] = {xs[i], ys[i], zs[i]};
            for (int k = 0; k < 3; ++k) {
                // The tooltip shows a category by its name.
                double code = coord[k];
                // The finite and non-negative tests come before the cast, because converting NaN
                // or a negative double to size_t is undefined. Code 1.0 gives the second name; a
                // code past the list is shown as a number.
                if (!categories[k].is_none() && std::isfinite(code) && code >= 0 &&
                    (size_t) code < nb::len(categories[k]))
                    p.append(categories[k][(size_t) code]);
                else
                    p.append(float_or_none(code));
            }
            if (!cv.empty()) p.append(float_or_none(cv[i]));
            PyList_SET_ITEM(data, (Py_ssize_t) i, p.release().ptr());
        }
        nb::list dims;
        dims.append(py_str("px"));
        dims.append(py_str("py"));
        for (handle nm : names) dims.append(nm);
        nb::list tip;
        // The tooltip lists the original x, y and z at 2 to 4, not the projected positions at 0
        // and 1, which mean nothing to a reader.
        tip.append(py_int(2));
        tip.append(py_int(3));
        tip.append(py_int(4));
        if (!cv.empty()) {
            // The colour's name in the tooltip is the visual map's `_title` if there is one, else
            // "colour".
            object vm = nb::getattr(self, "visualMap", nb::none());
            object t = vm.is_none() ? object(nb::none()) : get(vm, "_title");
            dims.append(t.is_none() ? object(py_str("colour")) : object(nb::str(t)));
            tip.append(py_int(5));
        }
        nb::dict encode;
        encode["x"] = py_int(0);
        encode["y"] = py_int(1);
        encode["tooltip"] = tip;
        nb::dict o;
        o["type"] = py_str("scatter");
        o["name"] = get(s, "name", py_str(""));
        o["data"] = hold;
        o["dimensions"] = dims;
        o["encode"] = encode;
        o["symbolSize"] = get(s, "symbolSize", py_int(6));
        // Carries over the series' remaining options, while the entries set above keep their
        // values.
        for (auto kv : nb::borrow<nb::dict>(plain(s)))
            if (!has(o, nb::cast<std::string>(nb::str(kv.first)).c_str()) &&
                nb::cast<std::string>(nb::str(kv.first)) != "type")
                o[kv.first] = kv.second;
        visible_idx.append(py_int((long) nb::len(out_series)));
        out_series.append(o);
    }
    // The box: its 12 edges, tick labels on three edges and the axis names.
    double cx[8], cy[8], cz[8], qx[8], qy[8];
    // The bits of k choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 (binary
    // 101) is high x, low y, high z.
    for (int k = 0; k < 8; ++k) {
        cx[k] = (k & 1) ? view.hi[0] : view.lo[0];
        cy[k] = (k & 2) ? view.hi[1] : view.lo[1];
        cz[k] = (k & 4) ? view.hi[2] : view.lo[2];
    }
    core::project3d(view, cx, cy, cz, 8, qx, qy);
    // Counting the corners keeps the whole box in sight even when there are no points.
    for (int k = 0; k < 8; ++k) extent = std::max(extent, std::max(std::fabs(qx[k]), std::fabs(qy[k])));
    nb::list edges;
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b) {
            // Two corners share an edge when their numbers differ in exactly one bit: 1 and 3
            // differ by 2 and are joined, 1 and 2 differ by 3 and are not. Taking b above a yields
            // each edge once.
            int diff = a ^ b;
            if (diff != 1 && diff != 2 && diff != 4) continue;
            nb::list c1, c2, coords;
            c1.append(float_or_none(qx[a]));
            c1.append(float_or_none(qy[a]));
            c2.append(float_or_none(qx[b]));
            c2.append(float_or_none(qy[b]));
            coords.append(c1);
            coords.append(c2);
            nb::dict e;
            e["coords"] = coords;
            edges.append(e);
        }
    nb::dict edge_series;
    edge_series["type"] = py_str("lines");
    edge_series["name"] = py_str("");
    edge_series["coordinateSystem"] = py_str("cartesian2d");
    edge_series["silent"] = py_bool(true);
    edge_series["data"] = edges;
    nb::dict ls;
    ls["color"] = py_str("#aaaaaa");
    ls["width"] = py_int(1);
    edge_series["lineStyle"] = ls;
    nb::dict no_tip;
    no_tip["show"] = py_bool(false);
    edge_series["tooltip"] = no_tip;
    nb::list labels;
    // Ticks on three edges of the box's outline (as the default view shows
    // it): x along the front edge (y low, z low), y along the front-left
    // edge (x low, z low), z along the left vertical edge (x low, y high).
    // Each edge's texts stand outside the box, across the edge away from the
    // box's centre (which the projection puts at the origin): the tick
    // labels just beyond it, written away from it, the axis name beyond
    // them.  A corner that two edges share is labelled by x or z, not by y.
    auto across = [](double ax, double ay, double bx, double by, double& ux, double& uy) {
        double dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
        double mx = 0.5 * (ax + bx), my = 0.5 * (ay + by);
        // Takes the unit normal of the edge and turns it to the side facing away from the origin.
        // For an edge from (-2, -1) to (2, -1) the normal is (0, 1); the midpoint (0, -1) lies on
        // the other side, so it becomes (0, -1), below the edge.
        if (len > 0) {
            ux = -dy / len;
            uy = dx / len;
            if (ux * mx + uy * my < 0) {
                ux = -ux;
                uy = -uy;
            }
        }
        // The normal is no help when the edge projects to a single point or its line passes
        // through the centre, where neither side is the outer one. The direction from the centre
        // to the midpoint is used then, or straight down for a single point at the centre itself.
        if (!(len > 0) || std::fabs(ux * mx + uy * my) < 1e-9 * std::hypot(mx, my)) {
            double r = std::hypot(mx, my);
            ux = r > 0 ? mx / r : 0.0;
            uy = r > 0 ? my / r : -1.0;
        }
    };
    auto placed = [](double ux, double uy, double distance) {
        nb::dict lab;
        nb::list offset;
        offset.append(float_or_none(ux * distance));
        offset.append(float_or_none(-uy * distance));  // screen pixels run downwards
        // The label is anchored on its symbol, which has size 0 in this series, so the pixel
        // offset counts from the projected point.
        lab["position"] = py_str("inside");
        lab["offset"] = offset;
        // The alignment makes the text grow away from the box: for a direction of (0.7, -0.7) it
        // is "left" and "top", so the text starts at the anchor and runs right and down.
        lab["align"] = py_str(ux > 0.38 ? "left" : ux < -0.38 ? "right" : "center");
        lab["verticalAlign"] = py_str(uy > 0.38 ? "bottom" : uy < -0.38 ? "top" : "middle");
        return lab;
    };
    for (int k = 0; k < 3; ++k) {
        // Five even ticks, or one per category (every few on a crowded axis).
        bool by_category = !categories[k].is_none();
        size_t n_cat = by_category ? nb::len(categories[k]) : 0;
        // Rounding up keeps at most 12 labels: 30 categories give a step of (30 + 11) / 12 = 3 and
        // ten ticks at codes 0, 3, up to 27, while 12 or fewer are all shown.
        size_t cat_step = n_cat > 12 ? (n_cat + 11) / 12 : 1;
        const int ticks = by_category ? (int) ((n_cat + cat_step - 1) / cat_step) : 5;
        std::vector<double> vals(ticks), tx(ticks), ty(ticks), tz(ticks), sx(ticks), sy(ticks);
        for (int t = 0; t < ticks; ++t) {
            // Numeric ticks include both ends: 0 to 10 gives 0, 2.5, 5, 7.5 and 10. The category
            // branch avoids the division, which matters when there is just one tick.
            double v = by_category ? (double) ((size_t) t * cat_step)
                                   : view.lo[k] + (view.hi[k] - view.lo[k]) * t / (ticks - 1);
            vals[t] = v;
            tx[t] = k == 0 ? v : view.lo[0];
            ty[t] = k == 1 ? v : (k == 0 ? view.lo[1] : view.hi[1]);
            tz[t] = k == 2 ? v : view.lo[2];
        }
        core::project3d(view, tx.data(), ty.data(), tz.data(), ticks, sx.data(), sy.data());
        // The edge from its low end to its high end.
        std::vector<double> ex = {k == 0 ? view.lo[0] : tx[0], k == 0 ? view.hi[0] : tx[0]};
        std::vector<double> ey = {k == 1 ? view.lo[1] : ty[0], k == 1 ? view.hi[1] : ty[0]};
        std::vector<double> ez = {k == 2 ? view.lo[2] : tz[0], k == 2 ? view.hi[2] : tz[0]};
        double qx2[2], qy2[2], ux = 0.0, uy = -1.0;
        core::project3d(view, ex.data(), ey.data(), ez.data(), 2, qx2, qy2);
        across(qx2[0], qy2[0], qx2[1], qy2[1], ux, uy);
        int digits = core::round_digits(vals.data(), ticks);
        char buf[64];
        long widest = 1;
        for (int t = 0; t < ticks; ++t) {
            std::snprintf(buf, sizeof buf, "%.*f", digits, vals[t]);
            object text = by_category ? object(nb::str(categories[k][(size_t) t * cat_step])) : object(nb::str(buf));
            // Measured before the corner labels of y are skipped, so they count towards the width
            // too.
            widest = std::max(widest, (long) nb::len(text));
            // y's low end is x's low end, its high end z's low end.
            if (k == 1 && (t == 0 || t == ticks - 1)) continue;
            nb::dict item;
            nb::list v;
            v.append(float_or_none(sx[t]));
            v.append(float_or_none(sy[t]));
            item["value"] = v;
            item["name"] = text;
            item["label"] = placed(ux, uy, 6.0);
            labels.append(item);
        }
        // The name beyond the tick labels (past their width sideways, their
        // height up or down): across the middle of a floor edge, above the
        // top of the vertical one; a long name is shortened in the middle.
        nb::str name = nb::str(names[k]);
        // Head, ellipsis and tail add up to exactly kSideLabelChars; a limit of 20 would keep 10
        // characters, the ellipsis and the last 9.
        if ((long) nb::len(name) > kSideLabelChars) {
            long head = kSideLabelChars / 2, tail = kSideLabelChars - 1 - head;
            name = nb::str(name.attr("__getitem__")(nb::slice(nb::none(), nb::int_(head), nb::none())) + nb::str("\u2026") +
                           name.attr("__getitem__")(nb::slice(nb::int_(-tail), nb::none(), nb::none())));
        }
        double nx = k == 2 ? qx2[1] : 0.5 * (qx2[0] + qx2[1]), ny = k == 2 ? qy2[1] : 0.5 * (qy2[0] + qy2[1]);
        double wx = k == 2 ? 0.0 : ux, wy = k == 2 ? 1.0 : uy;
        // Room is reserved in proportion to the direction: sideways for the widest tick label,
        // with its length capped, and vertically for one line. With 4 characters and a direction
        // of (0.6, -0.8) that is 14 + 15.6 + 11.2 = 40.8 pixels.
        double beyond = k == 2 ? 16.0
                               : 14.0 + std::fabs(wx) * 6.5 * (double) std::min(widest, kSideLabelChars) +
                                     std::fabs(wy) * 14.0;
        nb::dict item;
        nb::list v;
        v.append(float_or_none(nx));
        v.append(float_or_none(ny));
        item["value"] = v;
        item["name"] = name;
        nb::dict lab = placed(wx, wy, beyond);
        // The distance already clears the tick labels, so the names of x and y are centred on
        // their anchor instead of growing away from it.
        if (k != 2) lab["align"] = py_str("center");
        lab["fontWeight"] = py_str("bold");
        item["label"] = lab;
        labels.append(item);
    }
    nb::dict label_series;
    label_series["type"] = py_str("scatter");
    label_series["name"] = py_str("");
    // The symbols are invisible; the "{b}" formatter prints each item's name, which holds the tick
    // text or the axis name.
    label_series["symbolSize"] = py_int(0);
    label_series["silent"] = py_bool(true);
    label_series["data"] = labels;
    nb::dict lab;
    lab["show"] = py_bool(true);
    lab["formatter"] = py_str("{b}");
    lab["color"] = py_str("#666");
    lab["fontSize"] = py_int(10);
    label_series["label"] = lab;
    label_series["tooltip"] = no_tip;
    out_series.append(edge_series);
    out_series.append(label_series);
    // The 1.3 leaves a margin for the texts outside the box: an extent of 50 gives axes from -65
    // to 65. Equal limits on both sides keep the projection's origin in the middle of the plot.
    double lim = extent > 0 ? extent * 1.3 : 1.0;
    nb::list xs, ys;
    for (int k = 0; k < 2; ++k) {
        nb::dict a;
        a["type"] = py_str("value");
        a["show"] = py_bool(false);
        a["min"] = float_or_none(-lim);
        a["max"] = float_or_none(lim);
        (k == 0 ? xs : ys).append(a);
    }
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    d["series"] = out_series;
    object vm = nb::getattr(self, "visualMap", nb::none());
    d["visualMap"] = vm.is_none() ? object(nb::none()) : plain(vm);
    nb::dict g3 = nb::borrow<nb::dict>(plain(grid3d));
    d["grid3D"] = g3;
    nb::dict grid;
    // The 2-D grid that actually places the plot takes over whichever of the four margins the 3-D
    // grid has.
    for (const char* key : {"top", "left", "right", "bottom"})
        if (has(g3, key)) grid[key] = get(g3, key);
    grid["containLabel"] = py_bool(false);
    d["grid"] = grid;
    if (!d["visualMap"].is_none()) {
        // `v` refers to the dict already stored in `d`, so the change takes effect there. A visual
        // map placed at "middle" is moved to the top margin of the plot.
        nb::dict v = nb::borrow<nb::dict>(d["visualMap"]);
        if (nb::cast<std::string>(nb::str(get(v, "top", py_str("")))) == "middle") v["top"] = get(grid, "top", py_str("10%"));
    }
    // The names come from the chart's own series, not from `out_series`, so the unnamed box and
    // label series are not among them. It runs last, when the entries of `d` are in place.
    finish_entries(self, d, SeriesNames::of(attr(self, "series")));
    return d;
}

}  // namespace plotvane::charts
