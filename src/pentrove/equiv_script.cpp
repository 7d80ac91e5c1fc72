#include "equiv_script.hpp"

#include <vector>

#include "tarnis/provable_subset.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::pentrove::equiv {

std::string script(const std::string& inc_prefix, const std::string& safe_gold, const std::string& safe_gate,
                   const std::string& gold_module, const std::string& gate_module, const std::string& marker,
                   const std::string& shiftx_map) {
  // Read without -formal: it defines FORMAL, and a gate could hide logic from synthesis
  // behind `ifdef FORMAL. Labelled `assert property` statements still parse under -sv.
  // Read together, a gold module the gold file only instantiates would take the gate file's
  // definition of that name: the gold must elaborate from its own file first, without blackbox
  // modules (an empty one is one too), which a later definition of the same name would replace.
  //
  // proc runs without its closing opt_expr, which folds a shift by an x or z amount into no
  // shift at all. Then both designs are flattened, z constants become x, and both must lie in the provable
  // subset (tarnis/provable_subset.hpp): flip-flops on the one rising-edge clock input only
  // (checked once inputs are shared in equiv_mod), no latch, formal-only or unknown cell, no
  // division by a signal. Conflicting drivers and logic loops make equiv_* prove vacuously:
  // `check -assert` refuses them before memory's clean-up can remove the evidence (and again
  // after it), and an input or output driven twice through plain connections shows as a
  // conflict only once the connections are buffer cells (checked on a saved copy). The designs'
  // own assertions take no part. equiv_make pairs ports by name alone, so `miter -equiv` on a
  // scratch copy first requires the same port names, widths and directions. equiv_simple
  // compares next states and never looks at initial values: a design with any (checked after
  // `memory`, which turns memory contents into register initial values) is refused.
  //
  // x: every x constant of both designs becomes a free signal (a proof then holds for every
  // value synthesis could pick), and so does each x a gate's out-of-range select can give
  // (made explicit first: yosys's own lowering would pick a value). The gold's out-of-range
  // selects read 0 instead: stricter, and sound. With every x explicit and freed, equiv_simple
  // runs two-valued, so plain rewrites (a case-statement mux against its and-or form) prove.
  // Asynchronous resets and sets are read as synchronous to the clock (async2sync), as by the
  // other one-clock engines, and reset values and enables become logic (dffunmap) before x is
  // freed, so an x reset value is free too, not a constant the solver reads as 0.
  const std::vector<std::string> cmds = {
      "read_verilog -sv " + inc_prefix + "\"" + safe_gold + "\"",
      "hierarchy -check -top " + gold_module,
      "select -assert-none =A:blackbox =A:whitebox",
      "design -reset",
      "read_verilog -sv " + inc_prefix + "\"" + safe_gold + "\" \"" + safe_gate + "\"",
      "hierarchy -check",
      "proc -noopt",
      provable::kZAsX,
      "flatten",
      "check -assert",
      "design -save tarnis_unbuffered",
      "insbuf",
      "check -assert",
      "design -load tarnis_unbuffered",
      "memory",
      "check -assert",
      "chformal -remove",
      "opt_clean",
      provable::cell_rules(),
      "select -assert-none a:init",
      "design -save tarnis_ports",
      "miter -equiv " + gold_module + " " + gate_module + " tarnis_port_check",
      "design -load tarnis_ports",
      "techmap -map \"" + shiftx_map + "\" " + gate_module + "/t:$shiftx",
      "chtype -set $shift " + gold_module + "/t:$shiftx",
      "equiv_make " + gold_module + " " + gate_module + " equiv_mod",
      "hierarchy -top equiv_mod",
      "design -save tarnis_equiv",
      "opt_clean",
      provable::clock_rules(""),
      "design -load tarnis_equiv",
      "async2sync",
      "dffunmap",
      "setundef -anyseq",
      "equiv_simple",
      "log " + marker,
      "equiv_status -assert",
  };
  std::string out;
  for (const std::string& c : cmds) out += (out.empty() ? "" : "; ") + c;
  return out;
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
