// A write that fails for want of space (a full disk, a disk quota reached,
// also as SQLite's errors inside the tracking library's) is told apart from
// other failures, and raises an error that says so and what would have
// been written.
#include "common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velkor::store {

namespace {

// The start of the error of a write that failed for want of space: on a
// full disk, or under a disk quota that is reached.
const std::string kFullDisk = "The disk is full: ";
const std::string kQuotaReached = "The disk quota is reached: ";
// SQLite's result codes of a write without space (SQLITE_FULL) and of one
// that failed in the file system (SQLITE_IOERR), a quota reached among them.
constexpr long kSqliteFull = 13;
constexpr long kSqliteIoErr = 10;

std::string text_of(handle value) {
    try {
        return kit::str_of(value);
    } catch (nb::python_error&) {
        return {};
    }
}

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

}  // namespace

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

}  // namespace velkor::store
