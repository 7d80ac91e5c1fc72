// The whole-design check: EBMC bounded model checking over an escalating ladder of bounds, the
// yosys equivalence engine, then EBMC k-induction for sequential blocks. Every EBMC failure
// becomes an "ERROR" verdict of its engine; a refutation ends the check at once.
#include <algorithm>
#include <string>
#include <vector>

#include "pentrove.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/py.hpp"
#include "tarnis/verdicts.hpp"

namespace tarnis::pentrove {
namespace {

// Runs up to three engines over one gold and gate pair and gathers their verdicts in a single
// list, from which the obligations and the final result are built. Arguments are converted first,
// so a bad one raises to the caller instead of becoming a verdict. The EBMC ladder runs next and
// passes on three things: its verdict, whether the pair was refuted, and the imported verify
// function that k-induction uses again. A refutation fills the other two places with skipped
// entries and returns; otherwise yosys runs, then k-induction for sequential blocks, and the
// verdicts are aggregated.
nb::object text_or_none(const std::optional<std::string>& s) {
  return s ? nb::object(py::to_str(*s)) : nb::none();
}

// Bounds 5, 10, 32 (or `bound` alone), always holding `bound`: a proof ends there at the latest.
std::vector<long long> ladder(nb::handle m, bool adaptive, long long bound) {
  std::vector<long long> rungs;
  if (adaptive) {
    for (nb::handle b : m.attr("_ADAPTIVE_BOUNDS")) rungs.push_back(py::require_number_as_int(b, "_ADAPTIVE_BOUNDS item"));
  } else {
    rungs.push_back(bound);
  }
  // Sorting puts an added bound in its place: bound 7 gives 5, 7, 10, 32, where a proof at 7 ends
  // the climb and 10 is not run.
  if (std::find(rungs.begin(), rungs.end(), bound) == rungs.end()) {
    rungs.push_back(bound);
    std::sort(rungs.begin(), rungs.end());
  }
  return rungs;
}

// Shared by the ladder and k-induction, which differ only in bound and mode. A Python error passes
// straight through, so call it inside catch_ordinary.
nb::object ebmc_call(nb::handle verify, const nb::list& designs, long long bound, const char* mode,
                     const std::optional<std::string>& reset, long long timeout) {
  return verify(designs, nb::arg("top_module") = "sec_miter", nb::arg("bound") = nb::int_(bound),
                nb::arg("mode") = mode, nb::arg("reset_expr") = text_or_none(reset),
                nb::arg("timeout_sec") = nb::int_(timeout));
}

}  // namespace

nb::object verify_with_all_engines(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                   nb::handle gate_module, nb::handle /*ports*/, nb::handle clock_port,
                                   nb::handle reset_port, nb::handle reset_active_low, nb::handle ebmc_bound,
                                   nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps,
                                   nb::handle adaptive_bound) {
  CommonArgs args = check_common_args(gold_path, gate_path, gold_module, gate_module, clock_port, reset_port,
                                      reset_active_low, ebmc_bound, ebmc_timeout_sec, is_combo, deps);
  long long bound = args.ebmc_bound;
  long long timeout = args.ebmc_timeout_sec;
  bool combo = args.is_combo;
  bool adaptive = py::truthy(adaptive_bound);

  nb::object gold = py::make_path(args.gold);
  nb::object gate = py::make_path(args.gate);
  nb::object dep_list = args.deps;
  nb::list verdicts;
  std::vector<long long> rungs = ladder(m, adaptive, bound);
  // Computed once so that both EBMC modes are given the same reset expression; an empty optional
  // reaches EBMC as None.
  std::optional<std::string> reset = reset_expression(combo, args.reset_port, args.reset_active_low);
  bool refuted = false;

  // Stays invalid when the import in the ladder fails; the k-induction step tests for that.
  nb::object verify;
  std::string verify_missing;
  nb::list designs;
  // EBMC is handed only the two designs. The dependencies go to yosys, and their folders to the
  // simulation that checks a refutation.
  designs.append(nb::str(gold));
  designs.append(nb::str(gate));

  const std::string args_gold = py::require_path(args.gold, "gold_path");
  const std::string args_gate = py::require_path(args.gate, "gate_path");
  nb::list deps_list;
  if (!args.deps.is_none()) deps_list = nb::list(args.deps);
  // A return inside this lambda leaves only the ladder, so its outcome travels through the
  // captured verify, verdicts and refuted.
  auto ladder_error = py::catch_ordinary([&] {
    verify = py::from_import("tarnis.ebmc", "verify");
    for (long long rung : rungs) {
      // Timed per rung: the verdict carries the time of the deciding rung, without earlier rungs
      // or the confirming simulation.
      double t0 = clock::monotonic_seconds();
      nb::object result = ebmc_call(verify, designs, rung, "bmc", reset, timeout);
      double elapsed = clock::monotonic_seconds() - t0;
      std::string at = std::to_string(rung);
      if (py::truthy(result.attr("refuted"))) {
        // A refutation stands only where simulation of the source texts shows it: otherwise the
        // rung is inconclusive, with the reason.
        std::vector<std::string> read_files = {args_gold, args_gate};
        for (nb::handle d : deps_list) read_files.push_back(py::require_path(d, "deps item"));
        std::optional<std::pair<std::string, bool>> named;
        if (!combo) named = std::make_pair(args.reset_port, args.reset_active_low);
        // A returned text is the reason for withholding the refutation; an empty optional means
        // the simulation showed it. After a withheld one refuted stays false, so the other engines
        // still run.
        if (auto why = refutation_withheld("ebmc_bmc", args_gold, args_gate, gold_module, gate_module, read_files,
                                           named, {})) {
          verdicts.append(engine_verdict(m, "ebmc_bmc", verdict::kInconclusive,
                                         py::to_str("inconclusive at bound=" + at + ": " + *why), elapsed));
          return;
        }
        verdicts.append(engine_verdict(m, "ebmc_bmc", verdict::kRefuted, py::to_str("refuted at bound=" + at), elapsed));
        refuted = true;
        return;
      }
      if (py::truthy(result.attr("proved"))) {
        // A proof below the requested bound only allows the next rung. With bound 10, a proof at 5
        // leaves no verdict, one at 10 is recorded, and 32 is not reached.
        if (!adaptive || rung >= bound) {
          verdicts.append(engine_verdict(m, "ebmc_bmc", verdict::kProved, py::to_str("proved at bound=" + at), elapsed));
          return;
        }
        continue;
      }
      // The verdict's text is fixed; EBMC's own reason (a reset port it cannot bind, a design it
      // refuses) says what to fix, so it goes to the log.
      std::string why = engine_reason(result);
      if (!why.empty())
        py::logger("tarnis.pentrove").attr("warning")("ebmc_bmc inconclusive at bound=%s: %s", py::to_str(at),
                                                      py::to_str(why));
      // An inconclusive rung ends the climb: after a proof at 5, an inconclusive 10 is the
      // recorded verdict and higher bounds are not tried.
      verdicts.append(engine_verdict(m, "ebmc_bmc", verdict::kInconclusive, py::to_str("inconclusive at bound=" + at),
                                     elapsed));
      return;
    }
  });
  if (ladder_error) {
    // What earlier rungs proved is dropped with the error: one "ebmc_bmc" verdict per call.
    refuted = false;
    // Kept only when the import itself failed. After a later error verify is still usable, and
    // k-induction makes its own attempt.
    if (!verify.is_valid()) verify_missing = ladder_error->text;
    verdicts.append(engine_verdict(m, "ebmc_bmc", verdict::kError, py::to_str(error_detail(ladder_error->text)), 0.0));
  }

  if (refuted) {
    nb::str why("skipped: BMC refuted");
    // The skipped entries keep the list at one verdict per engine, in the same order as a full
    // run.
    verdicts.append(engine_verdict(m, "yosys_equiv", kSkipped, why, 0.0));
    verdicts.append(engine_verdict(m, "ebmc_kinduction", kSkipped, why, 0.0));
    nb::tuple obligations = build_obligations(verdicts);
    return pentrove_result(m, verdicts, verdict::kRefuted, combo, obligations);
  }

  {
    // The engine's parameters have no place for a reset, so this guard holds it for the thread
    // during the call. The enclosing braces end its life right after, and its destructor restores
    // the former value even if the call throws.
    RefereeReset named(args.reset_port, args.reset_active_low);
    verdicts.append(m.attr("_run_yosys_equiv")(gold, gate, gold_module, gate_module, nb::arg("deps") = dep_list));
  }

  if (!combo) {
    double t0 = 0;
    auto err = py::catch_ordinary([&] {
      if (!verify.is_valid()) {
        std::string msg = "EBMC entry tarnis.ebmc.verify is unavailable: " + verify_missing;
        // The Python error must be set before python_error is constructed, which takes over the
        // pending error. catch_ordinary then turns it into this engine's ERROR verdict.
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        throw nb::python_error();
      }
      t0 = clock::monotonic_seconds();
      // Runs once at the requested bound, whatever rung the ladder stopped at.
      nb::object result = ebmc_call(verify, designs, bound, "k_induction", reset, timeout);
      double elapsed = clock::monotonic_seconds() - t0;
      // Only a proof is read from the result; every other outcome is inconclusive, so this step
      // never refutes.
      bool proved = py::truthy(result.attr("proved"));
      verdicts.append(engine_verdict(m, "ebmc_kinduction", proved ? verdict::kProved : verdict::kInconclusive, nb::str(""), elapsed));
    });
    if (err) verdicts.append(engine_verdict(m, "ebmc_kinduction", verdict::kError, py::to_str(error_detail(err->text)), 0.0));
  } else {
    verdicts.append(engine_verdict(m, "ebmc_kinduction", kSkipped, nb::str("combo block"), 0.0));
  }

  std::string aggregate = aggregate_engine_verdicts(m, verdicts);
  nb::tuple obligations = build_obligations(verdicts);
  return pentrove_result(m, verdicts, aggregate, combo, obligations);
}

}  // namespace tarnis::pentrove
