// What the parts of the module velkor.utils.store share: two small Python
// helpers, and what each part offers the others, by the file that holds it
// (store.cpp, the module itself, lists the functions with their docs).
#pragma once
#include <velkor/kit.h>

#include <initializer_list>
#include <string>

namespace velkor::store {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// bool(o) of Python.
inline bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline object os_path() { return kit::import("os").attr("path"); }

// paths.cpp: where a store's files lie.
std::string database_of(handle uri);
std::string store_folder(const std::string& db);
object inside(handle root, handle parts, const char* what);
object artifact_root_of(handle uri);

// schema.cpp: the first opening of a store in a process.
void open_store(handle uri);

// complete.cpp: which registrations count.
object is_complete_run(handle run, handle artifact_root, handle files);

// names.cpp: register names that become file names.
void check_register_name(handle name, handle what, handle file_name);

// locks.cpp: one registration of a name at a time.
object register_lock_enter(handle self);
void register_lock_exit(handle self);

// read_only.cpp: stores that can be read but not written.
bool read_only(const std::string& db);
[[noreturn]] void raise_read_only(const std::string& db, const std::string& action);
void check_writable(handle uri, handle action);

// disk_space.cpp: writes that fail for want of space.  What stopped one:
// nothing of the kind, a full disk, or a disk quota reached.
enum class Want { none, disk, quota };
Want want_of_space(handle exc, const std::string& db);
object full_disk_error(handle exc, handle uri, const std::string& action);

// experiments.cpp: a component's experiment.
object bind_if_active(handle name);
object open_experiment(handle name, handle tags);
object create_experiment(handle client, handle name, handle tags);

// discard.cpp: a failed registration takes back what it wrote.
void discard_run(handle client, handle run_id, handle status);
void upload_artifact(handle client, handle run_id, handle path);

// replace.cpp: files replaced whole.
void replace_file(handle path_arg, handle write, handle mode, handle encoding);

}  // namespace velkor::store
