// The first use of a store in a process creates or migrates its SQLite
// schema under an exclusive lock on a file beside the database, so that
// processes opening one new store take turns; a database an interrupted
// migration left half-done is repaired on a copy, or refused saying how to
// recover.
#include "common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace velkor::store {

namespace {

const char* const kTmpPrefix = "_alembic_tmp_";

std::mutex g_opened_mutex;
std::set<std::string> g_opened;  // databases this process has opened

// An exclusive lock on a file, held for the scope.  Without a writable place
// for the lock file (a read-only store) nothing is locked: such a store is
// never created or migrated here anyway.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOSPC || errno == EDQUOT) return;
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
void open_store_once(handle uri) {
    std::string db = database_of(uri);
    if (db.empty()) return;
    object path = os_path();
    {
        std::lock_guard<std::mutex> g(g_opened_mutex);
        if (g_opened.count(db) && truthy(path.attr("isfile")(db))) return;
    }
    if (read_only(db) && !truthy(path.attr("isfile")(db))) raise_read_only(db, "creating the store's database");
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

}  // namespace

// open_store_once, whose failure for want of space says so.
void open_store(handle uri) {
    try {
        open_store_once(uri);
    } catch (nb::python_error& e) {
        object error = full_disk_error(e.value(), uri, "creating or upgrading the store's database");
        if (!error.is_valid()) throw;
        kit::raise_object(error);
    }
}

}  // namespace velkor::store
