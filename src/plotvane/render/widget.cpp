// The notebook drawing area: an ipyvue template widget that draws ECharts
// options in the browser and reports clicks back to the kernel.
//
// The browser side needs no network: the first area shown on a page asks the
// kernel for the ECharts build shipped in plotvane/static and for the
// package's small drawing script (plotvane.js), and loads both once for the
// page.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Drawing waits on a promise: redraw calls ensure_scripts, which queues a resolver on window and
// asks the kernel through need_scripts; jupyter_scripts then loads both sources and resolves the
// whole queue. The queue and the current asker live on window because the areas of a page share
// them. Waiting areas check once a second and take over a request older than 15 seconds. ECharts
// is run with `define` undefined so that its module wrapper fills `mod.exports` and does not
// register with an AMD loader on the page.
const char* kTemplate = R"VUE(
<template>
  <div class="plotvane-area" :style="'contain: inline-size; ' + area_style">
    <div v-show="has_chart" ref="chart" :style="{width: width, maxWidth: '100%', height: height}"></div>
    <div v-if="html" class="plotvane-html" v-html="html"></div>
    <div v-show="has_linked" ref="linked" :style="{width: linked_width, maxWidth: '100%', height: linked_height}"></div>
    <div v-if="linked_html" class="plotvane-linked-html" v-html="linked_html"></div>
  </div>
</template>
<script>
module.exports = {
  computed: {
    has_chart() { return !!(this.options && Object.keys(this.options).length); },
    has_linked() { return !!(this.linked_options && Object.keys(this.linked_options).length); },
  },
  watch: {
    options() { this.redraw(); },
    // A click's answer drawn below the chart leaves the chart as the click
    // left it (its highlighted bar).
    linked_options() { this.ensure_scripts().then(() => this.$nextTick(() => this.draw_linked())); },
    width() { this.resize(); },
    height() { this.resize(); },
  },
  mounted() { this.redraw(); },
  beforeDestroy() {
    clearTimeout(this.pv_retry);
    if (this.pv_chart) { this.pv_chart.dispose(); this.pv_chart = null; }
    if (this.pv_linked) { this.pv_linked.dispose(); this.pv_linked = null; }
  },
  methods: {
    scripts_ready() { return !!(window.echarts && window.plotvane && window.plotvane.draw); },
    ensure_scripts() {
      if (this.scripts_ready()) return Promise.resolve();
      const w = window;
      if (!w.__plotvane_waiting) w.__plotvane_waiting = [];
      const wait = new Promise((resolve) => w.__plotvane_waiting.push(resolve));
      this.ask_scripts();
      return wait;
    },
    // One area asks at a time. The kernel answers the area that asked, once
    // its running cell is done; that area may have left the page by then (a
    // panel that redraws in the same cell), and its answer is lost with it. An
    // area still waiting then asks in its place, as it does when an answer is
    // long overdue.
    ask_scripts() {
      if (this._isDestroyed || this.scripts_ready()) return;
      const w = window;
      const asker = w.__plotvane_asker;
      if (!asker || asker._isDestroyed || Date.now() - w.__plotvane_asked > 15000) {
        w.__plotvane_asker = this;
        w.__plotvane_asked = Date.now();
        this.need_scripts({});
      }
      clearTimeout(this.pv_retry);
      this.pv_retry = setTimeout(() => this.ask_scripts(), 1000);
    },
    jupyter_scripts(echartsSource, glueSource) {
      if (!window.echarts) {
        const mod = { exports: {} };
        (new Function('module', 'exports', 'define', echartsSource))(mod, mod.exports, undefined);
        window.echarts = mod.exports;
      }
      if (!(window.plotvane && window.plotvane.draw)) {
        (new Function(glueSource))();
      }
      const waiting = window.__plotvane_waiting || [];
      window.__plotvane_waiting = [];
      window.__plotvane_asker = null;
      waiting.forEach((resolve) => resolve());
    },
    redraw() {
      // A view removed while the scripts were on their way draws nothing.
      this.ensure_scripts().then(() => this.$nextTick(() => { if (!this._isDestroyed) this.draw_now(); }));
    },
    draw_now() {
      // A view taken off the page before the scripts came draws nothing.
      if (this._isDestroyed || !this.$refs.chart) return;
      if (this.has_chart) {
        this.pv_chart = window.plotvane.draw(this.$refs.chart, this.options,
          (click) => this.click(click), this.pv_chart);
      } else if (this.pv_chart) {
        this.pv_chart.dispose();
        this.pv_chart = null;
      }
      this.draw_linked();
    },
    draw_linked() {
      if (this._isDestroyed || !this.$refs.linked) return;
      if (this.has_linked) {
        this.pv_linked = window.plotvane.draw(this.$refs.linked, this.linked_options, null, this.pv_linked);
      } else if (this.pv_linked) {
        this.pv_linked.dispose();
        this.pv_linked = null;
      }
    },
    resize() {
      this.$nextTick(() => { if (this.pv_chart) this.pv_chart.resize(); });
    },
  },
};
</script>
)VUE";

}  // namespace

VELKOR_MODULE(widget, m) {
    m.doc() = "The notebook drawing area of plotvane charts.";
    object traitlets = kit::import("traitlets");
    object vue_template = kit::import_attr("ipyvue", "VueTemplate");
    // Exposed so that Python code can read the template or build on it.
    m.attr("TEMPLATE") = nb::str(kTemplate);

    // ipywidgets mirrors only traits tagged with sync to the browser; untagged, they would not
    // reach the template. tag returns the trait, so the result can be used directly as the class
    // attribute.
    auto synced = [&](object trait) { return trait.attr("tag")(nb::arg("sync") = true); };

    kit::ClassBuilder b(m, "ChartArea", {vue_template},
                        "A drawing area in the notebook: draws `options` (ECharts options of plotvane) or shows "
                        "`html`; clicks on a chart with an \"event\" go to its handler, whose answer is drawn in "
                        "the area of the event's link id (or below the chart when there is none).");
    // None is accepted and treated like an empty dict by both the template and is_empty. Assign a
    // new dict to change the drawing: traitlets notices assignment, not a change made inside the
    // dict.
    b.attr("options", synced(traitlets.attr("Dict")(nb::arg("default_value") = nb::dict(), nb::arg("allow_none") = true)));
    b.attr("html", synced(traitlets.attr("Unicode")("")));
    // The linked traits form a second pane with its own size, so a click's answer can appear
    // without touching the chart that was clicked.
    b.attr("linked_options",
           synced(traitlets.attr("Dict")(nb::arg("default_value") = nb::dict(), nb::arg("allow_none") = true)));
    b.attr("linked_html", synced(traitlets.attr("Unicode")("")));
    b.attr("linked_width", synced(traitlets.attr("Unicode")("100%")));
    b.attr("linked_height", synced(traitlets.attr("Unicode")("400px")));
    b.attr("chart_id", synced(traitlets.attr("Unicode")("")));
    // These defaults equal the fallbacks of size_of, so an area that was never sized looks like
    // one filled from options without a figsize.
    b.attr("width", synced(traitlets.attr("Unicode")("100%")));
    b.attr("height", synced(traitlets.attr("Unicode")("400px")));
    // The template puts this after its own `contain` declaration in the same style attribute, so a
    // `contain` given here would override that one.
    b.attr("area_style", synced(traitlets.attr("Unicode")("")));

    // The class is captured because a C++ function has no implicit super(); naming it also keeps
    // the call right for subclasses, where the type of self would lead back here.
    b.method("__init__", {arg("self"), kit::varkw("kwargs")}, [cls = b.cls()](Call& c) -> object {
        nb::dict kw = nb::borrow<nb::dict>(c["kwargs"]);
        // A template passed by the caller wins, so a subclass or a single area can replace the
        // browser side.
        if (!kw.contains("template")) kw["template"] = nb::str(kTemplate);
        kit::super(cls, c.self()).attr("__init__")(**kw);
        return nb::none();
    });

    b.method("__repr__", {arg("self")}, [](Call& c) -> object {
        return nb::str("ChartArea(chart_id={!r})").format(c.self().attr("chart_id"));
    });

    // ipyvue offers methods with the vue_ prefix to the template without it, so this one answers
    // `this.need_scripts({})`.
    b.method("vue_need_scripts", {arg("self"), arg("data", nullptr)}, [](Call& c) -> object {
        object utils = kit::import("plotvane.render.utils");
        nb::dict msg;
        // ipyvue adds the jupyter_ prefix in the browser, so this calls jupyter_scripts. The order
        // of the args must match its parameters: ECharts first, then the drawing script.
        msg["method"] = nb::str("scripts");
        msg["args"] = nb::make_tuple(utils.attr("echarts_source")(), utils.attr("glue_source")());
        c.self().attr("send")(msg);
        return nb::none();
    }, "The browser asks for the scripts that draw the charts.");

    b.method("vue_click", {arg("self"), arg("data")}, [](Call& c) -> object {
        // Nothing is returned to the browser: handle_click shows the answer by setting traits on
        // this area or on the linked one, and their sync brings it to the page.
        kit::import("plotvane.render.utils").attr("handle_click")(c.self(), c["data"]);
        return nb::none();
    }, "A click on the drawn chart (name, series name, data index and value of the clicked item).");

    b.method("is_empty", {arg("self")}, [](Call& c) -> object {
        object opts = c.self().attr("options");
        // Only the main pane counts, so an area with just a linked answer is still empty.
        // draw_options relies on this to decide whether it may fill an area, so new kinds of main
        // content have to be added here too.
        bool empty = (opts.is_none() || nb::len(opts) == 0) && nb::len(object(c.self().attr("html"))) == 0;
        return nb::bool_(empty);
    }, "Whether the area shows nothing yet.");

    b.finish();
}
