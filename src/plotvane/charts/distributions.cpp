// Distributions: histplot (and the histogram of counts taken elsewhere),
// kdeplot (kernel densities per group) and boxplot (box statistics per
// category, with the points beyond the whiskers).
#include "common.h"

#include <velkor/core/parallel.h>

#include <cstdio>

namespace plotvane::charts {

namespace {

// finite_range over blocks of rows on the call's workers, combined in block
// order: the first smallest and first largest value, as one pass finds them.
core::Range finite_range_blocks(const double* x, size_t n) {
    // Each block writes only its own slot of `part`, so the workers need no lock, and the
    // combining below runs after all blocks are done.
    velkor::core::Blocks blocks(n, velkor::core::kRowGrain);
    std::vector<core::Range> part(blocks.count());
    velkor::core::parallel_blocks(blocks, [&](size_t lo, size_t hi, size_t b) { part[b] = core::finite_range(x + lo, hi - lo); });
    core::Range r;
    for (const core::Range& p : part) {
        // A block without finite values must not enter the comparison, since its ends mean
        // nothing. The first block that has some is copied whole, so the empty `r` is never
        // compared either. Blocks holding nothing, 2..5 and 1..3 give 1..5.
        if (!p.count) continue;
        if (!r.count) {
            r = p;
            continue;
        }
        // std::min and std::max return their first argument on a tie, so the earlier block's value
        // stays. This decides between 0.0 and -0.0, and swapping the arguments would change it.
        r.lo = std::min(r.lo, p.lo);
        r.hi = std::max(r.hi, p.hi);
        r.count += p.count;
    }
    return r;
}

// Gives `chart` the x axis `xa` and a y axis of values from 0 (its labels
// sized for `ymax`), with tooltips on `trigger`.
object with_value_axes(object chart, object xa, double ymax, const char* trigger) {
    object ya = value_axis(false);
    // A sizing hint next to the chart's real options. The layout code reads it from the chart's
    // own axes to work out the room left of the plot, and assumes 4 characters where it is absent.
    ya["_label_chars"] = py_int(value_label_chars(0.0, ymax));
    set_axes(chart, xa, ya);
    attr(chart, "tooltip")["trigger"] = py_str(trigger);
    return chart;
}

// The histogram chart of counts[g * bins + b] (ng groups of bins counts) of
// the bins between `edges`: bars named by their range, stacked per group.
object histogram_chart(const std::vector<double>& edges, const std::vector<double>& counts, size_t ng, bool grouped,
                       const Groups& g, handle label, handle color, bool show_label) {
    // Needs at least two edges. The subtraction is unsigned and would wrap around for an empty
    // vector.
    const size_t nbins = edges.size() - 1;
    object chart = new_chart("hist");
    nb::list series = as_list(attr(chart, "series"));
    int digits = core::round_digits(edges.data(), edges.size());
    // At least one decimal, so whole edges such as 0 and 5 read "[0.0, 5.0)".
    digits = std::max(digits, 1);
    char buf[128];
    for (size_t gi = 0; gi < ng; ++gi) {
        nb::list data;
        for (size_t b = 0; b < nbins; ++b) {
            nb::list value;
            // The bar sits at the middle of its bin: edges 2 and 4 put it at 3.
            value.append(float_or_none(0.5 * (edges[b] + edges[b + 1])));
            value.append(float_or_none(counts[gi * nbins + b]));
            // Bins hold their lower edge but not their upper one, except the last, which holds
            // both. Edges 0, 1, 2 give "[0.0, 1.0)" and "[1.0, 2.0]". Very long numbers are cut at
            // the buffer's size.
            std::snprintf(buf, sizeof buf, "[%.*f, %.*f%s", digits, edges[b], digits, edges[b + 1],
                          b + 1 == nbins ? "]" : ")");
            data.append(option_dict({{"value", value}, {"name", nb::str(buf)}, {"itemStyle", option_dict()}}));
        }
        object name = grouped ? object(g.names[gi]) : label_name(label);
        object s = option_dict({{"type", py_str("bar")}, {"name", name}, {"data", data}, {"barWidth", py_str("100%")},
                       {"itemStyle", option_dict({{"borderColor", py_str("#ffffff")}, {"borderWidth", float_or_none(0.5)}})}});
        // Series with the same stack name are piled on each other by ECharts, so this text must be
        // the same for each group.
        if (grouped) s["stack"] = py_str("hist");
        if (!color.is_none()) sub(s, "itemStyle")["color"] = color;
        // In an ECharts label template, {@[1]} is the entry at index 1 of the point's value, here
        // the count or density.
        if (show_label)
            s["label"] = option_dict({{"show", py_bool(true)}, {"position", py_str("top")}, {"formatter", py_str("{@[1]}")}});
        series.append(s);
    }
    if (grouped) set_attr(chart, "legend", grouped_legend(g.names));
    object xa = value_axis(false);
    // nice_range changes its arguments in place, so it works on copies. The bin edges themselves
    // must stay as they were counted.
    double axis_lo = edges.front(), axis_hi = edges.back();
    nice_range(axis_lo, axis_hi);
    xa["min"] = float_or_none(axis_lo);
    xa["max"] = float_or_none(axis_hi);
    xa["_label_chars"] = py_int(value_label_chars(axis_lo, axis_hi));
    // A label column without any group leaves `counts` empty, and max_element would then return an
    // end iterator that must not be read.
    double maxc = counts.empty() ? 1.0 : *std::max_element(counts.begin(), counts.end());
    return with_value_axes(chart, xa, maxc, "item");
}

}  // namespace

// Runs in four steps: read x and its finite range, settle the bin edges, count the rows per group
// and bin, then optionally turn counts into densities. The chart itself comes from
// histogram_chart, shared with build_histplot_of_counts.
object build_histplot(Call& c) {
    // Float64 values are only read here: taken as they are, without the copy
    // the general reading makes.
    object xv = asarray(c["x"]).attr("reshape")(-1);
    if (dtype_kind(xv) != "f" || nb::cast<size_t>(xv.attr("dtype").attr("itemsize")) != 8)
        xv = as_float(c["x"], "histplot: x");
    auto x = kit::column<double>(xv);
    object bins = nb::borrow(c["bins"]);
    std::vector<double> edges;
    bool even = false;  // edges evenly spaced from the smallest to the largest value
    core::Range r;
    {
        // Only the raw column is read while the interpreter lock is released. No Python object may
        // be touched in such a block, which is why the results are declared outside it.
        kit::nogil release;
        r = finite_range_blocks(x.data, x.size);
    }
    // A one-dimensional `bins` holds the edges themselves. A single number is a count of bins,
    // while None or a text leaves the count to auto_bins.
    if (!bins.is_none() && !PyUnicode_Check(bins.ptr()) && nb::cast<long>(np_attr("ndim")(bins)) == 1) {
        auto e = kit::column<double>(as_float(bins, "histplot: bins"));
        edges.assign(e.data, e.data + e.size);
        if (edges.size() < 2) kit::raise(PyExc_ValueError, "histplot: bins needs at least two edges");
        // The finite test is needed on its own, because comparisons with NaN are false and a NaN
        // edge would pass the order test. Equal neighbours are accepted.
        for (size_t i = 0; i < edges.size(); ++i)
            if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1]))
                kit::raise(PyExc_ValueError, "histplot: bin edges must be finite and increase monotonically");
    } else {
        size_t nb_ = 0;
        if (bins.is_none() || PyUnicode_Check(bins.ptr())) {
            kit::nogil release;
            nb_ = core::auto_bins(x.data, x.size);
        } else {
            nb_ = (size_t) kit::to_integer(bins, "histplot: bins", 1, kMaxBins);
        }
        // A count of bins needs one edge more: 4 bins have 5 edges.
        edges.resize(nb_ + 1);
        core::even_bin_edges(r, nb_, edges.data());
        // Set only for edges made here. Edges given by the caller keep `even` false, even when
        // they happen to be evenly spaced.
        even = true;
    }
    size_t nbins = edges.size() - 1;
    object label = nb::borrow(c["label"]);
    Groups g;
    bool grouped = is_label_column(label);
    if (grouped) {
        g = label_groups(label, x.size, "histplot: label must have the same length as x");
    }
    size_t ng = grouped ? g.count : 1;
    // One run of bins per group. With 3 bins, bin 1 of group 1 is at 1 * 3 + 1 = 4. Without labels
    // there is one group, so the same indexing holds.
    std::vector<double> counts(ng * nbins, 0.0);
    {
        std::vector<int64_t> codes;
        const int64_t* cd = nullptr;
        if (grouped) {
            auto cc = kit::column<int64_t>(g.codes);
            codes.assign(cc.data, cc.data + cc.size);
            // Stays null without labels, which tells the counting that there are no group codes.
            cd = codes.data();
        }
        kit::nogil release;
        // Bin of each value: the last edge at or below it (see add_bin_counts).
        auto count_rows = [&](size_t from, size_t to, double* out) {
            // The codes move forward by the same offset as the values, so each row keeps its own
            // group.
            core::add_bin_counts(x.data + from, to - from, edges.data(), nbins, even, cd ? cd + from : nullptr, ng, out);
        };
        // Blocks of rows counted on the call's workers and added up in block
        // order (whole counts: the sums are exact).
        velkor::core::Blocks blocks(x.size, velkor::core::kRowGrain);
        // Each block has a full table of its own, so memory grows with blocks times counters.
        // Above 16384 counters (say 5 groups of 4096 bins) a single pass writes straight into
        // `counts`.
        if (blocks.count() > 1 && counts.size() <= (size_t(1) << 14)) {
            std::vector<std::vector<double>> part(blocks.count());
            velkor::core::parallel_blocks(blocks, [&](size_t from, size_t to, size_t b) {
                part[b].assign(counts.size(), 0.0);
                count_rows(from, to, part[b].data());
            });
            for (const std::vector<double>& p : part)
                for (size_t k = 0; k < counts.size(); ++k) counts[k] += p[k];
        } else {
            count_rows(0, x.size, counts.data());
        }
    }
    if (truthy(c["density"])) {
        // Each group is scaled by its own total, so its bars cover an area of 1. Counts 2 and 6 in
        // bins 0.5 wide become 2 / (8 * 0.5) = 0.5 and 6 / 4 = 1.5, and 0.25 + 0.75 = 1. The total
        // must be complete before the second loop overwrites the counts. A group without counted
        // values gets zeros.
        for (size_t gi = 0; gi < ng; ++gi) {
            double total = 0.0;
            for (size_t b = 0; b < nbins; ++b) total += counts[gi * nbins + b];
            for (size_t b = 0; b < nbins; ++b)
                counts[gi * nbins + b] = total > 0 ? counts[gi * nbins + b] / (total * (edges[b + 1] - edges[b])) : 0.0;
        }
    }
    return histogram_chart(edges, counts, ng, grouped, g, label, c["color"], truthy(c["show_label"]));
}

// What histplot(x, bins) draws for values whose counts in the bins between
// `edges` were taken elsewhere.
object build_histplot_of_counts(Call& c) {
    auto e = kit::column<double>(c["edges"]);
    auto n = kit::column<double>(c["counts"]);
    // Must come before the subtractions below, which would wrap around for an empty column.
    if (e.size < 2) kit::raise(PyExc_ValueError, "_histplot_of_counts: edges needs at least two values");
    if (e.size - 1 > (size_t) kMaxBins)
        kit::raise(PyExc_ValueError, "_histplot_of_counts: at most " + std::to_string(kMaxBins) + " bins");
    kit::check_length(n.size, e.size - 1, "counts");
    std::vector<double> edges(e.data, e.data + e.size), counts(n.data, n.data + n.size);
    for (size_t i = 0; i < edges.size(); ++i)
        if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1]))
            kit::raise(PyExc_ValueError, "_histplot_of_counts: edges must be finite and ascending");
    // Written as !(v >= 0.0) so that NaN is refused along with negative numbers; the second test
    // catches infinity.
    for (double v : counts)
        if (!(v >= 0.0) || !std::isfinite(v))
            kit::raise(PyExc_ValueError, "_histplot_of_counts: counts must be finite and not negative");
    return histogram_chart(edges, counts, 1, false, Groups(), nb::none(), nb::none(), false);
}

// All groups share one grid of x positions, built from the pooled values. kde_groups fills `dens`
// with one run of m densities per group, and the lines are read from it group by group.
object build_kdeplot(Call& c) {
    object xv = as_float(c["x"], "kdeplot: x");
    auto x = kit::column<double>(xv);
    object label = nb::borrow(c["label"]);
    bool grouped = is_label_column(label);
    Groups g;
    // Without labels each row keeps code 0, so the whole column is one group.
    std::vector<int64_t> codes(x.size, 0);
    size_t ng = 1;
    if (grouped) {
        g = label_groups(label, x.size, "kdeplot: label must have the same length as x");
        auto cc = kit::column<int64_t>(g.codes);
        codes.assign(cc.data, cc.data + cc.size);
        ng = g.count;
    }
    double adjust = nb::cast<double>(kit::to_float(c["bw_adjust"]));
    // The lower bound of 2 matters: the grid spacing divides by m - 1.
    size_t m = (size_t) kit::to_integer(c["grid_size"], "kdeplot: grid_size", 2, kMaxGrid);
    std::vector<double> grid(m), dens(ng * m);
    std::vector<size_t> counts(ng);
    {
        kit::nogil release;
        core::Range r = core::finite_range(x.data, x.size);
        double h = core::scott_bandwidth(x.data, x.size) * adjust;
        // The grid reaches three bandwidths past the data so the tails can fall off: values 0..10
        // with h = 1 give -3..13. Without finite values it is 0..1.
        double lo = r.count ? r.lo - 3.0 * h : 0.0, hi = r.count ? r.hi + 3.0 * h : 1.0;
        // Happens when the values are all equal and h is 0: 5..5 becomes 4.5..5.5, so the grid
        // points differ.
        if (!(hi > lo)) {
            lo -= 0.5;
            hi += 0.5;
        }
        for (size_t j = 0; j < m; ++j) grid[j] = lo + (hi - lo) * (double) j / (double) (m - 1);
        // Takes `adjust`, not `h`: the pooled bandwidth above only sets the ends of the grid.
        core::kde_groups(x.data, codes.data(), x.size, ng, adjust, grid.data(), m, dens.data(), counts.data());
    }
    bool common_norm = truthy(c["common_norm"]);
    size_t total = 0;
    for (size_t k : counts) total += k;
    object chart = new_chart("kde");
    nb::list series = as_list(attr(chart, "series"));
    double ymax = 0.0;
    for (size_t gi = 0; gi < ng; ++gi) {
        // With a common norm each curve is weighted by its group's share of the values: groups of
        // 30 and 10 get 0.75 and 0.25. Testing `total` avoids 0 / 0 when nothing was counted.
        double scale = common_norm && total ? (double) counts[gi] / (double) total : 1.0;
        nb::list data;
        for (size_t j = 0; j < m; ++j) {
            nb::list p;
            p.append(float_or_none(grid[j]));
            p.append(float_or_none(dens[gi * m + j] * scale));
            // Takes the scaled height, as drawn. A NaN leaves `ymax` unchanged, because std::max
            // keeps its first argument when the comparison is false.
            ymax = std::max(ymax, dens[gi * m + j] * scale);
            data.append(p);
        }
        object name = grouped ? object(g.names[gi]) : label_name(label);
        object s = option_dict({{"type", py_str("line")}, {"name", name}, {"data", data}, {"showSymbol", py_bool(false)},
                       {"smooth", py_bool(true)}});
        if (truthy(c["fill_area"])) s["areaStyle"] = option_dict({{"opacity", float_or_none(0.3)}});
        if (!c["color"].is_none()) sub(s, "itemStyle")["color"] = c["color"];
        series.append(s);
    }
    if (grouped) set_attr(chart, "legend", grouped_legend(g.names));
    object xa = value_axis();
    xa["_label_chars"] = py_int(value_label_chars(grid.front(), grid.back()));
    // The "axis" trigger shows all curves at the pointer's x in one tooltip, which fits since they
    // share their grid.
    return with_value_axes(chart, xa, ymax, "axis");
}

object build_boxplot(Call& c) {
    bool horizontal = is_horizontal(c["orient"]);
    object yv = as_float(c["y"], "boxplot: y");
    Groups g = sorted_groups(c["x"]);
    auto y = kit::column<double>(yv);
    auto codes = kit::column<int64_t>(g.codes);
    // Must come before box_stats, which gets a single length for both columns.
    if (codes.size != y.size) kit::raise(PyExc_ValueError, "boxplot: x and y must have the same length");
    double whis = nb::cast<double>(kit::to_float(c["whis"]));
    std::vector<core::BoxStats> stats(g.count);
    // Row numbers into y and codes, not values, so the points below can look up both.
    std::vector<size_t> outliers;
    bool want_outliers = truthy(c["outliers"]);
    {
        kit::nogil release;
        core::box_stats(y.data, codes.data, y.size, g.count, whis, stats.data(), want_outliers ? &outliers : nullptr);
    }
    nb::list boxes;
    for (const auto& s : stats) {
        // ECharts reads a box by position: lower whisker, first quartile, median, third quartile,
        // upper whisker. The order must not change.
        nb::list b;
        b.append(float_or_none(s.low));
        b.append(float_or_none(s.q1));
        b.append(float_or_none(s.median));
        b.append(float_or_none(s.q3));
        b.append(float_or_none(s.high));
        boxes.append(b);
    }
    object chart = new_chart("box");
    nb::list series = as_list(attr(chart, "series"));
    series.append(option_dict({{"type", py_str("boxplot")}, {"name", py_str("")}, {"x_value", g.names}, {"data", boxes},
                      {"itemStyle", option_dict({{"color", py_str("#c6dbef")}, {"borderColor", palette_colour(0)}})}}));
    if (want_outliers) {
        nb::list pts;
        // The group code serves as the position on the category axis. A value 7.5 in category 2
        // becomes [2, 7.5], or [7.5, 2] when horizontal.
        for (size_t i : outliers) {
            nb::list p;
            if (horizontal) {
                p.append(float_or_none(y.data[i]));
                p.append(py_int((long) codes.data[i]));
            } else {
                p.append(py_int((long) codes.data[i]));
                p.append(float_or_none(y.data[i]));
            }
            pts.append(p);
        }
        series.append(option_dict({{"type", py_str("scatter")}, {"name", py_str("outliers")}, {"data", pts}, {"symbolSize", py_int(5)},
                          {"itemStyle", option_dict({{"color", palette_colour(0)}, {"opacity", float_or_none(0.6)}})}}));
    }
    // Takes the names in the order of the group codes, so box k and the outliers with code k stand
    // over label k.
    object cat_axis = category_axis(g.names);
    // Leaves half a category free at both ends, so the first and last box are not centred on the
    // plot's border.
    cat_axis["boundaryGap"] = py_bool(true);
    set_oriented_axes(chart, cat_axis, value_axis_over(yv), horizontal);
    return chart;
}

}  // namespace plotvane::charts
