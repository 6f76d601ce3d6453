// Where a store's files lie: the database of its address, the folder that
// holds it, its artifact folder, and paths that must stay inside that folder
// (a tampered run folder or a symbolic link may lead out of it).
#include "common.h"

namespace velkor::store {

// The database file of a "sqlite:///" address as SQLAlchemy opens it; empty
// for any other store.
std::string database_of(handle uri) {
    std::string u = kit::str_of(uri);
    if (u.rfind("sqlite:///", 0) != 0) return {};
    object db = kit::import_attr("sqlalchemy.engine", "make_url")(uri).attr("database");
    if (db.is_none()) return {};
    std::string d = nb::cast<std::string>(db);
    return d == ":memory:" ? std::string() : d;
}

// The folder that holds the store's database; empty for stores that are not
// SQLite files.
std::string store_folder(const std::string& db) {
    return nb::cast<std::string>(os_path().attr("dirname")(db));
}

// The real path of `root` joined with `parts`, which must lie inside the
// real path of `root`.
object inside(handle root, handle parts, const char* what) {
    object path = os_path();
    object real_root = path.attr("realpath")(root);
    object joined = path.attr("join")(root, *nb::borrow<nb::args>(kit::builtin("tuple")(parts)));
    object real = path.attr("realpath")(joined);
    object common;
    try {
        common = path.attr("commonpath")(nb::make_tuple(real_root, real));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        common = nb::none();
    }
    if (common.is_none() || !common.equal(real_root))
        kit::raise(PyExc_ValueError, std::string(what) + " '" + kit::str_of(joined) +
                                         "' lies outside the tracking store's artifact folder '" + kit::str_of(root) + "'.");
    return real;
}

// The artifact folder of the store at `uri`: "mlruns" beside its database, as
// the store's settings lay it out; for other stores, the folder the settings
// name now.
object artifact_root_of(handle uri) {
    std::string db = database_of(uri);
    if (db.empty()) return kit::import_attr("velkor.utils.mlflow", "get_mlflow_config")()[2];
    return nb::str((store_folder(db) + "/mlruns").c_str());
}

}  // namespace velkor::store
