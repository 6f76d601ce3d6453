// Finding and listing registered test results: the runs of a test suite's
// tracking-store experiment, named after the register name of the result
// they hold.
//
// Run names are free text.  The tracking library's filter language takes a
// value as a quoted literal without any escape mechanism, so a name is quoted
// with whichever quote it does not contain; a name holding both quote kinds
// is searched with a LIKE pattern in which the single quotes are wildcards.
// Whatever the filter, every run it returns is checked against the exact name
// (and run id) here, so a name never matches a run of another name.
//
// Only complete registrations are found or listed: a finished run whose
// "<name>.json" lies in its artifact folder (velkor.utils.store), in the
// store the client is bound to.  A run left
// behind by an interrupted registration, or one still being written, is
// never seen.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// `<field> = '<value>'` (or with double quotes), or a LIKE pattern with
// single quotes turned into the one-character wildcard when the value holds
// both quote kinds.
std::string condition(const char* field, const std::string& value) {
    bool single = value.find('\'') != std::string::npos;
    bool dbl = value.find('"') != std::string::npos;
    if (!single) return std::string(field) + " = '" + value + "'";
    if (!dbl) return std::string(field) + " = \"" + value + "\"";
    std::string pattern = value;
    for (char& ch : pattern)
        if (ch == '\'') ch = '_';
    return std::string(field) + " LIKE '" + pattern + "'";
}

std::string run_filter(handle name, handle run_id) {
    std::string f = condition("attributes.run_name", kit::str_of(name));
    if (!run_id.is_none()) f += " AND " + condition("attributes.run_id", kit::str_of(run_id));
    return f;
}

// A register name is the run's name and gives the name of the run's JSON
// file, "<name>.json".  The file always lies in the run's artifact folder:
// the separators "/" and "\\" are written as %2F and %5C in the file name;
// every other name is used as it is.
object file_name_of(handle name) {
    std::string n = kit::str_of(name), out;
    for (char ch : n) {
        if (ch == '/') out += "%2F";
        else if (ch == '\\') out += "%5C";
        else if (ch == '\0') out += "%00";
        else out += ch;
    }
    out += ".json";
    return nb::str(out.c_str(), out.size());
}

handle g_is_complete, g_root_of, g_config;

// The artifact folder of the store the client is bound to (as the
// registrations wrote into it), whatever MLFLOW_HOME names now.
object artifact_root(handle client) {
    object uri = nb::getattr(client, "tracking_uri", nb::none());
    if (PyUnicode_Check(uri.ptr())) return g_root_of(uri);
    return g_config()[2];
}

bool complete(handle run, handle root) {
    object name = run.attr("info").attr("run_name");
    if (!PyUnicode_Check(name.ptr())) return false;
    int r = PyObject_IsTrue(g_is_complete(run, root, file_name_of(name)).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool same_text(handle a, const std::string& b) {
    return !a.is_none() && PyUnicode_Check(a.ptr()) && nb::cast<std::string>(a) == b;
}

// Calls `visit(run)` for every run of the experiment that the filter returns
// and whose run name (and run id) match exactly, in the order of the search,
// page after page, until `visit` returns false.
template <typename Visit>
void for_matching_runs(handle client, handle experiment_id, handle name, handle run_id, nb::list order_by, Visit visit) {
    if (experiment_id.is_none()) return;  // no experiment (a read-only store without it): nothing registered
    std::string exact_name = kit::str_of(name);
    std::string exact_id = run_id.is_none() ? std::string() : kit::str_of(run_id);
    object filter = nb::str(run_filter(name, run_id).c_str());
    object root = artifact_root(client);
    object token = nb::none();
    while (true) {
        nb::dict kwargs;
        kwargs["filter_string"] = filter;
        if (nb::len(order_by) > 0) kwargs["order_by"] = order_by;
        if (!token.is_none()) kwargs["page_token"] = token;
        object page = client.attr("search_runs")(nb::borrow(experiment_id), **kwargs);
        for (handle run : page) {
            object info = run.attr("info");
            if (!same_text(info.attr("run_name"), exact_name)) continue;
            if (!run_id.is_none() && !same_text(info.attr("run_id"), exact_id)) continue;
            if (!complete(run, root)) continue;
            if (!visit(run)) return;
        }
        token = nb::getattr(page, "token", nb::none());
        if (token.is_none() || (PyUnicode_Check(token.ptr()) && nb::len(token) == 0)) return;
    }
}

}  // namespace

VELKOR_MODULE(test_registry, m) {
    m.doc() = "Finding and listing the registered test results of a test suite's tracking-store experiment.";
    m.attr("pd") = kit::import("pandas");
    m.attr("convert_timestamp_to_datetime") = kit::import_attr("velkor.utils.helper", "convert_timestamp_to_datetime");
    handle module = m;
    g_is_complete = kit::keep(kit::import_attr("velkor.utils.store", "is_complete_run"));
    g_root_of = kit::keep(kit::import_attr("velkor.utils.store", "artifact_root_of"));
    g_config = kit::keep(kit::import_attr("velkor.utils.mlflow", "get_mlflow_config"));

    kit::def(m, "registered_file_name", {arg("name")}, [](Call& c) -> object { return file_name_of(c[0]); },
             "The name of the JSON file that holds the result registered under `name`.\n");

    kit::def(m, "registered_run_filter", {arg("name"), arg("run_id", nullptr)},
             [](Call& c) -> object { return nb::str(run_filter(c["name"], c["run_id"]).c_str()); },
             "The tracking-store filter text that selects the runs named `name` (and of the id `run_id`).\n\n"
             "The values are quoted so that they compare as exactly the given texts; a text holding both\n"
             "quote kinds gives a LIKE pattern that may select more runs, which the callers check.\n");

    kit::def(m, "find_registered_run",
             {arg("mlflow_client"), arg("experiment_id"), arg("name"), arg("run_id", nullptr)},
             [](Call& c) -> object {
                 object found = nb::none();
                 for_matching_runs(c["mlflow_client"], c["experiment_id"], c["name"], c["run_id"], nb::list(),
                                   [&found](handle run) {
                                       found = nb::borrow(run);
                                       return false;
                                   });
                 return found;
             },
             "The first run of the experiment (in the store's search order) whose run name is `name` and,\n"
             "when `run_id` is given, whose id is `run_id`; None when there is none.\n");

    kit::def(m, "list_registered_tests_",
             {arg("mlflow_client"), arg("name", nullptr).ann("str"), arg("experiment_id", nullptr).ann("str")},
             [module](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 kit::check_str(c["experiment_id"], "experiment_id", true);
                 handle client = c["mlflow_client"];
                 object to_text = module.attr("convert_timestamp_to_datetime");
                 nb::list rows;
                 nb::list order_by;
                 order_by.append("attributes.start_time ASC");
                 auto add = [&rows, &to_text](handle run) {
                     object info = run.attr("info");
                     nb::dict tags;
                     for (auto kv : nb::borrow<nb::dict>(run.attr("data").attr("tags"))) {
                         std::string key = kit::str_of(kv.first);
                         if (key.rfind("mlflow.", 0) == 0) continue;  // the store's own bookkeeping
                         tags[kv.first] = kv.second;
                     }
                     nb::list row;
                     row.append(info.attr("run_id"));
                     row.append(info.attr("run_name"));
                     row.append(to_text(info.attr("start_time")));
                     row.append(tags);
                     rows.append(row);
                     return true;
                 };
                 if (c["experiment_id"].is_none()) {
                     // no experiment: nothing registered
                 } else if (!c["name"].is_none()) {
                     for_matching_runs(client, c["experiment_id"], c["name"], nb::none(), order_by, add);
                 } else {
                     object root = artifact_root(client);
                     object token = nb::none();
                     while (true) {
                         nb::dict kwargs;
                         kwargs["order_by"] = order_by;
                         if (!token.is_none()) kwargs["page_token"] = token;
                         object page = client.attr("search_runs")(nb::borrow(c["experiment_id"]), **kwargs);
                         for (handle run : page)
                             if (complete(run, root)) add(run);
                         token = nb::getattr(page, "token", nb::none());
                         if (token.is_none() || (PyUnicode_Check(token.ptr()) && nb::len(token) == 0)) break;
                     }
                 }
                 nb::list columns;
                 for (const char* col : {"Id", "Name", "Start Time", "Tags"}) columns.append(col);
                 return module.attr("pd").attr("DataFrame")(rows, nb::arg("columns") = columns);
             },
             "List the registered test results of a tracking-store experiment.\n\n"
             "Parameters\n----------\n"
             "mlflow_client : MlflowClient\n    The client of the store.\n"
             "name : str, default=None\n    Only the results registered under this name; None lists all.\n"
             "experiment_id : str, default=None\n    The id of the test suite's experiment; None gives an empty table.\n\n"
             "Returns\n-------\n"
             "pandas.DataFrame\n    One row per registered result (a name registered twice is listed twice), oldest\n"
             "    first, with the columns \"Id\" (the run id), \"Name\" (the register name), \"Start Time\"\n"
             "    (the registration time as text) and \"Tags\" (a dict of the run's tags). Only complete\n"
             "    registrations are listed: a finished run holding its \"<name>.json\".\n");
}
