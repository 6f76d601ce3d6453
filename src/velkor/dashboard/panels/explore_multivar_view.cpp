// Multivariate Exploration: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(explore_multivar_view, m) {
    velkor::panel::define_pending_panel(m, "ExploreMultivarView", "Multivariate Exploration", "Panel for multivariate EDA");
}
