// The tracking store's integrity, shared by every component that registers
// into it or reads from it:
//
//  * open_store: the first use of a store in a process creates or migrates
//    its SQLite schema while holding an exclusive lock on a file beside the
//    database, so that processes opening one new store at the same time take
//    turns.  A database that an interrupted migration left half-done (the
//    migration tool's temporary tables, or a schema behind the installed
//    tracking library) is repaired from a backup copy, or refused with a text
//    that says how to recover.
//  * artifact_path: a path under the store's artifact folder, refused when it
//    leads out of it (a tampered run folder, a symbolic link).
//  * is_complete_run: a registration counts only once its run has finished and
//    its file is in place; an interrupted one stays invisible.
//  * check_register_name: the register names that become file names.
#include <velkor/kit.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Longest register name, in UTF-8 bytes: the name (and its escaped file form)
// with its extension must fit the 255 bytes of a file name.
constexpr size_t kMaxNameBytes = 250;
const char* const kTmpPrefix = "_alembic_tmp_";

std::mutex g_opened_mutex;
std::set<std::string> g_opened;  // databases this process has opened

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

object os_path() { return kit::import("os").attr("path"); }

// An exclusive lock on a file, held for the scope.  Without a writable place
// for the lock file (a read-only store) nothing is locked: such a store is
// never created or migrated here anyway.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            if (errno == EACCES || errno == EROFS || errno == EPERM) return;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
        int r;
        {
            kit::nogil release;
            do r = ::flock(fd_, LOCK_EX);
            while (r != 0 && errno == EINTR);
        }
        if (r != 0) {
            int saved = errno;
            ::close(fd_);
            fd_ = -1;
            errno = saved;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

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

struct SchemaState {
    nb::list tmp_tables;
    bool behind = false;
    std::string found, expected;
};

// What an interrupted migration left in the database, read without the
// tracking library (which would try to migrate it).
SchemaState inspect_schema(const std::string& db) {
    SchemaState st;
    object path = os_path();
    if (!truthy(path.attr("isfile")(db)) || nb::cast<long long>(path.attr("getsize")(db)) == 0) return st;
    object con = kit::import_attr("sqlite3", "connect")(db, nb::arg("timeout") = 60.0);
    try {
        nb::set tables;
        for (handle row : con.attr("execute")("SELECT name FROM sqlite_master WHERE type='table'").attr("fetchall")())
            tables.add(row[0]);
        for (handle t : tables) {
            std::string name = nb::cast<std::string>(t);
            if (name.rfind(kTmpPrefix, 0) == 0) st.tmp_tables.append(t);
        }
        if (tables.contains("experiments")) {
            st.expected = nb::cast<std::string>(kit::import_attr("mlflow.store.db.utils", "_get_latest_schema_revision")());
            if (tables.contains("alembic_version")) {
                object rows = con.attr("execute")("SELECT version_num FROM alembic_version").attr("fetchall")();
                if (nb::len(rows) == 1) st.found = kit::str_of(rows[0][0]);
            }
            st.behind = st.found != st.expected;
        }
    } catch (...) {
        con.attr("close")();
        throw;
    }
    con.attr("close")();
    return st;
}

// Finishes what the interrupted migration began: a temporary copy whose
// table still exists is dropped (the table is intact), one whose table is
// gone takes its place (the copy was complete before the table was
// dropped); then the schema is brought up to date.
void repair_schema(const std::string& db, const SchemaState& st) {
    object con = kit::import_attr("sqlite3", "connect")(db, nb::arg("timeout") = 60.0);
    try {
        nb::set tables;
        for (handle row : con.attr("execute")("SELECT name FROM sqlite_master WHERE type='table'").attr("fetchall")())
            tables.add(row[0]);
        for (handle t : st.tmp_tables) {
            std::string tmp = nb::cast<std::string>(t);
            std::string table = tmp.substr(std::strlen(kTmpPrefix));
            std::string sql = tables.contains(nb::str(table.c_str())) ? "DROP TABLE \"" + tmp + "\""
                                                                        : "ALTER TABLE \"" + tmp + "\" RENAME TO \"" + table + "\"";
            con.attr("execute")(sql.c_str());
        }
        con.attr("commit")();
    } catch (...) {
        con.attr("close")();
        throw;
    }
    con.attr("close")();
    object utils = kit::import("mlflow.store.db.utils");
    object engine = kit::import_attr("sqlalchemy", "create_engine")(nb::str("sqlite:///") + nb::str(db.c_str()).attr("replace")("%", "%25").attr("replace")("?", "%3F"));
    try {
        object version = utils.attr("_get_schema_version")(engine);
        if (version.is_none() || kit::str_of(version) != st.expected) utils.attr("_upgrade_db")(engine);
    } catch (...) {
        engine.attr("dispose")();
        throw;
    }
    engine.attr("dispose")();
}

[[noreturn]] void refuse(const std::string& db, handle uri, const std::string& why) {
    std::string folder = nb::cast<std::string>(os_path().attr("dirname")(db));
    kit::raise(PyExc_RuntimeError,
               "The tracking store's database '" + db + "' was left half-migrated by an interrupted process and could "
               "not be repaired (" + why + "); it was left as it was. To recover, back the file up and run "
               "'mlflow db upgrade " + kit::str_of(uri) + "', or move the file aside to start a new, empty store in '" +
               folder + "'.");
}

// Opens (creates or migrates) the store behind `uri` once per process, in
// turn with every other process that does the same.
void open_store(handle uri) {
    std::string db = database_of(uri);
    if (db.empty()) return;
    object path = os_path();
    {
        std::lock_guard<std::mutex> g(g_opened_mutex);
        if (g_opened.count(db) && truthy(path.attr("isfile")(db))) return;
    }
    object folder = path.attr("dirname")(db);
    if (nb::len(folder) > 0) kit::import("os").attr("makedirs")(folder, nb::arg("exist_ok") = true);
    kit::QuietStore quiet;  // the tracking library's notices of creating or upgrading its tables
    FileLock lock(db + ".lock");

    SchemaState st = inspect_schema(db);
    if (nb::len(st.tmp_tables) > 0 || st.behind) {
        // Repaired on a copy of the file, which replaces it only when the
        // repair succeeded: a failed repair leaves the store as it was.
        object shutil = kit::import("shutil");
        object os = kit::import("os");
        std::string work = db + ".repair";
        try {
            shutil.attr("copyfile")(db, work);
            repair_schema(work, st);
            os.attr("replace")(work, db);
        } catch (nb::python_error& e) {
            std::string why = kit::str_of(e.value());
            try {
                if (truthy(path.attr("exists")(work))) os.attr("remove")(work);
            } catch (nb::python_error&) {
            }
            refuse(db, uri, why.substr(0, 300));
        }
    }
    // Creating the two stores runs their schema creation and migrations.
    object client = kit::import_attr("mlflow", "MlflowClient")(nb::arg("tracking_uri") = uri);
    client.attr("search_experiments")(nb::arg("max_results") = 1);
    client.attr("search_registered_models")(nb::arg("max_results") = 1);
    std::lock_guard<std::mutex> g(g_opened_mutex);
    g_opened.insert(db);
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

}  // namespace

VELKOR_MODULE(store, m) {
    m.doc() = "Integrity of the tracking store: safe first opening, paths inside the store, complete registrations.";

    kit::def(m, "open_store", {arg("tracking_uri")}, [](Call& c) -> object {
        kit::check_str(c[0], "tracking_uri");
        open_store(c[0]);
        return nb::none();
    },
             "Open the tracking store at `tracking_uri` once in this process: create or migrate its schema\n"
             "while holding an exclusive lock on the file \"<database>.lock\", so that several processes\n"
             "opening one new store take turns. A database left half-migrated by an interrupted process is\n"
             "repaired; one that cannot be repaired raises RuntimeError saying how to recover. Stores other\n"
             "than SQLite files are left to the tracking library.\n");

    kit::def(m, "artifact_path", {arg("artifact_root"), kit::varargs("parts")}, [](Call& c) -> object {
        for (handle p : c[1])
            if (!PyUnicode_Check(p.ptr())) kit::raise_arg_type("parts", "str", p);
        return inside(c[0], c[1], "The path");
    },
             "The real path of `artifact_root` joined with `parts`; ValueError when it lies outside the\n"
             "real artifact folder (a part that climbs out, or a symbolic link that leads elsewhere).\n");

    kit::def(m, "is_complete_run", {arg("run"), arg("artifact_root"), kit::varargs("files")}, [](Call& c) -> object {
        object info = c[0].attr("info");
        if (kit::str_of(info.attr("status")) != "FINISHED") return nb::bool_(false);
        object stage = nb::getattr(info, "lifecycle_stage", nb::none());
        if (!stage.is_none() && kit::str_of(stage) != "active") return nb::bool_(false);
        object path = os_path();
        nb::list parts;
        parts.append(kit::builtin("str")(info.attr("experiment_id")));
        parts.append(info.attr("run_id"));
        parts.append("artifacts");
        for (handle f : nb::borrow<nb::tuple>(c[2])) {
            nb::list p = nb::borrow<nb::list>(kit::builtin("list")(parts));
            p.append(f);
            object real;
            try {
                real = inside(c[1], p, "The file");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return nb::bool_(false);
            }
            if (!truthy(path.attr("isfile")(real))) return nb::bool_(false);
        }
        return nb::bool_(true);
    },
             "Whether `run` is a complete registration: a finished, active run whose artifact folder under\n"
             "`artifact_root` (<experiment id>/<run id>/artifacts) holds every one of `files`, inside the\n"
             "store. A registration interrupted before it finished is never complete.\n");

    kit::def(m, "check_register_name", {arg("name"), arg("what"), arg("file_name", nullptr)}, [](Call& c) -> object {
        std::string name = nb::cast<std::string>(c[0]);
        std::string what = nb::cast<std::string>(c[1]);
        std::string shown = name.size() > 60 ? name.substr(0, 60) + "..." : name;
        if (name.find('\0') != std::string::npos)
            kit::raise(PyExc_ValueError, "Invalid " + what + " '" + kit::repr_of(c[0]).substr(0, 80) +
                                             "': it must not contain the NUL character.");
        std::string file = c[2].is_none() ? name : nb::cast<std::string>(c[2]);
        if (file.size() > kMaxNameBytes)
            kit::raise(PyExc_ValueError, "Invalid " + what + " '" + shown + "': it is " + std::to_string(file.size()) +
                                             " bytes long as a file name; at most " + std::to_string(kMaxNameBytes) +
                                             " are allowed.");
        return nb::none();
    },
             "Refuse a register name that cannot become a file name of the store: one holding the NUL\n"
             "character, or longer than 250 bytes (UTF-8) in its file form `file_name` (the name itself\n"
             "when None). `what` names it in the ValueError.\n");
}
