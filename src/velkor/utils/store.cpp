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
//  * artifact_root_of: the artifact folder of the store a client is bound
//    to, whatever MLFLOW_HOME names now.
//  * register_lock: one registration of a name at a time across processes,
//    so that a check for an existing name and the registration stay together.
//  * is_read_only / check_writable / bind_experiment_if_active: a store that
//    can be read but not written opens for reading; asking it to write gives
//    an error that says so.
//  * is_disk_full / full_disk_error / open_experiment / create_experiment: a
//    store on a full disk, or under a disk quota that is reached, opens for
//    reading too (an experiment that cannot be created for want of space is
//    bound once something must be written), and a write that fails for want
//    of space raises an error that says so.
//  * discard_run / upload_artifact: a registration that fails takes back
//    what it wrote into the store (its run's files, part-written ones among
//    them, and the run), best effort.
//  * replace_file: a file written whole under a temporary name in its folder
//    and renamed over the old one, so that it is always the old file or the
//    new one, never a part.
#include <velkor/kit.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// Beside the database: held while a name is checked and registered.
const char* const kRegisterLockSuffix = ".register.lock";
// The start of the error of a write that failed for want of space: on a
// full disk, or under a disk quota that is reached.
const std::string kFullDisk = "The disk is full: ";
const std::string kQuotaReached = "The disk quota is reached: ";
// SQLite's result codes of a write without space (SQLITE_FULL) and of one
// that failed in the file system (SQLITE_IOERR), a quota reached among them.
constexpr long kSqliteFull = 13;
constexpr long kSqliteIoErr = 10;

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


// The folder that holds the store's database; empty for stores that are not
// SQLite files.
std::string store_folder(const std::string& db) {
    return nb::cast<std::string>(os_path().attr("dirname")(db));
}

bool access_ok(const std::string& path, int mode) {
    kit::nogil release;
    return ::access(path.c_str(), mode) == 0;
}

// A store whose database (or the folder it lives in, where SQLite writes its
// journal) cannot be written: a read-only file system, or files without write
// permission.
bool read_only(const std::string& db) {
    if (db.empty()) return false;
    std::string folder = store_folder(db);
    if (folder.empty()) folder = ".";
    if (access_ok(db, F_OK)) return !access_ok(db, W_OK) || !access_ok(folder, W_OK);
    // No database yet: it could only be created in a writable folder (or in
    // the nearest existing parent of a missing one).
    object path = os_path();
    std::string at = folder;
    while (!access_ok(at, F_OK)) {
        std::string up = nb::cast<std::string>(path.attr("dirname")(at));
        if (up == at || up.empty()) return false;
        at = up;
    }
    return !access_ok(at, W_OK);
}

[[noreturn]] void raise_read_only(const std::string& db, const std::string& action) {
    kit::raise(PyExc_PermissionError,
               "The tracking store in '" + store_folder(db) + "' is read-only: " + action +
                   " would write to it. Registered datasets, models and test results can still be read; to register "
                   "or change anything, use a writable store (set MLFLOW_HOME to a folder you can write).");
}

std::string text_of(handle value) {
    try {
        return kit::str_of(value);
    } catch (nb::python_error&) {
        return {};
    }
}

// What stopped a write for want of space: nothing of the kind, a full disk,
// or a disk quota reached.
enum class Want { none, disk, quota };

// Bytes a probe writes: more than a failed database write frees again when
// SQLite rolls its journal back, so a quota that stopped the write stops the
// probe too.
constexpr size_t kProbeBytes = 1 << 20;

// Whether a small write in the folder `folder` fails for want of space: a
// file of a temporary name is written, flushed to disk and removed.  Any
// other outcome (it succeeds, or fails for another reason) is none.
Want probe_space(const std::string& folder) {
    std::string path = (folder.empty() ? std::string(".") : folder) + "/.velkor-probe-XXXXXX";
    int failed = 0;
    {
        kit::nogil release;
        int fd = ::mkostemp(&path[0], O_CLOEXEC);
        if (fd < 0) {
            failed = errno;
        } else {
            static const char zeros[64 * 1024] = {};
            for (size_t done = 0; done < kProbeBytes && !failed;) {
                ssize_t w = ::write(fd, zeros, sizeof zeros);
                if (w < 0 && errno != EINTR) failed = errno;
                else if (w > 0) done += (size_t) w;
            }
            if (!failed && ::fsync(fd) != 0) failed = errno;
            if (::close(fd) != 0 && !failed) failed = errno;
            ::unlink(path.c_str());
        }
    }
    return failed == EDQUOT ? Want::quota : failed == ENOSPC ? Want::disk : Want::none;
}

// Whether the error `exc` is a failure for want of space, or was raised
// from one: an OSError of a full disk or quota, or SQLite's "database or
// disk is full" (which the tracking library passes on in its own error,
// with the database's error as the cause).  SQLite reports a quota reached
// as "disk I/O error", like a failing disk: with a store's database `db`
// given, a probe write in its folder then tells the two apart.
Want want_of_space(handle exc, const std::string& db) {
    object e = nb::borrow(exc);
    bool io_error = false;
    for (int depth = 0; depth < 32 && e.is_valid() && PyExceptionInstance_Check(e.ptr()); ++depth) {
        if (PyErr_GivenExceptionMatches(e.ptr(), PyExc_OSError)) {
            object code = nb::getattr(e, "errno", nb::none());
            if (PyLong_Check(code.ptr())) {
                long v = PyLong_AsLong(code.ptr());
                if (v == ENOSPC) return Want::disk;
                if (v == EDQUOT) return Want::quota;
                PyErr_Clear();
            }
        }
        object code = nb::getattr(e, "sqlite_errorcode", nb::none());
        long sqlite_code = PyLong_Check(code.ptr()) ? (PyLong_AsLong(code.ptr()) & 0xff) : -1;
        PyErr_Clear();
        std::string text = text_of(e);
        if (sqlite_code == kSqliteFull || text.find("database or disk is full") != std::string::npos) return Want::disk;
        if (sqlite_code == kSqliteIoErr || text.find("disk I/O error") != std::string::npos) io_error = true;
        PyObject* next = PyException_GetCause(e.ptr());
        if (!next) next = PyException_GetContext(e.ptr());
        e = nb::steal(next);
    }
    if (!io_error || db.empty()) return Want::none;
    return probe_space(store_folder(db));
}

// The error of `action` failing for want of space in the store at `uri`,
// raised from `exc`; invalid when `exc` is no such failure, or is already
// the error that says so.
object full_disk_error(handle exc, handle uri, const std::string& action) {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError)) {
        std::string text = text_of(exc);
        if (text.rfind(kFullDisk, 0) == 0 || text.rfind(kQuotaReached, 0) == 0) return object();
    }
    std::string db = database_of(uri);
    Want want = want_of_space(exc, db);
    if (want == Want::none) return object();
    std::string where = db.empty() ? "the tracking store" : "the tracking store in '" + store_folder(db) + "'";
    std::string message =
        want == Want::quota
            ? kQuotaReached + action + " would write to " + where +
                  ", and the disk quota leaves no space for it. Registered datasets, models and test results can "
                  "still be read; free some space within the quota (or have it raised) to register or change anything."
            : kFullDisk + action + " would write to " + where +
                  ", and there is no space left for it. Registered datasets, models and test results can "
                  "still be read; free some space on that disk to register or change anything.";
    object error = nb::handle(PyExc_OSError)(nb::str(message.c_str(), message.size()));
    nb::setattr(error, "errno", nb::int_(want == Want::quota ? EDQUOT : ENOSPC));
    PyException_SetCause(error.ptr(), nb::borrow(exc).release().ptr());  // steals the reference
    return error;
}

// The active experiment `name` of the current store, bound without creating
// it; None when the store has none of that name.
object bind_if_active(handle name) {
    object mlflow = kit::import("mlflow");
    object experiment = mlflow.attr("get_experiment_by_name")(name);
    if (experiment.is_none() || kit::str_of(experiment.attr("lifecycle_stage")) != "active") return nb::none();
    mlflow.attr("set_experiment")(name);
    return experiment.attr("experiment_id");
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

// The path inside the store of `client` of the folder of the run `run_id`
// (<artifact folder>/<experiment id>/<run id>), joined with `parts`; invalid
// when the run cannot be read or the path leads out of the store.
object run_path(handle client, handle run_id, std::initializer_list<handle> parts = {}) {
    try {
        object info = client.attr("get_run")(run_id).attr("info");
        nb::list p;
        p.append(kit::builtin("str")(info.attr("experiment_id")));
        p.append(info.attr("run_id"));
        for (handle part : parts) p.append(part);
        return inside(artifact_root_of(client.attr("tracking_uri")), p, "The run's folder");
    } catch (const std::exception&) {
        return object();
    }
}

// What a failed registration wrote into the run `run_id` it made goes again,
// best effort: first the run's folder (the artifacts, a part-written one
// among them, which gives back the space a failed write used up), then the
// run, ended as `status` first when it is given (a run that cannot be
// deleted is then at least no longer running).  Its own failures are
// dropped: the error the caller sees is the registration's.
void discard_run(handle client, handle run_id, handle status) {
    try {
        object folder = run_path(client, run_id);
        if (folder.is_valid()) kit::import("shutil").attr("rmtree")(folder, nb::arg("ignore_errors") = true);
    } catch (const std::exception&) {
    }
    if (!status.is_none()) {
        try {
            client.attr("set_terminated")(run_id, status);
        } catch (const std::exception&) {
        }
    }
    try {
        client.attr("delete_run")(run_id);
    } catch (const std::exception&) {
    }
}

// The file's identity and content marks, to tell whether a write changed it.
struct FileMark {
    bool exists = false;
    struct stat st {};
    explicit FileMark(const std::string& path) {
        if (!path.empty()) exists = ::stat(path.c_str(), &st) == 0;
    }
    bool same_as(const FileMark& o) const {
        return exists == o.exists &&
               (!exists || (st.st_ino == o.st.st_ino && st.st_dev == o.st.st_dev && st.st_size == o.st.st_size &&
                            st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec));
    }
};

// Uploads the file `path` to the root of the artifacts of the run `run_id`
// (the client's `log_artifact`).  When the upload fails, the file it left
// there goes again, best effort: a file of that name that was not there
// before, or that the failed upload changed (a part-written copy).
void upload_artifact(handle client, handle run_id, handle path) {
    std::string target;
    {
        object name = os_path().attr("basename")(kit::import("os").attr("fspath")(path));
        object at = run_path(client, run_id, {nb::str("artifacts"), name});
        if (at.is_valid()) target = nb::cast<std::string>(at);
    }
    FileMark before(target);
    try {
        client.attr("log_artifact")(run_id, path);
    } catch (...) {
        if (!target.empty() && !FileMark(target).same_as(before)) ::unlink(target.c_str());
        throw;
    }
}

// An exclusive lock on the file beside a store's database that registrations
// hold from their check for an existing name until they are complete.
object register_lock_enter(handle self) {
    std::string db = database_of(nb::getattr(self, "tracking_uri"));
    if (db.empty()) return nb::borrow(self);
    std::string path = db + kRegisterLockSuffix;
    int fd;
    {
        kit::nogil release;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        // A store without a writable place for the file is read-only: nothing
        // can be registered in it, so there is nothing to keep in turn.
        if (errno == EACCES || errno == EROFS || errno == EPERM) return nb::borrow(self);
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
    int r;
    {
        kit::nogil release;
        do r = ::flock(fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
    }
    if (r != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
    nb::setattr(self, "_fd", nb::int_(fd));
    return nb::borrow(self);
}

void register_lock_exit(handle self) {
    object fd = nb::getattr(self, "_fd", nb::none());
    if (fd.is_none()) return;
    nb::setattr(self, "_fd", nb::none());
    int f = nb::cast<int>(fd);
    ::flock(f, LOCK_UN);
    ::close(f);
}

// Writes the file `path` whole or not at all: `write(file)` writes into a new
// file of a temporary name in the same folder, which is flushed to disk and
// then renamed over `path`.  A failure (the writer's error, a full disk) or a
// kill at any moment leaves the file that was there before; the error shown
// is the failure's own, never one of the clean-up.  A symbolic link keeps
// pointing where it did: the file it leads to is replaced.  The new file
// keeps the permissions of the file it replaces.
void replace_file(handle path_arg, handle write, handle mode, handle encoding) {
    object os = kit::import("os");
    object path = os.attr("fsdecode")(path_arg);  // a text, bytes or path object
    object ospath = os_path();
    object target = truthy(ospath.attr("islink")(path)) ? object(ospath.attr("realpath")(path)) : path;
    std::string t = nb::cast<std::string>(target);
    std::string folder = nb::cast<std::string>(ospath.attr("dirname")(target));
    if (folder.empty()) folder = ".";
    std::string tmp = folder + "/.velkor-" + nb::cast<std::string>(os.attr("urandom")(8).attr("hex")()) + ".tmp";

    int fd;
    {
        kit::nogil release;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        // Named after the file asked for: the temporary name means nothing to the caller.
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    struct stat st;
    if (::stat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void) ::fchmod(fd, st.st_mode & 07777);

    object file;
    bool opened = false;  // the file object owns the descriptor from then on
    try {
        file = kit::builtin("open")(fd, mode, nb::arg("encoding") = encoding, nb::arg("closefd") = true);
        opened = true;
        write(file);
        file.attr("flush")();
        os.attr("fsync")(fd);
        object f = file;
        file = object();
        f.attr("close")();  // closes the descriptor even when it fails
    } catch (...) {
        // Clean-up only: its own failures never hide the error that led here.
        if (file.is_valid()) {
            try {
                file.attr("close")();
            } catch (nb::python_error&) {
            }
        } else if (!opened) {
            ::close(fd);
        }
        ::unlink(tmp.c_str());
        throw;
    }
    int r;
    {
        kit::nogil release;
        r = ::rename(tmp.c_str(), t.c_str());
    }
    if (r != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    // The rename itself reaches the disk with its folder.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        kit::nogil release;
        (void) ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

VELKOR_MODULE(store, m) {
    m.doc() = "Integrity of the tracking store and of the files the package writes: safe first opening, paths inside "
              "the store, complete registrations, one winner per new name, read-only stores opened for reading, and "
              "files replaced whole.";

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
    kit::def(m, "artifact_root_of", {arg("tracking_uri")}, [](Call& c) -> object {
        kit::check_str(c[0], "tracking_uri");
        return artifact_root_of(c[0]);
    },
             "The artifact folder of the store at `tracking_uri`: the folder \"mlruns\" beside its SQLite\n"
             "database. A component bound to a store reads and removes its files there even after\n"
             "MLFLOW_HOME has changed. For other stores, the artifact folder of the current settings.\n");

    kit::def(m, "is_read_only", {arg("tracking_uri")}, [](Call& c) -> object {
        kit::check_str(c[0], "tracking_uri");
        return nb::bool_(read_only(database_of(c[0])));
    },
             "Whether the store at `tracking_uri` can be read but not written: its database, or the folder\n"
             "that holds it, is on a read-only file system or may not be written by this process.\n");

    kit::def(m, "bind_experiment_if_active", {arg("name")}, [](Call& c) -> object {
        kit::check_str(c[0], "name");
        return bind_if_active(c[0]);
    },
             "Bind the active experiment `name` of the current store, without creating it, and return its\n"
             "id; None when the store has no active experiment of that name. A component on a read-only\n"
             "store opens this way: it reads what is there and registers nothing.\n");

    kit::def(m, "is_disk_full", {arg("error"), arg("tracking_uri", nullptr)}, [](Call& c) -> object {
        kit::check_str(c[1], "tracking_uri", true);
        return nb::bool_(want_of_space(c[0], c[1].is_none() ? std::string() : database_of(c[1])) != Want::none);
    },
             "Whether the exception `error` is a failure for want of space, or was raised from one: an\n"
             "OSError of a full disk (ENOSPC) or quota (EDQUOT), or SQLite's \"database or disk is full\",\n"
             "also inside the tracking library's own error. SQLite reports a quota reached as \"disk I/O\n"
             "error\", as it does a failing disk: with `tracking_uri` given, a small probe write in the\n"
             "folder of that store's database tells them apart.\n");

    kit::def(m, "full_disk_error", {arg("error"), arg("tracking_uri"), arg("action")}, [](Call& c) -> object {
        kit::check_str(c[1], "tracking_uri");
        kit::check_str(c[2], "action");
        object error = full_disk_error(c[0], c[1], nb::cast<std::string>(c[2]));
        return error.is_valid() ? error : object(nb::none());
    },
             "The error to raise when `error` stopped `action` (for example \"registering the model 'm'\")\n"
             "for want of space in the store at `tracking_uri`: an OSError whose message says first that\n"
             "the disk is full (errno ENOSPC) or that the disk quota is reached (errno EDQUOT), and what\n"
             "would have been written, raised from `error`. None when `error` is no such failure, or is\n"
             "already that error.\n");

    kit::def(m, "open_experiment", {arg("name"), arg("tags")}, [](Call& c) -> object {
        kit::check_str(c[0], "name");
        kit::check_dict(c[1], "tags");
        object mlflow = kit::import("mlflow");
        if (read_only(database_of(mlflow.attr("get_tracking_uri")()))) return bind_if_active(c[0]);
        try {
            return mlflow.attr("create_experiment")(c[0], nb::arg("tags") = c[1]);
        } catch (nb::python_error& e) {
            if (!e.matches(kit::import_attr("mlflow.exceptions", "MlflowException"))) throw;
            if (want_of_space(e.value(), database_of(mlflow.attr("get_tracking_uri")())) != Want::none)
                return bind_if_active(c[0]);
            mlflow.attr("set_experiment")(c[0]);
            return kit::builtin("dict")(mlflow.attr("get_experiment_by_name")(c[0]))["experiment_id"];
        }
    },
             "Bind the experiment `name` of the current store as a component does when it is made, and\n"
             "return its id: created with `tags`, or, when an experiment of that name exists, made the\n"
             "active experiment (its tags unchanged). A store that cannot be written (read-only, or on a\n"
             "disk without space for the new experiment) is only read: an active experiment of that name\n"
             "is bound, none is created, and the id is None when there is none.\n");

    kit::def(m, "create_experiment", {arg("client"), arg("name"), arg("tags", nullptr)}, [](Call& c) -> object {
        kit::check_str(c[1], "name");
        kit::check_dict(c[2], "tags", true);
        try {
            return c[0].attr("create_experiment")(c[1], nb::arg("tags") = c[2]);
        } catch (nb::python_error& e) {
            if (!e.matches(kit::import_attr("mlflow.exceptions", "MlflowException"))) throw;
            object experiment = c[0].attr("get_experiment_by_name")(c[1]);
            if (experiment.is_none() || kit::str_of(experiment.attr("lifecycle_stage")) != "active") throw;
            return experiment.attr("experiment_id");
        }
    },
             "Create the experiment `name` (with `tags`) in the store of `client` and return its id. When\n"
             "another process created an experiment of that name meanwhile, that one is used while it is\n"
             "active; otherwise the tracking library's error is raised.\n");

    kit::def(m, "discard_run", {arg("client"), arg("run_id"), arg("status", nullptr)}, [](Call& c) -> object {
        kit::check_str(c[1], "run_id");
        kit::check_str(c[2], "status", true);
        discard_run(c[0], c[1], c[2]);
        return nb::none();
    },
             "Take back what a failed registration wrote into the run `run_id` it made in the store of\n"
             "`client`, best effort: the run's folder of files first (part-written ones among them, whose\n"
             "space comes back), then the run, ended as `status` (for example \"FAILED\") first when given.\n"
             "Failures of this clean-up are dropped: the error to show is the registration's.\n");

    kit::def(m, "upload_artifact", {arg("client"), arg("run_id"), arg("path")}, [](Call& c) -> object {
        kit::check_str(c[1], "run_id");
        upload_artifact(c[0], c[1], c[2]);
        return nb::none();
    },
             "Upload the file `path` to the root of the artifacts of the run `run_id` (the client's\n"
             "`log_artifact`). When the upload fails, the file it left in the run's folder goes again (one\n"
             "of that name that was not there before, or that the failed upload changed), and the\n"
             "upload's error is raised.\n");

    kit::def(m, "check_writable", {arg("tracking_uri"), arg("action")}, [](Call& c) -> object {
        kit::check_str(c[0], "tracking_uri");
        kit::check_str(c[1], "action");
        std::string db = database_of(c[0]);
        if (read_only(db)) raise_read_only(db, nb::cast<std::string>(c[1]));
        return nb::none();
    },
             "Raise PermissionError, saying that the store is read-only and what `action` (for example\n"
             "\"registering the dataset 'credit'\") would have written, when the store at `tracking_uri`\n"
             "cannot be written.\n");

    {
        kit::ClassBuilder lock(m, "register_lock", {},
                               "Context manager: an exclusive lock, across processes, on the registrations of the\n"
                               "store at `tracking_uri` (the file \"<database>.register.lock\"). Held from the check\n"
                               "for an existing name until the registration is complete, it lets exactly one of\n"
                               "several processes registering one new name succeed.");
        lock.method("__init__", {arg("self"), arg("tracking_uri")}, [](Call& c) -> object {
            kit::check_str(c["tracking_uri"], "tracking_uri");
            nb::setattr(c.self(), "tracking_uri", c["tracking_uri"]);
            nb::setattr(c.self(), "_fd", nb::none());
            return nb::none();
        });
        lock.method("__enter__", {arg("self")}, [](Call& c) -> object { return register_lock_enter(c.self()); });
        lock.method("__exit__", {arg("self"), kit::varargs("exc")}, [](Call& c) -> object {
            register_lock_exit(c.self());
            return nb::bool_(false);
        });
        lock.finish();
    }

    kit::def(m, "replace_file", {arg("path"), arg("write"), arg("mode", "wb"), arg("encoding", nullptr)},
             [](Call& c) -> object {
                 kit::check_str(c["mode"], "mode");
                 replace_file(c["path"], c["write"], c["mode"], c["encoding"]);
                 return nb::none();
             },
             "Write the file `path` whole or not at all: `write(file)` is called with a new file opened\n"
             "with `mode` (and `encoding`) under a temporary name in the same folder; the file is flushed\n"
             "to disk and renamed over `path`. When `write` or the disk fails, or the process is killed,\n"
             "`path` keeps its old content and the error raised is the failure's own. The new file keeps\n"
             "the permissions of the one it replaces; a symbolic link keeps leading where it did.\n");
}
