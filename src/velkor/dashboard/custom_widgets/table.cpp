// The dashboard's tables: small tables of texts and numbers (plain and
// row-selectable), model tables with a parameter dialog and an action button
// per row, paged dataset tables, and paged record tables with action icons.
//
// Both are template widgets: all state is in synchronised traits declared on
// the class, the browser half is the constant template of `_template`, and a
// template call `name(...)` reaches the method `vue_name`.
#include <velkor/widget.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Cells are drawn by their place in the row and are never matched to `headers`, so a row with
// three values under two titles still draws three cells. Rows and cells are keyed by position,
// which lets equal rows stand side by side.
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

// A click sends only the row's position `r`; the mark moves when the kernel sets `selected_idx`,
// since nothing here writes it. The comparison is strict, so an index with no row, such as -1,
// marks none. In compact form the cell's type picks the style: a string may break anywhere, every
// other value stays on one line.
const char* const kSelectableTemplate = R"vue(
<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th v-for="(header, h) in headers" :key="h" class="text-left"
              :style="compact ? 'padding: 0 4px;' : ''">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r" @click="click_row(r)" :class="{ selected: r === selected_idx }"
            :style="r === selected_idx ? 'background-color: #e3f2fd' : ''">
          <td v-for="(cell, c) in row" :key="c" class="simple-row"
              :style="compact ? 'height: 40px !important; padding: 0 4px; font-size: 13px; '
                                + (typeof cell === 'string' ? 'overflow-wrap: anywhere;' : 'white-space: nowrap;')
                              : 'height: 40px !important'">{{ cell }}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
)vue";

// `__SELECT__` stands directly after an attribute, so what replaces it must be empty or begin with
// white space. `item-key="name"` makes the name a row's identity for selection, so two records of
// one name cannot be told apart. The delete icon is drawn only if `headers` has a column whose
// value is "delete".
const char* const kDatasetTemplate = R"vue(
<template>
  <v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_" :style="style_"
    item-key="name"__SELECT__>
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>
)vue";

// The leading line break separates these attributes from `item-key="name"` before them. `:value`
// binds one way: a tick in the browser raises the event but does not write the `selected` trait,
// so kernel code has to set it if it should follow the user.
const char* const kSelectProps =
    "\n    show-select single-select :value=\"selected\" @item-selected=\"select_dataset($event)\"";

// The parameter cell of a model table's row: a dialog of its own, opened by
// its button and closed by Escape or a click outside it. Which one is open is
// the page's alone (`params_shown`, the row's model name; no trait, nothing
// sent to the kernel), so a dialog opens while a cell runs, and Escape also
// closes it while its button still holds the focus. `__MODEL__` is the row's
// model name in the template.
const char* const kParamsCell = R"vue(<v-dialog width="500px" :value="params_shown === __MODEL__"
                @input="params_shown = $event ? __MODEL__ : null">
              <template v-slot:activator="{ on, attrs }">
                <v-btn icon class="mx-2" v-bind="attrs" v-on="on" @keydown.esc="params_shown = null">
                  <v-icon color="blue">mdi-file-document-box-search-outline</v-icon>
                </v-btn>
              </template>
              <v-card>
                <v-card-title class="text-h5 grey lighten-2" style="padding-left: 10px">Model Parameters:</v-card-title>
                <v-divider></v-divider>
                <v-simple-table :class="class_" :style="style_">
                  <template v-slot:default>
                    <thead>
                      <tr>
                        <th v-for="(title, p) in ((item_to_edit[__MODEL__] || {}).headers || [])" :key="p" class="text-left">{{ title }}</th>
                      </tr>
                    </thead>
                    <tbody>
                      <tr v-for="(prow, q) in ((item_to_edit[__MODEL__] || {}).desserts || [])" :key="q">
                        <td v-for="(pcell, k) in prow" :key="k">{{ pcell }}</td>
                      </tr>
                    </tbody>
                  </template>
                </v-simple-table>
              </v-card>
            </v-dialog>)vue";

// `params_shown` must be declared in `data()` for Vue to redraw when it changes. One value serves
// the whole table: null means that no dialog is open, and opening another row's dialog replaces
// the name and so closes the first.
const char* const kParamsScript = R"vue(
<script>
module.exports = {
  data() { return { params_shown: null }; },
};
</script>
)vue";

// Replaces every occurrence of `from` in its own copy of `s` and returns that copy; a text without
// `from` comes back unchanged, with no error. `from` must not be empty, since an empty string
// matches at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
    // again: "aXb" with "X" replaced by "XX" matches at 1, goes on at 3 and ends as "aXXb".
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Makes a Python string of a template assembled here. The size is passed along, so the length does
// not depend on a terminating zero.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// A model table's template with the parameter cell of its rows.
std::string with_params_cell(const std::string& tpl, const char* model) {
    // The inner call runs first and fills in the row's name expression, so that each inserted cell
    // is already complete: with "item[0]" the dialog tests `params_shown === item[0]`. The script
    // follows the template as a block of its own; without it `params_shown` would be undeclared.
    return replace_all(tpl, "__PARAMS_CELL__", replace_all(kParamsCell, "__MODEL__", model)) + kParamsScript;
}

}  // namespace

// Builds the table classes while the module loads. The two plain tables are written out, and the
// other three families each come from a local lambda called twice, whose flag decides which
// traits, handlers and template parts a class gets. A flag has to switch a trait and the template
// text that reads it together.
VELKOR_MODULE(table, m) {
    vw::Traits t;
    object v = kit::import("ipyvuetify");
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = v;
    object base = v.attr("VuetifyTemplate");
    // The package whose .vue files are read below. They are read once, during module
    // initialisation, so an edited file takes effect only when the module is loaded in a new
    // process.
    const char* pkg = "velkor.dashboard.custom_widgets";

    {
        kit::ClassBuilder b(m, "VelkorSimpleTable", {base},
                            "A plain table: `headers` (column titles) above `desserts` (rows, each a list of cell "
                            "values in column order); `dense` gives lower rows.");
        b.attr("v_model", t.list());
        b.attr("selected", t.list());
        b.attr("headers", t.list());
        b.attr("desserts", t.list());
        b.attr("dense", t.boolean(false));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        vw::add_template(b, kSimpleTemplate);
        b.finish();
    }

    {
        kit::ClassBuilder b(m, "VelkorRowSelectableTable", {base},
                            "A table whose body rows can be clicked: a click on row i (from 0) calls the callback "
                            "installed with `on_click` with i; the row at `selected_idx` carries the class "
                            "\"selected\", and moving the mark is the caller's business. `compact` gives narrower "
                            "columns, numbers on one line and texts wrapped where they must, so that a table of many "
                            "columns fits a half-width card.");
        b.attr("v_model", t.list());
        b.attr("selected", t.list());
        b.attr("headers", t.list());
        b.attr("desserts", t.list());
        // Positions count from 0, so the first row is marked until the caller sets another index.
        b.attr("selected_idx", t.integer(0));
        b.attr("compact", t.boolean(false));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        // The method has to exist from the start, because the template calls `click_row` on every
        // click, whether or not a callback is installed. The name must agree in the template, here
        // and in `add_on_click`.
        vw::add_noop(b, "vue_click_row", "data", false,
                     "Called by the browser with the clicked row's position; does nothing until `on_click`.");
        vw::add_on_click(b, m, "vue_click_row");
        vw::add_template(b, kSelectableTemplate);
        b.finish();
    }

    // Model tables with a parameter dialog and an action button per row.
    std::string register_tpl = kit::str_of(vw::read_template(pkg, "register_table.vue"));
    // Both classes share `register_tpl`; each call fills in a fresh copy, so the placeholders are
    // still there for the second one.
    auto model_table = [&](const char* name, const char* doc, bool registering) {
        kit::ClassBuilder b(m, name, {base}, doc);
        b.attr("v_model", t.list());
        b.attr("selected", t.list());
        b.attr("headers", t.list());
        b.attr("desserts", t.list());
        b.attr("open_edit_dialog", t.boolean(false));
        // Maps a model name to its parameter table, a dict of `headers` and `desserts`. A row
        // ["m1", 0.9] shows the entry under "m1"; a name without an entry opens an empty dialog,
        // as the cell falls back to empty lists.
        b.attr("item_to_edit", t.dict());
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        // Declared only where the button's `:disabled` binding is filled in below; the Delete
        // variant has neither.
        if (registering) b.attr("disable_click", t.boolean(false));
        vw::add_noop(b, "vue_click_btn", "data", false, "A row's action button; does nothing until `on_click`.");
        vw::add_on_click(b, m, "vue_click_btn");
        vw::add_hide_show(b);
        // Rows are lists here, so the model name is the first cell. The expression is evaluated
        // inside the file's row loop, whose variable must therefore be called `item`.
        std::string tpl = with_params_cell(register_tpl, "item[0]");
        // These placeholders are a contract with register_table.vue: one renamed there only is not
        // found here, and its raw text stays in the template.
        tpl = replace_all(tpl, "__ACTION_TITLE__", registering ? "Register" : "Delete");
        tpl = replace_all(tpl, "__ACTION_DISABLED__", registering ? ":disabled=\"disable_click\"" : "");
        tpl = replace_all(tpl, "__ACTION_COLOR__", registering ? "blue" : "red");
        tpl = replace_all(tpl, "__ACTION_ICON__", registering ? "mdi-file-edit-outline" : "mdi-delete");
        vw::add_template(b, text(tpl));
        b.finish();
    };
    model_table("VelkorRegisterTable",
                "Trained models, one row each (`desserts`, the model name first), with a parameter dialog per row "
                "(`item_to_edit` under the row's first cell) and a \"Register\" button that hands the row to the "
                "`on_click` callback; `disable_click` disables the buttons.",
                true);
    model_table("VelkorRegisteredTable",
                "Registered models, one row each, with a parameter dialog per row and a \"Delete\" button that "
                "hands the row to the `on_click` callback.",
                false);

    // Paged dataset tables with a delete icon per row.
    auto dataset_table = [&](const char* name, const char* doc, bool selecting) {
        kit::ClassBuilder b(m, name, {base}, doc);
        b.attr("headers", t.list());
        // May be None, which the template's `items || []` draws as an empty table.
        b.attr("items", t.list(nb::none(), true));
        b.attr("item", t.any());
        b.attr("title", t.unicode("Datasets"));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        // Read by the `:value` binding in `kSelectProps`, so both depend on `selecting`.
        if (selecting) b.attr("selected", t.list());
        vw::add_slot(b, "handle_delete_item");
        if (selecting) {
            vw::add_slot(b, "handle_select_dataset_func");
            // Vuetify's event holds the row as `item` and the new state as `value`, so the handler
            // must look at `value` to tell a tick from an untick.
            vw::add_slot_handler(b, "vue_select_dataset", "ds", "handle_select_dataset_func", true,
                                 "A row was ticked or unticked: hands the event to `handle_select_dataset_func`.");
        }
        vw::add_slot_handler(b, "vue_delete_item", "item", "handle_delete_item", true,
                             "A row's delete icon: hands the row to `handle_delete_item`.");
        // For the plain table the placeholder becomes nothing and the tag closes right after
        // `item-key="name"`.
        vw::add_template(b, text(replace_all(kDatasetTemplate, "__SELECT__", selecting ? kSelectProps : "")));
        b.finish();
    };
    dataset_table("VelkorSelectDatasetTable",
                  "Records (`items`, told apart by \"name\") in a paged table with single selection and a delete "
                  "icon in the column \"delete\"; selections go to `handle_select_dataset_func`, deletions to "
                  "`handle_delete_item`.",
                  true);
    dataset_table("VelkorDatasetTable",
                  "Records in a paged table with a delete icon in the column \"delete\" (to `handle_delete_item`).",
                  false);

    // Paged, sorted record tables with action icons.
    auto data_table = [&](const char* name, const char* doc, const char* file, bool registered) {
        // Unlike the dataset tables, these report their action through `on_click` and take their
        // template from a file. `file` and `registered` must fit each other, since the flag
        // decides whether the parameter cell is filled in.
        kit::ClassBuilder b(m, name, {base}, doc);
        b.attr("headers", t.list());
        b.attr("items", t.list(nb::none(), true));
        b.attr("item", t.any());
        b.attr("title", t.unicode("Datasets"));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        b.attr("sort_metric", t.unicode(""));
        b.attr("sort_asc", t.boolean(true));
        b.attr("disable_btn", t.boolean(false));
        b.attr("loading", t.boolean(false));  // a progress bar on the table while its work runs
        // `item_to_edit` is what the inserted parameter cell reads, so it goes with the
        // `with_params_cell` call below.
        if (registered) {
            b.attr("open_edit_dialog", t.boolean(false));
            b.attr("item_to_edit", t.dict());
        }
        vw::add_noop(b, "vue_click_btn", "data", false, "A row's action icon; does nothing until `on_click`.");
        vw::add_on_click(b, m, "vue_click_btn");
        std::string tpl = kit::str_of(vw::read_template(pkg, file));
        // Rows are records here, so the name is the field `Model` and not a first cell: {"Model":
        // "m1"} shows `item_to_edit["m1"]`. The other file is used exactly as read.
        vw::add_template(b, text(registered ? with_params_cell(tpl, "item.Model") : tpl));
        b.finish();
    };
    data_table("VelkorRegisterDataTable",
               "Records (`items`) in a paged table sorted by `sort_metric` (descending while `sort_asc`), with a "
               "register icon in the column \"register\" that hands the row's record to the `on_click` callback.",
               "register_data_table.vue", false);
    data_table("VelkorRegisteredDataTable",
               "Registered models as records in a paged, sorted table, with a parameter dialog in the column "
               "\"param\" (`item_to_edit` under the record's \"Model\") and a delete icon in the column \"delete\" "
               "that hands the record to the `on_click` callback.",
               "registered_data_table.vue", true);
}
