// The tracking store's integrity, shared by every component that registers
// into it or reads from it, and the whole-file replacement of the files the
// package writes.
//
// The module is built from the files of the folder store/ beside this one,
// one concern each; this file lists the functions, with their parameters
// and docs.
//   common.h         what the parts share and offer each other
//   paths.cpp        where a store's files lie (artifact_path, artifact_root_of)
//   schema.cpp       the first opening, schema creation and repair (open_store)
//   complete.cpp     which registrations count (is_complete_run)
//   names.cpp        register names as file names (check_register_name)
//   locks.cpp        one registration of a name at a time (register_lock)
//   read_only.cpp    stores opened for reading (is_read_only, check_writable)
//   disk_space.cpp   a full disk or quota (is_disk_full, full_disk_error)
//   experiments.cpp  a component's experiment (open_experiment, create_experiment,
//                    bind_experiment_if_active)
//   discard.cpp      a failed registration taken back (discard_run, upload_artifact)
//   replace.cpp      files replaced whole (replace_file)
#include "store/common.h"

// Exposes the functions of velkor::store to Python as one module. Each binding is a thin layer: it
// checks some argument types, calls the C++ function that does the work and turns the outcome into
// a Python object. Functions that only act or refuse return None, so their one signal is an
// exception; the others return an id, a path, a flag or an error object. The functions taking a
// tracking URI or a client work on that store, while bind_experiment_if_active and open_experiment
// take neither and use the current one. register_lock is the only class, and it keeps its state on
// the Python instance between entering and leaving.
VELKOR_MODULE(store, m) {
    using namespace velkor::store;
    using kit::arg;
    using kit::Call;
    m.doc() = "Integrity of the tracking store and of the files the package writes: safe first opening, paths inside "
              "the store, complete registrations, one winner per new name, read-only stores opened for reading, and "
              "files replaced whole.";

    // The type check comes first, so a wrong argument is reported under its Python name before any
    // store is touched. The other bindings that check types follow the same order.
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
        // The extra positional arguments arrive together as one sequence in c[1], and each is
        // checked before any joining starts. With no parts the loop does nothing and the root
        // alone is resolved.
        for (handle p : c[1])
            if (!PyUnicode_Check(p.ptr())) kit::raise_arg_type("parts", "str", p);
        return inside(c[0], c[1], "The path");
    },
             "The real path of `artifact_root` joined with `parts`; ValueError when it lies outside the\n"
             "real artifact folder (a part that climbs out, or a symbolic link that leads elsewhere).\n");

    // The file names are collected into c[2]; a call such as is_complete_run(run, root, "a", "b")
    // asks for both. Neither the run nor the names are type-checked here.
    kit::def(m, "is_complete_run", {arg("run"), arg("artifact_root"), kit::varargs("files")}, [](Call& c) -> object {
        return is_complete_run(c[0], c[1], c[2]);
    },
             "Whether `run` is a complete registration: a finished, active run whose artifact folder under\n"
             "`artifact_root` (<experiment id>/<run id>/artifacts) holds every one of `files`, inside the\n"
             "store. A registration interrupted before it finished is never complete.\n");

    // A return without an exception is the approval. file_name is passed on even when it is None,
    // since the fallback to the name itself is decided in the called function.
    kit::def(m, "check_register_name", {arg("name"), arg("what"), arg("file_name", nullptr)}, [](Call& c) -> object {
        check_register_name(c[0], c[1], c[2]);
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
        // read_only works on the database that database_of derives from the URI, not on the URI
        // itself. is_disk_full derives its database the same way, so both look at the same place
        // for one store.
        return nb::bool_(read_only(database_of(c[0])));
    },
             "Whether the store at `tracking_uri` can be read but not written: its database, or the folder\n"
             "that holds it, is on a read-only file system or may not be written by this process.\n");

    kit::def(m, "bind_experiment_if_active", {arg("name")}, [](Call& c) -> object {
        kit::check_str(c[0], "name");
        // There is no store argument, so the answer depends on which store is current at the time
        // of the call. Callers must be ready for None as well as an id.
        return bind_if_active(c[0]);
    },
             "Bind the active experiment `name` of the current store, without creating it, and return its\n"
             "id; None when the store has no active experiment of that name. A component on a read-only\n"
             "store opens this way: it reads what is there and registers nothing.\n");

    kit::def(m, "is_disk_full", {arg("error"), arg("tracking_uri", nullptr)}, [](Call& c) -> object {
        // The last argument lets None through, which is needed because tracking_uri is optional
        // here; the functions that require a URI leave it out.
        kit::check_str(c[1], "tracking_uri", true);
        // The URI is turned into a database only when one was given. want_of_space reports a kind
        // of shortage, and every kind other than Want::none becomes True, so a caller who must
        // know which one it was needs full_disk_error.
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
        // This builds the error but does not raise it: the caller has to raise what comes back,
        // and has to test for None first.
        object error = full_disk_error(c[0], c[1], nb::cast<std::string>(c[2]));
        // An invalid object is the C++ side's way of saying that there is nothing to raise, and it
        // must become None before it reaches Python. The explicit object(...) gives both arms of
        // the conditional the same type.
        return error.is_valid() ? error : object(nb::none());
    },
             "The error to raise when `error` stopped `action` (for example \"registering the model 'm'\")\n"
             "for want of space in the store at `tracking_uri`: an OSError whose message says first that\n"
             "the disk is full (errno ENOSPC) or that the disk quota is reached (errno EDQUOT), and what\n"
             "would have been written, raised from `error`. None when `error` is no such failure, or is\n"
             "already that error.\n");

    kit::def(m, "open_experiment", {arg("name"), arg("tags")}, [](Call& c) -> object {
        kit::check_str(c[0], "name");
        // Tags are required here, so None is refused and a caller without tags passes an empty
        // dict. create_experiment below accepts None.
        kit::check_dict(c[1], "tags");
        return open_experiment(c[0], c[1]);
    },
             "Bind the experiment `name` of the current store as a component does when it is made, and\n"
             "return its id: created with `tags`, or, when an experiment of that name exists, made the\n"
             "active experiment (its tags unchanged). A store that cannot be written (read-only, or on a\n"
             "disk without space for the new experiment) is only read: an active experiment of that name\n"
             "is bound, none is created, and the id is None when there is none.\n");

    // Unlike open_experiment, this works through the client it is given, so the experiment lands
    // in that client's store whichever store is current.
    kit::def(m, "create_experiment", {arg("client"), arg("name"), arg("tags", nullptr)}, [](Call& c) -> object {
        kit::check_str(c[1], "name");
        kit::check_dict(c[2], "tags", true);
        return create_experiment(c[0], c[1], c[2]);
    },
             "Create the experiment `name` (with `tags`) in the store of `client` and return its id. When\n"
             "another process created an experiment of that name meanwhile, that one is used while it is\n"
             "active; otherwise the tracking library's error is raised.\n");

    kit::def(m, "discard_run", {arg("client"), arg("run_id"), arg("status", nullptr)}, [](Call& c) -> object {
        // These checks lie outside the best-effort part: a run_id or status of the wrong type
        // still raises, and would then hide the registration error being handled. Callers should
        // pass a plain string id.
        kit::check_str(c[1], "run_id");
        kit::check_str(c[2], "status", true);
        discard_run(c[0], c[1], c[2]);
        // None is returned whether or not the clean-up worked, so a caller cannot conclude from it
        // that the run is gone.
        return nb::none();
    },
             "Take back what a failed registration wrote into the run `run_id` it made in the store of\n"
             "`client`, best effort: the run's folder of files first (part-written ones among them, whose\n"
             "space comes back), then the run, ended as `status` (for example \"FAILED\") first when given.\n"
             "Failures of this clean-up are dropped: the error to show is the registration's.\n");

    kit::def(m, "upload_artifact", {arg("client"), arg("run_id"), arg("path")}, [](Call& c) -> object {
        kit::check_str(c[1], "run_id");
        // Only the run id is checked above; client and path go on as given. An exception from the
        // upload passes straight through this binding, so reaching the return means that the
        // upload succeeded.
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
        // Returning quietly means that the store can be written. The call belongs before the first
        // write of an action, so that a refusal leaves nothing to take back.
        check_writable(c[0], c[1]);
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
        // Making the object takes no lock; that happens in __enter__. The enter and exit functions
        // receive nothing but the instance, so the URI and _fd have to be attributes of it, and
        // _fd starts as None because nothing is held yet.
        lock.method("__init__", {arg("self"), arg("tracking_uri")}, [](Call& c) -> object {
            kit::check_str(c["tracking_uri"], "tracking_uri");
            nb::setattr(c.self(), "tracking_uri", c["tracking_uri"]);
            nb::setattr(c.self(), "_fd", nb::none());
            return nb::none();
        });
        lock.method("__enter__", {arg("self")}, [](Call& c) -> object { return register_lock_enter(c.self()); });
        // Python passes three values on leaving a with block, all None after a normal end; they
        // are accepted and ignored, so the lock is released the same way after success and
        // failure.
        lock.method("__exit__", {arg("self"), kit::varargs("exc")}, [](Call& c) -> object {
            register_lock_exit(c.self());
            // False tells Python not to suppress an exception from the with block. A true value
            // would swallow the error of a failed registration.
            return nb::bool_(false);
        });
        lock.finish();
    }

    // With the default mode the callback must write bytes; for text, pass for example mode="w" and
    // encoding="utf-8". The callback should write only to the file object it is handed, because
    // path still holds the old content at that point.
    kit::def(m, "replace_file", {arg("path"), arg("write"), arg("mode", "wb"), arg("encoding", nullptr)},
             [](Call& c) -> object {
                 // Only mode is checked here; path, write and encoding are handed on as they came.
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
