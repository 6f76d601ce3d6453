// A store that can be read but not written (a read-only file system, files
// without write permission) opens for reading, and a write asked of it
// raises PermissionError saying so before anything is written.
#include "common.h"

#include <unistd.h>

#include <string>

namespace velkor::store {

namespace {

bool access_ok(const std::string& path, int mode) {
    kit::nogil release;
    return ::access(path.c_str(), mode) == 0;
}

}  // namespace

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

void check_writable(handle uri, handle action) {
    std::string db = database_of(uri);
    if (read_only(db)) raise_read_only(db, nb::cast<std::string>(action));
}

}  // namespace velkor::store
