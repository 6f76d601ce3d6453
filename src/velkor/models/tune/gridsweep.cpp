// Grid-sweep tuner: every combination of the candidate values, cross-validated
// by scikit-learn's GridSearchCV on one data part.
#include "tuning.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace tune = velkor::tune;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// The helpers, GridSearchCV and NaN are looked up once, when this body runs. The lambda behind run
// captures what it needs by value, because it is called long after these locals are gone.
VELKOR_MODULE(gridsweep, m) {
    tune::Shared s = tune::load_shared();
    object search_cls = kit::import_attr("sklearn.model_selection", "GridSearchCV");
    m.attr("GridSearchCV") = search_cls;
    object nan = s.np.attr("nan");

    kit::ClassBuilder b(m, "ModelTuneGridSweep", {},
                        "Hyper-parameter tuning by an exhaustive cross-validated search over a grid.\n\n"
                        "Parameters\n----------\n"
                        "dataset : WorkspaceDataset\n    The dataset whose data part the search runs on.\n"
                        "model : estimator\n    The model to tune; the search fits clones of it and never the model "
                        "itself.");
    tune::define_tuner_init(b, "model_tune_grid_sweep");
    b.method("run",
             {arg("self"), arg("param_grid").ann("Dict"), arg("dataset", "train").ann("str"),
              arg("metric", nullptr).ann("Union[str, Tuple]"), arg("n_jobs", nullptr).ann("int"), arg("cv", nullptr),
              arg("error_score", nan)},
             [s, search_cls](Call& c) -> object {
                 // Wrong argument types are caught here, before any part of the dataset is taken
                 // or a model is fitted.
                 kit::check_dict(c["param_grid"], "param_grid");
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["n_jobs"], "n_jobs", true);
                 nb::dict inputs;
                 // The arguments are recorded as the caller gave them, so a metric of None stays
                 // None in inputs even though metrics below holds the resolved names.
                 for (const char* k : {"cv", "dataset", "error_score", "metric", "n_jobs", "param_grid"}) inputs[k] = c[k];
                 handle self = c.self();
                 // The order of these steps matters: the names come from the raw argument and the
                 // dataset, and the scorers are then built from the names.
                 object metrics = tune::metric_list(s, c["metric"], self.attr("dataset"));
                 nb::dict scoring = tune::scoring_of(s, metrics);
                 tune::Part part = tune::data_part(self.attr("dataset"), c["dataset"]);
                 // The cost is the product of the list lengths times the folds: {"a": [1, 2, 3],
                 // "b": [0.1, 1]} with cv=5 makes 6 candidates and 30 fits. Scoring holds a set of
                 // named scorers, for which scikit-learn does not accept refit=True. With refit
                 // off there is no final fit on the whole part and no best_estimator_.
                 object search = search_cls(nb::arg("estimator") = self.attr("model"), nb::arg("param_grid") = c["param_grid"],
                                            nb::arg("scoring") = scoring, nb::arg("cv") = c["cv"], nb::arg("refit") = false,
                                            nb::arg("n_jobs") = c["n_jobs"], nb::arg("error_score") = c["error_score"]);
                 tune::fit_search(search, part);
                 // The attribute exists only once fit has run, so the read must stay below
                 // fit_search.
                 object results = search.attr("cv_results_");
                 std::vector<object> params;
                 // The names keep the order of the caller's dict, and each is held by an owned
                 // reference while the table and plots use it.
                 for (auto kv : nb::borrow<nb::dict>(c["param_grid"])) params.push_back(nb::borrow(kv.first));
                 object table = tune::ranked_table(s, results, params, metrics, scoring, "Time");
                 nb::dict options;
                 // The helper writes into options, which starts empty, and finish takes the same
                 // dict afterwards. Swapping the two calls would hand over a dict without its
                 // plots.
                 tune::box_plots(s, options, table, params, metrics, "HPO (Grid Search)", false);
                 return tune::finish(s, self, results, table, options, c["param_grid"], metrics, inputs);
             },
             "Run the grid search.\n\n"
             "Parameters\n----------\n"
             "param_grid : dict\n    Parameter name -> list of candidate values; every combination is one candidate.\n"
             "dataset : str, default=\"train\"\n    The data part searched on: \"main\", \"train\" or \"test\".\n"
             "metric : str or tuple of str, default=None\n"
             "    Metric name(s) of METRIC_DICT; the first ranks the candidates.  None takes the task's default.\n"
             "n_jobs : int, default=None\n    Number of parallel jobs of the search.\n"
             "cv : int, cross-validation generator or iterable, default=None\n    The folds (scikit-learn's meaning).\n"
             "error_score : 'raise' or float, default=np.nan\n    Score of a failed fit.\n\n"
             "Returns\n-------\nValidationResult\n"
             "    `value` the search's cv_results_, `table` the candidates ranked by the first metric (parameters,\n"
             "    metrics, their ranks and \"Time\"), `options` one box plot per (parameter, metric) and \"parallel\".");
    b.finish();
}
