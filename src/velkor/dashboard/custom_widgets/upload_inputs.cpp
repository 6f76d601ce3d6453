// The file upload widget and its readers. A picked file stays in the
// browser; kernel code reads it through a `ClientSideFile`, which asks the
// browser for a byte range and, while the cell that reads keeps running,
// pumps the kernel's messages until the browser's chunks have arrived.
//
// Every chunk is checked against the request it answers (reader, file,
// position, length, the file's reported size) before a byte is copied, and
// large reads go out in bounded pieces.
#include <velkor/widget.h>

#include <cmath>
#include <cstring>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::widget;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const double kSleepInterval = 0.01;
// The largest single request: a whole-file read goes out in pieces of this
// size, so that what is allocated follows what has arrived.
const long long kReadPiece = 8LL * 1024 * 1024;

const char* const kNestAsyncioMessage =
    "nest_asyncio is required for FileInput when an event loop is already running in the current thread, "
    "please run 'pip install nest_asyncio'.";

struct Module {
    object module;
    object asyncio = kit::import("asyncio");
    object time_sleep = kit::import_attr("time", "sleep");
    object get_ipython = kit::import_attr("IPython", "get_ipython");
};
Module* g = nullptr;

long long as_ll(handle v) { return nb::cast<long long>(kit::builtin("int")(v)); }

bool is_int(handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

object running_loop() {
    PyObject* loop = PyObject_CallNoArgs(nb::getattr(g->asyncio, "_get_running_loop").ptr());
    if (!loop) throw nb::python_error();
    return nb::steal(loop);
}

// The requests waiting for the kernel's main thread while a cell (or a
// widget handler) runs and reads. Comm messages (the browser's chunks and
// trait updates) are handled at once; every other request (a cell the user
// runs meanwhile, a kernel information request) is handed back to the kernel
// untouched, to run in its turn after the running one. A request is peeked at
// by its header alone: the kernel refuses frames whose content was read
// before as a replay.
//
// Kernels with a shell channel thread (ipykernel 7) receive the main shell's
// requests from that thread on an in-process socket; older ones (ipykernel 6)
// on the shell socket itself, which the main thread's event loop reads.
void process_messages_impl() {
    object ipython = g->get_ipython();
    if (ipython.is_none() || !nb::hasattr(ipython, "kernel")) return;
    object kernel = ipython.attr("kernel");
    if (!nb::hasattr(kernel, "session") || !nb::hasattr(kernel, "shell_handlers")) return;
    object session = kernel.attr("session");
    if (session.is_none()) return;
    object channel_thread = nb::getattr(kernel, "shell_channel_thread", nb::none());
    object socket, reply_stream;
    bool channel = !channel_thread.is_none();
    if (channel) {
        object manager = channel_thread.attr("manager");
        socket = manager.attr("get_shell_channel_to_subshell_pair")(nb::none()).attr("to_socket");
        reply_stream = manager.attr("get_subshell_to_shell_channel_socket")(nb::none());
    } else {
        reply_stream = nb::getattr(kernel, "shell_stream", nb::none());
        if (reply_stream.is_none()) return;
        socket = reply_stream.attr("socket");
    }
    object zmq = kit::import("zmq");
    object noblock = zmq.attr("NOBLOCK"), again = zmq.attr("Again");
    object handlers = kernel.attr("shell_handlers");
    for (;;) {
        object frames;
        try {
            frames = socket.attr("recv_multipart")(noblock, nb::arg("copy") = false);
        } catch (nb::python_error& e) {
            if (e.matches(again)) break;
            throw;
        }
        std::string type;
        object idents, wire;
        if (nb::len(frames) > 1) {
            try {
                object split = session.attr("feed_identities")(frames, nb::arg("copy") = false);
                idents = split[0];
                wire = split[1];
                object header = session.attr("deserialize")(wire, nb::arg("content") = false, nb::arg("copy") = false)["header"];
                type = kit::str_of(header["msg_type"]);
            } catch (nb::python_error&) {
                type.clear();  // not readable here: the kernel reports it in its turn
            }
        }
        if (type == "comm_open" || type == "comm_msg" || type == "comm_close") {
            object msg = session.attr("deserialize")(wire, nb::arg("content") = true, nb::arg("copy") = false);
            object result = handlers[type.c_str()](reply_stream, idents, msg);
            if (!result.is_none() && nb::hasattr(result, "__await__")) g->asyncio.attr("ensure_future")(result);
        } else if (channel) {
            kernel.attr("io_loop").attr("add_callback")(kernel.attr("shell_main"), nb::none(), frames);
        } else {
            kernel.attr("schedule_dispatch")(kernel.attr("dispatch_shell"), frames);
        }
    }
}

// Pause, then handle pending messages.
void pump(double pause) {
    if (pause > 0) g->time_sleep(pause);
    process_messages_impl();
}

// Where an event loop runs (the kernel's), a read requires nest_asyncio,
// the optional package that readers have always asked for there.
void require_nested_loop() {
    object loop = running_loop();
    if (loop.is_none()) return;
    if (!nb::cast<bool>(g->module.attr("has_nest_asyncio"))) kit::raise(PyExc_RuntimeError, kNestAsyncioMessage);
}

// A reader fails for good: it forgets its queue and leaves its widget, so
// that chunks still on their way are dropped.
[[noreturn]] void fail_reader(handle self, const char* message, handle exc_type = PyExc_Exception) {
    nb::setattr(self, "valid", nb::bool_(false));
    nb::getattr(self, "chunk_queue").attr("clear")();
    object listeners = self.attr("widget").attr("chunk_listeners");
    listeners.attr("pop")(self.attr("id"), nb::none());
    kit::raise(exc_type, message);
}

struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer(handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view, flags) != 0) throw nb::python_error();
        held = true;
    }
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// An integer the page sent, as text: the digits, or its size in bits when
// it has more digits than the interpreter writes out.
std::string int_text(handle value) {
    try {
        std::string r = kit::repr_of(value);
        return r.size() <= 60 ? r : r.substr(0, 60) + "... (" + kit::str_of(value.attr("bit_length")()) + " bits)";
    } catch (nb::python_error&) {
        return "an integer of " + kit::str_of(value.attr("bit_length")()) + " bits";
    }
}

// The value of an integer field the page sent, when it lies in [lo, hi].
bool int_in(handle value, long long lo, long long hi, long long& out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    out = v;
    return overflow == 0 && v >= lo && v <= hi;
}

// The chunk at the head of the queue, checked against the outstanding
// request: it starts where the read stands and holds at most what is still
// wanted.  Returns its byte count (0 for a chunk that adds nothing).
long long check_chunk(handle self, handle chunk, long long expected_offset, long long wanted) {
    auto refuse = [&](const std::string& why) { fail_reader(self, ("Chunk refused: " + why).c_str(), PyExc_ValueError); };
    // The page's message may lack any of its keys.
    auto field = [&](const char* key) -> object {
        PyObject* v = PyDict_GetItemString(chunk.ptr(), key);
        return v ? nb::borrow(v) : nb::none();
    };
    object offset = field("offset"), length = field("length"), file_index = field("file_index");
    if (!is_int(offset) || !is_int(length) || !is_int(file_index)) refuse("offset, length and file index must be integers");
    if (!file_index.equal(self.attr("file_index")))
        refuse("\"file_index\" is " + int_text(file_index) + ": it belongs to another file");
    long long off = 0, len = 0;
    if (!int_in(offset, expected_offset, expected_offset, off))
        refuse("\"offset\" is " + int_text(offset) + ", where the read stands at " + std::to_string(expected_offset));
    if (!int_in(length, 0, wanted, len))
        refuse("\"length\" is " + int_text(length) + ", where 0 to " + std::to_string(wanted) + " bytes were requested");
    long long size = as_ll(self.attr("size"));
    if (off + len > size) refuse("it reaches past the file's reported size");
    return len;
}

// The wait for one chunk, in seconds: a finite number, 0 or more (0 gives
// up at the first empty polling round).
void check_timeout(handle timeout) {
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        if (!overflow)
            kit::raise(PyExc_TypeError, std::string("timeout must be a number of seconds, got ") + Py_TYPE(timeout.ptr())->tp_name);
        t = HUGE_VAL;
    }
    if (!std::isfinite(t) || t < 0)
        kit::raise(PyExc_ValueError, "timeout must be a finite number of seconds, at least 0; got " + kit::repr_of(timeout));
}

// A value the page sent, as text of a bounded length.
std::string short_repr(handle value) {
    std::string r = kit::repr_of(value);
    return r.size() <= 200 ? r : r.substr(0, 200) + "...";
}

// The largest size a page reports exactly (a JavaScript number's largest
// safe integer).
const long long kMaxFileSize = 9007199254740991LL;

}  // namespace

VELKOR_MODULE(upload_inputs, m) {
    // Lives as long as the process: its objects must not be released after
    // the interpreter has shut down.
    g = new Module();
    g->module = nb::borrow(m);
    vw::Traits t;
    object v = kit::import("ipyvuetify");
    object io = kit::import("io");
    m.attr("traitlets") = t.traitlets;
    m.attr("v") = v;
    m.attr("asyncio") = g->asyncio;
    bool has_nest = true;
    try {
        kit::import("nest_asyncio");
    } catch (nb::python_error& e) {
        if (!e.matches(kit::builtin("ModuleNotFoundError"))) throw;
        has_nest = false;
    }
    m.attr("has_nest_asyncio") = nb::bool_(has_nest);
    m.attr("chunk_listener_id") = nb::int_(0);

    kit::def(m, "process_messages", {}, [](Call&) -> object {
        process_messages_impl();
        return nb::none();
    }, "Handle the widget messages waiting for the kernel (the browser's chunks among them) at once, and hand every "
       "other waiting request back to the kernel, to run after the running one; the running cell's output stays where "
       "it is.");

    object seek_set = io.attr("SEEK_SET"), seek_cur = io.attr("SEEK_CUR"), seek_end = io.attr("SEEK_END");

    {
        kit::ClassBuilder b(m, "ClientSideFile", {io.attr("RawIOBase")},
                            "A binary file that stays in the browser: reads ask the upload widget's browser half "
                            "for the bytes and wait, handling the kernel's messages, until they have arrived "
                            "(`timeout` seconds per chunk).");
        b.method("__init__", {arg("self"), arg("widget"), arg("file_index"), arg("timeout", 30)}, [m_ = nb::borrow(m)](Call& c) -> object {
            handle self = c.self();
            check_timeout(c["timeout"]);
            object widget = nb::borrow(c["widget"]);
            object size = widget.attr("file_info")[c["file_index"]]["size"];
            object id = m_.attr("chunk_listener_id");
            nb::setattr(self, "id", id);
            nb::setattr(self, "widget", widget);
            nb::setattr(self, "version", widget.attr("version"));
            nb::setattr(self, "file_index", c["file_index"]);
            nb::setattr(self, "timeout", c["timeout"]);
            nb::setattr(self, "valid", nb::bool_(true));
            nb::setattr(self, "offset", nb::int_(0));
            nb::setattr(self, "size", size);
            nb::setattr(self, "chunk_queue", nb::list());
            widget.attr("chunk_listeners")[id] = self;
            m_.attr("chunk_listener_id") = id + nb::int_(1);
            nb::setattr(self, "waits", nb::int_(0));
            return nb::none();
        });
        b.method("handle_chunk", {arg("self"), arg("content"), arg("buffer")}, [](Call& c) -> object {
            c["content"]["buffer"] = c["buffer"];
            nb::getattr(c.self(), "chunk_queue").attr("append")(c["content"]);
            return nb::none();
        }, "Queue one chunk message (its buffer under \"buffer\"); called by the widget.");
        b.method("readable", {arg("self")}, [](Call&) -> object { return nb::bool_(true); });
        b.method("seekable", {arg("self")}, [](Call&) -> object { return nb::bool_(true); });
        b.method("seek", {arg("self"), arg("offset"), arg("whence", seek_set)},
                 [seek_set, seek_cur, seek_end](Call& c) -> object {
                     handle self = c.self();
                     object whence = nb::borrow(c["whence"]);
                     object pos;
                     if (whence.equal(seek_set)) pos = nb::borrow(c["offset"]);
                     else if (whence.equal(seek_cur)) pos = self.attr("offset") + c["offset"];
                     else if (whence.equal(seek_end)) pos = self.attr("size") + c["offset"];
                     else kit::raise(PyExc_ValueError, "whence " + kit::str_of(whence) + " invalid");
                     if (as_ll(pos) < 0) kit::raise(PyExc_ValueError, "negative seek position " + kit::str_of(pos));
                     nb::setattr(self, "offset", pos);
                     return pos;
                 }, "Move the position (from the start, the current position or the end); a negative "
                    "position is refused.");
        b.method("tell", {arg("self")}, [](Call& c) -> object { return c.self().attr("offset"); });
        b.method("readinto", {arg("self"), arg("buffer")}, [](Call& c) -> object {
            handle self = c.self();
            if (!nb::cast<bool>(self.attr("valid"))) kit::raise(PyExc_Exception, "Invalid file state");
            Buffer out(c["buffer"], PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            long long offset = as_ll(self.attr("offset")), size = as_ll(self.attr("size"));
            long long remaining = size - offset > 0 ? size - offset : 0;
            long long n = remaining < (long long) out.view.len ? remaining : (long long) out.view.len;
            object widget = self.attr("widget");
            nb::dict request;
            request["file_index"] = self.attr("file_index");
            request["offset"] = nb::int_(offset);
            request["length"] = nb::int_(n);
            request["id"] = self.attr("id");
            nb::dict msg;
            msg["method"] = "read";
            msg["args"] = nb::make_tuple(request);
            widget.attr("send")(msg);
            double max_iterations = nb::cast<double>(kit::to_float(self.attr("timeout"))) / kSleepInterval;
            if (n > 0) require_nested_loop();
            object queue = self.attr("chunk_queue");
            char* dst = static_cast<char*>(out.view.buf);
            long long bytes_read = 0;
            // Empty polling rounds since the last bytes arrived: a chunk that
            // adds nothing (a zero length) neither ends the read nor renews
            // its time-out, so the read ends in all its bytes or an error.
            long long iterations = 0;
            while (bytes_read < n) {
                for (;;) {
                    if (!self.attr("version").equal(widget.attr("version"))) fail_reader(self, "File changed");
                    if (nb::len(queue) > 0) break;
                    ++iterations;
                    if ((double) iterations > max_iterations) fail_reader(self, "Timeout");
                    pump(kSleepInterval);
                }
                object chunk = queue[0];
                long long len = check_chunk(self, chunk, offset + bytes_read, n - bytes_read);
                PyObject* payload = PyDict_GetItemString(chunk.ptr(), "buffer");
                if (!payload)  // the page's message carried no single buffer (vue_upload)
                    fail_reader(self, "Chunk refused: \"buffers\" must be a list of one binary buffer", PyExc_ValueError);
                Py_buffer in{};
                if (PyObject_GetBuffer(payload, &in, PyBUF_C_CONTIGUOUS) != 0) {
                    PyErr_Clear();
                    fail_reader(self, "Chunk refused: its payload is not a contiguous byte buffer", PyExc_ValueError);
                }
                bool fits = (long long) in.len == len;
                if (fits && len > 0) std::memcpy(dst + bytes_read, in.buf, (size_t) len);
                PyBuffer_Release(&in);
                if (!fits) fail_reader(self, "Chunk refused: its buffer does not hold its length", PyExc_ValueError);
                queue.attr("pop")(0);
                if (len == 0) continue;
                nb::setattr(self, "waits", self.attr("waits") + nb::int_(iterations));
                iterations = 0;
                bytes_read += len;
                nb::setattr(self, "offset", nb::int_(offset + bytes_read));
                widget.attr("update_stats")(self.attr("file_index"), nb::int_(len));
                pump(0);
            }
            return nb::int_(bytes_read);
        }, "Read len(buffer) bytes at the position (fewer only at the end of the file) into `buffer`; returns the "
           "number stored. The read waits until all of them have arrived, or fails.");
        b.method("readall", {arg("self")}, [](Call& c) -> object {
            handle self = c.self();
            nb::list pieces;
            for (;;) {
                long long left = as_ll(self.attr("size")) - as_ll(self.attr("offset"));
                long long want = left < kReadPiece ? left : kReadPiece;
                if (want < 0) want = 0;
                object piece = self.attr("read")(nb::int_(want));
                if (nb::len(piece) == 0) break;
                pieces.append(piece);
                if ((long long) nb::len(piece) < want || left <= kReadPiece) break;
            }
            return nb::bytes("").attr("join")(pieces);
        }, "Everything from the position to the end, fetched in bounded pieces.");
        b.finish();
    }

    object file_tpl = vw::read_template("velkor.dashboard.custom_widgets", "file_input.vue");
    kit::ClassBuilder b(m, "VelkorFileInput", {v.attr("VuetifyTemplate")},
                        "A file chooser. `get_files()` gives one readable file object per chosen file (the bytes "
                        "stay in the browser until read); the change callback of `on_event` hears every change of "
                        "the selection; `total_progress` is the transfer progress in percent.");
    b.attr("data", t.unicode("{myfiles: undefined}"));
    b.attr("file_info", t.list());
    b.attr("version", t.integer(0));
    b.attr("multiple", t.boolean(true));
    b.attr("disabled", t.boolean(false));
    b.attr("directory", t.boolean(false));
    b.attr("accept", t.unicode(""));
    b.attr("total_progress", t.integer(0));
    b.attr("show_progress", t.boolean(false));
    b.attr("progress_indeterminate", t.boolean(false));
    b.attr("class_", t.unicode(""));
    b.attr("style_", t.unicode(""));
    b.attr("loading", t.boolean(false));
    b.attr("hide_details", t.boolean(true));
    b.attr("show_size", t.boolean(false));
    b.attr("placeholder", t.unicode(""));
    b.attr("total_progress_inner", nb::int_(0));
    b.attr("total_size_inner", nb::int_(0));

    b.method("__init__", {arg("self"), kit::varkw("kwargs")}, [cls = b.cls()](Call& c) -> object {
        nb::setattr(c.self(), "chunk_listeners", nb::dict());
        nb::setattr(c.self(), "stats", nb::list());
        kit::super(cls, c.self()).attr("__init__")(**nb::borrow<nb::dict>(c["kwargs"]));
        return nb::none();
    });
    vw::add_on_event(b, m, false);
    vw::add_template(b, file_tpl);
    object observed = kit::function(b.fdef("_file_info_changed", {arg("self"), arg("change", nullptr)}, nullptr),
                                    [](Call& c) -> object {
                                        handle self = c.self();
                                        nb::setattr(self, "version", self.attr("version") + nb::int_(1));
                                        self.attr("reset_stats")();
                                        // Without a change callback the selection is simply kept.
                                        PyObject* cb = PyObject_GetAttrString(self.ptr(), "vue_change_func");
                                        if (!cb) {
                                            PyErr_Clear();
                                            return nb::none();
                                        }
                                        nb::steal(cb)(self.attr("file_info"));
                                        return nb::none();
                                    });
    b.attr("_file_info_changed", t.traitlets.attr("observe")("file_info")(observed));
    // What the page reports is checked before it replaces the selection: a
    // refused list leaves the selection, its version and its readers as they
    // were.
    object checked = kit::function(b.fdef("_check_file_info", {arg("self"), arg("proposal")}, nullptr),
                                   [](Call& c) -> object {
                                       object value = nb::borrow(c["proposal"]["value"]);
                                       // The trait itself takes lists only.
                                       size_t n = nb::len(value);
                                       for (size_t i = 0; i < n; ++i) {
                                           object entry = value[i];
                                           PyObject* size = PyDict_Check(entry.ptr()) ? PyDict_GetItemString(entry.ptr(), "size") : nullptr;
                                           bool ok = size && is_int(size);
                                           if (ok) {
                                               int overflow = 0;
                                               long long v = PyLong_AsLongLongAndOverflow(size, &overflow);
                                               ok = overflow == 0 && v >= 0 && v <= kMaxFileSize;
                                           }
                                           if (!ok)
                                               kit::raise(kit::import_attr("traitlets", "TraitError"),
                                                          "The 'file_info' trait of a VelkorFileInput instance expected a list of "
                                                          "file descriptions, dicts whose \"size\" is an integer from 0 to " +
                                                              std::to_string(kMaxFileSize) + "; entry " + std::to_string(i) + " is " +
                                                              short_repr(entry));
                                       }
                                       return value;
                                   });
    b.attr("_check_file_info", t.traitlets.attr("validate")("file_info")(checked));
    b.method("update_stats", {arg("self"), arg("file_index"), arg("bytes_read")}, [](Call& c) -> object {
        handle self = c.self();
        object stats = self.attr("stats");
        // A chunk of an earlier selection cannot be counted against this one.
        if (!is_int(c["file_index"]) || as_ll(c["file_index"]) < 0 || as_ll(c["file_index"]) >= (long long) nb::len(stats))
            return nb::none();
        stats[c["file_index"]] = stats[c["file_index"]] + c["bytes_read"];
        double total_size = nb::cast<double>(kit::to_float(self.attr("total_size_inner")));
        if (total_size <= 0) return nb::none();
        object tot = kit::builtin("sum")(stats);
        object percent = kit::builtin("round")(nb::float_(nb::cast<double>(kit::to_float(tot)) / total_size * 100.0));
        if (!percent.equal(self.attr("total_progress_inner"))) {
            nb::setattr(self, "total_progress_inner", percent);
            nb::setattr(self, "total_progress", percent);
        }
        return nb::none();
    }, "Count bytes delivered to a reader of file `file_index` and publish the rounded percentage.");
    b.method("get_files", {arg("self"), arg("timeout", 30)}, [m_ = nb::borrow(m)](Call& c) -> object {
        handle self = c.self();
        check_timeout(c["timeout"]);
        object deepcopy = kit::import_attr("copy", "deepcopy");
        object cls = m_.attr("ClientSideFile");
        nb::list out;
        object info = self.attr("file_info");
        for (size_t i = 0; i < nb::len(info); ++i) {
            object entry = deepcopy(info[i]);
            entry["file_obj"] = cls(self, nb::int_(i), c["timeout"]);
            out.append(entry);
        }
        return out;
    }, "One dict per chosen file: its description and \"file_obj\", a new reader of it.");
    b.method("clear", {arg("self")}, [](Call& c) -> object {
        c.self().attr("reset_stats")();
        nb::dict msg;
        msg["method"] = "clear";
        msg["args"] = nb::list();
        c.self().attr("send")(msg);
        return nb::none();
    }, "Empty the selection in the browser.");
    b.method("reset_stats", {arg("self")}, [](Call& c) -> object {
        handle self = c.self();
        object info = self.attr("file_info");
        nb::list zeros, sizes;
        for (handle entry : info) {
            zeros.append(nb::int_(0));
            sizes.append(entry["size"]);
        }
        nb::setattr(self, "stats", zeros);
        nb::setattr(self, "total_progress", nb::int_(0));
        nb::setattr(self, "total_progress_inner", nb::int_(0));
        nb::setattr(self, "total_size_inner", kit::builtin("sum")(sizes));
        return nb::none();
    });
    b.method("vue_upload", {arg("self"), arg("content"), arg("buffers", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        handle content = c["content"];
        handle buffers = c["buffers"];
        if (!PyDict_Check(content.ptr())) return nb::none();
        PyObject* id = PyDict_GetItemString(content.ptr(), "id");
        if (!id) return nb::none();
        // An id that cannot be a key (a list or a dict from the page) names no
        // reader: its chunk is dropped like that of any unknown id.
        if (PyObject_Hash(id) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            return nb::none();
        }
        object listeners = self.attr("chunk_listeners");
        object listener = listeners.attr("get")(nb::handle(id));
        if (listener.is_none()) return nb::none();
        if (!listener.attr("version").equal(self.attr("version"))) {
            listeners.attr("pop")(nb::handle(id), nb::none());
            return nb::none();
        }
        // A chunk carries exactly one buffer.  One without (or with several,
        // or with something else) is queued bare, and the read it answers
        // refuses it by name.
        bool one = (PyList_Check(buffers.ptr()) || PyTuple_Check(buffers.ptr())) && nb::len(buffers) == 1;
        if (one) {
            listener.attr("handle_chunk")(content, buffers[0]);
        } else {
            if (PyDict_DelItemString(content.ptr(), "buffer") != 0) PyErr_Clear();
            nb::getattr(listener, "chunk_queue").attr("append")(content);
        }
        return nb::none();
    }, "A chunk from the browser: handed to the reader whose request it answers.");
    b.finish();
}
