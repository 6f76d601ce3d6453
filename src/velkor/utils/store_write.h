// Writes into the tracking store, for the modules that register into it.
// It calls velkor.utils.store, so it lives beside that module (the kit below
// calls nothing of the package); a module includes it by its path.
//
// `store_write(uri, action, body)` runs `body`, which writes into the store
// at `uri` to do `action` ("registering the model 'm'"):
//
//  * a read-only store refuses it before anything is written
//    (PermissionError, saying what would have been written);
//  * when it fails for want of space, the error raised says so first and
//    what would have been written (OSError, errno ENOSPC for a full disk,
//    EDQUOT for a disk quota reached), with the failure as its cause.  The
//    tracking library's own log record of the failed database write stays
//    quiet meanwhile: the error carries it.
//
// Scopes may nest: an error that already says the disk is full (or the
// quota reached) passes on unchanged.  A component that opened on a full
// disk without its experiment creates it when it first writes
// (`experiment_for_write`); one that opened on a store it cannot write binds
// the active experiment of its name (`active_experiment_id`).
#pragma once

#include <velkor/kit.h>

#include <string>

namespace velkor {

template <class Body>
decltype(auto) store_write(nanobind::handle uri, const std::string& action, Body&& body) {
    namespace nb = nanobind;
    static nb::handle check = kit::keep(kit::import_attr("velkor.utils.store", "check_writable"));
    static nb::handle full = kit::keep(kit::import_attr("velkor.utils.store", "full_disk_error"));
    nb::str what(action.c_str(), action.size());
    check(uri, what);
    kit::QuietStore quiet;
    try {
        return body();
    } catch (nb::python_error& e) {
        nb::object error = full(e.value(), uri, what);
        if (error.is_none()) throw;
        kit::raise_object(error);
    }
}

// The id of the active experiment `name` of a store, looked up through
// `store` (the mlflow module for the current store, or a client); None when
// it has none of that name, or only a deleted one.
inline nanobind::object active_experiment_id(nanobind::handle store, nanobind::handle name) {
    nanobind::object experiment = store.attr("get_experiment_by_name")(name);
    if (experiment.is_none() || kit::str_of(experiment.attr("lifecycle_stage")) != "active") return nanobind::none();
    return experiment.attr("experiment_id");
}

// The id of the experiment of a component (a zoo, a suite, a dashboard
// experiment) for a write that does `action`: its `experiment_id`, or, when
// it opened without one because the store had no space to create it, the
// experiment `name` created now (with `tags`) in the store of its
// `mlflow_client`, and kept as its `experiment_id`.
inline nanobind::object experiment_for_write(nanobind::handle self, nanobind::handle name, nanobind::handle tags,
                                             const std::string& action) {
    namespace nb = nanobind;
    static nb::handle create = kit::keep(kit::import_attr("velkor.utils.store", "create_experiment"));
    nb::object id = self.attr("experiment_id");
    if (!id.is_none()) return id;
    nb::object client = self.attr("mlflow_client");
    store_write(client.attr("tracking_uri"), action, [&] { id = create(client, name, tags); });
    nb::setattr(self, "experiment_id", id);
    return id;
}

// A failed registration takes back what it wrote into its new run `run_id`
// of the store of `client`, best effort: the run's files, then the run
// (ended as `status` first, unless null).  Called while handling the
// failure, whose error is then raised unchanged.
inline void discard_run(nanobind::handle client, nanobind::handle run_id, const char* status = nullptr) {
    namespace nb = nanobind;
    static nb::handle discard = kit::keep(kit::import_attr("velkor.utils.store", "discard_run"));
    try {
        discard(client, run_id, status ? nb::object(nb::str(status)) : nb::object(nb::none()));
    } catch (const std::exception&) {
    }
}

// Uploads the file `path` into the artifacts of the run `run_id`; a failed
// upload leaves no file of its own there.
inline void upload_artifact(nanobind::handle client, nanobind::handle run_id, nanobind::handle path) {
    static nanobind::handle upload = kit::keep(kit::import_attr("velkor.utils.store", "upload_artifact"));
    upload(client, run_id, path);
}

// Whether the exception `error` is a failure for want of space (a full disk
// or a quota reached in the store at `uri`), or was raised from one.
inline bool is_disk_full(nanobind::handle error, nanobind::handle uri) {
    static nanobind::handle full = kit::keep(kit::import_attr("velkor.utils.store", "is_disk_full"));
    return nanobind::cast<bool>(full(error, uri));
}

}  // namespace velkor
