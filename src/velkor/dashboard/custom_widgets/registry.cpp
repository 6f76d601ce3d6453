// The registry page widget: a title and breadcrumbs above a paged table whose
// action columns ("view_detail", "view_processing", "view_model",
// "view_vazuzovod", "delete") show a button per row. A row's true
// "disable_<action>" flag disables that button. The owner re-points one
// widget from page to page by setting `headers`, `items`, `breadcrumbs`,
// `title` and the handler members.
#include <velkor/widget.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

VELKOR_MODULE(registry, m) {
    vw::Traits t;
    object v = kit::import("ipyvuetify");
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = v;

    kit::ClassBuilder b(m, "RegistryWidget", {v.attr("VuetifyTemplate")},
                        "A registry page: `title` and `breadcrumbs` ({\"text\", \"disabled\", \"href\"}) above a paged "
                        "table of `items` under `headers`. The action columns call the handler members with the row: "
                        "`handle_view_detail_item`, `handle_view_processing_item`, `handle_view_model_item`, "
                        "`handle_view_vazuzovod_item`, `handle_delete_item`; an enabled breadcrumb calls "
                        "`handle_go_back` with its text. A handler that is not set ignores the press. The table shows a "
                        "progress bar (`loading`) while a handler runs.");
    b.attr("headers", t.list());
    b.attr("items", t.list());
    b.attr("breadcrumbs", t.list());
    b.attr("title", t.unicode(""));
    b.attr("class_", t.unicode(""));
    b.attr("style_", t.unicode(""));
    b.attr("loading", t.boolean(false));
    struct Action { const char* vue; const char* slot; const char* doc; };
    const Action actions[] = {
        {"vue_go_back", "handle_go_back", "A breadcrumb was pressed: hands its text to `handle_go_back`."},
        {"vue_view_detail_item", "handle_view_detail_item", "A row's Detail button: hands the row on."},
        {"vue_view_processing_item", "handle_view_processing_item", "A row's Processing/Preview button: hands the row on."},
        {"vue_view_model_item", "handle_view_model_item", "A row's Model/Parameters button: hands the row on."},
        {"vue_view_vazuzovod_item", "handle_view_vazuzovod_item", "A row's test-result button: hands the row on."},
        {"vue_delete_item", "handle_delete_item", "A row's Delete button: hands the row on."},
    };
    for (const Action& a : actions) {
        vw::add_slot(b, a.slot);
        std::string slot = a.slot;
        b.method(a.vue, {arg("self"), arg("data", nullptr)}, [slot](Call& c) -> object {
            handle self = c.self();
            object handler = nb::getattr(self, slot.c_str());
            if (handler.is_none()) return nb::none();
            // A page that reads the store (a dataset's preview, an experiment's
            // models) or a deletion takes a while: the table's bar turns meanwhile.
            nb::setattr(self, "loading", nb::bool_(true));
            try {
                handler(c["data"]);
            } catch (...) {
                nb::setattr(self, "loading", nb::bool_(false));
                throw;
            }
            nb::setattr(self, "loading", nb::bool_(false));
            return nb::none();
        }, a.doc);
    }
    vw::add_template(b, vw::read_template("velkor.dashboard.custom_widgets", "registry.vue"));
    b.finish();
}
