// tarnis.sec.closed_loop.pentrove: bindings only. Loading binds the host's path, environment and
// verdict-set services as module attributes; the functions get this module and look them up on
// it at each call, so a host or a test can replace them. A missing one makes the load fail with
// the host's ImportError.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "pentrove.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;

namespace pv = tarnis::pentrove;

// The None-accepting flag is set on the argument itself, so a default can still be attached with
// `A("ports") = nb::none()`. Without it nanobind would reject None with its own TypeError before
// the function's checks ran.
#define A(name) nb::arg(name).none()
// A path argument: text or a path-like object naming text.
#define PATH "str | os.PathLike[str]"

namespace {

// The worker task and the workers' start-up must be found by module path and name in another
// process, so they are plain Python functions of this module (pickled by reference); the task
// calls the compiled one. The pool's start method subclasses Python's spawn classes, which only
// Python can; its start-up is the compiled `_launch_pool_worker`.
const char* const kTaskShim =
    "def _verify_single_property(gold_path_str, gate_path_str, property_name, ebmc_bound,\n"
    "                            ebmc_timeout_sec, reset_expr, is_combo):\n"
    "    \"\"\"One property's EBMC chain (bounded check, then k-induction for sequential blocks).\"\"\"\n"
    "    return _verify_single_property_task(gold_path_str, gate_path_str, property_name, ebmc_bound,\n"
    "                                        ebmc_timeout_sec, reset_expr, is_combo)\n"
    "\n"
    "def _pool_worker_start(temp_root):\n"
    "    \"\"\"Puts a pool worker's temporary files (and its tools') under the call's own folder, and\n"
    "    makes a worker told to end (a broken pool terminates the others) take its tools with it.\"\"\"\n"
    "    import os, signal, tempfile\n"
    "    os.environ['TMPDIR'] = temp_root\n"
    "    tempfile.tempdir = temp_root\n"
    "    def end(signum, frame):\n"
    "        _kill_worker_tools()\n"
    "        os._exit(128 + signum)\n"
    "    signal.signal(signal.SIGTERM, end)\n"
    "\n"
    "import multiprocessing.context as _mp_context\n"
    "import multiprocessing.popen_spawn_posix as _mp_popen_spawn\n"
    "\n"
    "class _PoolWorkerPopen(_mp_popen_spawn.Popen):\n"
    "    \"\"\"Python's spawn start, by _launch_pool_worker.\"\"\"\n"
    "    def __init__(self, process_obj, start_env):\n"
    "        self._start_env = start_env\n"
    "        super().__init__(process_obj)\n"
    "\n"
    "    def _launch(self, process_obj):\n"
    "        _launch_pool_worker(self, process_obj, self._start_env)\n"
    "\n"
    "class _PoolWorker(_mp_context.SpawnProcess):\n"
    "    \"\"\"A pool worker; the environment it starts from is no part of what it is sent.\"\"\"\n"
    "    @staticmethod\n"
    "    def _Popen(process_obj):\n"
    "        return _PoolWorkerPopen(process_obj, process_obj._start_env)\n"
    "\n"
    "    def __getstate__(self):\n"
    "        state = self.__dict__.copy()\n"
    "        state.pop('_start_env', None)\n"
    "        return state\n"
    "\n"
    "class _PoolContext(_mp_context.SpawnContext):\n"
    "    \"\"\"The \"spawn\" start method, every worker started from `start_env` (a copy of the\n"
    "    environment taken as the call began), never from the live one another thread may change.\"\"\"\n"
    "    def __init__(self, start_env):\n"
    "        self._start_env = start_env\n"
    "\n"
    "    def Process(self, *args, **kwargs):\n"
    "        process = _PoolWorker(*args, **kwargs)\n"
    "        process._start_env = self._start_env\n"
    "        return process\n"
    "\n"
    "del _mp_context, _mp_popen_spawn\n";

// The entry points; each gets this module for the host names and records it reads.
void def_entry_points(nb::module_ m) {
  // Every argument is taken as given (None included) to the functions' own checks, whose
  // errors name the argument; the signatures show the types those checks accept.
  m.def(
      "aggregate_engine_verdicts", [m](nb::handle verdicts) { return pv::aggregate_engine_verdicts(m, verdicts); },
      A("verdicts"),
      nb::sig("def aggregate_engine_verdicts(verdicts: collections.abc.Iterable[EngineVerdict]) -> str"),
      "\"PROVED\" when every active verdict is proved and there are at least two, \"REFUTED\" when one is "
      "refuted, else \"INCONCLUSIVE\".");
  // Keyword-only, because verify_properties_parallel calls it back through the module attribute by
  // these exact names when the gate has fewer than two labelled properties. That call passes
  // neither `ports` nor `adaptive_bound`, so their defaults here decide what it gets; renaming an
  // argument breaks it.
  m.def(
      "verify_with_all_engines",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module, nb::handle ports,
          nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low, nb::handle ebmc_bound,
          nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps, nb::handle adaptive_bound) {
        // All thirteen arguments have the same type, nb::handle, so the compiler cannot catch two
        // that are swapped. Keep this order in step with the declaration whenever an argument is
        // added.
        return pv::verify_with_all_engines(m, gold_path, gate_path, gold_module, gate_module, ports, clock_port,
                                           reset_port, reset_active_low, ebmc_bound, ebmc_timeout_sec, is_combo, deps,
                                           adaptive_bound);
      },
      nb::kw_only(), A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), A("ports") = nb::none(),
      A("clock_port") = "clk", A("reset_port") = "reset_n", A("reset_active_low") = true, A("ebmc_bound") = 32,
      A("ebmc_timeout_sec") = 900, A("is_combo") = false, A("deps") = nb::none(), A("adaptive_bound") = true,
      nb::sig("def verify_with_all_engines(*, gold_path: " PATH ", gate_path: " PATH ", gold_module: str, "
              "gate_module: str, ports: object | None = None, clock_port: str = 'clk', reset_port: str = 'reset_n', "
              "reset_active_low: bool = True, ebmc_bound: int | float = 32, ebmc_timeout_sec: int | float = 900, "
              "is_combo: bool = False, deps: list[_PathT] | None = None, adaptive_bound: bool = True) "
              "-> PentroveResult"),
      "EBMC bound ladder, yosys equivalence and k-induction on one gold/gate pair.");
  // verify_properties_parallel looks this up by name on the module for its whole-design check,
  // with four positional arguments and `deps` by keyword, and appends the result to the property
  // verdicts. A replacement must accept that call and return one verdict record.
  m.def(
      "_run_yosys_equiv",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
          nb::handle deps) { return pv::run_yosys_equiv(m, gold_path, gate_path, gold_module, gate_module, deps); },
      A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), A("deps") = nb::none(),
      nb::sig("def _run_yosys_equiv(gold_path: " PATH ", gate_path: " PATH ", gold_module: str, gate_module: str, "
              "deps: list[_PathT] | None = None) -> EngineVerdict"),
      "One yosys equivalence run, classified into a verdict.");
  // Runs inside a pool worker, reached from the Python function of the shim, which passes seven
  // positional arguments; none has a default. An ordinary exception in the chain becomes an error
  // verdict in the returned list, so it does not escape as a failed task.
  m.def(
      "_verify_single_property_task",
      [m](nb::handle gold_path_str, nb::handle gate_path_str, nb::handle property_name, nb::handle ebmc_bound,
          nb::handle ebmc_timeout_sec, nb::handle reset_expr, nb::handle is_combo) {
        // The result is the pair (property name, verdict list), and run_pool reads item 1 of it.
        // The list holds one verdict when the bounded check refutes or `is_combo` is true, and two
        // when k-induction also finishes.
        return pv::verify_single_property(m, gold_path_str, gate_path_str, property_name, ebmc_bound,
                                          ebmc_timeout_sec, reset_expr, is_combo);
      },
      A("gold_path_str"), A("gate_path_str"), A("property_name"), A("ebmc_bound"), A("ebmc_timeout_sec"),
      A("reset_expr"), A("is_combo"),
      nb::sig("def _verify_single_property_task(gold_path_str: str, gate_path_str: str, property_name: str, "
              "ebmc_bound: int, ebmc_timeout_sec: int, reset_expr: str | None, is_combo: bool) "
              "-> tuple[str, list[EngineVerdict]]"),
      "The compiled per-property task behind _verify_single_property.");
  // Needs no module, so the function is bound directly. The worker's SIGTERM handler calls it and
  // then exits itself: the kill spares the calling process, which must live long enough to leave
  // with 128 + signum, 143 for SIGTERM (15).
  m.def("_kill_worker_tools", &pv::kill_worker_tools, nb::sig("def _kill_worker_tools() -> None"),
        "Kill every process this one started, and theirs (a pool worker told to end).");
  // `start_env` must be the capsule made by start_env_snapshot; its name is checked, and anything
  // else, None included, raises. On return the `pid`, `sentinel` and `finalizer` of `popen` are
  // set, which multiprocessing relies on to watch and reap the worker.
  m.def("_launch_pool_worker", &pv::launch_pool_worker, A("popen"), A("process"), A("start_env"),
        nb::sig("def _launch_pool_worker(popen: object, process: object, start_env: object) -> None"),
        "Start one pool worker from the call's copy of the environment (the pool's Popen._launch).");
  // With the defaults, ten labelled properties give a pool of 4 and (10 + 4 - 1) / 4 = 3 waves.
  // The time budget is then 3 * (2 * 900) = 5400 seconds plus three worker start allowances;
  // `is_combo` halves the 5400, having one EBMC call per task.
  m.def(
      "verify_properties_parallel",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
          nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low, nb::handle ebmc_bound,
          nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps, nb::handle max_workers) {
        // Beyond the host services, the pool takes `_PoolContext`, `_pool_worker_start`,
        // `_verify_single_property` and `_WORKER_START_SEC` from `m`. They are looked up during
        // the call, so they need to exist once loading is done, not when this binding is made.
        return pv::verify_properties_parallel(m, gold_path, gate_path, gold_module, gate_module, clock_port,
                                              reset_port, reset_active_low, ebmc_bound, ebmc_timeout_sec, is_combo,
                                              deps, max_workers);
      },
      nb::kw_only(), A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), A("clock_port") = "clk",
      A("reset_port") = "reset_n", A("reset_active_low") = true, A("ebmc_bound") = 32, A("ebmc_timeout_sec") = 900,
      A("is_combo") = false, A("deps") = nb::none(), A("max_workers") = 4,
      nb::sig("def verify_properties_parallel(*, gold_path: " PATH ", gate_path: " PATH ", gold_module: str, "
              "gate_module: str, clock_port: str = 'clk', reset_port: str = 'reset_n', reset_active_low: bool = True, "
              "ebmc_bound: int | float = 32, ebmc_timeout_sec: int | float = 900, is_combo: bool = False, "
              "deps: list[_PathT] | None = None, max_workers: int | float = 4) -> PentroveResult"),
      "Per-property EBMC chains on worker processes, then the whole-design yosys check.");
  // The length of this list picks the path in verify_properties_parallel: two or more labels open
  // a pool with one task each, fewer fall back to verify_with_all_engines.
  m.def("extract_property_names", &pv::extract_property_names, A("sv_path"), A("module_name") = "",
        nb::sig("def extract_property_names(sv_path: " PATH ", module_name: str = '') -> list[str]"),
        "Labels of labelled assert/cover/assume property statements, in file order.");
}

}  // namespace

// This body runs in each interpreter that loads the module, spawned pool workers included, so slow
// work added here is paid again per worker and comes out of the pool's time budget.
TARNIS_MODULE(pentrove, m) {
  m.doc() = "Multi-engine verdict gate: EBMC bounded model checking, yosys equivalence and k-induction, "
            "aggregated fail-closed, whole-design or per SVA property on worker processes.";
  // Platform facilities first (regular expressions, child processes, the worker pool and its
  // completion iterator, records, paths), then the host services in their fixed order.
  nb::object re_mod = py::import("re");
  // The results of these imports are dropped on purpose: the aim is that a missing module fails
  // the load instead of a later call. Later imports of the same names come from Python's module
  // cache.
  py::import("subprocess");
  py::import("concurrent.futures");
  py::import("multiprocessing");
  py::import("dataclasses");
  py::import("pathlib");
  // The order decides which ImportError a host sees first when several services are missing.
  py::bind_from(m, "tarnis.security.path_sanitizer",
                {"validate_verilog_identifier", "build_yosys_inc_flags", "sanitize_yosys_path"});
  py::bind_from(m, "tarnis.security.env_allowlist", {"safe_env_for_yosys"});
  py::bind_from(m, "tarnis.verdict_invariants", {"PROVED_VERDICTS", "REFUTED_VERDICTS"});

  // A tuple cannot be edited in place, so a host changes the bounds by replacing the whole
  // attribute. The last one equals the default `ebmc_bound` of 32.
  m.attr("_ADAPTIVE_BOUNDS") = nb::make_tuple(5, 10, 32);
  // Seconds each wave of pool tasks gets, on top of its EBMC time-outs, for a worker to start.
  m.attr("_WORKER_START_SEC") = nb::float_(pv::kWorkerStartAllowanceS);
  // Compiled by Python's own `re`, once per load. MULTILINE lets `^` and `$` match at each line of
  // a source text, not only at its two ends.
  m.attr("_SVA_LABEL_LINE_RE") = re_mod.attr("compile")(pv::kSvaLabelPattern, re_mod.attr("MULTILINE"));

  // Workers send their verdicts back pickled, and pickle normally finds a class by module and
  // name, so the record types must come out the same in the caller and in each worker.
  pv::make_records(m);
  py::def_path_type_var(m);

  def_entry_points(m);

  // This is the live module dictionary, not a copy. What the shim defines becomes a module
  // attribute, and its functions take their `__module__` from the `__name__` held here, which is
  // what pickling them by reference needs.
  nb::dict globals = nb::borrow<nb::dict>(nb::getattr(m, "__dict__"));
  // The same dictionary serves as globals and locals; with separate locals the definitions would
  // land where the shim's own functions could not see them. The shim's imports and class
  // statements run now, and its final `del` is harmless because the classes already hold their
  // bases.
  PyObject* done = PyRun_String(kTaskShim, Py_file_input, globals.ptr(), globals.ptr());
  // A null result means a Python error is set; python_error takes it over, so the load fails with
  // the shim's own exception.
  if (!done) throw nb::python_error();
  // PyRun_String returns a new reference, here to None, which has to be released by hand.
  Py_DECREF(done);

  // Only the public names go in. The underscore ones stay reachable as attributes, which the
  // workers and the lookups on `m` depend on, but a star import leaves them out.
  nb::list all;
  for (const char* n : {"EngineVerdict", "PentroveResult", "verify_with_all_engines", "verify_properties_parallel",
                        "extract_property_names"})
    all.append(n);
  m.attr("__all__") = all;
}
