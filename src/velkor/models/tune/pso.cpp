// Particle-swarm tuning: `PSOSearchCV`, a scikit-learn search whose candidates
// a global-best particle swarm (pyswarms' backend) proposes, and the tuner
// `ModelTunePSO` that runs it on one data part of a dataset.
//
// Importing pyswarms, and making a topology, have pyswarms' reporter
// configure logging: by default it replaces (and closes) the root logger's
// handlers with a stderr handler and a file handler writing "report.log" in
// the working folder, at level INFO.  This module keeps that from happening
// around both (see without_pyswarms_logging): no file is created or deleted
// and no logger of the user's is changed.
#include "tuning.h"

#include <velkor/limits.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace tune = velkor::tune;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// PyObject_IsTrue answers -1 when the object's own truth test raised; throwing python_error there
// hands that Python exception to the caller instead of reading -1 as true.
bool truth(handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Runs `step` (pyswarms' import, or a new topology: each makes pyswarms'
// reporter set up logging) so that the logging set-up and the working folder
// stay as they were.  Unless the user points pyswarms at a configuration of
// their own (LOG_CFG), the reporter is pointed at an empty incremental
// configuration, which changes nothing; should pyswarms still add root
// handlers or change the root level, they are undone, and a "report.log" that
// it created empty is removed.
template <typename Step>
object without_pyswarms_logging(Step step) {
    // Everything up to the LOG_CFG change is a snapshot that `restore` compares against, so it has
    // to be taken before `step` runs. The value of `step` is returned unchanged, and an exception
    // from it passes through after the clean-up.
    object os = kit::import("os");
    object logging = kit::import("logging");
    object root = logging.attr("getLogger")();
    // root.handlers is the live list that logging edits in place. Without the copy, the comparison
    // in `restore` would set the list against itself and find no difference.
    object handlers_before = kit::builtin("list")(root.attr("handlers"));  // a copy
    object level_before = root.attr("level");
    const char* report = "report.log";
    // Noted beforehand so that a report.log which was already in the working folder is left alone,
    // even when it is empty.
    const bool report_existed = truth(os.attr("path").attr("exists")(report));
    object environ = os.attr("environ");
    const bool own_config = truth(environ.attr("__contains__")("LOG_CFG"));
    object config_file;
    if (!own_config) {
        // delete=False lets the file outlive close(), since the reporter opens it again by name;
        // `restore` removes it later.
        object tmp = kit::import("tempfile").attr("NamedTemporaryFile")(
            nb::arg("mode") = "w", nb::arg("suffix") = ".yml", nb::arg("prefix") = "velkor-pyswarms-",
            nb::arg("delete") = false);
        tmp.attr("write")("version: 1\nincremental: true\n");
        // Closing flushes the text to disk, so LOG_CFG names a complete file by the time `step`
        // can read it.
        tmp.attr("close")();
        config_file = tmp.attr("name");
        environ["LOG_CFG"] = config_file;
    }
    // Captures by reference and runs exactly once, either after `step` returns or from the catch
    // block.
    auto restore = [&] {
        if (!own_config) {
            // The None default keeps pop from raising KeyError should `step` have removed the
            // variable itself.
            environ.attr("pop")("LOG_CFG", nb::none());
            try {
                os.attr("remove")(config_file);
            } catch (nb::python_error&) {
                // a temporary file; the system's clean-up takes it
            }
        }
        // This part runs with a user's own LOG_CFG too, so handlers which that configuration puts
        // on the root logger during `step` are taken off again.
        object now = root.attr("handlers");
        if (!truth(now.attr("__eq__")(handlers_before)) || !truth(root.attr("level").attr("__eq__")(level_before))) {
            // Loops over a copy because removeHandler shortens the live list, and shortening a
            // list while walking it skips elements. Handlers from the snapshot are passed over, so
            // just the added ones get closed.
            for (handle h : kit::builtin("list")(now)) {
                if (truth(handlers_before.attr("__contains__")(h))) continue;
                root.attr("removeHandler")(h);
                h.attr("close")();
            }
            // addHandler ignores a handler that is already attached, so this puts back the missing
            // ones without doubling the others.
            for (handle h : handlers_before) root.attr("addHandler")(h);
            root.attr("setLevel")(level_before);
        }
        if (!report_existed) {
            try {
                object path = os.attr("path");
                // A report.log with content is kept: the file is removed when it is a regular file
                // of zero bytes and was not there before.
                if (truth(path.attr("isfile")(report)) && nb::cast<long>(path.attr("getsize")(report)) == 0)
                    os.attr("remove")(report);
            } catch (nb::python_error&) {
                // the file stays; nothing depends on it
            }
        }
    };
    object out;
    try {
        out = step();
    } catch (...) {
        // The python_error being handled carries the Python error inside itself, leaving the
        // interpreter's error indicator clear, so `restore` may call into Python here before the
        // rethrow.
        restore();
        throw;
    }
    restore();
    return out;
}

}  // namespace

// The swarm's iterations and particles: at least one of each (a search of no
// candidate has nothing to rank), and few enough that the swarm and the
// table of its candidates fit in memory.
constexpr long long kMaxSwarm = 10000;

// Called twice on the way to a search: by ModelTunePSO.run, before any metric or data is prepared,
// and by _run_search, which also covers a PSOSearchCV used directly, as its constructor does not
// check the sizes. At both limits a search would evaluate 2 * 10000 * 10000 candidates.
static void check_swarm_size(handle n_iter, handle n_particles) {
    velkor::limits::count(n_iter, "n_iter", kMaxSwarm);
    velkor::limits::count(n_particles, "n_particles", kMaxSwarm);
}

VELKOR_MODULE(pso, m) {
    tune::Shared s = tune::load_shared();
    // The guarded import has to be the first one of pyswarms in this module; fetching Star ahead
    // of it would load the package, and run its logging set-up, outside the guard.
    object P = without_pyswarms_logging([] { return kit::import("pyswarms.backend"); });
    object Star = kit::import_attr("pyswarms.backend.topology", "Star");
    m.attr("P") = P;
    m.attr("Star") = Star;
    object base = kit::import_attr("sklearn.model_selection._search", "BaseSearchCV");
    m.attr("BaseSearchCV") = base;
    object tqdm = kit::import_attr("tqdm.auto", "tqdm");
    object np = s.np;
    object nan = np.attr("nan");
    object print = kit::builtin("print");

    // ------------------------------------------------------------ PSOSearchCV
    kit::ClassBuilder b(m, "PSOSearchCV", {base});
    // scikit-learn's get_params and clone read constructor arguments back from attributes of the
    // same name. Five are stored here and the base constructor stores the rest, so a new argument
    // must be added to the signature and to one of these two places.
    b.method("__init__",
             {arg("self"), arg("estimator"), arg("param_bounds"), kit::kwonly("n_iter", 10), kit::kwonly("n_particles", 10),
              kit::kwonly("param_types", nullptr), kit::kwonly("scoring", nullptr), kit::kwonly("n_jobs", nullptr),
              kit::kwonly("refit", true), kit::kwonly("cv", nullptr), kit::kwonly("verbose", 0),
              kit::kwonly("pre_dispatch", "2*n_jobs"), kit::kwonly("random_state", nullptr),
              kit::kwonly("error_score", nan), kit::kwonly("return_train_score", false)},
             [base](Call& c) -> object {
                 handle self = c.self();
                 for (const char* k : {"param_bounds", "param_types", "n_iter", "n_particles", "random_state"})
                     nb::setattr(self, k, c[k]);
                 // Needs param_bounds and param_types, so it follows the loop above. An unknown
                 // type name therefore raises at construction, not in the middle of a fit.
                 self.attr("_init_pso")();
                 base.attr("__init__")(self, nb::arg("estimator") = c["estimator"], nb::arg("scoring") = c["scoring"],
                                       nb::arg("n_jobs") = c["n_jobs"], nb::arg("refit") = c["refit"], nb::arg("cv") = c["cv"],
                                       nb::arg("verbose") = c["verbose"], nb::arg("pre_dispatch") = c["pre_dispatch"],
                                       nb::arg("error_score") = c["error_score"],
                                       nb::arg("return_train_score") = c["return_train_score"]);
                 return nb::none();
             });

    // Computes dimensions, index_list and bounds once, from param_bounds and param_types; code
    // that changes either dict later must call this again before searching. For example, C: [0.1,
    // 10] as a float, depth: [2, 8] as an int and kernel with three choices as a categorical give
    // lows [0.1, 2, -0.5], highs [10, 8, 2.5] and three dimensions.
    b.method("_init_pso", {arg("self")}, [np](Call& c) -> object {
        handle self = c.self();
        nb::list lows, highs, index;
        long count = 0;
        // Replacing None by an empty dict lets the lookups here and in _get_params go without a
        // None test.
        if (self.attr("param_types").is_none()) nb::setattr(self, "param_types", nb::dict());
        object types = self.attr("param_types");
        for (handle item : self.attr("param_bounds").attr("items")()) {
            object name = item[0], bounds = item[1];
            object type = truth(types.attr("__contains__")(name)) ? object(types[name]) : object(nb::str("float"));
            // A type that is not a string becomes "?", which matches no known name, so it ends in
            // the ValueError below rather than in a failed cast.
            std::string t = PyUnicode_Check(type.ptr()) ? nb::cast<std::string>(type) : std::string("?");
            if (t != "float" && t != "int" && t != "categorical")
                kit::raise(PyExc_ValueError, "param_types gives " + kit::repr_of(name) + " the type " + kit::repr_of(type) +
                                                 "; the types are \"float\", \"int\" and \"categorical\".");
            object first = bounds[0];
            // Half a unit of margin on both sides gives each choice an interval of width one under
            // rounding. With three choices the box is -0.5 to 2.5, and index 0 covers -0.5 to 0.5
            // just as index 1 covers 0.5 to 1.5; a box from 0 to 2 would give the end choices half
            // the room.
            if (t == "categorical") {
                lows.append(nb::float_(-0.5));
                highs.append(nb::float_((double) nb::len(bounds) - 0.5));
            } else {
                lows.append(first);
                highs.append(bounds[1]);
            }
            // A vector parameter is recognised by its lower bound being a NumPy array, and it
            // takes one dimension per element; a scalar bound takes one.
            long span = PyObject_IsInstance(first.ptr(), np.attr("ndarray").ptr()) == 1 ? nb::cast<long>(first.attr("size")) : 1;
            // Records which columns of a position belong to this parameter. With count at 2 and a
            // vector of three elements, it stores [2, 3, 4] and the next parameter starts at
            // column 5.
            index.append(np.attr("arange")(count, count + span));
            count += span;
        }
        nb::setattr(self, "dimensions", nb::int_(count));
        nb::setattr(self, "index_list", index);
        // hstack joins scalar and vector bounds into one flat row per side, in the same order as
        // index_list. The conversion to float64 keeps integer bounds from producing an integer
        // box.
        nb::setattr(self, "bounds", nb::make_tuple(np.attr("hstack")(lows).attr("astype")("float64"),
                                                   np.attr("hstack")(highs).attr("astype")("float64")));
        nb::dict options;
        // These keys are read by name in pyswarms' velocity update. The values are fixed here, as
        // the constructor has no argument for them.
        options["c1"] = nb::float_(0.3);
        options["c2"] = nb::float_(0.5);
        options["w"] = nb::float_(0.9);
        nb::setattr(self, "options", options);
        return nb::none();
    },
             "Lay out the search box: one dimension per float or \"int\" parameter (a vector parameter one\n"
             "per element) and one per \"categorical\" parameter, from -0.5 to the number of choices - 0.5.");

    // Walks param_bounds in the same dict order as _init_pso, since index_list holds no names and
    // is matched by place alone. The result has one dict per row, in row order, which lets
    // _run_search match scores to particles.
    b.method("_get_params", {arg("self"), arg("position")}, [np](Call& c) -> object {
        handle self = c.self();
        object types = self.attr("param_types");
        object bounds = self.attr("bounds");
        nb::list index = nb::borrow<nb::list>(self.attr("index_list"));
        nb::list out;
        for (handle row : c["position"]) {
            // The position update in _run_search passes no bounds, so a particle may leave the
            // box. The clip yields a new array for decoding and leaves the swarm's own position as
            // it was.
            object clipped = np.attr("clip")(row, bounds[0], bounds[1]);
            nb::dict cand;
            size_t i = 0;
            for (handle item : self.attr("param_bounds").attr("items")()) {
                object name = item[0], levels = item[1];
                // Indexing with an array gives an array even for one column, which is why the
                // scalar cases are unwrapped further down.
                object v = clipped[index[i++]];
                std::string t = truth(types.attr("__contains__")(name)) ? nb::cast<std::string>(types[name]) : "float";
                if (t == "int") {
                    // Rounding after the clip means 2.5 becomes 2 and 3.5 becomes 4.
                    v = np.attr("round")(v).attr("astype")("int64");
                } else if (t == "categorical") {
                    object choices = np.attr("array")(levels);
                    // The upper edge can round past the last choice: with four choices it is 3.5,
                    // which rounds to 4 and is brought back to 3. With three choices, 2.5 already
                    // rounds to 2.
                    object at = np.attr("minimum")(np.attr("round")(v).attr("astype")("int64"), nb::len(levels) - 1);
                    v = choices[np.attr("maximum")(at, 0)];
                }
                // Values of one element become plain Python scalars, which estimators can take as
                // ordinary settings; longer vectors stay arrays.
                if (nb::cast<long>(v.attr("size")) == 1) v = v.attr("item")();
                cand[name] = v;
            }
            out.append(cand);
        }
        return out;
    },
             "Decode particle positions (one row each) into candidate parameter settings: each row is clipped\n"
             "to the box, \"int\" coordinates are rounded (halves to even) and \"categorical\" ones pick the\n"
             "choice at the rounded index.");

    // BaseSearchCV.fit calls this and supplies evaluate_candidates, which cross-validates a list
    // of settings and returns the results of all candidates so far. Each iteration scores the
    // current positions and the personal bests, updates the bests, then moves the swarm, so the
    // move made in the last iteration is not scored.
    b.method("_run_search", {arg("self"), arg("evaluate_candidates")}, [np, P, Star, tqdm, print](Call& c) -> object {
        handle self = c.self(), evaluate = c["evaluate_candidates"];
        check_swarm_size(self.attr("n_iter"), self.attr("n_particles"));
        // pyswarms draws from NumPy's global generator, so the seed must be set before
        // create_swarm picks the starting positions. This resets that generator for the whole
        // process; a random_state of None seeds it from fresh entropy.
        np.attr("random").attr("seed")(self.attr("random_state"));
        // Requires `scoring` to be a dict, as ModelTunePSO passes it. Its first key names the
        // objective: a first key "auc" makes the swarm follow the column "mean_test_auc".
        object first = kit::builtin("list")(self.attr("scoring").attr("keys")())[0];
        std::string objective = "mean_test_" + nb::cast<std::string>(nb::str(first));
        object topology = without_pyswarms_logging([&] { return Star(); });
        // A new swarm starts with an infinite best cost, an empty best position and personal bests
        // equal to its starting positions; the tests inside the loop rely on this.
        object swarm = P.attr("create_swarm")(nb::arg("n_particles") = self.attr("n_particles"),
                                              nb::arg("dimensions") = self.attr("dimensions"),
                                              nb::arg("options") = self.attr("options"), nb::arg("bounds") = self.attr("bounds"));
        const long n = nb::cast<long>(self.attr("n_particles"));
        const long iterations = nb::cast<long>(self.attr("n_iter"));
        const bool verbose = truth(self.attr("verbose"));
        // A candidate whose score is not a number counts as the worst.
        auto costs = [&](handle results) {
            object scores = np.attr("asarray")(results[objective.c_str()], nb::arg("dtype") = "float64");
            // The swarm minimises while scikit-learn's scores are better when higher, so a score
            // of 0.8 becomes a cost of -0.8. The results accumulate, so the newest n rows are this
            // call's: with 10 particles, the first evaluation of the third iteration brings the
            // table to 50 rows, and rows 40 to 49 are taken.
            object last = -scores[nb::slice(nb::int_(-n), nb::none(), nb::none())];
            // A NaN left in place would spread through np.min and make every comparison with the
            // best cost false, freezing the global best.
            return np.attr("where")(np.attr("isnan")(last), np.attr("inf"), last);
        };
        // With disable=None, tqdm shows the bar on a terminal and stays silent elsewhere.
        object bar = tqdm(nb::arg("total") = iterations, nb::arg("desc") = "PSO", nb::arg("leave") = false,
                          nb::arg("disable") = nb::none());
        try {
            for (long i = 0; i < iterations; ++i) {
                if (verbose) print(nb::str(("PSO iteration " + std::to_string(i) + ".").c_str()));
                // The two evaluations must stay separate calls, because `costs` reads just the
                // last n rows of whatever was evaluated latest.
                nb::setattr(swarm, "current_cost", costs(evaluate(self.attr("_get_params")(swarm.attr("position")))));
                nb::setattr(swarm, "pbest_cost", costs(evaluate(self.attr("_get_params")(swarm.attr("pbest_pos")))));
                // For each particle this keeps the cheaper of its current and personal best: a
                // current cost of -0.8 replaces a personal best of -0.75. Position and cost come
                // back as a pair and must be stored together.
                nb::tuple pbest = nb::borrow<nb::tuple>(P.attr("compute_pbest")(swarm));
                nb::setattr(swarm, "pbest_pos", pbest[0]);
                nb::setattr(swarm, "pbest_cost", pbest[1]);
                object lowest = np.attr("min")(swarm.attr("pbest_cost"));
                // The comparison can raise, which shows as -1. A strictly lower cost is required,
                // so the global best never gets worse, a tie keeps the earlier position, and
                // infinite against infinite changes nothing.
                const int lower = PyObject_RichCompareBool(lowest.ptr(), swarm.attr("best_cost").ptr(), Py_LT);
                if (lower < 0) throw nb::python_error();
                if (lower == 1) {
                    nb::tuple gbest = nb::borrow<nb::tuple>(topology.attr("compute_gbest")(swarm));
                    nb::setattr(swarm, "best_pos", gbest[0]);
                    nb::setattr(swarm, "best_cost", gbest[1]);
                }
                // Without any scored candidate yet (every cost infinite) the first
                // particle's personal best leads, so the swarm can still move.
                if (nb::cast<long>(swarm.attr("best_pos").attr("size")) == 0) {
                    object at = np.attr("argmin")(swarm.attr("pbest_cost"));
                    nb::setattr(swarm, "best_pos", swarm.attr("pbest_pos")[at]);
                    nb::setattr(swarm, "best_cost", swarm.attr("pbest_cost")[at]);
                }
                // The velocity comes first because the position update adds it to the current
                // position.
                nb::setattr(swarm, "velocity", topology.attr("compute_velocity")(swarm));
                nb::setattr(swarm, "position", topology.attr("compute_position")(swarm));
                bar.attr("update")(1);
            }
        } catch (...) {
            // Closes the bar before an evaluation error, such as one let through by
            // error_score="raise", goes on to the caller.
            bar.attr("close")();
            throw;
        }
        bar.attr("close")();
        return nb::none();
    },
             "Search n_iter candidates from param_bounds");
    b.finish();

    // ------------------------------------------------------------ ModelTunePSO
    object search_cls = m.attr("PSOSearchCV");
    kit::ClassBuilder t(m, "ModelTunePSO", {},
                        "Hyper-parameter tuning by a cross-validated particle-swarm search.\n\n"
                        "Parameters\n----------\n"
                        "dataset : WorkspaceDataset\n    The dataset whose data part the search runs on.\n"
                        "model : estimator\n    The model to tune; the search fits clones of it and never the model "
                        "itself.");
    tune::define_tuner_init(t, "model_tune_pso");
    // Arguments are checked before anything is fitted; then metrics and data part are resolved,
    // the search runs, and its cv_results_ feed the table, the plots and the final result in turn.
    t.method("run",
             {arg("self"), arg("param_bounds").ann("Dict"), arg("param_types", nullptr).ann("Dict"),
              arg("dataset", "train").ann("str"), arg("n_iter", 10).ann("int"), arg("n_particles", 10).ann("int"),
              arg("metric", nullptr).ann("Union[str, Tuple]"), arg("n_jobs", nullptr).ann("int"), arg("cv", nullptr),
              arg("error_score", nan), arg("random_state", 0).ann("int")},
             [s, search_cls](Call& c) -> object {
                 kit::check_dict(c["param_bounds"], "param_bounds");
                 kit::check_dict(c["param_types"], "param_types", true);
                 kit::check_str(c["dataset"], "dataset");
                 kit::check_int(c["n_iter"], "n_iter");
                 kit::check_int(c["n_particles"], "n_particles");
                 check_swarm_size(c["n_iter"], c["n_particles"]);
                 kit::check_int(c["n_jobs"], "n_jobs", true);
                 kit::check_int(c["random_state"], "random_state");
                 nb::dict inputs;
                 // Keeps the arguments as the caller gave them: a metric of None is recorded as
                 // None, not as the default that metric_list resolves below.
                 for (const char* k : {"cv", "dataset", "error_score", "metric", "n_iter", "n_jobs", "n_particles",
                                       "param_bounds", "param_types", "random_state"})
                     inputs[k] = c[k];
                 handle self = c.self();
                 object metrics = tune::metric_list(s, c["metric"], self.attr("dataset"));
                 // The order of the metrics matters beyond display, because _run_search takes the
                 // first scoring key as the swarm's objective.
                 nb::dict scoring = tune::scoring_of(s, metrics);
                 tune::Part part = tune::data_part(self.attr("dataset"), c["dataset"]);
                 // With several scorers, scikit-learn accepts refit=False or a metric's name, not
                 // plain True. False also skips a final fit on the whole part, so the search ends
                 // without a best_estimator_.
                 object search = search_cls(
                     nb::arg("estimator") = self.attr("model"), nb::arg("param_bounds") = c["param_bounds"],
                     nb::arg("param_types") = c["param_types"], nb::arg("n_iter") = c["n_iter"],
                     nb::arg("n_particles") = c["n_particles"], nb::arg("scoring") = scoring, nb::arg("cv") = c["cv"],
                     nb::arg("refit") = false, nb::arg("n_jobs") = c["n_jobs"], nb::arg("error_score") = c["error_score"],
                     nb::arg("random_state") = c["random_state"]);
                 tune::fit_search(search, part);
                 // cv_results_ exists once the fit has finished. It holds 2 * n_iter * n_particles
                 // rows, 200 with the defaults, and the starting positions appear twice because
                 // they are also the first personal bests.
                 object results = search.attr("cv_results_");
                 std::vector<object> params = tune::scalar_params(results, c["param_bounds"]);
                 object table = tune::ranked_table(s, results, params, metrics, scoring, "mean_fit_time");
                 nb::dict options;
                 tune::box_plots(s, options, table, params, metrics, "HPO (PSO Search)", true);
                 return tune::finish(s, self, results, table, options, c["param_bounds"], metrics, inputs);
             },
             "Run the particle-swarm search.\n\n"
             "Parameters\n----------\n"
             "param_bounds : dict\n"
             "    Parameter name -> [minimum, maximum] for a number (arrays of one size for a vector) or the list of\n"
             "    choices of a categorical parameter.\n"
             "param_types : dict, default=None\n"
             "    Parameter name -> \"int\", \"categorical\" or \"float\"; unnamed parameters are floats.\n"
             "dataset : str, default=\"train\"\n    The data part searched on: \"main\", \"train\" or \"test\".\n"
             "n_iter : int, default=10\n    Number of swarm iterations (each evaluates 2 * n_particles candidates),\n"
             "    from 1 to 10000.\n"
             "n_particles : int, default=10\n    Number of particles, from 1 to 10000.\n"
             "metric : str or tuple of str, default=None\n"
             "    Metric name(s) of METRIC_DICT; the first is the swarm's objective and ranks the table.\n"
             "n_jobs : int, default=None\n    Number of parallel jobs of the search.\n"
             "cv : int, cross-validation generator or iterable, default=None\n    The folds (scikit-learn's meaning).\n"
             "error_score : 'raise' or float, default=np.nan\n    Score of a failed fit; a NaN score counts as the worst.\n"
             "random_state : int, default=0\n    Seed of the swarm.\n\n"
             "Returns\n-------\nValidationResult\n"
             "    `value` the search's cv_results_, `table` the candidates ranked by the first metric (scalar\n"
             "    parameters, metrics, ranks and \"mean_fit_time\"), `options` box plots and \"parallel\".");
    t.finish();
}
