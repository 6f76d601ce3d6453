// The chart objects: OptionDict, Chart and Figure, how a chart is made
// (its id, default axes and settings) and its methods (`set_*`,
// `add_vline` / `add_hline`, `add`, `render`).
#include "common.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace plotvane::charts {

// ---------------------------------------------------------------------------
// Chart construction
// ---------------------------------------------------------------------------

std::string new_chart_id() {
    // The generator is seeded once, on the first call, and then carries on, so charts made within
    // the same clock tick still draw different numbers. The low 48 bits are written as 12
    // hexadecimal digits.
    static std::mt19937_64 rng(
        (uint64_t) std::chrono::high_resolution_clock::now().time_since_epoch().count() ^ 0x9e3779b97f4a7c15ULL);
    char buf[32];
    std::snprintf(buf, sizeof buf, "chart_%012llx", (unsigned long long) (rng() & 0xffffffffffffULL));
    return buf;
}

// A value axis; one that is not scaled reaches zero.
object value_axis(bool scale) {
    // The name starts empty but its location is already set, so a name given later through
    // apply_axis appears at the middle of the axis.
    return option_dict({{"type", py_str("value")}, {"name", py_str("")}, {"nameLocation", py_str("middle")}, {"scale", py_bool(scale)},
               {"axisLabel", option_dict({{"hideOverlap", py_bool(true)}})}});
}

object category_axis(handle categories) {
    object a = option_dict({{"type", py_str("category")}, {"name", py_str("")}, {"nameLocation", py_str("middle")}, {"data", categories},
                   {"axisLabel", option_dict({{"hideOverlap", py_bool(true)}})}});
    // The size hint for the labels is kept under a name with a leading underscore, the kind of
    // entry that to_plain leaves out of its result.
    a["_label_chars"] = py_int(text_label_chars(categories));
    return a;
}

// A value axis over `values`: its labels sized for them.
object value_axis_over(handle values) {
    object a = value_axis();
    set_value_axis_hint(a, values);
    return a;
}

// The axis a column (as read_column reads it) is drawn along: its
// categories, its numbers, or its dates on a time axis.
object column_axis(const ColumnRead& column) {
    // Only text gives categories. Dates are first built as a value axis over their numbers, label
    // hint included, and then retyped, so both kinds share one path.
    if (column.kind == Kind::Text) return category_axis(column.names);
    object a = value_axis_over(column.values);
    if (column.kind == Kind::Time) a["type"] = py_str("time");
    return a;
}

// Chart and Figure both start here. The methods read settings such as `series`, `tooltip`, `grid`
// and `figsize` without a default, so these must exist from the start. The lists and dicts are
// made anew for each chart, so no two charts share them.
void init_chart(handle self, const char* kind) {
    set_attr(self, "kind", py_str(kind));
    set_attr(self, "chart_id", nb::str(new_chart_id().c_str()));
    set_attr(self, "series", nb::list());
    nb::list xs, ys;
    xs.append(value_axis());
    ys.append(value_axis());
    set_attr(self, "xAxis", xs);
    set_attr(self, "yAxis", ys);
    set_attr(self, "grid", option_dict());
    // None means "not set yet": set_legend and set_visualmap create their dict when they find it,
    // and `add` fills a missing title or colour scale from the other chart.
    set_attr(self, "title", nb::none());
    set_attr(self, "legend", nb::none());
    set_attr(self, "visualMap", nb::none());
    set_attr(self, "toolbox", nb::none());
    set_attr(self, "event", nb::none());
    set_attr(self, "graphic", nb::list());
    set_attr(self, "tooltip", option_dict({{"show", py_bool(true)}, {"trigger", py_str("item")},
                                           {"precision", py_int(4)}, {"confine", py_bool(true)}}));
    // The size is read from the config module for each new chart, so a changed default applies to
    // charts made afterwards and not to existing ones.
    object cfg = nb::borrow(handles.config);
    set_attr(self, "figsize", option_dict({{"width", cfg.attr("DEFAULT_WIDTH")}, {"height", cfg.attr("DEFAULT_HEIGHT")}}));
    // These flags tell a setting the user chose from a default with the same value; `add` checks
    // the first before it replaces the tooltip of an empty chart.
    set_attr(self, "_precision_set", py_bool(false));
    set_attr(self, "_figsize_set", py_bool(false));
}

// Calling the Python class runs its `__init__` and so init_chart. The class handle is stored by
// add_chart_classes, so no builder can run before that.
object new_chart(const char* kind) {
    object c = handles.chart_cls(kind);
    return c;
}

// Colours repeat once the palette is used up: with 10 colours, group 12 gets colour 2. The palette
// must hold at least one colour, as its length is the divisor.
object palette_colour(size_t i) {
    nb::list p = as_list(handles.config.attr("DEFAULT_PALETTE"));
    return p[i % nb::len(p)];
}

// The legend of a chart drawn per group: the group names, scrolling, at the
// right.
object grouped_legend(handle names) {
    return option_dict({{"show", py_bool(true)}, {"type", py_str("scroll")}, {"orient", py_str("vertical")}, {"right", py_int(10)},
               {"top", py_str("middle")}, {"data", names}});
}

// An `orient` of bars or boxes: "horizontal" (or "h") puts the categories on
// the y axis.
bool is_horizontal(handle orient) {
    // The comparison is exact and case-sensitive; any other text, an unknown one included, means
    // vertical.
    std::string o = nb::cast<std::string>(nb::str(orient));
    return o == "horizontal" || o == "h";
}

// A chart's one x axis and one y axis.
void set_axes(handle chart, handle x_axis, handle y_axis) {
    nb::list xs, ys;
    xs.append(x_axis);
    ys.append(y_axis);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
}

// The axes of values per category: the categories along the x axis, or
// along the y axis when `horizontal`; the chart keeps its orientation.
void set_oriented_axes(handle chart, handle categories, handle values, bool horizontal) {
    set_axes(chart, horizontal ? values : categories, horizontal ? categories : values);
    // The orientation is stored beside the axes because swapping them alone does not record it;
    // `add` hands it on to an empty chart.
    set_attr(chart, "_orient", py_str(horizontal ? "horizontal" : "vertical"));
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

nb::list axis_list(handle self, const char* which) {
    // Returns the chart's own list, not a copy, so what a caller appends shows up in the chart. An
    // attribute that is absent or not a list is replaced by a list with one value axis; this is
    // how `zAxis` comes into being, which init_chart does not set.
    object l = nb::getattr(self, which, nb::none());
    if (l.is_none() || !PyList_Check(l.ptr())) {
        nb::list fresh;
        fresh.append(value_axis());
        set_attr(self, which, fresh);
        return fresh;
    }
    return as_list(l);
}

// Asking for an axis that does not exist creates it and any before it: index 2 on a chart with one
// x axis appends axes 1 and 2. The kMaxAxes bound keeps a mistaken index from filling the list.
object axis_at(handle self, const char* which, handle index) {
    long idx = (long) kit::to_integer(index, "axis_idx", 0, kMaxAxes);
    nb::list l = axis_list(self, which);
    while ((long) nb::len(l) <= idx) {
        object a = value_axis();
        // Added axes go to the side opposite the usual place of the first one, and without split
        // lines, so only the first axis draws the grid.
        a["position"] = py_str(which[0] == 'x' ? "top" : "right");
        a["splitLine"] = option_dict({{"show", py_bool(false)}});
        l.append(a);
    }
    return l[idx];
}

namespace {

// An argument left at None changes nothing, so repeated calls add up: one may set the name and a
// later one the limits. The order of the steps matters where two arguments write the same entry,
// as `axis_type` and `data` do.
void apply_axis(handle axis, Call& c) {
    if (!c["axis_name"].is_none()) axis["name"] = nb::str(c["axis_name"]);
    if (!c["axis_label_rotate"].is_none()) sub(axis, "axisLabel")["rotate"] = c["axis_label_rotate"];
    object lim = nb::borrow(c["lim"]);
    if (!lim.is_none()) {
        nb::list l = to_list(lim);
        if (nb::len(l) != 2) kit::raise(PyExc_ValueError, "lim must hold two values (low, high)");
        for (int k = 0; k < 2; ++k) {
            const char* key = k == 0 ? "min" : "max";
            // None at one end hands that end back to ECharts: lim=(0, None) sets min to 0 and
            // removes an earlier max. The check comes first because deleting an absent key raises
            // a KeyError.
            if (l[k].is_none()) {
                if (has(axis, key)) PyDict_DelItemString(axis.ptr(), key);
            } else {
                axis[key] = plain(l[k]);
            }
        }
    }
    if (!c["show"].is_none()) axis["show"] = py_bool(truthy(c["show"]));
    if (!c["axis_type"].is_none()) axis["type"] = c["axis_type"];
    if (!c["name_location"].is_none()) axis["nameLocation"] = c["name_location"];
    if (!c["name_gap"].is_none()) axis["nameGap"] = c["name_gap"];
    if (!c["split_number"].is_none()) axis["splitNumber"] = c["split_number"];
    if (!c["label_show"].is_none()) sub(axis, "axisLabel")["show"] = py_bool(truthy(c["label_show"]));
    // Labels only make sense on a category axis, so this comes after `axis_type` and overrides it.
    // The label size hint is renewed too, or it would still describe the old labels.
    if (!c["data"].is_none()) {
        nb::list labels = text_list(c["data"]);
        axis["data"] = labels;
        axis["type"] = py_str("category");
        axis["_label_chars"] = py_int(text_label_chars(labels));
    }
    // Shares (fractions of 1) on an axis named in per cent read as per
    // cent: the drawing script writes the labels and the tooltip values
    // times 100 ("25%"); the values themselves stay shares.
    if (!c["percent"].is_none()) {
        // Turning the setting off removes the entry instead of storing False, which leaves the
        // axis as if it had never been set.
        if (truthy(c["percent"])) {
            axis["percent"] = py_bool(true);
        } else if (has(axis, "percent")) {
            PyDict_DelItemString(axis.ptr(), "percent");
        }
    }
}

}  // namespace

// One list serves the x, y and z setters, which all end in apply_axis; an argument read there has
// to be declared here. Apart from `axis_idx`, the defaults are None and mean "leave as it is".
kit::Params axis_params() {
    return {arg("self"),          arg("axis_name", nullptr),  arg("axis_label_rotate", nullptr), arg("lim", nullptr),
            arg("show", nullptr), arg("axis_type", nullptr),  arg("name_location", nullptr),
            arg("name_gap", nullptr), arg("split_number", nullptr), arg("data", nullptr),
            arg("label_show", nullptr), arg("axis_idx", 0), arg("percent", nullptr)};
}

namespace {

// In ECharts a mark line belongs to a series, so a chart without any gets an empty line series to
// carry it. From then on the chart no longer counts as empty for `add`, which will overlay other
// charts instead of taking them over whole.
object hosting_series(handle self) {
    nb::list series = as_list(attr(self, "series"));
    if (nb::len(series) == 0)
        series.append(option_dict({{"type", py_str("line")}, {"name", py_str("")}, {"data", nb::list()}}));
    return series[0];
}

// `key` is "xAxis" for a vertical line and "yAxis" for a horizontal one: an item {"xAxis": 3}
// crosses the plot at x = 3. Further calls append to the same `markLine`, so lines accumulate.
void add_mark_line(handle self, const char* key, handle value, Call& c) {
    object s = hosting_series(self);
    object ml = sub(s, "markLine");
    // ECharts would draw a dot and an arrowhead at the ends and react to the mouse. This is done
    // only while no symbol is set, so symbols the caller chose survive later lines.
    if (!has(ml, "symbol")) {
        nb::list none2;
        none2.append(py_str("none"));
        none2.append(py_str("none"));
        ml["symbol"] = none2;
        ml["silent"] = py_bool(true);
    }
    // The new list is attached to the mark line first and filled at the end, both through the same
    // object.
    object data = get(ml, "data");
    if (data.is_none()) {
        data = nb::list();
        ml["data"] = data;
    }
    object style = option_dict({{"type", c["line_type"]}});
    if (!c["color"].is_none()) style["color"] = c["color"];
    if (!c["width"].is_none()) style["width"] = c["width"];
    object item = option_dict({{key, plain(value)}, {"lineStyle", style}});
    // The label has to be switched off explicitly, since ECharts otherwise writes the value at the
    // end of the line.
    if (c["label"].is_none())
        item["label"] = option_dict({{"show", py_bool(false)}});
    else
        item["label"] = option_dict({{"show", py_bool(true)}, {"formatter", nb::str(c["label"])}, {"position", py_str("end")}});
    as_list(data).append(item);
}

}  // namespace

// Names of the drawn series for a legend, trend curves left out.
nb::list legend_names(handle series_list) {
    // Each name is listed once, where it first appears, because ECharts ties all series of one
    // name to a single legend entry. Series named "A", "B", "A" and one without a name give "A",
    // "B".
    nb::list names;
    std::vector<std::string> seen;
    for (handle s : series_list) {
        if (!PyDict_Check(s.ptr())) continue;
        if (truthy(get(s, "_trend", py_bool(false)))) continue;
        object name = get(s, "name", py_str(""));
        if (name.is_none()) continue;
        std::string text = nb::cast<std::string>(nb::str(name));
        if (text.empty() || std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
        names.append(nb::str(name));
    }
    return names;
}

namespace {

// An existing legend, such as the one a builder made with its group names, is kept and only
// switched on; a new one is made when there is none. The title goes under an underscored name, as
// it is not an ECharts legend setting.
void set_default_legend(handle self, handle title) {
    object legend = nb::getattr(self, "legend", nb::none());
    if (legend.is_none()) {
        legend = option_dict({{"show", py_bool(true)}, {"type", py_str("scroll")}, {"orient", py_str("vertical")}, {"right", py_int(10)},
                     {"top", py_str("middle")}});
        set_attr(self, "legend", legend);
    }
    legend["show"] = py_bool(true);
    if (!title.is_none()) legend["_title"] = nb::str(title);
}

}  // namespace

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

void add_option_dict(nb::module_& m) {
    kit::ClassBuilder b(m, "OptionDict", {kit::builtin("dict")},
                        "A dict of chart settings whose entries are also attributes.");
    // Python calls this only when the normal lookup fails, so the methods of dict come first: an
    // entry called "items" or "keys" can be read only with square brackets.
    b.method("__getattr__", {arg("self"), arg("name")}, [](Call& c) -> object {
        PyObject* v = PyDict_GetItemWithError(c.self().ptr(), c["name"].ptr());
        // A null result means either an absent key or a failed lookup, such as an unhashable key,
        // and only the pending error tells them apart.
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        // It must be an AttributeError and not a KeyError: hasattr, getattr with a default, and
        // the probing that deepcopy does for special methods all depend on it.
        kit::raise(PyExc_AttributeError, "'OptionDict' object has no attribute '" + kit::str_of(c["name"]) + "'");
    });
    // Every assignment lands in the dict itself, so `a.name = v` and `a["name"] = v` are the same
    // and nothing is held outside the entries.
    b.method("__setattr__", {arg("self"), arg("name"), arg("value")}, [](Call& c) -> object {
        if (PyDict_SetItem(c.self().ptr(), c["name"].ptr(), c["value"].ptr()) != 0) throw nb::python_error();
        return nb::none();
    });
    b.method("__delattr__", {arg("self"), arg("name")}, [](Call& c) -> object {
        if (PyDict_DelItem(c.self().ptr(), c["name"].ptr()) != 0) {
            // The KeyError left by the failed deletion is cleared so that an AttributeError, which
            // `del a.name` is expected to raise, can take its place.
            PyErr_Clear();
            kit::raise(PyExc_AttributeError, kit::str_of(c["name"]));
        }
        return nb::none();
    });
    handles.option_dict = kit::keep(b.finish());
}

// Chart is finished first because Figure takes the finished class as its base.
void add_chart_classes(nb::module_& m) {
    // -- Chart ----------------------------------------------------------------
    kit::ClassBuilder cb(m, "Chart", {}, "A chart: settings as attributes, `render()` gives ECharts options.");
    cb.method("__init__", {arg("self"), arg("kind", "figure")}, [](Call& c) -> object {
        init_chart(c.self(), nb::cast<std::string>(nb::str(c["kind"])).c_str());
        return nb::none();
    });
    cb.method("__repr__", {arg("self")}, [](Call& c) -> object {
        return nb::str("<plotvane chart {} {}>").format(attr(c.self(), "kind"), attr(c.self(), "chart_id"));
    });
    cb.method("set_title", {arg("self"), arg("title", nullptr), arg("subtitle", nullptr), arg("left", "center"),
                            arg("font_size", nullptr)},
              [](Call& c) -> object {
                  // The title is built anew on each call, so a subtitle or font size from an
                  // earlier call is dropped unless given again.
                  object t = option_dict({{"text", c["title"].is_none() ? object(py_str("")) : object(nb::str(c["title"]))},
                                 {"left", c["left"]}, {"top", py_int(5)}});
                  if (!c["subtitle"].is_none()) t["subtext"] = nb::str(c["subtitle"]);
                  if (!c["font_size"].is_none()) t["textStyle"] = option_dict({{"fontSize", c["font_size"]}});
                  else t["textStyle"] = option_dict({{"fontSize", py_int(15)}});
                  set_attr(c.self(), "title", t);
                  return nb::none();
              }, "Title text above the chart (`subtitle` below it).");
    // set_xaxis, set_yaxis, set_zaxis: the settings of one axis of a kind.
    auto set_axis = [](const char* which) {
        return [which](Call& c) -> object {
            apply_axis(axis_at(c.self(), which, c["axis_idx"]), c);
            return nb::none();
        };
    };
    cb.method("set_xaxis", axis_params(), set_axis("xAxis"),
              "Settings of the x axis `axis_idx`: name, label rotation (degrees), limits [low, high] (None: "
              "automatic), visibility, type, name location and gap, split number, category labels; `percent` shows "
              "shares (fractions of 1) in per cent in its labels and tooltips.");
    cb.method("set_yaxis", axis_params(), set_axis("yAxis"), "Settings of the y axis `axis_idx`, as set_xaxis.");
    cb.method("set_zaxis", axis_params(), set_axis("zAxis"), "Settings of the z axis of a 3-D chart, as set_xaxis.");
    cb.method("set_legend", {arg("self"), arg("title", nullptr), arg("show", true), arg("orient", "vertical"),
                             arg("data", nullptr)},
              [](Call& c) -> object {
                  // This makes sure a legend exists and switches it on; the `show` argument is
                  // applied afterwards and has the last word.
                  set_default_legend(c.self(), c["title"]);
                  object legend = attr(c.self(), "legend");
                  legend["show"] = py_bool(truthy(c["show"]));
                  legend["orient"] = c["orient"];
                  // A horizontal legend is centred below the title. The `right` entry has to go,
                  // as it would compete with `left` for the position.
                  if (std::string(nb::cast<std::string>(nb::str(c["orient"]))) == "horizontal") {
                      legend["top"] = py_int(30);
                      legend["left"] = py_str("center");
                      PyDict_DelItemString(legend.ptr(), "right");
                  }
                  if (!c["data"].is_none()) legend["data"] = text_list(c["data"]);
                  return nb::none();
              }, "Show a legend of the named series (at the right), with an optional title above it.");
    cb.method("set_tooltip", {arg("self"), arg("precision", 4), arg("trigger", nullptr), arg("show", true)},
              [](Call& c) -> object {
                  object t = attr(c.self(), "tooltip");
                  // Since `precision` defaults to 4, a call that gives only a trigger also sets it
                  // and marks it as chosen; passing None leaves both alone. Once marked, an empty
                  // chart keeps its own tooltip when it takes over another chart.
                  if (!c["precision"].is_none()) {
                      t["precision"] = nb::int_(c["precision"]);
                      set_attr(c.self(), "_precision_set", py_bool(true));
                  }
                  if (!c["trigger"].is_none()) {
                      t["trigger"] = c["trigger"];
                      set_attr(c.self(), "_trigger_set", py_bool(true));
                  }
                  t["show"] = py_bool(truthy(c["show"]));
                  return nb::none();
              }, "Tooltip: `precision` decimals for its numbers (4 unless set), trigger 'item' or 'axis'.");
    cb.method("set_visualmap",
              {arg("self"), arg("title", nullptr), arg("map_min", nullptr), arg("map_max", nullptr),
               arg("calculable", nullptr), arg("precision", nullptr), arg("color", nullptr), arg("map_range", nullptr),
               arg("show", true), arg("orient", nullptr)},
              [](Call& c) -> object {
                  object vm = nb::getattr(c.self(), "visualMap", nb::none());
                  bool layout = nb::cast<std::string>(attr(c.self(), "kind")) == "subplots";
                  if (vm.is_none() && layout) {
                      // A layout keeps only what is set here and lays it over
                      // the colour scale of its charts when it renders.
                      vm = option_dict();
                      set_attr(c.self(), "visualMap", vm);
                  } else if (vm.is_none()) {
                      vm = option_dict({{"type", py_str("continuous")}, {"show", py_bool(true)}, {"calculable", py_bool(true)},
                               {"orient", py_str("vertical")}, {"right", py_int(10)}, {"top", py_str("middle")},
                               {"inRange", option_dict({{"color", to_list(handles.config.attr("DEFAULT_SQUENCIAL_PALETTE"))}})}});
                      set_attr(c.self(), "visualMap", vm);
                  }
                  if (!c["title"].is_none()) {
                      // ECharts takes two texts, for the high and the low end of the scale. The
                      // title goes to the high end and the other stays blank.
                      nb::list text;
                      text.append(nb::str(c["title"]));
                      text.append(py_str(""));
                      vm["text"] = text;
                      vm["_title"] = nb::str(c["title"]);
                  }
                  object range = nb::borrow(c["map_range"]);
                  if (!range.is_none()) {
                      nb::list r = to_list(range);
                      if (nb::len(r) != 2) kit::raise(PyExc_ValueError, "map_range must hold two values (low, high)");
                      if (!r[0].is_none()) vm["min"] = plain(r[0]);
                      if (!r[1].is_none()) vm["max"] = plain(r[1]);
                  }
                  // Single bounds come after the range and win over it: map_range=(0, 10) with
                  // map_max=5 gives 0 to 5. A None within the range leaves that bound as it was.
                  if (!c["map_min"].is_none()) vm["min"] = plain(c["map_min"]);
                  if (!c["map_max"].is_none()) vm["max"] = plain(c["map_max"]);
                  if (!c["calculable"].is_none()) vm["calculable"] = py_bool(truthy(c["calculable"]));
                  if (!c["precision"].is_none()) vm["precision"] = plain(c["precision"]);
                  if (!c["color"].is_none()) sub(vm, "inRange")["color"] = to_list(c["color"]);
                  if (!c["orient"].is_none()) vm["orient"] = c["orient"];
                  // For a layout only a request to hide is recorded. `show` is True by default, so
                  // storing it each time would override a scale that one of the charts had hidden.
                  if (!layout || !truthy(c["show"])) vm["show"] = py_bool(truthy(c["show"]));
                  return nb::none();
              }, "Continuous colour scale: title, range (`map_min`/`map_max` or `map_range`), drag handles "
                 "(`calculable`), label precision and colours (low to high).");
    cb.method("set_toolbox", {arg("self"), arg("tool_list", nullptr)}, [](Call& c) -> object {
        object tools = nb::borrow(c["tool_list"]);
        nb::dict feature;
        // ECharts shows a tool when its name is a key of `feature`, even with empty options. The
        // data view is made read-only so that the reader cannot edit the chart's numbers through
        // it. An empty list gives a toolbox without tools.
        if (tools.is_none()) {
            feature["saveAsImage"] = nb::dict();
        } else {
            for (handle t : to_list(tools)) {
                std::string name = nb::cast<std::string>(nb::str(t));
                nb::dict opts;
                if (name == "dataView") opts["readOnly"] = py_bool(true);
                feature[name.c_str()] = opts;
            }
        }
        set_attr(c.self(), "toolbox",
                 option_dict({{"show", py_bool(true)}, {"right", py_int(20)}, {"top", py_int(0)}, {"feature", feature}}));
        return nb::none();
    }, "Toolbox with the ECharts tools named in `tool_list` (default ['saveAsImage']).");
    cb.method("set_grid", {arg("self"), arg("contain_label", nullptr), arg("left", nullptr), arg("right", nullptr),
                           arg("top", nullptr), arg("bottom", nullptr)},
              [](Call& c) -> object {
                  object g = attr(c.self(), "grid");
                  if (!c["contain_label"].is_none()) g["containLabel"] = py_bool(truthy(c["contain_label"]));
                  // The parameters carry the same names as the ECharts entries, so one key serves
                  // for both. Margins not given keep their earlier values.
                  for (const char* k : {"left", "right", "top", "bottom"})
                      if (!c[k].is_none()) g[k] = c[k];
                  return nb::none();
              }, "Margins of the plot area (percent texts or pixels) and whether they include the axis labels.");
    cb.method("set_figsize", {arg("self"), arg("figsize", nullptr), arg("width", nullptr), arg("height", nullptr)},
              [](Call& c) -> object {
                  object fs = attr(c.self(), "figsize");
                  // The pair is applied first, so a separate `width` or `height` overrides its
                  // part: figsize=(8, 6) with width=10 gives 10 by 6. Values after the second are
                  // ignored.
                  if (!c["figsize"].is_none()) {
                      nb::list f = to_list(c["figsize"]);
                      if (nb::len(f) < 2) kit::raise(PyExc_ValueError, "figsize must hold (width, height)");
                      fs["width"] = plain(f[0]);
                      fs["height"] = plain(f[1]);
                  }
                  if (!c["width"].is_none()) fs["width"] = plain(c["width"]);
                  if (!c["height"].is_none()) fs["height"] = plain(c["height"]);
                  set_attr(c.self(), "_figsize_set", py_bool(true));
                  return nb::none();
              }, "Fixed drawing size (width, height): pixels, or hundreds of pixels for numbers up to 50 "
                 "(figsize=(8, 6) is 800 by 600); a width may be a CSS text such as '99%'.");
    cb.method("set_event",
              {arg("self"), arg("type_", "click"), arg("event_id", nullptr), arg("func", nullptr), arg("link_id", nullptr),
               arg("additional_info", nullptr), arg("task", "singleselect")},
              [](Call& c) -> object {
                  // The function is registered under the id before the chart carries it, and the
                  // id is returned so that a caller who gave none can learn it.
                  object eid = nb::borrow(c["event_id"]);
                  if (eid.is_none()) eid = handles.local_server.attr("new_event_id")();
                  handles.local_server.attr("register_event")(eid, c["func"], c["additional_info"]);
                  set_attr(c.self(), "event", option_dict({{"type_", c["type_"]}, {"event_id", eid}, {"link_id", c["link_id"]},
                                                  {"task", c["task"]}}));
                  return eid;
              }, "Make the chart clickable: a click on an item calls func(click, additional_info) and shows the "
                 "HTML it returns in the figure whose chart id is `link_id`. Returns the event id (one is made "
                 "when none is given).");
    // add_vline, add_hline: a line at the value `at` along one axis.
    auto mark_line = [](const char* axis, const char* at) {
        return [axis, at](Call& c) -> object {
            add_mark_line(c.self(), axis, c[at], c);
            return nb::none();
        };
    };
    auto mark_line_params = [](const char* at) -> kit::Params {
        return {arg("self"), arg(at), arg("line_type", "solid"), arg("color", nullptr), arg("label", nullptr),
                arg("width", nullptr)};
    };
    cb.method("add_vline", mark_line_params("x"), mark_line("xAxis", "x"),
              "A vertical line at x (on the first series' axes).");
    cb.method("add_hline", mark_line_params("y"), mark_line("yAxis", "y"),
              "A horizontal line at y (on the first series' axes).");
    // Everything taken from the other chart is a deep copy, so later changes to either chart do
    // not reach the other. What happens depends on whether this chart has series yet: take over
    // whole, or overlay on chosen axes.
    cb.method("add", {arg("self"), arg("chart"), arg("yaxis_idx", 0), arg("xaxis_idx", 0)}, [](Call& c) -> object {
        handle self = c.self();
        object other = nb::borrow(c["chart"]);
        object copy = kit::import_attr("copy", "deepcopy");
        nb::list series = as_list(attr(self, "series"));
        // This path returns before the axis indexes are read, so they have no effect here. Chart
        // id and figure size stay this chart's own, and so does a title already set, while axes,
        // grid, colour scale and legend are replaced.
        if (nb::len(series) == 0) {
            // An empty chart (a Figure) takes the other chart over whole.
            for (const char* k : {"xAxis", "yAxis", "grid", "visualMap", "legend"}) {
                object v = nb::getattr(other, k, nb::none());
                set_attr(self, k, copy(v));
            }
            if (nb::getattr(self, "title", nb::none()).is_none()) set_attr(self, "title", copy(attr(other, "title")));
            if (nb::hasattr(other, "zAxis")) set_attr(self, "zAxis", copy(attr(other, "zAxis")));
            if (nb::hasattr(other, "_orient")) set_attr(self, "_orient", attr(other, "_orient"));
            std::string kind = nb::cast<std::string>(attr(other, "kind"));
            // The 3-D kind is the only one handed on; otherwise a Figure stays a "figure" whatever
            // it takes over.
            if (kind == "scatter3D") set_attr(self, "kind", py_str("scatter3D"));
            if (!truthy(attr(self, "_precision_set"))) set_attr(self, "tooltip", copy(attr(other, "tooltip")));
            for (handle s : as_list(attr(other, "series"))) series.append(copy(s));
            return nb::none();
        }
        long yi = (long) kit::to_integer(c["yaxis_idx"], "yaxis_idx", 0, kMaxAxes);
        long xi = (long) kit::to_integer(c["xaxis_idx"], "xaxis_idx", 0, kMaxAxes);
        nb::list ys = axis_list(self, "yAxis");
        // A new axis is modelled on the other chart's first y axis, so its name and type come
        // along. With one axis present and index 3, copies fill places 1 and 2 and the axis itself
        // takes place 3. Odd indexes go to the right and even ones to the left, fillers included.
        if ((long) nb::len(ys) <= yi) {
            nb::list others = as_list(attr(other, "yAxis"));
            object ya = nb::len(others) ? copy(others[0]) : value_axis();
            ya["position"] = py_str(yi % 2 ? "right" : "left");
            ya["splitLine"] = option_dict({{"show", py_bool(false)}});
            while ((long) nb::len(ys) < yi) ys.append(copy(ya));
            ys.append(ya);
        }
        (void) axis_at(self, "xAxis", c["xaxis_idx"]);
        for (handle s : as_list(attr(other, "series"))) {
            // All the added series are tied to the one chosen pair of axes, whatever indexes they
            // had in their own chart. The change is made on the copy, so the other chart still
            // renders as before.
            object s2 = copy(s);
            s2["yAxisIndex"] = py_int(yi);
            s2["xAxisIndex"] = py_int(xi);
            series.append(s2);
        }
        // The first colour scale stays; the other chart's is taken only when this chart has none.
        object vm = nb::getattr(self, "visualMap", nb::none());
        if (vm.is_none() && !nb::getattr(other, "visualMap", nb::none()).is_none())
            set_attr(self, "visualMap", copy(attr(other, "visualMap")));
        return nb::none();
    }, "Draw another chart's series over this one, against the y axis `yaxis_idx` (a new axis on the right when "
       "it does not exist yet). An empty chart takes the other chart over whole.");
    cb.method("render", {arg("self")}, [](Call& c) -> object { return render_plain_chart(c.self()); },
              "The chart as a plain, JSON-safe ECharts option dict.");
    object chart_cls = cb.finish();
    // new_chart makes every builder's chart through this handle, so it must be set before the
    // first builder is called.
    handles.chart_cls = kit::keep(chart_cls);

    // -- Figure -------------------------------------------------------------
    kit::ClassBuilder fb(m, "Figure", {chart_cls},
                         "An empty chart that takes charts with `add`, and a drawing area with a chart id: `show()` "
                         "puts it into the current output, and clicks of linked charts draw into it.");
    // init_chart runs directly with the kind fixed to "figure". A given id then replaces the
    // generated one, which lets the `link_id` of a clickable chart name this figure in advance.
    fb.method("__init__", {arg("self"), arg("chart_id", nullptr), arg("figsize", nullptr)}, [](Call& c) -> object {
        init_chart(c.self(), "figure");
        if (!c["chart_id"].is_none()) set_attr(c.self(), "chart_id", nb::str(c["chart_id"]));
        if (!c["figsize"].is_none()) {
            nb::list f = to_list(c["figsize"]);
            if (nb::len(f) < 2) kit::raise(PyExc_ValueError, "figsize must hold (width, height)");
            object fs = attr(c.self(), "figsize");
            fs["width"] = plain(f[0]);
            fs["height"] = plain(f[1]);
            set_attr(c.self(), "_figsize_set", py_bool(true));
        }
        return nb::none();
    });
    fb.method("show", {arg("self")}, [](Call& c) -> object {
        // The import happens when `show` is called, not when this module loads, so making a figure
        // does not need the rendering code.
        kit::import("plotvane.render.utils").attr("show_figure")(c.self());
        return nb::none();
    }, "Put the figure (its charts, or an empty area) into the current output under its chart id.");
    handles.figure_cls = kit::keep(fb.finish());
}

}  // namespace plotvane::charts
