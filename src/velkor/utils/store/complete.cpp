// Which registrations count: a finished, active run whose files are all in
// place inside the store, so that one interrupted before it finished stays
// invisible.
#include "common.h"

namespace velkor::store {

object is_complete_run(handle run, handle artifact_root, handle files) {
    object info = run.attr("info");
    if (kit::str_of(info.attr("status")) != "FINISHED") return nb::bool_(false);
    object stage = nb::getattr(info, "lifecycle_stage", nb::none());
    if (!stage.is_none() && kit::str_of(stage) != "active") return nb::bool_(false);
    object path = os_path();
    nb::list parts;
    parts.append(kit::builtin("str")(info.attr("experiment_id")));
    parts.append(info.attr("run_id"));
    parts.append("artifacts");
    for (handle f : nb::borrow<nb::tuple>(files)) {
        nb::list p = nb::borrow<nb::list>(kit::builtin("list")(parts));
        p.append(f);
        object real;
        try {
            real = inside(artifact_root, p, "The file");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return nb::bool_(false);
        }
        if (!truthy(path.attr("isfile")(real))) return nb::bool_(false);
    }
    return nb::bool_(true);
}

}  // namespace velkor::store
