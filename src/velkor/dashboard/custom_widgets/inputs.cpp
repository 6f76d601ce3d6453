// The dashboard's small form controls: a number field, a range slider with
// two number boxes, a chip select and a compact multi-select. Each reports
// the component's change event to the one callback installed with
// `on_event`, and hides or shows itself through `class_`.
#include <velkor/widget.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using nb::object;

namespace {

// Template calls to change_func reach the Python method vue_change_func, since ipyvue exposes a
// method under its name without the vue_ prefix. The v-model binding carries the value itself and
// the change event is a separate call, so a field that is bound but never calls change_func would
// update the trait without telling the owner.
const char* const kNumberField = R"vue(
<template>
  <v-text-field :label="label" :class="class_" :style="style_" :outlined="outlined" :dense="dense"
    :hide-details="hide_details" v-model="v_model" :disabled="disabled" :min="min" :max="max" :step="step"
    type="number" @change="change_func(v_model)"></v-text-field>
</template>
)vue";

// The slider binds the whole pair, while each number box shows one end and writes back a new array
// with the other end kept. With [0.2, 0.8], typing 0.5 in the left box gives [0.5, 0.8]. Number(v)
// is needed because a text field yields text, which would otherwise mix strings into the pair. The
// array is replaced rather than changed by index, because Vue 2 does not notice an assignment to
// an array element.
const char* const kRangeSlider = R"vue(
<template>
  <v-range-slider :label="label" :class="class_" :style="style_" :hide-details="hide_details" v-model="v_model"
    :dense="dense" :disabled="disabled" :max="max" :min="min" :step="step" @change="change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field :value="v_model[0]" :step="step" dense outlined style="width: 70px" type="number" hide-details
        single-line :disabled="disabled" @change="v => v_model = [Number(v), v_model[1]]"></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field :value="v_model[1]" :step="step" outlined style="width: 70px" type="number" hide-details
        single-line :disabled="disabled" @change="v => v_model = [v_model[0], Number(v)]"></v-text-field>
    </template>
  </v-range-slider>
</template>
)vue";

// The box uses a one-way value and an explicit change handler in place of v-model, so that a
// v_model which is not a list can be shown as an empty box. Clearing the box may yield null, which
// becomes an empty list. The selection slot runs once per chosen entry: with max_display 6 and 8
// entries, positions 0 to 5 draw chips, position 6 draws "(+2 others)" and position 7 draws
// nothing. Closing a chip drops the entry by position, not by value.
const char* const kChipSelect = R"vue(
<template>
  <!-- v_model may be the text "None" (nothing chosen): the box shows a list only -->
  <v-combobox :value="Array.isArray(v_model) ? v_model : []" :items="items" :label="label" :class="class_"
    :outlined="outlined" :dense="dense" :hide-details="hide_details" :disabled="disabled" chips clearable multiple
    @change="v => { v_model = v || []; change_func(v_model) }">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <v-chip v-if="index < max_display" v-bind="attrs" :input-value="selected" color="primary" small close
        @click="select" @click:close="v_model = v_model.filter((x, i) => i !== index); change_func(v_model)">
        <strong>{{ item }}</strong>&nbsp;
      </v-chip>
      <span v-if="index === max_display" class="text-grey text-caption align-self-center">(+{{ v_model.length - max_display }} others)</span>
    </template>
  </v-combobox>
</template>
<script>
module.exports = {
  methods: {
    // The change goes to the kernel after the choice itself has, so that a
    // handler that refuses the choice and names the entries in use again
    // changes what the page shows.
    changed() { this.$nextTick(() => this.change_func(this.v_models)); },
  },
};
</script>
)vue";

// Entries are drawn as plain text, one slot call per entry. Only text longer than max_text_length
// is cut: with a limit of 8, "temperature" shows as "temperat..." while "humidity", exactly 8
// long, stays whole. String(item) lets numbers be measured and cut like text. The entry at
// position max_display draws the count of the hidden ones, and later entries draw nothing.
const char* const kMultiSelect = R"vue(
<template>
  <v-combobox v-model="v_models" :items="items" :label="label" :class="class_" :outlined="outlined" :dense="dense"
    :disabled="disabled" :hide-details="hide_details" clearable multiple @change="changed()">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <span v-if="index < max_display && String(item).length > max_text_length"
        class="text-grey text-caption align-self-center">&nbsp;{{ String(item).slice(0, max_text_length) }}...&nbsp;</span>
      <span v-else-if="index < max_display" class="text-grey text-caption align-self-center">&nbsp;{{ item }}&nbsp;</span>
      <span v-if="index === max_display" class="text-grey text-caption align-self-center">(+{{ v_models.length - max_display }})</span>
    </template>
  </v-combobox>
</template>
<script>
module.exports = {
  methods: {
    // The change goes to the kernel after the choice itself has, so that a
    // handler that refuses the choice and names the entries in use again
    // changes what the page shows.
    changed() { this.$nextTick(() => this.change_func(this.v_models)); },
  },
};
</script>
)vue";

// Adds what the four controls share. The template passed in has to call change_func, because that
// is the name under which the page reaches the vue_change_func method registered here.
void common_methods(kit::ClassBuilder& b, nb::module_& m, const char* tpl) {
    // Gives the page a method to call from the start, so a change made before a callback is
    // installed is simply dropped.
    vw::add_noop(b, "vue_change_func", "data", false, "The template's change event; does nothing until `on_event`.");
    vw::add_on_event(b, m, true);
    vw::add_hide_show(b);
    vw::add_template(b, tpl);
}

}  // namespace

VELKOR_MODULE(inputs, m) {
    vw::Traits t;
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = kit::import("ipyvuetify");
    object base = m.attr("v").attr("VuetifyTemplate");
    // Wraps the traits built by calling t.Any directly, which take their default and allow_none as
    // Python keywords.
    auto S = [](object trait) { return vw::Traits::sync(trait); };

    {
        kit::ClassBuilder b(m, "VelkorNumberField", {base},
                            "A number field; `v_model` holds the field's text, `min` and `max` the optional bounds.");
        b.attr("label", t.unicode(""));
        b.attr("v_model", t.unicode(""));
        // None stands for no bound on this side; the same holds for max.
        b.attr("min", S(t.Any(nb::arg("default_value") = nb::none(), nb::arg("allow_none") = true)));
        b.attr("max", S(t.Any(nb::arg("default_value") = nb::none(), nb::arg("allow_none") = true)));
        b.attr("step", t.floating(0.1));
        b.attr("outlined", t.boolean(true));
        b.attr("dense", t.boolean(true));
        b.attr("hide_details", t.boolean(true));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        b.attr("disabled", t.boolean(false));
        common_methods(b, m, kNumberField);
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "VelkorRangeSlider", {base},
                            "A range slider with a number box at each end; `v_model` is [lower, upper] within "
                            "`min` and `max`, moving in steps of `step`.");
        b.attr("label", t.unicode(""));
        // The template reads position 0 as the lower end and position 1 as the upper end, so an
        // owner has to assign the two in that order.
        b.attr("v_model", t.list());
        b.attr("min", t.floating(0));
        b.attr("max", t.floating(1));
        b.attr("step", t.floating(0.1));
        b.attr("hide_details", t.boolean(true));
        b.attr("dense", t.boolean(true));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        b.attr("disabled", t.boolean(false));
        common_methods(b, m, kRangeSlider);
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "VelkorChipSelect", {base},
                            "A multi-select combobox showing up to `max_display` chosen entries as chips; "
                            "`v_model` is the list of chosen entries.");
        b.attr("label", t.unicode(""));
        // Any type is accepted because the value may be the text "None" as well as a list, which
        // the template tests with Array.isArray.
        b.attr("v_model", t.any());
        b.attr("items", t.list());
        b.attr("max_display", t.integer(6));
        b.attr("hide_details", t.boolean(true));
        b.attr("dense", t.boolean(true));
        b.attr("outlined", t.boolean(true));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        b.attr("disabled", t.boolean(false));
        common_methods(b, m, kChipSelect);
        b.finish();
    }
    {
        kit::ClassBuilder b(m, "VelkorMultiSelect", {base},
                            "A compact multi-select combobox showing up to `max_display` chosen entries, each cut "
                            "to `max_text_length` characters; `v_models` is the list of chosen entries.");
        b.attr("label", t.unicode(""));
        // The name is plural here, unlike the v_model of the other three controls, and the
        // template binds to it; code that treats the controls alike has to tell them apart.
        b.attr("v_models", t.any());
        b.attr("items", t.list());
        b.attr("max_display", t.integer(6));
        b.attr("hide_details", t.boolean(true));
        b.attr("max_text_length", t.integer(8));
        b.attr("dense", t.boolean(true));
        b.attr("outlined", t.boolean(true));
        b.attr("clearable", t.boolean(true));
        b.attr("class_", t.unicode(""));
        b.attr("style_", t.unicode(""));
        b.attr("disabled", t.boolean(false));
        common_methods(b, m, kMultiSelect);
        b.finish();
    }
}
