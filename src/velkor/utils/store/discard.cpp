// A registration that fails takes back what it wrote into the store, best
// effort: the file a failed upload left, the run it made with its folder of
// files (which gives back the space a part-written file used up).
#include "common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace velkor::store {

namespace {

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

}  // namespace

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

}  // namespace velkor::store
