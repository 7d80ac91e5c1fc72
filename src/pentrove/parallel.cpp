// The per-property check: one EBMC chain per labelled SVA property of the gate, each a task on
// a pool of worker processes, then the whole-design yosys check in the calling process.
//
// Workers are fresh interpreters ("spawn"), never forks: the caller may hold threads and locks
// (a heartbeat, the GIL released around a child) that a forked copy would inherit stuck. Each
// worker loads this module by its path and runs `_verify_single_property` by name. A worker is
// started from a copy of the environment taken as the call began, never from the live one:
// another thread of the host may be changing it, and a start that reads it then can fail.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pentrove.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"
#include "tarnis/verdicts.hpp"

namespace tarnis::pentrove {
namespace {

nb::object ebmc_run(nb::handle run_ebmc, nb::handle designs, nb::handle bound, const char* mode, nb::handle reset,
                    nb::handle timeout, nb::handle property_name) {
  return run_ebmc(designs, nb::arg("top_module") = "sec_miter", nb::arg("bound") = bound, nb::arg("mode") = mode,
                  nb::arg("reset_expr") = reset, nb::arg("timeout_sec") = timeout,
                  nb::arg("property_name") = property_name);
}

std::string name_for(const char* prefix, const std::string& property) { return prefix + property + "]"; }

// How long workers told to end (the pool is done) get before they are killed.
constexpr double kWorkerExitGraceS = 10.0;
// How long a killed worker gets to be reaped, and the pool's own thread to end.
constexpr double kReapS = 5.0;

double seconds_left(double deadline) { return std::max(0.0, deadline - clock::monotonic_seconds()); }

// Kills a worker with the tools it started: they run in sessions of their own, and their
// time-outs die with the worker. Only a worker not yet reaped is touched (its id is still its).
void kill_worker(nb::handle w) {
  if (!w.attr("exitcode").is_none()) return;
  nb::object pid = w.attr("pid");
  if (pid.is_none()) return;
  int id = nb::cast<int>(pid);
  py::without_gil([&] { proc::kill_tree(id); });
}

// Closes a pool without ever waiting on it unbounded. The executor's own shutdown(wait=True) can
// wait forever: when a worker dies while others start (one that failed its exec did so) the pool
// breaks, and a worker started while it breaks is never told to end. So the
// workers are taken by their ids before the pool forgets them, told to end (or killed at once
// when `kill` is set), killed when they outlive the grace, and reaped here.
void close_pool(nb::handle pool, bool kill) {
  nb::list workers;
  nb::object procs = py::getattr_or(pool, "_processes", nb::none());
  if (PyDict_Check(procs.ptr()))
    for (nb::handle w : nb::borrow<nb::dict>(procs).values()) workers.append(w);
  nb::object manager = py::getattr_or(pool, "_executor_manager_thread", nb::none());
  pool.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
  if (kill)
    for (nb::handle w : workers) kill_worker(w);
  double deadline = clock::monotonic_seconds() + (kill ? kReapS : kWorkerExitGraceS);
  for (nb::handle w : workers) w.attr("join")(seconds_left(deadline));
  double reap = clock::monotonic_seconds() + kReapS;
  for (nb::handle w : workers) {
    if (!py::truthy(w.attr("is_alive")())) continue;
    kill_worker(w);
    w.attr("join")(seconds_left(reap));
  }
  // The pool's thread ends once its workers are gone; a bounded join keeps it from outliving us.
  if (!manager.is_none()) manager.attr("join")(seconds_left(reap));
}

// The call's folder for its workers' temporary files. A worker killed mid-task (the pool breaks,
// the budget runs out) never reaches its own clean-up, so whatever it left is removed here once
// the pool is closed, on every path.
class PoolTempRoot {
 public:
  PoolTempRoot() {
    py::without_gil([&] { dir_.emplace("tarnis_pool_"); });
  }
  ~PoolTempRoot() {
    nb::gil_scoped_release release;
    dir_.reset();
  }
  PoolTempRoot(const PoolTempRoot&) = delete;
  PoolTempRoot& operator=(const PoolTempRoot&) = delete;
  const std::string& path() const { return dir_->path(); }

 private:
  std::optional<files::TempDir> dir_;
};

// How often the pool's workers are looked at while results are awaited.
constexpr double kWatchS = 1.0;

// Whether a worker of the running pool has ended. The executor notices a dead worker only when it
// watches that worker's exit: one started while it waited is not watched, and its death went
// unseen until the budget ran out. No worker ends on its own while tasks remain.
bool worker_died(nb::handle pool) {
  nb::object procs = py::getattr_or(pool, "_processes", nb::none());
  if (!PyDict_Check(procs.ptr())) return false;
  for (nb::handle w : nb::list(nb::borrow<nb::dict>(procs).values()))
    if (!py::truthy(w.attr("is_alive")())) return true;
  return false;
}

[[noreturn]] void raise_worker_died() {
  nb::object broken = py::import("concurrent.futures.process")
                          .attr("BrokenProcessPool")("A process in the process pool was terminated abruptly while the "
                                                     "future was running or pending.");
  py::raise_exception(broken);
}

[[noreturn]] void raise_budget_spent(double budget) {
  std::string msg = "no result within the pool's time budget (" + py::str_of(nb::float_(budget)) + " s)";
  PyErr_SetString(PyExc_TimeoutError, msg.c_str());
  throw nb::python_error();
}

// Submitting starts workers. When one cannot start, or the pool breaks meanwhile, the executor's
// own machinery fails in whatever way the race left it (OSError "handle is closed",
// BrokenPipeError, ValueError "bad value(s) in fds_to_keep"): the caller gets it as the broken
// pool it is, the original error as its cause. Interrupts and exit requests pass unchanged.
[[noreturn]] void raise_as_broken_pool(nb::python_error& e) {
  nb::object broken_type = py::import("concurrent.futures.process").attr("BrokenProcessPool");
  if (!e.matches(PyExc_Exception) || e.matches(broken_type.ptr())) throw;
  nb::object cause = nb::borrow(e.value());
  nb::object broken = broken_type("the worker pool broke while its tasks went in: " + py::type_name(cause) + ": " +
                                  py::str_of(cause));
  PyException_SetCause(broken.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(broken.ptr(), cause.inc_ref().ptr());
  py::raise_exception(broken);
}

constexpr const char* kStartEnvName = "tarnis.pentrove.start_env";
using EnvMap = std::map<std::string, std::string>;

// The environment a call's workers start from, copied now: a capsule the pool's context holds.
nb::capsule start_env_snapshot() {
  auto* env = new EnvMap(py::environment_snapshot());
  return nb::capsule(env, kStartEnvName, [](void* p) noexcept { delete static_cast<EnvMap*>(p); });
}

// A str or bytes path or argument as the file system's bytes (os.fsencode).
std::string fs_bytes(nb::handle v) {
  nb::bytes b = nb::borrow<nb::bytes>(py::import("os").attr("fsencode")(v));
  return std::string(b.c_str(), b.size());
}

// multiprocessing's resource tracker (one per interpreter: every pool's queues register with it)
// is started by Python from the live environment at the first pool, and a host changing the
// environment then keeps the pool from opening (BrokenPipeError). So when it is not running yet,
// it is started here as Python starts it, from the call's copy. One that ran and died is left to
// Python, which starts it again at its next use.
void start_resource_tracker(const EnvMap& env) {
  nb::object tracker = py::getattr_or(py::import("multiprocessing.resource_tracker"), "_resource_tracker", nb::none());
  nb::object lock = py::getattr_or(tracker, "_lock", nb::none());
  if (lock.is_none() || !py::getattr_or(tracker, "_fd", nb::int_(-1)).is_none()) return;
  lock.attr("acquire")();
  try {
    if (tracker.attr("_fd").is_none()) {
      nb::tuple ends = nb::borrow<nb::tuple>(py::import("os").attr("pipe")());
      int r = nb::cast<int>(ends[0]), w = nb::cast<int>(ends[1]);
      try {
        proc::PassingSpec spec;
        // The tracker reports on the caller's stderr, when it has one.
        try {
          spec.pass_fds.push_back(nb::cast<int>(py::import("sys").attr("stderr").attr("fileno")()));
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
        } catch (const nb::cast_error&) {
        }
        spec.pass_fds.push_back(r);
        spec.exe = fs_bytes(py::import("multiprocessing.spawn").attr("get_executable")());
        spec.argv.push_back(spec.exe);
        for (nb::handle a : py::import("multiprocessing.util").attr("_args_from_interpreter_flags")())
          spec.argv.push_back(fs_bytes(a));
        spec.argv.push_back("-c");
        spec.argv.push_back("from multiprocessing.resource_tracker import main;main(" + std::to_string(r) + ")");
        spec.env = env;
        // It ignores both once it runs; a Ctrl-C before that must not end it.
        spec.blocked_signals = {SIGINT, SIGTERM};
        int pid = py::without_gil([&] { return proc::start_passing_fds(std::move(spec)); });
        tracker.attr("_fd") = nb::int_(w);
        tracker.attr("_pid") = nb::int_(pid);
      } catch (...) {
        ::close(w);
        ::close(r);
        throw;
      }
      ::close(r);
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

// One task per property on a fresh pool of spawned workers, results taken in completion order.
// Whatever keeps a task from giving its result (a worker that dies breaks the pool, an error the
// task lets escape, a pool that cannot open or start its workers) reaches the caller, the pool
// closed first by killing and reaping its workers and the results taken so far dropped. The pool
// is never waited on without a bound: results that do not come within `budget` seconds raise
// TimeoutError the same way, so a stuck worker ends the call, never with a proof.
nb::list run_pool(nb::handle m, nb::handle names, long long pool_size, double budget, nb::handle gold_text,
                  nb::handle gate_text, nb::handle bound, nb::handle timeout, nb::handle reset, nb::handle combo) {
  nb::object futures_mod = py::import("concurrent.futures");
  // "spawn", every worker started from the environment as it is now (the GIL is held).
  nb::capsule start_env = start_env_snapshot();
  start_resource_tracker(*static_cast<const EnvMap*>(start_env.data()));
  nb::object context = m.attr("_PoolContext")(start_env);
  PoolTempRoot temp_root;
  // A size below 1 is refused here: the caller's error.
  nb::object pool = futures_mod.attr("ProcessPoolExecutor")(
      nb::arg("max_workers") = nb::int_(pool_size), nb::arg("mp_context") = context,
      nb::arg("initializer") = m.attr("_pool_worker_start"), nb::arg("initargs") = nb::make_tuple(temp_root.path()));
  nb::list verdicts;
  try {
    nb::object task = m.attr("_verify_single_property");
    nb::list futures;
    for (nb::handle name : names) {
      try {
        futures.append(pool.attr("submit")(task, gold_text, gate_text, name, bound, timeout, reset, combo));
      } catch (nb::python_error& e) {
        raise_as_broken_pool(e);
      }
    }
    double deadline = clock::monotonic_seconds() + budget;
    nb::list pending = futures;
    nb::set taken;
    while (nb::len(pending) != 0) {
      try {
        double wait = std::min(kWatchS, seconds_left(deadline));
        for (nb::handle done : futures_mod.attr("as_completed")(pending, nb::arg("timeout") = wait)) {
          taken.add(done);
          nb::object pair = done.attr("result")();
          for (nb::handle v : nb::object(pair[1])) verdicts.append(v);
        }
        break;
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
      }
      if (seconds_left(deadline) <= 0) raise_budget_spent(budget);
      if (worker_died(pool)) raise_worker_died();
      nb::list left;
      for (nb::handle f : pending)
        if (!taken.contains(f)) left.append(f);
      pending = left;
    }
  } catch (...) {
    try {
      close_pool(pool, true);
    } catch (...) {
    }
    throw;
  }
  close_pool(pool, false);
  return verdicts;
}

// Why the gold cannot be read as a design holding `module` (the yosys engine's `detail` names a
// missing module), or nothing.
std::optional<std::string> gold_unreadable(const std::string& path, const std::string& module,
                                           const std::string& detail) {
  bool missing = false, empty = false;
  py::without_gil([&] {
    missing = !files::exists(path);
    empty = !missing && files::is_regular_file(path) && text::strip(files::read_bytes(path)).empty();
  });
  if (missing) return "the gold design file is missing: " + path;
  if (empty) return "the gold design file is empty: " + path;
  if (text::contains(detail, "Module `" + module + "' not found"))
    return "the gold design " + path + " defines no module " + module;
  return std::nullopt;
}

}  // namespace

void kill_worker_tools() {
  py::without_gil([] { proc::kill_tree(static_cast<int>(getpid()), /*with_root=*/false); });
}

void launch_pool_worker(nb::handle popen, nb::handle process, nb::handle start_env) {
  const auto* env = static_cast<const EnvMap*>(PyCapsule_GetPointer(start_env.ptr(), kStartEnvName));
  if (!env) throw nb::python_error();
  nb::object spawn = py::import("multiprocessing.spawn");
  nb::object context = py::import("multiprocessing.context");
  nb::object os = py::import("os");
  nb::object tracker_fd = py::import("multiprocessing.resource_tracker").attr("getfd")();
  nb::object fds = popen.attr("_fds");
  fds.attr("append")(tracker_fd);
  nb::object prep = spawn.attr("get_preparation_data")(process.attr("_name"));
  // The task and the initializer are this module's, found by module path: a worker needs nothing
  // of the caller's main module, which it may not even be able to load (a script read from
  // standard input is "<stdin>"), and would run again as its own when it can.
  prep.attr("pop")("init_main_from_name", nb::none());
  prep.attr("pop")("init_main_from_path", nb::none());
  nb::object buffer = py::import("io").attr("BytesIO")();
  nb::object dump = context.attr("reduction").attr("dump");
  // Pickling the process hands the pool's queues to this worker (duplicate_for_child adds theirs).
  context.attr("set_spawning_popen")(popen);
  try {
    dump(prep, buffer);
    dump(process, buffer);
  } catch (...) {
    context.attr("set_spawning_popen")(nb::none());
    throw;
  }
  context.attr("set_spawning_popen")(nb::none());

  // The worker's exit notice (it holds the write end) and its start data (it reads them).
  nb::tuple notice = nb::borrow<nb::tuple>(os.attr("pipe")());
  int parent_r = nb::cast<int>(notice[0]), child_w = nb::cast<int>(notice[1]);
  int child_r = -1, parent_w = -1;
  auto close_ends = [&](std::initializer_list<int*> ends) {
    for (int* fd : ends)
      if (*fd >= 0) ::close(*fd), *fd = -1;
  };
  try {
    nb::tuple data = nb::borrow<nb::tuple>(os.attr("pipe")());
    child_r = nb::cast<int>(data[0]);
    parent_w = nb::cast<int>(data[1]);
    nb::object cmd = spawn.attr("get_command_line")(nb::arg("tracker_fd") = tracker_fd, nb::arg("pipe_handle") = child_r);
    fds.attr("append")(child_r);
    fds.attr("append")(child_w);
    proc::PassingSpec spec;
    spec.exe = fs_bytes(spawn.attr("get_executable")());
    for (nb::handle a : cmd) spec.argv.push_back(fs_bytes(a));
    spec.env = *env;
    for (nb::handle fd : fds) spec.pass_fds.push_back(nb::cast<int>(fd));
    spec.feed_fd = parent_w;
    nb::bytes start_data = nb::borrow<nb::bytes>(buffer.attr("getvalue")());
    spec.feed.assign(start_data.c_str(), start_data.size());
    spec.feed_child_fd = std::exchange(child_r, -1);  // the start closes it, before feeding
    int pid = py::without_gil([&] { return proc::start_passing_fds(std::move(spec)); });
    popen.attr("pid") = nb::int_(pid);
  } catch (...) {
    close_ends({&parent_r, &child_w, &child_r, &parent_w});
    throw;
  }
  close_ends({&child_w, &child_r, &parent_w});
  popen.attr("sentinel") = nb::int_(parent_r);
  nb::object util = py::import("multiprocessing.util");
  popen.attr("finalizer") = util.attr("Finalize")(popen, util.attr("close_fds"), nb::make_tuple(parent_r));
}

nb::tuple verify_single_property(nb::handle m, nb::handle gold_path_str, nb::handle gate_path_str, nb::handle property_name,
                                 nb::handle ebmc_bound, nb::handle ebmc_timeout_sec, nb::handle reset_expr,
                                 nb::handle is_combo) {
  std::string prop = py::text_utf8(nb::str(property_name), "property_name");
  nb::list verdicts;
  auto err = py::catch_ordinary([&] {
    nb::object run_ebmc = py::from_import("tarnis.sv.ebmc", "run_ebmc");
    nb::list designs;
    designs.append(gold_path_str);
    designs.append(gate_path_str);
    double t0 = clock::monotonic_seconds();
    nb::object bmc = ebmc_run(run_ebmc, designs, ebmc_bound, "bmc", reset_expr, ebmc_timeout_sec, property_name);
    double elapsed = clock::monotonic_seconds() - t0;
    if (py::truthy(bmc.attr("refuted"))) {
      verdicts.append(engine_verdict(m, name_for("ebmc_bmc[", prop), verdict::kRefuted, nb::str(""), elapsed));
      return;
    }
    bool proved = py::truthy(bmc.attr("proved"));
    verdicts.append(engine_verdict(m, name_for("ebmc_bmc[", prop), proved ? verdict::kProved : verdict::kInconclusive, nb::str(""),
                                   elapsed));
    if (py::truthy(is_combo)) return;
    t0 = clock::monotonic_seconds();
    nb::object kind = ebmc_run(run_ebmc, designs, ebmc_bound, "k_induction", reset_expr, ebmc_timeout_sec,
                               property_name);
    elapsed = clock::monotonic_seconds() - t0;
    // k-induction never refutes here: only a proof counts.
    bool k_proved = py::truthy(kind.attr("proved"));
    verdicts.append(engine_verdict(m, name_for("ebmc_kinduction[", prop), k_proved ? verdict::kProved : verdict::kInconclusive,
                                   nb::str(""), elapsed));
  });
  if (err) {
    std::string why = error_detail(err->text);
    verdicts.append(engine_verdict(m, name_for("ebmc[", prop), verdict::kError, py::to_str(why), 0.0));
  }
  return nb::make_tuple(property_name, verdicts);
}

nb::object verify_properties_parallel(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                      nb::handle gate_module, nb::handle clock_port, nb::handle reset_port,
                                      nb::handle reset_active_low, nb::handle ebmc_bound, nb::handle ebmc_timeout_sec,
                                      nb::handle is_combo, nb::handle deps, nb::handle max_workers) {
  CommonArgs args = check_common_args(gold_path, gate_path, gold_module, gate_module, clock_port, reset_port,
                                      reset_active_low, ebmc_bound, ebmc_timeout_sec, is_combo, deps);
  long long bound = args.ebmc_bound;
  long long timeout = args.ebmc_timeout_sec;
  bool combo = args.is_combo;
  long long workers = py::require_number_as_int(max_workers, "max_workers");

  nb::object gold = py::make_path(args.gold);
  nb::object gate = py::make_path(args.gate);
  nb::object dep_list = args.deps;
  nb::list names = extract_property_names(gate, gate_module);

  if (nb::len(names) < 2) {
    return m.attr("verify_with_all_engines")(
        nb::arg("gold_path") = gold, nb::arg("gate_path") = gate, nb::arg("gold_module") = gold_module,
        nb::arg("gate_module") = gate_module, nb::arg("clock_port") = clock_port, nb::arg("reset_port") = reset_port,
        nb::arg("reset_active_low") = nb::bool_(args.reset_active_low), nb::arg("ebmc_bound") = nb::int_(bound),
        nb::arg("ebmc_timeout_sec") = nb::int_(timeout), nb::arg("is_combo") = nb::bool_(combo),
        nb::arg("deps") = dep_list);
  }

  std::optional<std::string> reset = reset_expression(combo, args.reset_port, args.reset_active_low);
  nb::object reset_obj = reset ? nb::object(py::to_str(*reset)) : nb::none();
  long long pool_size = static_cast<long long>(nb::len(names)) < workers ? static_cast<long long>(nb::len(names))
                                                                         : workers;

  // Each task makes at most two EBMC calls, each bounded by the time-out, in a worker that first
  // starts an interpreter; tasks run in waves of pool_size (a size below 1 is refused when the
  // pool opens).
  long long per_wave = std::max(pool_size, 1LL);
  long long waves = (static_cast<long long>(nb::len(names)) + per_wave - 1) / per_wave;
  double start_allowance = nb::cast<double>(m.attr("_WORKER_START_SEC"));
  double budget = static_cast<double>(waves) * (static_cast<double>(combo ? 1 : 2) * static_cast<double>(timeout) +
                                                start_allowance);
  nb::list combined = run_pool(m, names, pool_size, budget, nb::str(gold), nb::str(gate), nb::int_(bound),
                               nb::int_(timeout), reset_obj, nb::bool_(combo));
  nb::object whole;
  {
    RefereeReset named(args.reset_port, args.reset_active_low);
    whole = m.attr("_run_yosys_equiv")(gold, gate, gold_module, gate_module, nb::arg("deps") = dep_list);
    combined.append(whole);
  }
  // The per-property verdicts are the gate's own assertions, checked without the gold: a gold
  // that cannot be read leaves them standing and the pair unproved, which says nothing of why.
  if (auto why = gold_unreadable(py::fspath(gold), py::require_str(gold_module, "gold_module"),
                                 py::str_of(py::getattr_or(whole, "detail", nb::str("")))))
    py::logger("tarnis.pentrove")
        .attr("warning")("verify_properties_parallel: %s; the equivalence of the pair is not checked (the per-property "
                         "verdicts are the gate's own assertions)",
                         py::to_str(*why));
  std::string aggregate = aggregate_engine_verdicts(m, combined);
  nb::tuple obligations = build_obligations(combined);
  return pentrove_result(m, combined, aggregate, combo, obligations);
}

}  // namespace tarnis::pentrove
