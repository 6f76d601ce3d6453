// Interpreter of the built-in decision trees: the whole fitted tree as a table
// of nodes and a tree chart, and the decision path of one sample.
//
// Everything is read from the fitted scikit-learn tree (`tree_`, reached
// through the model's delegation to its estimator): the child arrays, split
// features and thresholds, node sizes, impurities and values.  The structure
// (depths, parents, the path of a leaf) comes from the numeric core; the leaf
// of a sample comes from scikit-learn's `apply`.
//
// Node values: a regression tree's node mean; for a classifier the share of
// the positive class (the second of two classes) or, with more classes, of
// the node's majority class; the local view follows the probability of the
// class the tree predicts for the sample.
#include <velkor/array.h>
#include <velkor/core/tree_view.h>
#include <velkor/kit.h>

#include "chart_text.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
namespace text = velkor::interpret_text;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle g_np, g_pd, g_check_is_fitted;

// The chart package and the result class are imported at first use: the
// chart package's own modules load the package, which loads this module.
handle chart_class() {
    static handle h = kit::keep(kit::import_attr("plotvane", "Chart"));
    return h;
}
handle chart_config() {
    static handle h = kit::keep(kit::import("plotvane.plot.config"));
    return h;
}
handle result_class() {
    static handle h = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    return h;
}

// The global chart draws whole levels while they hold at most this many
// nodes (every node is in the table); a drawn branch opens this many levels
// deep at first and the rest open on click.
constexpr size_t kChartNodeBudget = 511;
constexpr int64_t kChartDepthCap = 100;
constexpr size_t kInitialNodes = 31;
// The local chart draws a path of at most this many nodes; a longer path is
// shortened in the middle (the table keeps every node).
constexpr size_t kPathDrawn = 100;

const char* const kPathColour = "#ff7f0e";
const char* const kLeafColour = "#d62728";
const char* const kOffPathColour = "#b0b0b0";

// ------------------------------------------------------------------ the tree

struct Tree {
    object tree;
    size_t n = 0;
    kit::Column<int64_t> left, right, feature, samples;
    kit::Column<double> threshold, impurity;
    kit::Matrix<double> value;  // n x k: node means (k = 1) or class shares
    std::vector<int64_t> depth, parent;
    bool classifier = false;
    nb::list classes;
    std::vector<std::string> names;
    std::string criterion;

    bool leaf(int64_t k) const { return left.data[k] < 0; }
    size_t k() const { return value.cols; }
    const double* row(int64_t node) const { return value.data + (size_t) node * value.cols; }
    int64_t majority(int64_t node) const {
        const double* r = row(node);
        return (int64_t) (std::max_element(r, r + value.cols) - r);
    }
    // The value shown for a node: the mean, the positive class's share, or
    // the share of class `cls` (the node's majority class when cls < 0).
    double shown(int64_t node, int64_t cls = -1) const {
        if (!classifier) return row(node)[0];
        if (k() == 2) return row(node)[1];
        return row(node)[cls < 0 ? majority(node) : cls];
    }
    std::string feature_name(int64_t node) const {
        int64_t f = feature.data[node];
        return f >= 0 && (size_t) f < names.size() ? names[(size_t) f] : "X" + std::to_string(f);
    }
};

nb::list list_of_strings(handle values) {
    nb::list out;
    for (handle v : values) out.append(nb::str(v));
    return out;
}

// The fitted tree of the model with its structure.
Tree read_tree(handle model, handle dataset) {
    g_check_is_fitted(model);
    Tree t;
    t.tree = model.attr("tree_");
    long outputs = nb::cast<long>(t.tree.attr("n_outputs"));
    if (outputs != 1)
        kit::raise(PyExc_ValueError, "The decision-tree views need a tree with one output; this tree has " +
                                         std::to_string(outputs) + ".");
    t.n = nb::cast<size_t>(t.tree.attr("node_count"));
    t.left = kit::column<int64_t>(t.tree.attr("children_left"));
    t.right = kit::column<int64_t>(t.tree.attr("children_right"));
    t.feature = kit::column<int64_t>(t.tree.attr("feature"));
    t.samples = kit::column<int64_t>(t.tree.attr("n_node_samples"));
    t.threshold = kit::column<double>(t.tree.attr("threshold"));
    t.impurity = kit::column<double>(t.tree.attr("impurity"));
    // Every per-node array is read for nodes 0 .. n-1.
    kit::check_length(t.feature.size, t.n, "The tree's feature");
    kit::check_length(t.samples.size, t.n, "The tree's n_node_samples");
    kit::check_length(t.threshold.size, t.n, "The tree's threshold");
    kit::check_length(t.impurity.size, t.n, "The tree's impurity");
    object value = t.tree.attr("value");
    if (t.n == 0 || nb::cast<size_t>(value.attr("size")) % t.n != 0)
        kit::raise(PyExc_ValueError, "The tree's value does not hold one row per node.");
    t.value = kit::matrix<double>(value.attr("reshape")(t.n, -1));
    t.depth.assign(t.n, 0);
    t.parent.assign(t.n, -1);
    bool ok;
    {
        kit::nogil release;
        ok = t.left.size == t.n && t.right.size == t.n &&
             core::tree_depths(t.left.data, t.right.data, t.n, t.depth.data(), t.parent.data());
    }
    if (!ok) kit::raise(PyExc_ValueError, "The model's tree_ does not hold one binary tree rooted at node 0.");

    t.classifier = nb::hasattr(model, "classes_");
    if (t.classifier) {
        t.classes = nb::borrow<nb::list>(g_np.attr("asarray")(model.attr("classes_")).attr("reshape")(-1).attr("tolist")());
        // A node's majority class indexes the classes.
        kit::check_length(nb::len(t.classes), t.value.cols, "The model's classes_");
    }
    t.criterion = kit::str_of(nb::getattr(model, "criterion", nb::str("impurity")));

    // Feature names: those the estimator was fitted with, else the dataset's
    // when their number matches the tree's, else X0, X1, ...
    size_t p = nb::cast<size_t>(t.tree.attr("n_features"));
    object names = nb::getattr(model, "feature_names_in_", nb::none());
    if (names.is_none() && !dataset.is_none()) {
        object ds_names = nb::getattr(dataset, "feature_names", nb::none());
        if (!ds_names.is_none() && nb::len(ds_names) == p) names = ds_names;
    }
    if (!names.is_none())
        for (handle v : names) t.names.push_back(kit::str_of(v));
    else
        for (size_t j = 0; j < p; ++j) t.names.push_back("X" + std::to_string(j));
    return t;
}

object py_float_or_none(double v) { return std::isfinite(v) ? object(nb::float_(v)) : object(nb::none()); }

std::string class_label(const Tree& t, int64_t cls) { return text::label_of(t.classes[(size_t) cls]); }

// "samples: 120<br/>value: 2.5<br/>squared_error: 0.3" and, for classifiers,
// the majority class and the class shares.
std::string node_facts(const Tree& t, int64_t k) {
    std::string s = "samples: " + std::to_string(t.samples.data[k]);
    if (t.classifier) {
        s += "<br/>class: " + text::html(class_label(t, t.majority(k)));
        const double* r = t.row(k);
        for (size_t c = 0; c < t.k(); ++c)
            s += "<br/>P(" + text::html(class_label(t, (int64_t) c)) + "): " + text::number(r[c], 4);
    } else {
        s += "<br/>value: " + text::number(t.shown(k));
    }
    s += "<br/>" + text::html(t.criterion) + ": " + text::number(t.impurity.data[k], 4);
    return s;
}

std::string split_text(const Tree& t, int64_t k, const char* op = "<=") {
    return t.feature_name(k) + " " + op + " " + text::number(t.threshold.data[k], 7);
}

std::string leaf_text(const Tree& t, int64_t k) {
    if (!t.classifier) return "value " + text::number(t.shown(k), 4);
    int64_t c = t.majority(k);
    return "class " + class_label(t, c) + " (" + text::number(t.row(k)[c], 3) + ")";
}

nb::dict tooltip(const std::string& html) {
    nb::dict d;
    d["formatter"] = nb::str(html.c_str());
    return d;
}

// A node's symbol: filled with its colour, with a thin grey rim so that the
// pale middle of the diverging palette stays visible.
nb::dict colour_style(const std::string& colour) {
    nb::dict d;
    d["color"] = nb::str(colour.c_str());
    d["borderColor"] = "#666";
    d["borderWidth"] = 0.5;
    return d;
}

nb::dict side_label(const char* side) {
    nb::dict d;
    bool left = std::string(side) == "left";
    d["position"] = side;
    d["verticalAlign"] = "middle";
    d["align"] = left ? "right" : "left";
    d["fontSize"] = 11;
    return d;
}

// The ECharts option of a tree series: left to right ("LR", the whole tree:
// split labels before the nodes, leaf labels after them) or top to bottom
// ("TB", a path: every item places its own label).
nb::dict tree_series(nb::dict root, const char* orient, int64_t initial_depth) {
    bool across = std::string(orient) == "LR";
    nb::list data;
    data.append(root);
    nb::dict leaves, emphasis, line;
    leaves["label"] = side_label("right");
    emphasis["focus"] = "descendant";
    line["width"] = 1.5;
    line["curveness"] = 0.5;
    nb::dict s;
    s["type"] = "tree";
    s["name"] = "";
    s["data"] = data;
    s["orient"] = orient;
    s["top"] = across ? "12%" : "14%";
    s["bottom"] = across ? "6%" : "8%";
    s["left"] = across ? "18%" : "25%";
    s["right"] = across ? "22%" : "25%";
    s["symbol"] = "circle";
    s["symbolSize"] = 9;
    s["roam"] = true;
    s["expandAndCollapse"] = true;
    s["initialTreeDepth"] = initial_depth;
    s["label"] = side_label(across ? "left" : "right");
    if (across) s["leaves"] = leaves;
    s["emphasis"] = emphasis;
    s["lineStyle"] = line;
    s["animationDuration"] = 300;
    s["animationDurationUpdate"] = 300;
    return s;
}

// The chart: a plotvane chart without axes holding one tree series.
object tree_chart(nb::dict series, const std::string& title, const std::string& subtitle, long height = 0) {
    object chart = chart_class()("tree");
    nb::setattr(chart, "xAxis", nb::list());
    nb::setattr(chart, "yAxis", nb::list());
    nb::borrow<nb::list>(chart.attr("series")).append(series);
    if (subtitle.empty())
        chart.attr("set_title")(title);
    else
        chart.attr("set_title")(title, subtitle);
    chart.attr("set_tooltip")(nb::arg("precision") = 4, nb::arg("trigger") = "item");
    if (height > 0) chart.attr("set_figsize")(nb::arg("height") = height);
    return chart.attr("render")();
}

// Colours of the node values: the sequential palette for regression trees,
// the diverging one (low to high share) for classifiers.
std::vector<std::string> value_colours(const Tree& t) {
    std::vector<double> v(t.n), u(t.n);
    for (size_t k = 0; k < t.n; ++k) v[k] = t.shown((int64_t) k);
    core::unit_scale(v.data(), t.n, u.data());
    nb::list palette = nb::borrow<nb::list>(
        chart_config().attr(t.classifier ? "DEFAULT_DIVERGING_PALETTE" : "DEFAULT_SQUENCIAL_PALETTE"));
    std::vector<std::string> pal;
    for (handle c : palette) pal.push_back(kit::str_of(c));
    std::vector<std::string> out(t.n);
    for (size_t k = 0; k < t.n; ++k) {
        double x = std::isnan(u[k]) ? 0.5 : u[k];
        out[k] = pal[(size_t) std::lround(x * (double) (pal.size() - 1))];
    }
    return out;
}

// One node of the global chart and, down to `last_level`, its subtree.
nb::dict global_node(const Tree& t, int64_t k, int64_t last_level, const std::vector<std::string>& colours) {
    nb::dict d;
    bool leaf = t.leaf(k);
    bool cut = !leaf && t.depth[(size_t) k] >= last_level;
    std::string name = leaf ? leaf_text(t, k) : split_text(t, k) + (cut ? " …" : "");
    std::string tip = "node " + std::to_string(k) + ", depth " + std::to_string(t.depth[(size_t) k]) + "<br/>";
    if (!leaf) tip += "split: " + text::html(split_text(t, k)) + "<br/>";
    tip += node_facts(t, k);
    if (cut) tip += "<br/>deeper levels are not drawn (see the table)";
    d["name"] = nb::str(name.c_str());
    d["value"] = py_float_or_none(t.shown(k));
    nb::dict style = colour_style(colours[(size_t) k]);
    if (cut) {
        style["borderType"] = "dashed";
        style["borderColor"] = "#333";
    }
    d["itemStyle"] = style;
    d["tooltip"] = tooltip(tip);
    if (!leaf && !cut) {
        nb::list children;
        children.append(global_node(t, t.left.data[k], last_level, colours));
        children.append(global_node(t, t.right.data[k], last_level, colours));
        d["children"] = children;
    }
    return d;
}

// ------------------------------------------------------------ the global view

object run_global_tree(Call& c) {
    handle self = c.self();
    object model = self.attr("model"), dataset = self.attr("dataset");
    Tree t = read_tree(model, dataset);

    // The table: one row per node, in node order.
    nb::list node, depth, parent, feat, thr, left, right, samples, impurity, value, cls;
    for (size_t i = 0; i < t.n; ++i) {
        int64_t k = (int64_t) i;
        bool leaf = t.leaf(k);
        node.append(nb::int_(k));
        depth.append(nb::int_(t.depth[i]));
        parent.append(nb::int_(t.parent[i]));
        feat.append(leaf ? object(nb::none()) : object(nb::str(t.feature_name(k).c_str())));
        thr.append(leaf ? object(nb::none()) : py_float_or_none(t.threshold.data[i]));
        left.append(nb::int_(t.left.data[i]));
        right.append(nb::int_(t.right.data[i]));
        samples.append(nb::int_(t.samples.data[i]));
        impurity.append(py_float_or_none(t.impurity.data[i]));
        value.append(py_float_or_none(t.shown(k)));
        if (t.classifier) cls.append(t.classes[(size_t) t.majority(k)]);
    }
    nb::dict v;
    v["Node"] = node;
    v["Depth"] = depth;
    v["Parent"] = parent;
    v["Feature"] = feat;
    v["Threshold"] = thr;
    v["Left"] = left;
    v["Right"] = right;
    v["Samples"] = samples;
    v["Impurity"] = impurity;
    v["Value"] = value;
    if (t.classifier) v["Class"] = cls;
    object table = g_pd.attr("DataFrame")(v);

    int64_t last_level;
    int64_t deepest = 0;
    size_t leaves = 0;
    {
        kit::nogil release;
        last_level = core::display_depth(t.depth.data(), t.n, kChartNodeBudget, kChartDepthCap);
        for (size_t i = 0; i < t.n; ++i) {
            deepest = std::max(deepest, t.depth[i]);
            leaves += t.left.data[i] < 0;
        }
    }
    last_level = std::max<int64_t>(last_level, 1);
    int64_t initial = std::max<int64_t>(1, core::display_depth(t.depth.data(), t.n, kInitialNodes, last_level));
    std::vector<std::string> colours = value_colours(t);
    nb::dict root = global_node(t, 0, last_level, colours);
    // The root's split stands left of the whole tree, in the chart's margin:
    // wrapped to a width that margin holds also in a narrow card.
    nb::dict root_label;
    root_label["width"] = 120;
    root_label["overflow"] = "break";
    root_label["lineHeight"] = 14;
    root["label"] = root_label;
    std::string title = "Decision tree: depth " + std::to_string(deepest) + ", " + std::to_string(leaves) +
                        (leaves == 1 ? " leaf" : " leaves");
    std::string subtitle;
    if (deepest > last_level)
        subtitle = "Levels below " + std::to_string(last_level) + " are not drawn; the table holds every node.";
    object options = tree_chart(tree_series(root, "LR", initial), title, subtitle);

    return result_class()(nb::arg("key") = "interpret_global_tree", nb::arg("data") = dataset.attr("name"),
                    nb::arg("model") = model.attr("name"), nb::arg("inputs") = nb::dict(), nb::arg("value") = v,
                    nb::arg("table") = table, nb::arg("options") = options);
}

// ------------------------------------------------------------- the local view

// One node of the path chart: a node on the path, or (off_path) the branch
// the sample did not take, drawn without its subtree; its label on `side`.
nb::dict path_node(const Tree& t, int64_t k, const std::string& name, const std::string& tip, const char* colour,
                   bool off_path, const char* side) {
    nb::dict d;
    d["name"] = nb::str(name.c_str());
    d["value"] = py_float_or_none(t.shown(k));
    d["itemStyle"] = colour_style(colour);
    d["tooltip"] = tooltip(tip);
    nb::dict line;
    line["color"] = colour;
    line["width"] = off_path ? 1.0 : 2.5;
    if (off_path) line["type"] = "dashed";
    d["lineStyle"] = line;
    nb::dict label = side_label(side);
    if (off_path) label["color"] = "#888";
    d["label"] = label;
    return d;
}

object run_local_tree(Call& c) {
    kit::check_declared(c);
    handle self = c.self();
    nb::dict inputs;
    inputs["dataset"] = c["dataset"];
    inputs["sample_index"] = c["sample_index"];
    object model = self.attr("model"), dataset = self.attr("dataset");
    Tree t = read_tree(model, dataset);

    object parts = dataset.attr("get_X_y_data")(nb::arg("dataset") = c["dataset"]);
    nb::tuple xyw = nb::borrow<nb::tuple>(kit::builtin("tuple")(parts));
    if (nb::len(xyw) != 3)
        kit::raise(PyExc_ValueError, "get_X_y_data must give three items (features, response, weights); it gave " +
                                         std::to_string(nb::len(xyw)) + ".");
    object X = xyw[0], y = xyw[1];
    long rows = nb::cast<long>(X.attr("shape")[0]);
    long at = (long) kit::to_integer(c["sample_index"], "sample_index");
    long pos = at < 0 ? at + rows : at;
    if (pos < 0 || pos >= rows)
        kit::raise(PyExc_IndexError, "index " + std::to_string(at) + " is out of bounds for axis 0 with size " +
                                         std::to_string(rows));
    object one_row = kit::builtin("slice")(pos, pos + 1);
    object sample = nb::hasattr(X, "iloc") ? object(X.attr("iloc")[one_row]) : object(X[one_row]);
    auto x = kit::column<double>(g_np.attr("asarray")(sample, nb::arg("dtype") = "float64").attr("reshape")(-1));
    object yv = g_np.attr("asarray")(y).attr("reshape")(-1)[nb::int_(pos)];
    int64_t leaf = nb::cast<int64_t>(g_np.attr("asarray")(model.attr("apply")(sample)).attr("reshape")(-1)[0]);

    std::vector<int64_t> path(t.n);
    size_t len;
    {
        kit::nogil release;
        len = core::root_path(t.parent.data(), t.n, leaf, path.data());
    }
    if (len == 0 || !t.leaf(leaf)) kit::raise(PyExc_ValueError, "The tree's apply gave a node that is not a leaf.");
    path.resize(len);
    // Classifiers follow the probability of the class predicted for the sample.
    int64_t cls = t.classifier ? t.majority(leaf) : -1;
    double prediction = t.shown(leaf, cls);

    // The table: one row per node on the path, root first.
    nb::list node, depth, feat, thr, sval, decision, samples, impurity, value, contrib, klass;
    for (size_t j = 0; j < len; ++j) {
        int64_t k = path[j];
        bool is_leaf = j + 1 == len;
        node.append(nb::int_(k));
        depth.append(nb::int_(t.depth[(size_t) k]));
        samples.append(nb::int_(t.samples.data[k]));
        impurity.append(py_float_or_none(t.impurity.data[k]));
        value.append(py_float_or_none(t.shown(k, cls)));
        if (t.classifier) klass.append(t.classes[(size_t) t.majority(k)]);
        if (is_leaf) {
            feat.append(nb::none());
            thr.append(nb::none());
            sval.append(nb::none());
            decision.append(nb::none());
            contrib.append(nb::none());
            continue;
        }
        int64_t f = t.feature.data[k];
        bool went_left = path[j + 1] == t.left.data[k];
        feat.append(nb::str(t.feature_name(k).c_str()));
        thr.append(py_float_or_none(t.threshold.data[k]));
        double xv = f >= 0 && (size_t) f < x.size ? x.data[f] : NAN;
        sval.append(py_float_or_none(xv));
        decision.append(nb::str(went_left ? "<=" : ">"));
        contrib.append(py_float_or_none(t.shown(path[j + 1], cls) - t.shown(k, cls)));
    }
    nb::dict v;
    v["Node"] = node;
    v["Depth"] = depth;
    v["Feature"] = feat;
    v["Threshold"] = thr;
    v["Sample value"] = sval;
    v["Decision"] = decision;
    v["Samples"] = samples;
    v["Impurity"] = impurity;
    v["Value"] = value;
    v["Contribution"] = contrib;
    if (t.classifier) v["Class"] = klass;
    object table = g_pd.attr("DataFrame")(v);

    // The chart: the path from the root down, each split with the branch not
    // taken beside it; labels point away from the neighbouring branch.  A
    // very long path keeps its first and last nodes.
    std::vector<size_t> drawn;  // positions on the path
    size_t head = len, skipped = 0;
    if (len > kPathDrawn) {
        head = kPathDrawn / 2;
        skipped = len - kPathDrawn;
    }
    for (size_t j = 0; j < len; ++j)
        if (j < head || j >= head + skipped) drawn.push_back(j);
    auto is_left = [&](int64_t k) { return t.parent[(size_t) k] >= 0 && t.left.data[t.parent[(size_t) k]] == k; };
    nb::dict root, tail;
    for (size_t i = 0; i < drawn.size(); ++i) {
        size_t j = drawn[i];
        int64_t k = path[j];
        bool is_leaf = j + 1 == len;
        std::string tip = "node " + std::to_string(k) + ", depth " + std::to_string(t.depth[(size_t) k]) + "<br/>";
        std::string name;
        if (is_leaf) {
            name = "prediction " + (t.classifier ? leaf_text(t, k) : text::number(t.shown(k), 4));
            tip += node_facts(t, k);
        } else {
            bool went_left = path[j + 1] == t.left.data[k];
            int64_t f = t.feature.data[k];
            double xv = f >= 0 && (size_t) f < x.size ? x.data[f] : NAN;
            name = t.feature_name(k) + " = " + text::number(xv, 7) + (went_left ? " <= " : " > ") +
                   text::number(t.threshold.data[k], 7);
            tip += "split: " + text::html(split_text(t, k)) + "<br/>sample: " + text::html(t.feature_name(k)) +
                   " = " + text::number(xv, 7) + "<br/>" + node_facts(t, k);
        }
        // A left child has the branch not taken on its right.
        const char* side = j > 0 && is_left(k) ? "left" : "right";
        nb::dict item = path_node(t, k, name, tip, is_leaf ? kLeafColour : kPathColour, false, side);
        nb::list children;
        if (j == 0) {
            root = item;
        } else if (i > 0 && drawn[i - 1] + 1 != j) {
            children.append(item);  // below the marker of the left-out nodes
            tail["children"] = children;
        } else {
            int64_t up = path[j - 1];
            int64_t other = is_left(k) ? t.right.data[up] : t.left.data[up];
            std::string oname = "n=" + std::to_string(t.samples.data[other]) + ", " +
                                (t.classifier ? leaf_text(t, other) : "value " + text::number(t.shown(other), 4));
            std::string otip = "branch not taken: node " + std::to_string(other) + "<br/>" + node_facts(t, other);
            nb::dict off = path_node(t, other, oname, otip, kOffPathColour, true, is_left(k) ? "right" : "left");
            // Children in the tree's order: the left branch first.
            children.append(is_left(k) ? item : off);
            children.append(is_left(k) ? off : item);
            tail["children"] = children;
        }
        tail = item;
        if (skipped && j + 1 == head) {
            // A marker stands for the nodes left out of the drawing.
            std::string mname = "… " + std::to_string(skipped) + " more splits (see the table)";
            nb::dict marker = path_node(t, path[head], mname, text::html(mname), kPathColour, false, "right");
            nb::list below;
            below.append(marker);
            item["children"] = below;
            tail = marker;
        }
    }
    std::string title;
    if (t.classifier && t.k() > 2)
        title = "Predicted: class " + class_label(t, cls) + " (" + text::fixed4(prediction) + ") | Actual: " +
                text::label_of(yv.attr("item")());
    else
        title = "Predicted: " + text::fixed4(prediction) + " | Actual: " +
                text::fixed4(nb::cast<double>(kit::builtin("float")(yv)));
    // A long path gets a taller drawing, about 45 pixels a level.
    long levels = (long) drawn.size() + (skipped ? 1 : 0);
    long height = levels > 8 ? std::min<long>(100 + 45 * levels, 5000) : 0;
    object options = tree_chart(tree_series(root, "TB", -1), title, "", height);

    return result_class()(nb::arg("key") = "interpret_local_tree", nb::arg("data") = dataset.attr("name"),
                    nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs, nb::arg("value") = v,
                    nb::arg("table") = table, nb::arg("options") = options);
}

}  // namespace

VELKOR_MODULE(dec_tree, m) {
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    g_check_is_fitted = kit::keep(kit::import_attr("sklearn.utils.validation", "check_is_fitted"));

    kit::ClassBuilder b(m, "InterpretDecTree", {},
                        R"doc(Interpreter of the built-in decision trees: the whole tree and the decision path of
one sample.

Node values are the node means of a regression tree; for a classifier the share of the
positive class (the second of two classes) or, with more classes, of the node's majority
class.

Parameters
----------
model : ModelBase
    The model to interpret: a fitted decision tree (its `tree_` is read).
dataset : WorkspaceDataset
    The dataset it is interpreted on.
)doc");
    b.method("__init__", {arg("self"), arg("model").ann("ModelBase"), arg("dataset").ann("WorkspaceDataset")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "model", c["model"]);
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 return nb::none();
             });
    b.method("run_global_tree", {arg("self")}, run_global_tree,
             R"doc(Draw the fitted decision tree.

Returns
-------
ValidationResult
    key : "interpret_global_tree"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call (none)
    value : dict of the table's columns, each a list (None for a leaf's feature and threshold)
    table : data frame with one row per node, in node order: "Node", "Depth", "Parent"
        (-1 for the root), "Feature" and "Threshold" of the split (rows go left when
        feature <= threshold), "Left" and "Right" children (-1 for a leaf), "Samples"
        (training rows reaching the node), "Impurity", "Value" and, for classifiers,
        "Class" (the majority class)
    options : tree chart, coloured by node value; large trees are drawn down to the
        levels that hold about 500 nodes, and deeper branches open on click
)doc");
    b.method("run_local_tree", {arg("self"), arg("dataset", "test").type("str"), arg("sample_index", 0).type("int")},
             run_local_tree,
             R"doc(Draw the decision path of one sample through the tree.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split; a negative index counts from the end.

Returns
-------
ValidationResult
    key : "interpret_local_tree"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict of the table's columns, each a list
    table : data frame with one row per node on the sample's path, root first: "Node",
        "Depth", "Feature", "Threshold", "Sample value" (the sample's value of the split
        feature), "Decision" ("<=" or ">": the branch taken), "Samples", "Impurity",
        "Value", "Contribution" (the change of the value caused by the split; the root's
        value plus all contributions is the prediction) and, for classifiers, "Class";
        the leaf's split columns are None. A classifier's values are the probability of
        the positive class (two classes) or of the class predicted for the sample.
    options : tree chart of the path with the branches not taken, titled with the
        prediction and the observed response
)doc");
    b.finish();
}
