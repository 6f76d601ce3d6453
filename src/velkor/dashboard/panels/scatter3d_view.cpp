// 3D Scatter: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(scatter3d_view, m) {
    velkor::panel::define_pending_panel(m, "Scatter3DView", "3D Scatter", "Panel for three-dimensional scatter plots");
}
