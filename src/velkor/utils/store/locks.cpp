// One registration of a name at a time across processes: a lock on a file
// beside the database, held from the check for an existing name until the
// registration is complete, so that exactly one of several processes
// registering one new name succeeds.
#include "common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velkor::store {

namespace {

// Beside the database: held while a name is checked and registered.
const char* const kRegisterLockSuffix = ".register.lock";

}  // namespace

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

}  // namespace velkor::store
