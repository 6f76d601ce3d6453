// Every file the package writes outside the store is written whole under a
// temporary name in its folder and renamed over the old one, so that it is
// always the old file or the new one, never a part.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velkor::store {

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

}  // namespace velkor::store
