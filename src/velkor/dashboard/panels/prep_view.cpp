// Data Processing: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(prep_view, m) {
    velkor::panel::define_pending_panel(m, "PrepView", "Data Processing", "Panel for data processing");
}
