// tarnis.sec.closed_loop.pentrove: the multi-engine verdict gate. Entry points take the Python
// values as the bindings received them; module.cpp only declares the signatures.
#pragma once
#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <vector>
#include <string>
#include <utility>

namespace tarnis::pentrove {

namespace nb = nanobind;

// Functions that read host names bound at load, the records or other entry points take the
// module (`m`) first and look the names up on it at each call, so a host or a test can replace
// them.

inline constexpr const char* kSkipped = "SKIPPED";


// records.cpp
void make_records(nb::module_& m);
nb::object engine_verdict(nb::handle m, const std::string& engine, const std::string& verdict, nb::handle detail,
                          double elapsed_sec);
std::string aggregate_engine_verdicts(nb::handle m, nb::handle verdicts);
// One host obligation per verdict that is not "SKIPPED"; classify_obligation is imported now.
nb::tuple build_obligations(nb::handle verdicts);
nb::object pentrove_result(nb::handle m, nb::handle verdicts, const std::string& aggregate, bool is_combo, nb::handle obligations);

// The first 200 characters of an error's text.
std::string error_detail(const std::string& text);
// An EBMC result's own `detail` text when it has one (cut as error_detail cuts), else "".
std::string engine_reason(nb::handle result);
// "!" + reset_port, reset_port, or nothing for a combinational block.
std::optional<std::string> reset_expression(bool is_combo, const std::string& reset_port, bool active_low);

// The argument checks both entry points share, in their order; raise TypeError naming the argument.
struct CommonArgs {
  // The designs and dependency list (none, or a list) with every path made absolute against the
  // caller's working directory: the engines run in folders of their own.
  nb::object gold, gate, deps;
  std::string reset_port;
  bool reset_active_low;
  long long ebmc_bound, ebmc_timeout_sec;
  bool is_combo;
};
CommonArgs check_common_args(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                             nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
                             nb::handle ebmc_bound, nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps);

// whole_design.cpp
nb::object verify_with_all_engines(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                   nb::handle gate_module, nb::handle ports, nb::handle clock_port,
                                   nb::handle reset_port, nb::handle reset_active_low, nb::handle ebmc_bound,
                                   nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps,
                                   nb::handle adaptive_bound);

// yosys_equiv.cpp
// The reset an entry point was given, for the yosys engine's referee run (the engine's own
// signature names none): set on this thread while the entry point calls `_run_yosys_equiv`.
class RefereeReset {
 public:
  RefereeReset(const std::string& port, bool active_low);
  ~RefereeReset();
  RefereeReset(const RefereeReset&) = delete;
  RefereeReset& operator=(const RefereeReset&) = delete;

 private:
  std::optional<std::pair<std::string, bool>> saved_;
};
// Why an engine's refutation of gold against gate does not stand, or nothing when simulation of
// the source texts shows it (sim_referee::confirm_refutation: a pair without state on the
// counterexample's vector, one with state from the reset). `gold`, `gate`: absolute paths;
// `read_files` every file the engine read (their folders are include folders); module names that
// are not text withhold. The simulation's trace goes to the log, naming `engine`.
std::optional<std::string> refutation_withheld(const std::string& engine, const std::string& gold,
                                               const std::string& gate, nb::handle gold_module, nb::handle gate_module,
                                               const std::vector<std::string>& read_files,
                                               const std::optional<std::pair<std::string, bool>>& reset,
                                               const std::map<std::string, std::string>& env);
nb::object run_yosys_equiv(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                           nb::handle deps);

// parallel.cpp
// The per-property pool's time budget: every wave of tasks gets its EBMC time-outs plus this
// (the module's `_WORKER_START_SEC`, read at each call) for a spawned worker to start.
inline constexpr double kWorkerStartAllowanceS = 60.0;
nb::tuple verify_single_property(nb::handle m, nb::handle gold_path_str, nb::handle gate_path_str, nb::handle property_name,
                                 nb::handle ebmc_bound, nb::handle ebmc_timeout_sec, nb::handle reset_expr,
                                 nb::handle is_combo);
nb::object verify_properties_parallel(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                      nb::handle gate_module, nb::handle clock_port, nb::handle reset_port,
                                      nb::handle reset_active_low, nb::handle ebmc_bound, nb::handle ebmc_timeout_sec,
                                      nb::handle is_combo, nb::handle deps, nb::handle max_workers);
// Kills every process this one started and their descendants (a pool worker told to end: its
// tools run in sessions of their own and would outlive it with no time-out).
void kill_worker_tools();
// Starts one pool worker for `popen` (the pool's Popen: `_launch`), as Python's spawn does but
// from `start_env` (the call's copy of the environment) and without the caller's main module.
void launch_pool_worker(nb::handle popen, nb::handle process, nb::handle start_env);

// property_names.cpp
extern const char* const kSvaLabelPattern;
nb::list extract_property_names(nb::handle sv_path, nb::handle module_name);

}  // namespace tarnis::pentrove
