// Random-sweep tuner: n_iter candidates sampled from lists and distributions,
// cross-validated by scikit-learn's RandomizedSearchCV on one data part.
#include "tuning.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace tune = velkor::tune;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// The searching is left to scikit-learn's own class; the code here checks arguments, builds the
// scorers and turns cv_results_ into a result, through the same `tune` helpers as the
// particle-swarm tuner.
VELKOR_MODULE(randomsweep, m) {
    tune::Shared s = tune::load_shared();
    object search_cls = kit::import_attr("sklearn.model_selection", "RandomizedSearchCV");
    m.attr("RandomizedSearchCV") = search_cls;
    object nan = s.np.attr("nan");

    kit::ClassBuilder b(m, "ModelTuneRandomSweep", {},
                        "Hyper-parameter tuning by a cross-validated random search.\n\n"
                        "Parameters\n----------\n"
                        "dataset : WorkspaceDataset\n    The dataset whose data part the search runs on.\n"
                        "model : estimator\n    The model to tune; the search fits clones of it and never the model "
                        "itself.");
    tune::define_tuner_init(b, "model_tune_random_sweep");
    // The checks come first so that a wrong argument fails before the data part is fetched or a
    // model is fitted.
    b.method("run",
             {arg("self"), arg("param_distributions").ann("Dict"), arg("dataset", "train").ann("str"),
              arg("n_iter", 10).ann("int"), arg("metric", nullptr).ann("Union[str, Tuple]"),
              arg("n_jobs", nullptr).ann("int"), arg("cv", nullptr), arg("error_score", nan),
              arg("random_state", 0).ann("int")},
             [s, search_cls](Call& c) -> object {
                 // scikit-learn would also take a list of dicts, but the column list built further
                 // down walks the keys of one dict, so a single dict is required.
                 kit::check_dict(c["param_distributions"], "param_distributions");
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["n_iter"], "n_iter");
                 kit::check_int(c["n_jobs"], "n_jobs", true);
                 kit::check_int(c["random_state"], "random_state");
                 nb::dict inputs;
                 // Stores what the caller passed, before defaults are resolved, for handing on to
                 // `finish`. An argument added to the signature needs its name in this list to be
                 // recorded.
                 for (const char* k : {"cv", "dataset", "error_score", "metric", "n_iter", "n_jobs", "param_distributions",
                                       "random_state"})
                     inputs[k] = c[k];
                 handle self = c.self();
                 object metrics = tune::metric_list(s, c["metric"], self.attr("dataset"));
                 nb::dict scoring = tune::scoring_of(s, metrics);
                 tune::Part part = tune::data_part(self.attr("dataset"), c["dataset"]);
                 // When all values are lists, RandomizedSearchCV samples without replacement, so a
                 // small space yields fewer candidates than asked: lists of 2 and 3 values with
                 // n_iter=10 give 6. One distribution with `rvs` among them switches to sampling
                 // with replacement. refit=False is needed for scoring by several metrics without
                 // naming one to refit on, and it leaves out the final fit.
                 object search = search_cls(
                     nb::arg("estimator") = self.attr("model"), nb::arg("n_iter") = c["n_iter"],
                     nb::arg("param_distributions") = c["param_distributions"], nb::arg("scoring") = scoring,
                     nb::arg("cv") = c["cv"], nb::arg("refit") = false, nb::arg("n_jobs") = c["n_jobs"],
                     nb::arg("error_score") = c["error_score"], nb::arg("random_state") = c["random_state"]);
                 tune::fit_search(search, part);
                 // Available after the fit alone, so fit_search has to come before it; there is
                 // one row per sampled candidate.
                 object results = search.attr("cv_results_");
                 std::vector<object> params;
                 // Every key becomes a parameter column, in the order of the caller's dict,
                 // whereas the swarm tuner gets its list from scalar_params.
                 for (auto kv : nb::borrow<nb::dict>(c["param_distributions"])) params.push_back(nb::borrow(kv.first));
                 // Takes the first metric's place in `metrics` into account for ranking, so the
                 // list must keep the order in which metric_list returned it.
                 object table = tune::ranked_table(s, results, params, metrics, scoring, "Time");
                 nb::dict options;
                 tune::box_plots(s, options, table, params, metrics, "HPO (Random Search)", false);
                 return tune::finish(s, self, results, table, options, c["param_distributions"], metrics, inputs);
             },
             "Run the random search.\n\n"
             "Parameters\n----------\n"
             "param_distributions : dict\n"
             "    Parameter name -> list of candidate values (drawn uniformly) or a distribution with `rvs`.\n"
             "dataset : str, default=\"train\"\n    The data part searched on: \"main\", \"train\" or \"test\".\n"
             "n_iter : int, default=10\n    Number of sampled candidates.\n"
             "metric : str or tuple of str, default=None\n"
             "    Metric name(s) of METRIC_DICT; the first ranks the candidates.  None takes the task's default.\n"
             "n_jobs : int, default=None\n    Number of parallel jobs of the search.\n"
             "cv : int, cross-validation generator or iterable, default=None\n    The folds (scikit-learn's meaning).\n"
             "error_score : 'raise' or float, default=np.nan\n    Score of a failed fit.\n"
             "random_state : int, default=0\n    Seed of the sampling.\n\n"
             "Returns\n-------\nValidationResult\n"
             "    Laid out as the grid sweep's result (parameters, metrics, ranks and \"Time\"; box plots and\n"
             "    \"parallel\").");
    b.finish();
}
