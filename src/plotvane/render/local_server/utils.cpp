// The chart server's state in the kernel: records shared with click handlers,
// the handlers themselves, what each chart event last selected, and the
// drawing areas that are alive, by chart id.
#include <velkor/kit.h>

#include <atomic>
#include <chrono>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The handles hold Python objects that module init creates and kit::keep holds on to. The same
// objects are exported as module attributes, so a change made to SHARED_DATA or HANDLERS from
// Python is seen here at once, while rebinding such an attribute is not.
struct State {
    handle shared;     // event id -> record handed to the handler
    handle handlers;   // event id -> handler given to set_event
    handle resources;  // event id -> state dict ("selected" once clicked)
    handle figures;    // chart id -> live drawing area (weak)
};
State S;

// Looks the state dict up and creates it when absent. The caller gets the stored dict itself, so
// what it writes there is what later get_resource calls read.
object resource(handle event_id) {
    nb::dict res = nb::borrow<nb::dict>(S.resources);
    PyObject* v = PyDict_GetItem(res.ptr(), event_id.ptr());
    if (v) return nb::borrow(v);
    nb::dict fresh;
    res[event_id] = fresh;
    return fresh;
}

}  // namespace

VELKOR_MODULE(utils, m) {
    m.doc() = "State of linked charts: shared records, click handlers, selections and drawing areas.";
    S.shared = kit::keep(nb::dict());
    S.handlers = kit::keep(nb::dict());
    S.resources = kit::keep(nb::dict());
    // Values are held weakly, so registering an area does not keep it alive: once nothing else
    // refers to it, its entry vanishes and get_figure answers None.
    S.figures = kit::keep(kit::import_attr("weakref", "WeakValueDictionary")());
    m.attr("SHARED_DATA") = S.shared;
    m.attr("HANDLERS") = S.handlers;
    m.attr("RESOURCES") = S.resources;
    m.attr("FIGURES") = S.figures;

    kit::def(m, "new_event_id", {}, [](Call&) -> object {
        // Two calls can fall in the same millisecond, and the counter keeps them apart: at 5000 ms
        // they give event_5000_1 and event_5000_2.
        static std::atomic<unsigned long> counter{0};
        auto now = std::chrono::system_clock::now().time_since_epoch();
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        std::string id = "event_" + std::to_string(ms) + "_" + std::to_string(++counter);
        return nb::str(id.c_str());
    }, "A new, unique event id.");

    kit::def(m, "add_share_data", {arg("id"), arg("data")}, [](Call& c) -> object {
        // Leaves the handlers alone, so one registered earlier under this id still goes before the
        // record's "func".
        nb::borrow<nb::dict>(S.shared)[c["id"]] = c["data"];
        (void) resource(c["id"]);
        return nb::none();
    }, "Keep `data` under the event id `id`: a click on a chart whose \"event\" has that id calls "
       "data[\"func\"](click, data) unless the chart registered its own handler.");

    kit::def(m, "register_event", {arg("event_id"), arg("func", nullptr), arg("data", nullptr)}, [](Call& c) -> object {
        // Without a func an earlier handler stays in place, whereas the shared record below is
        // replaced on each call, by an empty dict when no data is given.
        if (!c["func"].is_none()) nb::borrow<nb::dict>(S.handlers)[c["event_id"]] = c["func"];
        nb::borrow<nb::dict>(S.shared)[c["event_id"]] = c["data"].is_none() ? object(nb::dict()) : nb::borrow(c["data"]);
        (void) resource(c["event_id"]);
        return nb::none();
    }, "Register the handler and shared record of a chart event (what set_event does).");

    kit::def(m, "get_share_data", {arg("event_id")}, [](Call& c) -> object {
        PyObject* v = PyDict_GetItem(S.shared.ptr(), c["event_id"].ptr());
        return v ? nb::borrow(v) : object(nb::none());
    }, "The record kept under the event id, or None.");

    kit::def(m, "get_resource", {arg("event_id")}, [](Call& c) -> object { return resource(c["event_id"]); },
             "The state kept for a chart event: a dict that holds the clicked item's name under \"selected\" once "
             "the user clicked one (empty before, and for an unknown id).");

    kit::def(m, "dispatch_click", {arg("event"), arg("click")}, [](Call& c) -> object {
        // A click on a chart whose options hold `event`: note the selection,
        // call the handler and tell where its answer goes.
        object event = nb::borrow(c["event"]), click = nb::borrow(c["click"]);
        // Checked before anything is stored, so a wrong event leaves no selection behind.
        if (!PyDict_Check(event.ptr())) kit::raise(PyExc_TypeError, "event must be a dict");
        object event_id = event.attr("get")("event_id");
        object name = click.attr("get")("name");
        nb::dict js_input;
        // The click is copied, so adding "selected" does not alter the caller's dict. A click that
        // is not a dict yields a record with "selected" alone.
        if (PyDict_Check(click.ptr()))
            for (auto kv : nb::borrow<nb::dict>(click)) js_input[kv.first] = kv.second;
        js_input["selected"] = name;
        object state = resource(event_id);
        // Stored before the handler runs: the handler can read the new selection through
        // get_resource, and it remains if the handler raises.
        state["selected"] = name;
        PyObject* rec = PyDict_GetItem(S.shared.ptr(), event_id.ptr());
        // PyDict_GetItem gives a borrowed reference. Taking our own keeps the record alive even if
        // the handler replaces its entry during the call.
        object record = rec ? nb::borrow(rec) : object(nb::none());
        PyObject* h = PyDict_GetItem(S.handlers.ptr(), event_id.ptr());
        object func = h ? nb::borrow(h) : object(nb::none());
        if (func.is_none() && !record.is_none() && PyDict_Check(record.ptr()))
            func = record.attr("get")("func");
        object link_id = event.attr("get")("link_id");
        // The event's own link id wins, and the record's is the fallback.
        if (link_id.is_none() && !record.is_none() && PyDict_Check(record.ptr())) link_id = record.attr("get")("link_id");
        // Without a handler the selection is still noted, and the None answer tells handle_click
        // to show nothing.
        if (func.is_none()) return nb::make_tuple(link_id, nb::none());
        object answer = func(js_input, record);
        return nb::make_tuple(link_id, answer);
    }, "Handle a click: record the selection, call the event's handler with (click data with \"selected\", "
       "shared record) and return (link id, the handler's answer).");

    kit::def(m, "register_figure", {arg("chart_id"), arg("area")}, [](Call& c) -> object {
        // A second area under the same id takes the place of the first in the lookup.
        S.figures[c["chart_id"]] = c["area"];
        return nb::none();
    }, "Make a live drawing area known under its chart id.");

    kit::def(m, "get_figure", {arg("chart_id")}, [](Call& c) -> object {
        if (c["chart_id"].is_none()) return nb::none();
        return S.figures.attr("get")(c["chart_id"]);
    }, "The live drawing area of that chart id, or None.");
}
