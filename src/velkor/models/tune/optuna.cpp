// Optuna tuning: `OptunaSearchCV`, a scikit-learn search whose candidates an
// optuna study proposes (one per trial), and the tuner `ModelTuneOptuna` that
// runs it on one data part of a dataset.  optuna is optional: it is imported
// when a search runs, never when this module loads.
#include "tuning.h"

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace tune = velkor::tune;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Both places that need optuna print this text through import_optuna and then return None instead
// of raising.
const char* const kNoOptuna = "This API requires optuna. Please run \"pip install optuna\" in terminal.";

// optuna, or an empty object after printing the message (any failure of the
// import counts).
object import_optuna(handle print) {
    // An optuna that is installed but fails while importing ends in the same handler. The caught
    // exception object has already taken the Python error over, so print can be called normally
    // and nothing stays pending afterwards.
    try {
        return kit::import("optuna");
    } catch (nb::python_error&) {
        print(kNoOptuna);
        // This is a null object, not Python's None, so callers must test is_valid() before using
        // the result.
        return object();
    }
}

// Subclasses count as instances. The C call reports a failure as -1 with a Python error set, which
// must be thrown on rather than read as true or false.
bool is_instance(handle v, handle cls) {
    int t = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// The sampler classes by name, in the order they are matched.
const char* const kSamplers[][2] = {{"grid", "GridSampler"}, {"random", "RandomSampler"}, {"tpe", "TPESampler"},
                                    {"cma-es", "CmaEsSampler"}, {"gp", "GPSampler"},    {"qmc", "QMCSampler"}};

}  // namespace

VELKOR_MODULE(optuna, m) {
    tune::Shared s = tune::load_shared();
    object stats = kit::import("scipy.stats");
    // Calling a SciPy distribution with its parameters gives a frozen object whose class does not
    // derive from rv_continuous or rv_discrete. Both kinds therefore have to be looked up and
    // tested.
    object infra = kit::import("scipy.stats._distn_infrastructure");
    object rv_continuous = stats.attr("rv_continuous"), rv_discrete = stats.attr("rv_discrete");
    object rv_continuous_frozen = infra.attr("rv_continuous_frozen");
    object rv_discrete_frozen = infra.attr("rv_discrete_frozen");
    // the class of scipy's log-uniform (reciprocal) distribution
    object log_uniform = kit::builtin("type")(stats.attr("loguniform"));
    // This base supplies fit, which calls _run_search with an evaluate_candidates function and
    // then builds cv_results_ from what was evaluated. The subclass only has to decide which
    // candidates to propose.
    object base = kit::import_attr("sklearn.model_selection._search", "BaseSearchCV");
    m.attr("BaseSearchCV") = base;
    object tqdm = kit::import_attr("tqdm.auto", "tqdm");
    object np = s.np;
    object nan = np.attr("nan");
    object print = kit::builtin("print");

    // --------------------------------------------------------- OptunaSearchCV
    kit::ClassBuilder b(m, "OptunaSearchCV", {base});
    b.method("__init__",
             {arg("self"), arg("estimator"), arg("param_distributions"), arg("sampler"), kit::kwonly("n_iter", 10),
              kit::kwonly("scoring", nullptr), kit::kwonly("n_jobs", nullptr), kit::kwonly("refit", true),
              kit::kwonly("cv", nullptr), kit::kwonly("verbose", 0), kit::kwonly("pre_dispatch", "2*n_jobs"),
              kit::kwonly("random_state", nullptr), kit::kwonly("error_score", nan),
              kit::kwonly("return_train_score", false)},
             [base](Call& c) -> object {
                 handle self = c.self();
                 // The values are stored unchanged under their argument names, and _run_search and
                 // its objective read them back from self.
                 for (const char* k : {"param_distributions", "sampler", "n_iter"}) nb::setattr(self, k, c[k]);
                 // These attributes exist from the start, so reading them before a search gives
                 // None instead of an AttributeError. They also stay None when _run_search stops
                 // because optuna is missing.
                 for (const char* k : {"study", "best_params_", "best_score_"}) nb::setattr(self, k, nb::none());
                 nb::setattr(self, "random_state", c["random_state"]);
                 // The initialiser is called through the class, so self is passed explicitly. Only
                 // the settings shared by scikit-learn's searches go up; the distributions,
                 // sampler, trial count and seed stay with this class.
                 base.attr("__init__")(self, nb::arg("estimator") = c["estimator"], nb::arg("scoring") = c["scoring"],
                                       nb::arg("n_jobs") = c["n_jobs"], nb::arg("refit") = c["refit"], nb::arg("cv") = c["cv"],
                                       nb::arg("verbose") = c["verbose"], nb::arg("pre_dispatch") = c["pre_dispatch"],
                                       nb::arg("error_score") = c["error_score"],
                                       nb::arg("return_train_score") = c["return_train_score"]);
                 return nb::none();
             });

    b.method("_suggest_param", {arg("self"), arg("trial"), arg("param_name"), arg("param_distribution")},
             [=](Call& c) -> object {
                 handle trial = c["trial"], name = c["param_name"], d = c["param_distribution"];
                 // Cutting off the tails keeps the range finite: the outermost quantiles of a
                 // normal distribution are infinite, while these give about -4.26 to 4.26 for the
                 // standard one. Apart from the log-uniform case, only the bounds are taken from
                 // the distribution; the sampler decides how values spread between them.
                 const double eps = 1e-5;
                 // Only a real list is a categorical choice. A tuple matches none of the branches
                 // and ends in the ValueError below.
                 if (PyList_Check(d.ptr())) return trial.attr("suggest_categorical")(name, d);
                 if (is_instance(d, rv_continuous) || is_instance(d, rv_continuous_frozen)) {
                     object low = d.attr("ppf")(eps), high = d.attr("ppf")(1 - eps);
                     // a log-uniform range is searched on the log scale
                     object gen = is_instance(d, rv_continuous_frozen) ? object(d.attr("dist")) : object(nb::borrow(d));
                     // Freezing makes a new generator object, so the class is compared rather than
                     // the object itself. For loguniform(0.001, 1) the log scale gives 0.001 to
                     // 0.01 as much room as 0.1 to 1; a linear scale would leave it about 0.9
                     // percent of the range.
                     if (is_instance(gen, log_uniform)) return trial.attr("suggest_float")(name, low, high, nb::arg("log") = true);
                     return trial.attr("suggest_float")(name, low, high);
                 }
                 // Both bounds are inclusive in optuna. For randint(1, 11), whose upper end is
                 // exclusive, the quantiles are 1 and 10, so all ten integers can be proposed.
                 if (is_instance(d, rv_discrete) || is_instance(d, rv_discrete_frozen))
                     return trial.attr("suggest_int")(name, d.attr("ppf")(eps), d.attr("ppf")(1 - eps));
                 // The types are examined only when a trial asks for a value, so an unsupported
                 // one surfaces during the first trial. It then ends the whole search, since
                 // optimize is not told to catch anything.
                 kit::raise(PyExc_ValueError, "Unsupported parameter type for " + kit::str_of(name) + ": " +
                                                  kit::str_of(kit::builtin("type")(d)));
             },
             "Ask the trial for one value of one parameter: a list is a categorical choice, a SciPy continuous\n"
             "distribution a float between its 0.00001 and 0.99999 quantiles (on the log scale for a\n"
             "log-uniform distribution), a SciPy discrete distribution an integer between those quantiles.");

    // Called by the base class during fit. The study proposes, evaluate_candidates
    // cross-validates, and the resulting score goes back to the study before the next proposal.
    b.method("_run_search", {arg("self"), arg("evaluate_candidates")}, [np, print, tqdm](Call& c) -> object {
        object optuna = import_optuna(print);
        if (!optuna.is_valid()) return nb::none();
        // Owned references are taken because the objective below captures self and evaluate by
        // value and must keep them alive by itself.
        object self = nb::borrow(c.self());
        object evaluate = nb::borrow(c["evaluate_candidates"]);
        // This reseeds NumPy's global generator for the whole process; None seeds it from fresh
        // entropy. The sampler is not seeded by it: its seed has to come through sampler_args,
        // such as {"seed": 0}.
        np.attr("random").attr("seed")(self.attr("random_state"));
        // Scoring must be a non-empty dict here. Its first key names the objective: with keys
        // "AUC" and "F1" the study follows "mean_test_AUC", the name scikit-learn gives that
        // column in its results.
        object first = kit::builtin("list")(self.attr("scoring").attr("keys")())[0];
        std::string objective = "mean_test_" + nb::cast<std::string>(nb::str(first));
        // Maximising fits scikit-learn's convention that a higher score is better, under which
        // losses are negated.
        object study = optuna.attr("create_study")(nb::arg("direction") = "maximize", nb::arg("sampler") = self.attr("sampler"));
        // The study is stored before it runs, so it can still be inspected on the search object if
        // optimize throws.
        nb::setattr(self, "study", study);
        object trials = self.attr("n_iter");
        // Passing None for disable makes tqdm hide the bar when the output is not a terminal, and
        // leave=false clears it once it closes.
        object bar = tqdm(nb::arg("total") = trials, nb::arg("desc") = "Optuna", nb::arg("leave") = false,
                          nb::arg("disable") = nb::none());
        object objective_func = kit::function(
            [&] {
                kit::FunctionDef f;
                f.name = "objective_func";
                f.qualname = "OptunaSearchCV._run_search.<locals>.objective_func";
                f.module = "velkor.models.tune.optuna";
                f.params = {arg("trial")};
                return f;
            }(),
            [self, evaluate, objective, bar](Call& t) -> object {
                nb::dict params;
                // A fresh dict is filled for each trial with one value per parameter. The
                // proposals depend on the trial, so they cannot be drawn up in advance.
                for (handle item : self.attr("param_distributions").attr("items")()) {
                    object name = item[0];
                    params[name] = self.attr("_suggest_param")(t["trial"], name, item[1]);
                }
                nb::list candidates;
                candidates.append(params);
                // The returned results cover all candidates evaluated so far, not just this one.
                // In the third trial each score array has three entries, and index -1 picks the
                // newest. This pairing relies on trials running one after another, so n_jobs goes
                // to the cross-validation and not to optimize.
                object results = evaluate(candidates);
                bar.attr("update")(1);
                // If a fold scored NaN the mean is NaN too. Optuna then marks that trial as failed
                // and carries on with the next one.
                return results[objective.c_str()][-1];
            });
        try {
            // The number of trials is an upper limit: a grid sampler stops the study once its
            // search space is used up, so a space of 4 combinations ends after 4 trials even with
            // n_iter at 10.
            study.attr("optimize")(objective_func, nb::arg("n_trials") = trials);
        } catch (...) {
            // C++ has no finally, so the bar is closed here for any exception, a keyboard
            // interrupt included, and the exception then travels on unchanged.
            bar.attr("close")();
            throw;
        }
        bar.attr("close")();
        // Optuna raises here if no trial completed. With a dict of scorers and refit off, as
        // ModelTuneOptuna passes them, the base class does not set these two attributes itself, so
        // the study's values remain.
        nb::setattr(self, "best_params_", study.attr("best_params"));
        nb::setattr(self, "best_score_", study.attr("best_value"));
        return nb::none();
    },
             "Run n_iter optuna trials: each suggests one candidate, cross-validated through\n"
             "evaluate_candidates; the study maximises its mean test score on the first metric.");
    b.finish();

    // --------------------------------------------------------- ModelTuneOptuna
    object search_cls = m.attr("OptunaSearchCV");
    // The search class is read back from the module only after its own builder has finished, so
    // this part must stay below the first class.
    kit::ClassBuilder t(m, "ModelTuneOptuna", {},
                        "A class for performing hyperparameter tuning using the optuna Python package.");
    tune::define_tuner_init(t, "model_tune_optuna");
    t.method("run",
             {arg("self"), arg("param_distributions").ann("Dict"), arg("dataset", "train").ann("str"),
              arg("n_iter", 10).ann("int"), arg("sampler", "tpe").ann("str"), arg("sampler_args", nullptr).ann("dict"),
              arg("metric", nullptr).ann("Union[str, Tuple]"), arg("n_jobs", nullptr).ann("int"), arg("cv", nullptr),
              arg("error_score", nan), arg("random_state", 0).ann("int")},
             [s, search_cls, print](Call& c) -> object {
                 // Argument types are checked before optuna is imported, so a wrong type is
                 // reported whether or not the package is installed.
                 kit::check_dict(c["param_distributions"], "param_distributions");
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["n_iter"], "n_iter");
                 kit::check_str(c["sampler"], "sampler");
                 kit::check_dict(c["sampler_args"], "sampler_args", true);
                 kit::check_int(c["n_jobs"], "n_jobs", true);
                 kit::check_int(c["random_state"], "random_state");
                 nb::dict inputs;
                 for (const char* k : {"cv", "dataset", "error_score", "metric", "n_iter", "n_jobs", "param_distributions",
                                       "random_state", "sampler", "sampler_args"})
                     inputs[k] = c[k];
                 // Importing here lets run return None before the dataset is touched. Otherwise
                 // the missing package would be noticed only inside fit, after which there would
                 // be no results to rank.
                 object optuna = import_optuna(print);
                 if (!optuna.is_valid()) return nb::none();
                 handle self = c.self();
                 object metrics = tune::metric_list(s, c["metric"], self.attr("dataset"));
                 nb::dict scoring = tune::scoring_of(s, metrics);
                 tune::Part part = tune::data_part(self.attr("dataset"), c["dataset"]);
                 // None becomes an empty dict, so the ** expansion below has a mapping in both
                 // cases; a given dict is copied first.
                 nb::dict args = c["sampler_args"].is_none() ? nb::dict() : nb::borrow<nb::dict>(kit::builtin("dict")(c["sampler_args"]));
                 const std::string name = nb::cast<std::string>(c["sampler"]);
                 const char* cls_name = nullptr;
                 // The match is exact and case-sensitive: "cma-es" selects CmaEsSampler, while
                 // "TPE" selects nothing. The names in the table are distinct, so at most one
                 // entry can match.
                 for (const auto& entry : kSamplers)
                     if (name == entry[0]) cls_name = entry[1];
                 if (!cls_name)
                     kit::raise(PyExc_ValueError, "Unknown sampler " + kit::repr_of(c["sampler"]) +
                                                      "; the samplers are \"grid\", \"random\", \"tpe\", \"cma-es\", \"gp\" and \"qmc\".");
                 // The lookup returns null for a missing key without raising, so this can replace
                 // the sampler's own complaint about a missing argument with a message that shows
                 // the expected form.
                 if (name == "grid" && PyDict_GetItemString(args.ptr(), "search_space") == nullptr)
                     kit::raise(PyExc_ValueError, "The \"grid\" sampler needs its search space: pass sampler_args="
                                                  "{\"search_space\": {name: [values], ...}}.");
                 // With "tpe" and {"seed": 0} this amounts to optuna.samplers.TPESampler(seed=0).
                 // Each run builds a new sampler, so nothing learned in one search carries over to
                 // the next.
                 object sampler = optuna.attr("samplers").attr(cls_name)(**args);
                 // The scorers keep the order of metrics, which matters because the search takes
                 // its objective from the first of them. No refit is asked for, so the best
                 // parameters are found but no final model is fitted.
                 object search = search_cls(
                     nb::arg("estimator") = self.attr("model"), nb::arg("param_distributions") = c["param_distributions"],
                     nb::arg("n_iter") = c["n_iter"], nb::arg("sampler") = sampler, nb::arg("scoring") = scoring,
                     nb::arg("cv") = c["cv"], nb::arg("refit") = false, nb::arg("n_jobs") = c["n_jobs"],
                     nb::arg("random_state") = c["random_state"], nb::arg("error_score") = c["error_score"]);
                 // Control passes through the base class's fit into _run_search above, so all
                 // trials have finished when this returns.
                 tune::fit_search(search, part);
                 object results = search.attr("cv_results_");
                 // Unlike the grid tuner, which takes every key of its dict, this selection also
                 // looks at the results and so has to wait for the finished search.
                 std::vector<object> params = tune::scalar_params(results, c["param_distributions"]);
                 object table = tune::ranked_table(s, results, params, metrics, scoring, "mean_fit_time");
                 nb::dict options;
                 // As in the grid tuner, the plots are written into options, so this has to come
                 // before finish receives that dict.
                 tune::box_plots(s, options, table, params, metrics, "HPO (Optuna Search)", true);
                 return tune::finish(s, self, results, table, options, c["param_distributions"], metrics, inputs);
             },
             "Run the optuna search.\n\n"
             "Parameters\n----------\n"
             "param_distributions : dict\n"
             "    Parameter name -> a list of choices, or a SciPy continuous or discrete distribution (frozen or\n"
             "    not) whose 0.00001 and 0.99999 quantiles bound the range; a log-uniform range is searched on the\n"
             "    log scale.\n"
             "dataset : str, default=\"train\"\n    The data part searched on: \"main\", \"train\" or \"test\".\n"
             "n_iter : int, default=10\n    Number of trials.\n"
             "sampler : str, default=\"tpe\"\n"
             "    \"grid\", \"random\", \"tpe\", \"cma-es\", \"gp\" or \"qmc\" (optuna's samplers).\n"
             "sampler_args : dict, default=None\n"
             "    Keyword arguments of the sampler, such as {\"seed\": 0}; \"grid\" needs {\"search_space\": ...}.\n"
             "metric : str or tuple of str, default=None\n"
             "    Metric name(s) of METRIC_DICT; the first is the study's objective and ranks the table.\n"
             "n_jobs : int, default=None\n    Number of parallel jobs of the search.\n"
             "cv : int, cross-validation generator or iterable, default=None\n    The folds (scikit-learn's meaning).\n"
             "error_score : 'raise' or float, default=np.nan\n    Score of a failed fit.\n"
             "random_state : int, default=0\n    Seed of NumPy's global generator at the start of the search.\n\n"
             "Returns\n-------\nValidationResult or None\n"
             "    `value` the search's cv_results_, `table` the trials ranked by the first metric (scalar\n"
             "    parameters, metrics, ranks and \"mean_fit_time\"), `options` box plots and \"parallel\"; None\n"
             "    when optuna cannot be imported.");
    t.finish();
}
