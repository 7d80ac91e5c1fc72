// The per-property check: one EBMC chain per labelled SVA property of the gate, each a task on
// a pool of worker processes, then the whole-design yosys check in the calling process.
//
// Workers are fresh interpreters ("spawn"), never forks: the caller may hold threads and locks
// (a heartbeat, the GIL released around a child) that a forked copy would inherit stuck. Each
// worker loads this module by its path and runs `_verify_single_property` by name.
#include <vector>

#include "pentrove.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/py.hpp"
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

}  // namespace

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

  nb::object futures_mod = py::import("concurrent.futures");
  nb::object context = py::import("multiprocessing").attr("get_context")("spawn");
  nb::object pool = futures_mod.attr("ProcessPoolExecutor")(nb::arg("max_workers") = nb::int_(pool_size),
                                                            nb::arg("mp_context") = context);
  nb::list combined;
  try {
    nb::object task = m.attr("_verify_single_property");
    nb::str gold_text(gold), gate_text(gate);
    nb::list submitted;
    for (nb::handle name : names)
      submitted.append(pool.attr("submit")(task, gold_text, gate_text, name, nb::int_(bound), nb::int_(timeout),
                                           reset_obj, nb::bool_(combo)));
    for (nb::handle done : futures_mod.attr("as_completed")(submitted)) {
      nb::object pair = done.attr("result")();
      nb::object task_verdicts = pair[1];
      for (nb::handle v : task_verdicts) combined.append(v);
    }
  } catch (...) {
    // An error escaping a task (a dead worker, an interrupt): close the pool, drop everything.
    // Tasks not yet started are cancelled; their results would be dropped anyway.
    try {
      pool.attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
    } catch (...) {
    }
    throw;
  }
  pool.attr("shutdown")(nb::arg("wait") = true);

  combined.append(m.attr("_run_yosys_equiv")(gold, gate, gold_module, gate_module, nb::arg("deps") = dep_list));
  std::string aggregate = aggregate_engine_verdicts(m, combined);
  nb::tuple obligations = build_obligations(combined);
  return pentrove_result(m, combined, aggregate, combo, obligations);
}

}  // namespace tarnis::pentrove
