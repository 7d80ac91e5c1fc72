#include "equiv_script.hpp"

#include <vector>

#include "tarnis/provable_subset.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/yosys_pair.hpp"

namespace tarnis::pentrove::equiv {

// Gold muxes whose select depends on a paired port in equiv_mod (through any logic or flip-flop):
// the gold deciding on one of its own outputs.
const char* const kOutputReadBack =
    "t:$equiv %co:+[Y] w:* %i %co* w:* %i %co:+[S] t:$mux t:$pmux %u %i c:*_gold %i";

std::string script(const std::string& inc_prefix, const std::string& safe_gold, const std::string& safe_gate,
                   const std::string& gold_module, const std::string& gate_module, const std::string& marker,
                   const std::string& shiftx_map, const std::string& select_map) {
  using yosys_pair::kGate;
  using yosys_pair::kGold;
  // Each design is read and prepared on its own and its top renamed (yosys_pair), so a gate
  // that keeps the gold's module name, or a submodule name of the gold, is read as written:
  // read together, one file's module would replace the other's of the same name.
  // Read without -formal: it defines FORMAL, and a gate could hide logic from synthesis
  // behind `ifdef FORMAL. Labelled `assert property` statements still parse under -sv. A blackbox
  // (an empty module is one too) hides what it holds and is refused.
  //
  // proc runs without its closing opt_expr, which folds a shift by an x or z amount into no
  // shift at all. Then the design is flattened, z constants become x, and it must lie in the
  // provable subset (tarnis/provable_subset.hpp): flip-flops on the one rising-edge clock input
  // only (checked once inputs are shared in equiv_mod), no latch, formal-only or unknown cell,
  // no asynchronous reset, set or load (equiv_simple steps one clock). Conflicting drivers and
  // logic loops make equiv_* prove vacuously: `check -assert` refuses them before memory's
  // clean-up can remove the evidence (and again after it), and an input or output driven twice
  // through plain connections shows as a conflict only once the connections are buffer cells
  // (checked on a saved copy). The designs' own assertions take no part. equiv_simple compares
  // next states and never looks at initial values: a design with any (checked after `memory`,
  // which turns memory contents into register initial values) is refused.
  //
  // x (the rule of equivalence checkers): an x of the gold is a don't-care, any gate value
  // matches it; an x of the gate must match for every value. Out-of-range selects and division
  // by zero get an explicit x in both designs (yosys reads a value there), enables and reset
  // values become logic (dffunmap), then every x of the gate becomes a free signal, while the
  // gold's stay x for `equiv_simple -undef`, which proves a bit where the gold is x or equal.
  // Verilog takes the else branch of `if (x)`, a defined value the solver would read as x: every
  // mux select of the gold that is x becomes a free choice first, so the gate must match each
  // branch.
  //
  // Registers: equiv_make pairs equally named signals and makes both designs read one value
  // for each pair from then on, and `-short` (without it yosys 0.23 never steps back through a
  // flip-flop, so even a pipeline stage fails) takes such a shared value as defined. A register
  // paired that way would be assumed to start equal in both designs and never x: the proof
  // would hold only from states where they already agree. So only ports are paired (the gate's
  // other names are made private), and a gold that decides (a mux select) on one of its own
  // outputs, through any logic or flip-flop, is refused: every register then starts anywhere
  // (x included) on each side, and a register output is proved only when its next state is the
  // same function of the inputs and of the outputs read as data (a pipeline stage, with or
  // without enable or synchronous reset, or a counter that adds to its own output). The shared
  // ports are the only values `-short` takes as defined.
  const std::string prepare = std::string("select -assert-none =A:blackbox =A:whitebox; proc -noopt; ") +
                              provable::kZAsX +
                              "; flatten; check -assert; design -save tarnis_unbuffered; insbuf; check -assert; "
                              "design -load tarnis_unbuffered; memory; check -assert; chformal -remove; opt_clean; " +
                              provable::cell_rules() + "; select -assert-none a:init; ";
  auto side = [&](const std::string& file, const std::string& module) {
    return yosys_pair::Side{"read_verilog -sv " + inc_prefix + "\"" + file + "\"", module,
                            prepare + provable::lower_x(shiftx_map) + "; dffunmap"};
  };
  const std::string gate = kGate, gold = kGold;
  const std::vector<std::string> cmds = {
      yosys_pair::load_apart(side(safe_gold, gold_module), side(safe_gate, gate_module)),
      // equiv_make pairs ports by name alone: `miter -equiv` (on a scratch copy) first requires
      // the same port names, widths and directions.
      "design -save tarnis_ports",
      "miter -equiv " + gold + " " + gate + " tarnis_port_check",
      "design -load tarnis_ports",
      "setundef -anyseq " + gate,
      provable::free_unknown_selects(select_map, gold),
      "rename -hide " + gate + "/* " + gate + "/x:* %d",
      "equiv_make " + gold + " " + gate + " equiv_mod",
      "hierarchy -top equiv_mod",
      std::string("select -assert-none ") + kOutputReadBack,
      "design -save tarnis_equiv",
      "opt_clean",
      provable::clock_rules(""),
      "design -load tarnis_equiv",
      "equiv_simple -undef -short",
      "log " + marker,
      "equiv_status -assert",
  };
  std::string out;
  for (const std::string& c : cmds) out += (out.empty() ? "" : "; ") + c;
  return out;
}

std::optional<std::string> refusal(const std::string& transcript) {
  if (auto outside = provable::violation(transcript)) return outside;
  if (text::contains(transcript, std::string("ERROR: Assertion failed: selection is not empty: ") + kOutputReadBack + "\n") ||
      text::endswith(transcript, std::string("ERROR: Assertion failed: selection is not empty: ") + kOutputReadBack))
    return std::string("a design reads one of its own outputs: the yosys engine proves a register only as a pipeline "
                       "stage, never through its own earlier value");
  return std::nullopt;
}

std::string fresh_marker() { return text::random_token("tarnis_equiv_status_"); }

std::string status_log(const std::string& out, const std::string& marker) {
  // The script line itself is echoed at the start ("log <marker>"), never as a line of its own.
  std::string line = "\n" + marker + "\n";
  size_t at = out.rfind(line);
  if (at == std::string::npos) {
    if (!text::startswith(out, marker + "\n")) return "";
    return out.substr(marker.size() + 1);
  }
  return out.substr(at + line.size());
}

bool status_proves(const std::string& status) {
  static const re::Regex found(R"(^Found (\d+) \$equiv cells in equiv_mod:)", re::MULTILINE);
  static const re::Regex unproven(R"(^\s*Of those cells \d+ are proven and 0 are unproven\.)", re::MULTILINE);
  auto m = found.search(status);
  if (!m) return false;
  std::string n = m->str(1);
  if (n.find_first_not_of('0') == std::string::npos) return false;  // no equivalence cell at all
  return unproven.search(status).has_value();
}

Outcome classify(int exit_code, const std::string& out, const std::string& err, const std::string& marker) {
  if (exit_code == 0) {
    // Success words count only in equiv_status's own output, and only when it judged cells.
    std::string status = status_log(out, marker);
    bool marked = text::contains(status, "Verified") || text::contains(text::lower(status), "proven");
    if (marked && status_proves(status)) return {Verdict::Proved, Outcome::Detail::Passed};
    return {Verdict::Inconclusive, Outcome::Detail::StdoutTail};
  }
  if (text::contains(text::upper(out + err), "NOT EQUIVALENT")) return {Verdict::Refuted, Outcome::Detail::ErrTail};
  return {Verdict::Error, Outcome::Detail::ErrTail};
}

}  // namespace tarnis::pentrove::equiv
