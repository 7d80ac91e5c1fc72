#include "equiv_script.hpp"

#include <random>
#include <vector>

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::pentrove::equiv {

std::string script(const std::string& inc_prefix, const std::string& safe_gold, const std::string& safe_gate,
                   const std::string& gold_module, const std::string& gate_module, const std::string& marker) {
  // Read without -formal: it defines FORMAL, and a gate could hide logic from synthesis
  // behind `ifdef FORMAL. Labelled `assert property` statements still parse under -sv.
  // equiv_make refuses processes and memories, so proc and memory run first. Conflicting
  // drivers and logic loops make equiv_* prove vacuously: `check -assert` refuses them before
  // memory's clean-up can remove the evidence (and again after it), and an input or output
  // driven twice through plain connections shows as a conflict only once the connections are
  // buffer cells (checked on a saved copy). The designs' own assertions take no part. An x
  // constant is whatever synthesis makes of it, while $equiv reads it as "any value will do":
  // each becomes a free signal, so a proof holds for every value it can take. Formal-only cells
  // ($initstate, $anyconst, ...) are no circuit, and $equiv reads $initstate as constant 0:
  // a design holding one is refused before any of those free signals exist. equiv_make pairs
  // ports by name alone (a gate output named like a gold input would drive that input), so
  // `miter -equiv` on a scratch copy first requires the same port names, widths and directions.
  // equiv_simple compares next states and never looks at initial values (a register starting
  // at 1 where the gold's starts at 0 is "proven"): a design with any (checked after `memory`,
  // which turns memory contents into register initial values) is refused.
  // equiv_simple steps every flip-flop once per step whatever its clock or edge, so the two
  // designs together (inputs shared in equiv_mod, aliases merged on a scratch copy) may hold
  // flip-flops on one rising-edge clock net only: no falling edge, other or gated clock,
  // global-clock flip-flop or latch.
  // equiv_simple runs with -undef: without it an x that yosys makes itself (an out-of-range
  // select of the gate) is read as a defined value and matches the gold. A gold x is then a
  // don't-care, but x propagation is pessimistic (x ^ x stays x although every circuit gives
  // 0), so the gold's out-of-range selects are given one value (0) instead: stricter, and sound.
  // Read together, a gold module the gold file only instantiates would take the gate file's
  // definition of that name (equiv_simple then matches the two instances of it): the gold
  // must elaborate from its own file first, without blackbox modules (an empty one is one too),
  // which a later definition of the same name would silently replace. Division by zero is x
  // too, and cannot be made a free value: a gold divider whose divisor is a signal (not folded
  // to a constant) is refused.
  const std::vector<std::string> cmds = {
      "read_verilog -sv " + inc_prefix + "\"" + safe_gold + "\"",
      "hierarchy -check -top " + gold_module,
      "select -assert-none =A:blackbox =A:whitebox",
      "proc",
      "opt_expr",
      "opt_clean",
      "select -assert-none t:$div t:$mod t:$divfloor t:$modfloor %u %u %u %ci:+[B] w:* %i",
      "design -reset",
      "read_verilog -sv " + inc_prefix + "\"" + safe_gold + "\" \"" + safe_gate + "\"",
      "proc",
      "check -assert",
      "design -save tarnis_unbuffered",
      "insbuf",
      "check -assert",
      "design -load tarnis_unbuffered",
      "memory",
      "check -assert",
      "select -assert-none t:$initstate t:$anyconst t:$anyseq t:$allconst t:$allseq t:$anyinit",
      "select -assert-none a:init",
      "design -save tarnis_ports",
      "miter -equiv " + gold_module + " " + gate_module + " tarnis_port_check",
      "design -load tarnis_ports",
      "chformal -remove",
      "setundef -anyseq",
      "chtype -set $shift " + gold_module + "/t:$shiftx",
      "equiv_make " + gold_module + " " + gate_module + " equiv_mod",
      "hierarchy -top equiv_mod",
      "design -save tarnis_equiv",
      "opt_clean",
      "select -assert-none t:$*latch* t:$sr t:$ff t:$_FF_ t:$_SR_*",
      "select -assert-none r:CLK_POLARITY<1",
      "select -assert-max 1 r:CLK_POLARITY %x:+[CLK] w:* %i",
      "design -load tarnis_equiv",
      "equiv_simple -undef",
      "log " + marker,
      "equiv_status -assert",
  };
  std::string out;
  for (const std::string& c : cmds) out += (out.empty() ? "" : "; ") + c;
  return out;
}

std::string fresh_marker() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string m = "tarnis_equiv_status_";
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    for (int k = 0; k < 8; ++k) m += hex[(v >> (4 * k)) & 0xf];
  }
  return m;
}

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
