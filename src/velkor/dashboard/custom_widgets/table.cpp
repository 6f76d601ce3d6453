// Small tables of texts and numbers drawn with Vuetify's simple table: the
// plain table, and the row-selectable table that reports a click on a body
// row to the panel's callback and marks the row at `selected_idx`.
//
// Both are template widgets: all state is in synchronised traits declared on
// the class, the browser half is the constant template of `_template`, and a
// template call `name(...)` reaches the method `vue_name`.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kSimpleTemplate = R"vue(
<template>
  <v-simple-table :dense="dense" :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r">
          <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
)vue";

const char* const kSelectableTemplate = R"vue(
<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r" @click="click_row(r)" :class="{ selected: r === selected_idx }">
          <td v-for="(cell, c) in row" :key="c" class="simple-row" style="height: 40px !important">{{ cell }}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
)vue";

object synced(object trait) { return trait.attr("tag")(nb::arg("sync") = true); }

// `_template`, wrapped so that it supplies the default of the trait "template".
void add_template(kit::ClassBuilder& b, const char* text) {
    object fixed = nb::str(text);
    object fn = kit::function(b.fdef("_template", {arg("self")}, nullptr), [fixed](Call&) { return fixed; });
    b.attr("_template", kit::import_attr("traitlets", "default")("template")(fn));
}

}  // namespace

VELKOR_MODULE(table, m) {
    object traitlets = kit::import("traitlets");
    object v = kit::import("ipyvuetify");
    m.attr("traitlets") = traitlets;
    m.attr("v") = v;
    object base = v.attr("VuetifyTemplate");
    object List = traitlets.attr("List"), Bool = traitlets.attr("Bool"), Unicode = traitlets.attr("Unicode"),
           Int = traitlets.attr("Int");

    {
        kit::ClassBuilder b(m, "VelkorSimpleTable", {base},
                            "A plain table: `headers` (column titles) above `desserts` (rows, each a list of cell "
                            "values in column order); `dense` gives lower rows.");
        b.attr("v_model", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("selected", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("headers", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("desserts", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("dense", synced(Bool(nb::arg("default_value") = false)));
        b.attr("class_", synced(Unicode(nb::arg("default_value") = "")));
        b.attr("style_", synced(Unicode(nb::arg("default_value") = "")));
        add_template(b, kSimpleTemplate);
        b.finish();
    }

    {
        kit::ClassBuilder b(m, "VelkorRowSelectableTable", {base},
                            "A table whose body rows can be clicked: a click on row i (from 0) calls the callback "
                            "installed with `on_click` with i; the row at `selected_idx` carries the class "
                            "\"selected\", and moving the mark is the caller's business.");
        b.attr("v_model", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("selected", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("headers", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("desserts", synced(List(nb::arg("default_value") = nb::list())));
        b.attr("selected_idx", synced(Int(nb::arg("default_value") = 0)));
        b.attr("class_", synced(Unicode(nb::arg("default_value") = "")));
        b.attr("style_", synced(Unicode(nb::arg("default_value") = "")));
        b.method("vue_click_row", {arg("self"), arg("data")}, [](Call&) -> object { return nb::none(); },
                 "Called by the browser with the clicked row's position; does nothing until `on_click`.");
        std::string qual = b.name() + ".on_click.<locals>.click_func";
        std::string module_name = kit::str_of(m.attr("__name__"));
        b.method("on_click", {arg("self"), arg("func")}, [qual, module_name](Call& c) -> object {
            object func = nb::borrow(c["func"]);
            object click_func = kit::function({"click_func", qual, module_name, {arg("data")}}, [func](Call& inner) -> object {
                func(inner["data"]);
                return nb::none();
            });
            nb::setattr(c.self(), "vue_click_row", click_func);
            return nb::none();
        }, "Install `func` as the click callback: a click on body row i calls `func(i)`; a later call replaces it.");
        add_template(b, kSelectableTemplate);
        b.finish();
    }
}
