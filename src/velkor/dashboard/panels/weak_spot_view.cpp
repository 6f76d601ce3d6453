// Weakness Detection: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(weak_spot_view, m) {
    velkor::panel::define_pending_panel(m, "WeakSpotView", "Weakness Detection", "Panel for weak-segment diagnosis");
}
