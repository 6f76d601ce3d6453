// The frames of dashboard panels: a card with a navigation drawer (logo,
// title, dataset selector, tab menu, settings) and a scrolling content area
// that shows the panel's current page, whose dataset choices and menu clicks
// go to the two callback slots the panel installs; and the root card of a
// panel, which draws its children just after itself.
#include <velkor/widget.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using nb::object;

namespace {

// A page reloaded while the kernel runs rebuilds every widget, and each
// output waits a short while (two seconds) for its root: were every panel
// drawn whole as soon as its root arrived, the panels met first would hold
// the page past the wait of the others, which then show "model not found".
// So the card shows at once, empty, and draws its children in a task of
// their own.
const char* const kPanelCard = R"vue(
<template>
  <v-card outlined :class="class_" :style="style_">
    <template v-if="drawn">
      <jupyter-widget v-for="(child, i) in children" :key="i" :widget="child"></jupyter-widget>
    </template>
  </v-card>
</template>
<script>
module.exports = {
  data() { return { drawn: false }; },
  mounted() { this.pv_draw = setTimeout(() => { this.drawn = true; }, 0); },
  beforeDestroy() { clearTimeout(this.pv_draw); },
};
</script>
)vue";

}  // namespace

VELKOR_MODULE(container, m) {
    vw::Traits t;
    object v = kit::import("ipyvuetify");
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = v;
    m.attr("widgets") = kit::import("ipywidgets");

    kit::ClassBuilder b(m, "PanelContainerWidget", {v.attr("VuetifyTemplate")},
                        "The frame of a panel: a card `navigator_height` high with a navigation drawer (logo "
                        "widget, `title`, dataset selector, `menus` of tabs) and a content area showing "
                        "`right_widget`. Dataset choices go to `handle_select_dataset_func`, menu clicks (the "
                        "entry's position) to `handle_switch_tab`.");
    b.attr("title", t.unicode("Panel", true));
    b.attr("menus", t.list());
    b.attr("settings", t.list());
    b.attr("active_menu", vw::Traits::sync(t.Integer(nb::arg("default_value") = 0, nb::arg("allow_none") = true)));
    b.attr("navigator_height", t.unicode("600px", true));
    b.attr("open_snackbar", t.boolean(false, true));
    b.attr("status", t.unicode("init", true));
    b.attr("show_dataset_selection", t.boolean(true, true));
    b.attr("datasets", t.list());
    b.attr("selected_dataset", t.unicode(nb::none(), true));
    b.attr("disable_dataset_selection", t.boolean(false, true));
    b.attr("right_widget", t.sync_widget(t.Any(nb::arg("default_value") = nb::none(), nb::arg("allow_none") = true)));
    b.attr("logo_widget", t.sync_widget(t.Any(nb::arg("default_value") = nb::none(), nb::arg("allow_none") = true)));
    vw::add_slot(b, "handle_select_dataset_func");
    vw::add_slot(b, "handle_switch_tab");
    vw::add_slot_handler(b, "vue_select_dataset", "dataset", "handle_select_dataset_func", true,
                         "A dataset was chosen: hands its name to `handle_select_dataset_func`.");
    vw::add_slot_handler(b, "vue_click_menu", "menu_idx", "handle_switch_tab", false,
                         "A menu entry was clicked: hands its position to `handle_switch_tab`.");
    vw::add_template(b, vw::read_template("velkor.dashboard.custom_widgets", "panel_container.vue"));
    b.finish();

    kit::ClassBuilder card(m, "PanelCard", {v.attr("VuetifyTemplate")},
                           "The root of a panel: an outlined card holding `children` (widgets), with the CSS "
                           "classes `class_` and the inline style `style_`. The page draws the card first and its "
                           "children just after, so that a reloaded page shows every panel.");
    card.attr("children", t.sync_widget(t.List(nb::arg("default_value") = nb::list())));
    card.attr("class_", t.unicode(""));
    card.attr("style_", t.unicode(""));
    vw::add_template(card, kPanelCard);
    card.finish();
}
