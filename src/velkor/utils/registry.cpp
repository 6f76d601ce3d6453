// Listings and deletions of what the package keeps in the tracking store's
// model registry and test-suite experiments.
//
// Registered models are the package's own ones only: registered models whose
// tag "artifact_type" is VELKOR_MODEL_TAG.  Listings cover the whole store, not
// one experiment: a model registered by one model zoo is found through any
// other (the dashboard's panels list through zoos of their own).  A version
// registered from a dashboard experiment carries the version tag "experiment"
// (the experiment's name); listings and deletions asked for one experiment
// keep to its versions and to versions that name no experiment (those of
// plain model zoos, and those registered before versions were tagged).
//
// No name ever becomes part of a search expression unless it holds no quote or
// backslash; every search result is filtered by the exact name again, so a
// name cannot change what a search finds.
#include <velkor/kit.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle g_pd, g_model_tag, g_convert_time, g_mlflow_exception;

object attr(handle o, const char* name) { return nb::getattr(o, name); }

bool is_true(handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Every item of a paged tracking-store search, following the page tokens.
template <typename Search>
nb::list all_pages(Search search) {
    nb::list out;
    object token = nb::none();
    for (;;) {
        object page = search(token);
        for (handle item : page) out.append(item);
        token = nb::getattr(page, "token", nb::none());
        if (token.is_none() || !is_true(token)) break;
    }
    return out;
}

// A name can be written into a filter only when it holds nothing that the
// filter syntax would read as the end of the text or as an escape.
bool safe_in_filter(const std::string& name) {
    return name.find_first_of("'\"\\`") == std::string::npos && name.find('\0') == std::string::npos;
}

bool is_mlflow_error(nb::python_error& e) { return e.matches(g_mlflow_exception); }

std::string error_code(nb::python_error& e) {
    object code = nb::getattr(e.value(), "error_code", nb::none());
    return code.is_none() ? std::string() : kit::str_of(code);
}

// The registered model of that exact name when it is one of the package's
// models; None otherwise.
object velkor_model(handle client, handle name) {
    object rm;
    try {
        rm = client.attr("get_registered_model")(name);
    } catch (nb::python_error& e) {
        if (is_mlflow_error(e) && error_code(e) == "RESOURCE_DOES_NOT_EXIST") return nb::none();
        throw;
    }
    object tags = attr(rm, "tags");
    if (!tags.attr("get")("artifact_type").equal(g_model_tag)) return nb::none();
    return rm;
}

// The package's registered models of the whole store, by name.
nb::list velkor_models(handle client) {
    nb::list all = all_pages([&](handle token) {
        return client.attr("search_registered_models")(nb::arg("max_results") = 1000, nb::arg("page_token") = token);
    });
    nb::list out;
    for (handle rm : all)
        if (attr(rm, "tags").attr("get")("artifact_type").equal(g_model_tag)) out.append(rm);
    return out;
}

// Model versions, newest first: of one registered model when `name` is given,
// else of every registered model.
nb::list versions(handle client, handle name) {
    object filter = nb::none();
    if (!name.is_none()) {
        std::string n = nb::cast<std::string>(name);
        if (safe_in_filter(n)) filter = nb::str(("name='" + n + "'").c_str());
    }
    nb::list all = all_pages([&](handle token) {
        return client.attr("search_model_versions")(nb::arg("filter_string") = filter, nb::arg("page_token") = token);
    });
    std::vector<std::pair<long long, object>> kept;
    for (handle mv : all) {
        if (!name.is_none() && !attr(mv, "name").equal(name)) continue;
        kept.emplace_back(nb::cast<long long>(kit::builtin("int")(attr(mv, "version"))), nb::borrow(mv));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    nb::list out;
    for (auto& [v, mv] : kept) out.append(mv);
    return out;
}

// Whether a version passes the optional filters: registered for `dataset`,
// and within the dashboard experiment `experiment` (None: any).
bool version_matches(handle mv, handle dataset, handle experiment) {
    object tags = attr(mv, "tags");
    if (!dataset.is_none() && !tags.attr("get")("dataset").equal(dataset)) return false;
    if (experiment.is_none()) return true;
    object owner = tags.attr("get")("experiment");
    return owner.is_none() || owner.equal(experiment);
}

object time_text(handle stamp) { return stamp.is_none() ? nb::none() : g_convert_time(stamp); }

const char* const kModelColumns[] = {"Name", "Version", "Tags", "Description", "Run Id", "Source", "Creation Time"};

nb::dict version_row(handle mv) {
    nb::dict row;
    row["Name"] = attr(mv, "name");
    row["Version"] = kit::builtin("int")(attr(mv, "version"));
    row["Tags"] = kit::builtin("dict")(attr(mv, "tags"));
    row["Description"] = attr(mv, "description");
    row["Run Id"] = attr(mv, "run_id");
    row["Source"] = attr(mv, "source");
    row["Creation Time"] = time_text(attr(mv, "creation_timestamp"));
    return row;
}

object rows_in_format(const nb::list& rows, handle format, const char* const* columns, size_t n_columns) {
    std::string f = nb::cast<std::string>(format);
    if (f == "records") return rows;
    if (f != "frame") kit::raise(PyExc_ValueError, "Invalid format '" + f + "': expected 'frame' or 'records'.");
    nb::list cols;
    for (size_t i = 0; i < n_columns; ++i) cols.append(columns[i]);
    return g_pd.attr("DataFrame")(rows, nb::arg("columns") = cols);
}

}  // namespace

VELKOR_MODULE(registry, m) {
    g_pd = kit::keep(kit::import("pandas"));
    g_model_tag = kit::keep(kit::import_attr("velkor.utils.constants", "VELKOR_MODEL_TAG"));
    g_convert_time = kit::keep(kit::import_attr("velkor.utils.helper", "convert_timestamp_to_datetime"));
    g_mlflow_exception = kit::keep(kit::import_attr("mlflow.exceptions", "MlflowException"));

    kit::def(m, "list_registered_models_",
             {arg("mlflow_client"), arg("name", nullptr).type("str"), arg("experiment_id", nullptr),
              arg("format", "frame").type("str"), arg("flat", false).type("bool"),
              arg("dataset", nullptr).type("str"), arg("experiment", nullptr).type("str")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle client = c["mlflow_client"];
                 handle name = c["name"];
                 handle dataset = c["dataset"], experiment = c["experiment"];
                 nb::list rows;
                 if (!name.is_none()) {
                     // One row per version of that model, newest first.
                     if (!velkor_model(client, name).is_none())
                         for (handle mv : versions(client, name))
                             if (version_matches(mv, dataset, experiment)) rows.append(version_row(mv));
                 } else {
                     nb::list models = velkor_models(client);
                     nb::dict known;
                     for (handle rm : models) known[attr(rm, "name")] = nb::none();
                     // All versions in one search, grouped by model name in
                     // the order of the model listing.
                     nb::dict by_name;
                     for (handle mv : versions(client, nb::none())) {
                         object n = attr(mv, "name");
                         if (!known.contains(n) || !version_matches(mv, dataset, experiment)) continue;
                         if (!by_name.contains(n)) by_name[n] = nb::list();
                         nb::borrow<nb::list>(by_name[n]).append(mv);
                     }
                     bool flat = is_true(c["flat"]);
                     for (handle rm : models) {
                         object n = attr(rm, "name");
                         if (!by_name.contains(n)) continue;  // nothing left to load
                         nb::list vs = nb::borrow<nb::list>(by_name[n]);
                         if (flat) {
                             for (handle mv : vs) rows.append(version_row(mv));
                         } else {
                             rows.append(version_row(vs[0]));
                         }
                     }
                 }
                 return rows_in_format(rows, c["format"], kModelColumns, std::size(kModelColumns));
             },
             "List the package's registered models of the tracking store.\n\n"
             "Parameters\n----------\n"
             "mlflow_client : MlflowClient\n    The tracking-store client.\n"
             "name : str, default=None\n"
             "    A registered model name: one row per version of that model, newest first. None lists\n"
             "    every registered model of the package, by name.\n"
             "experiment_id : str, default=None\n"
             "    The id of the caller's experiment. Registered models are shared by the whole store, so\n"
             "    the listing is not restricted to it.\n"
             "format : str, default=\"frame\"\n"
             "    \"frame\" gives a data frame, \"records\" a list of row dicts.\n"
             "flat : bool, default=False\n"
             "    Without a name: one row per version of every model when true, else one row per model\n"
             "    (its latest version).\n"
             "dataset : str, default=None\n"
             "    Only the versions registered for this dataset (version tag \"dataset\").\n"
             "experiment : str, default=None\n"
             "    Only the versions registered from this dashboard experiment, and those that name no\n"
             "    experiment (version tag \"experiment\").\n\n"
             "Returns\n-------\n"
             "The rows with the columns \"Name\", \"Version\" (an int), \"Tags\" (the version's tags as a\n"
             "dict), \"Description\", \"Run Id\", \"Source\" and \"Creation Time\". A model without any\n"
             "version is not listed.\n");

    kit::def(m, "delete_registered_model_",
             {arg("mlflow_client"), arg("name").type("str"), arg("dataset").type("str"), arg("experiment_id", nullptr),
              arg("experiment", nullptr).type("str")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle client = c["mlflow_client"];
                 handle name = c["name"];
                 nb::list deleted;
                 if (velkor_model(client, name).is_none()) return deleted;
                 nb::list all = versions(client, name);
                 size_t kept = 0;
                 for (handle mv : all) {
                     if (!version_matches(mv, c["dataset"], c["experiment"])) {
                         ++kept;
                         continue;
                     }
                     object number = kit::builtin("int")(attr(mv, "version"));
                     client.attr("delete_model_version")(name, kit::builtin("str")(number));
                     deleted.append(number);
                 }
                 // A registered model whose last version went is removed too.
                 if (nb::len(deleted) && kept == 0) client.attr("delete_registered_model")(name);
                 return deleted;
             },
             "Delete the versions of the registered model `name` that were registered for the dataset\n"
             "`dataset` (version tag \"dataset\"); the registered model goes with its last version.\n\n"
             "Parameters\n----------\n"
             "mlflow_client : MlflowClient\n    The tracking-store client.\n"
             "name : str\n    The registered model name.\n"
             "dataset : str\n    The name of the dataset the versions were registered for.\n"
             "experiment_id : str, default=None\n"
             "    The id of the caller's experiment; registered models are shared by the whole store.\n"
             "experiment : str, default=None\n"
             "    Only the versions registered from this dashboard experiment, and those that name no\n"
             "    experiment (version tag \"experiment\").\n\n"
             "Returns\n-------\n"
             "list of int\n"
             "    The deleted version numbers, newest first (empty when nothing matched). The runs and\n"
             "    artifact files of the deleted versions are kept.\n");

    // The registered test results: one implementation, shared with the test suite.
    m.attr("list_registered_tests_") = kit::import_attr("velkor.utils.test_registry", "list_registered_tests_");
}
