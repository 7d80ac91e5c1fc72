// The fleet's heartbeat thread. It is a Python thread (daemon, so it never keeps the process
// alive) whose body is C++; every Python call it makes runs with the GIL held, and its waits on
// the stop event release the GIL. An error of the progress callback ends the heartbeat and is
// kept from everyone: the request itself must not fail because a progress line could not be
// written.
#include <nanobind/stl/string.h>

#include <optional>

#include "tarnis/py.hpp"
#include "yarrent.hpp"

namespace tarnis::yarrent {

namespace {

constexpr int kPeriodSec = 30;
constexpr double kJoinSec = 0.2;

void heartbeat_loop(nb::handle stop_event, nb::handle time_mod, nb::handle start, nb::handle log_fn) {
  nb::object wait = stop_event.attr("wait");
  while (true) {
    if (py::truthy(wait(kPeriodSec))) return;
    nb::object now = time_mod.attr("monotonic")();
    PyObject* diff = PyNumber_Subtract(now.ptr(), start.ptr());
    if (!diff) throw nb::python_error();
    nb::object elapsed = nb::steal(diff);
    std::string line = "  [heartbeat] proposer running... " + py::format_value(elapsed, ".0f") + "s elapsed";
    log_fn(py::to_str(line));
  }
}

}  // namespace

Heartbeat::Heartbeat(nb::handle log_fn) {
  nb::object threading = py::import("threading");
  nb::object time_mod = py::import("time");
  stop_event_ = threading.attr("Event")();
  nb::object start = time_mod.attr("monotonic")();
  nb::object stop_event = stop_event_;
  nb::object log = nb::borrow(log_fn);
  nb::object body = nb::cpp_function([stop_event, time_mod, start, log]() {
    (void)py::catch_ordinary([&] { heartbeat_loop(stop_event, time_mod, start, log); });
  });
  thread_ = threading.attr("Thread")(nb::arg("target") = body, nb::arg("name") = "tarnis-proposer-heartbeat",
                                     nb::arg("daemon") = true);
  thread_.attr("start")();
}

void Heartbeat::stop() {
  if (stopped_) return;
  stopped_ = true;
  // A pending interrupt can surface inside Event.set before the flag is set: try again so the
  // heartbeat never outlives the call, then let the first error go on once the join is done.
  std::optional<nb::python_error> first;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      stop_event_.attr("set")();
      break;
    } catch (nb::python_error& e) {
      if (!first) first.emplace(std::move(e));
    }
  }
  try {
    thread_.attr("join")(kJoinSec);
  } catch (nb::python_error& e) {
    if (!first) first.emplace(std::move(e));
  }
  if (first) throw std::move(*first);
}

}  // namespace tarnis::yarrent
