// The frame of a panel's event handler: the panel's progress indicator shows
// while the handler works, and a failure ends it and is written in the panel
// (`BasePanel.start_progress`, `end_progress`, `show_failure`). Without it an
// error leaves the handler for the widget library's log, where the page never
// shows it, and the indicator turns for ever.
#pragma once

#include <velkor/kit.h>

namespace velkor::panel {

// Runs `body` as a handler of `panel`; `busy` false shows no indicator (for
// quick steps, or work that has an indicator of its own).
template <class Body>
void handled(nanobind::handle panel, Body&& body, bool busy = true) {
    namespace nb = nanobind;
    if (busy) panel.attr("start_progress")();
    try {
        body();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            if (busy) panel.attr("end_progress")();
            throw;
        }
        nb::object error = nb::borrow(e.value());
        if (busy) panel.attr("end_progress")(error);
        else panel.attr("show_failure")(error);
        return;
    } catch (...) {
        if (busy) panel.attr("end_progress")();
        throw;
    }
    if (busy) panel.attr("end_progress")();
}

}  // namespace velkor::panel
