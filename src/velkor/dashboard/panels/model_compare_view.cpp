// Model Comparison: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(model_compare_view, m) {
    velkor::panel::define_pending_panel(m, "ModelComparePanel", "Model Comparison", "Panel for comparing registered models");
}
