// Where the tracking store lives: one home folder holding the SQLite tracking
// database "velkor.db" and the artifact folder "mlruns".  The environment
// variable MLFLOW_HOME is the only memory between calls.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle g_environ, g_makedirs, g_expanduser, g_join, g_shutil, g_mlflow;

const char* const kStoreModules[] = {
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
};

object default_home() { return g_join("~", "velkor_mlflow"); }

// A path written into the store's addresses.  The database address is read
// as a URL (a "?" starts its options, "%xx" is an escape) and so is the
// artifact location ("#" starts a fragment): these three characters are
// escaped, so that both addresses name the folder itself.  Every other path
// gives the same text as before.
std::string address_path(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        if (ch == '%') out += "%25";
        else if (ch == '?') out += "%3F";
        else if (ch == '#') out += "%23";
        else out += ch;
    }
    return out;
}

// A relative home is resolved once against the current folder, so that the
// database and the artifacts land in the same place whatever the working
// folder is later.  The empty text is left alone: creating it fails.
object absolute(object path) {
    static handle isabs = kit::keep(kit::import_attr("os.path", "isabs"));
    static handle abspath = kit::keep(kit::import_attr("os.path", "abspath"));
    if (nb::len(path) == 0 || nb::cast<bool>(isabs(path))) return path;
    return abspath(path);
}

object get_mlflow_home() {
    object home;
    bool present = nb::cast<bool>(g_environ.attr("__contains__")("MLFLOW_HOME"));
    if (present) {
        home = absolute(g_expanduser(g_environ["MLFLOW_HOME"]));
        if (!home.equal(g_environ["MLFLOW_HOME"])) g_environ["MLFLOW_HOME"] = home;
    } else {
        home = absolute(g_expanduser(default_home()));
    }
    g_makedirs(home, nb::arg("exist_ok") = true);

    std::string a = address_path(nb::cast<std::string>(home) + "/mlruns");
    object location = nb::str(((!a.empty() && a[0] == '/') ? "file://" + a : "file:///" + a).c_str());
    static handle import_module = kit::keep(kit::import_attr("importlib", "import_module"));
    for (const char* name : kStoreModules) nb::setattr(import_module(name), "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH", location);
    return home;
}

}  // namespace

VELKOR_MODULE(mlflow, m) {
    g_shutil = kit::keep(kit::import("shutil"));
    g_environ = kit::keep(kit::import_attr("os", "environ"));
    g_makedirs = kit::keep(kit::import_attr("os", "makedirs"));
    g_expanduser = kit::keep(kit::import_attr("os.path", "expanduser"));
    g_join = kit::keep(kit::import_attr("os.path", "join"));
    g_mlflow = kit::keep(kit::import("mlflow"));

    kit::def(m, "set_mlflow_home", {arg("mlflow_home", nullptr).ann("str")}, [](Call& c) -> object {
        kit::check_str(c[0], "mlflow_home", true);
        object home = c[0].is_none() ? default_home() : nb::borrow(c[0]);
        g_environ["MLFLOW_HOME"] = absolute(g_expanduser(home));
        g_makedirs(g_environ["MLFLOW_HOME"], nb::arg("exist_ok") = true);
        return nb::none();
    },
             "Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.\n\n"
             "Parameters\n----------\n"
             "mlflow_home : str, default=None\n"
             "    The path of the mlflow home directory; None means \"~/velkor_mlflow\".\n"
             "    \"~\" is expanded and a relative path is made absolute.\n");

    kit::def(m, "get_mlflow_home", {}, [](Call&) { return get_mlflow_home(); },
             "Return the path of the mlflow home directory.\n\n"
             "By default the folder is \"velkor_mlflow\" in the user's home folder. It can be set by the\n"
             "environment variable MLFLOW_HOME, or programmatically with set_mlflow_home. \"~\" is\n"
             "expanded to the user's home folder, and the folder is created when it is missing.\n");

    kit::def(m, "clear_mlflow_home", {}, [](Call&) -> object {
        static handle os = kit::keep(kit::import("os"));
        object home = get_mlflow_home();
        object path = os.attr("path");
        // Remove only what the store owns: a home folder may be shared with
        // other files, which are never touched.
        for (const char* db : {"velkor.db", "velkor.db-journal", "velkor.db-wal", "velkor.db-shm", "velkor.db.lock",
                               "velkor.db.register.lock", "velkor.db.repair"}) {
            object f = path.attr("join")(home, db);
            if (nb::cast<bool>(path.attr("lexists")(f))) os.attr("remove")(f);
        }
        object runs = path.attr("join")(home, "mlruns");
        if (nb::cast<bool>(path.attr("islink")(runs))) os.attr("remove")(runs);
        else if (nb::cast<bool>(path.attr("isdir")(runs))) g_shutil.attr("rmtree")(runs);
        if (nb::len(os.attr("listdir")(home)) == 0) os.attr("rmdir")(home);
        return nb::none();
    },
             "Delete all the content of the data home cache.\n\n"
             "Removes the tracking database \"velkor.db\" and the artifact folder \"mlruns\" of the home\n"
             "folder, and the home folder itself when nothing else is left in it. Other files in the\n"
             "home folder are kept.\n");

    kit::def(m, "get_mlflow_config", {}, [](Call&) -> object {
        object home = get_mlflow_home();
        std::string uri = "sqlite:///" + address_path(nb::cast<std::string>(home)) + "/velkor.db";
        return nb::make_tuple(home, nb::str(uri.c_str(), uri.size()), home + nb::str("/mlruns"));
    });
}
