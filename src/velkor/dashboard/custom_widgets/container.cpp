// The frame of a dashboard panel: a card with a navigation drawer (logo,
// title, dataset selector, tab menu, settings) and a scrolling content area
// that shows the panel's current page. Choosing a dataset and clicking a
// menu entry go to the two callback slots the panel installs.
#include <velkor/widget.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using nb::object;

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
}
