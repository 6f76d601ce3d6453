// Bivariate Exploration: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(explore2d_view, m) {
    velkor::panel::define_pending_panel(m, "Explore2DView", "Bivariate Exploration", "Panel for two-variable EDA");
}
