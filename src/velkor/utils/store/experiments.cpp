// A component's experiment: bound when the component is made, created only
// where the store can be written, and one another process created meanwhile
// is used.
#include "common.h"

#include "../store_write.h"

namespace velkor::store {

// The active experiment `name` of the current store, bound without creating
// it; None when the store has none of that name.
object bind_if_active(handle name) {
    object mlflow = kit::import("mlflow");
    object id = velkor::active_experiment_id(mlflow, name);
    if (!id.is_none()) mlflow.attr("set_experiment")(name);
    return id;
}

object open_experiment(handle name, handle tags) {
    object mlflow = kit::import("mlflow");
    if (read_only(database_of(mlflow.attr("get_tracking_uri")()))) return bind_if_active(name);
    try {
        return mlflow.attr("create_experiment")(name, nb::arg("tags") = tags);
    } catch (nb::python_error& e) {
        if (!e.matches(kit::import_attr("mlflow.exceptions", "MlflowException"))) throw;
        if (want_of_space(e.value(), database_of(mlflow.attr("get_tracking_uri")())) != Want::none)
            return bind_if_active(name);
        mlflow.attr("set_experiment")(name);
        return kit::builtin("dict")(mlflow.attr("get_experiment_by_name")(name))["experiment_id"];
    }
}

object create_experiment(handle client, handle name, handle tags) {
    try {
        return client.attr("create_experiment")(name, nb::arg("tags") = tags);
    } catch (nb::python_error& e) {
        if (!e.matches(kit::import_attr("mlflow.exceptions", "MlflowException"))) throw;
        object id = velkor::active_experiment_id(client, name);
        if (id.is_none()) throw;
        return id;
    }
}

}  // namespace velkor::store
