// Model Leaderboard: its own tabs and work arrive with the panel; until then the
// launcher opens a panel that says so.
#include <velkor/pending_panel.h>

VELKOR_MODULE(ranking_view, m) {
    velkor::panel::define_pending_panel(m, "ModelRankingView", "Model Leaderboard", "Panel for the leaderboard of registered models");
}
