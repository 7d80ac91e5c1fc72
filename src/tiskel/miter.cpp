#include "miter.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tarnis/provable_subset.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/trace_text.hpp"

namespace tarnis::tiskel {

std::string ports_script(const std::string& source, const std::string& module, const std::string& json_out) {
  // FORMAL stays undefined (yosys defines it even for -DFORMAL=0): the ports read here must be
  // those of the design that synthesis sees.
  return "read_verilog -sv \"" + source + "\"; hierarchy -check -top " + module + "; proc; write_json \"" +
         json_out + "\"";
}

std::string rename_script(const std::string& source, const std::string& module, const std::string& label,
                          const std::string& clk, const std::string& shiftx_map, const std::string& async_list,
                          const std::string& out) {
  // Without asynchronous controls the job runs with "multiclock off": every flip-flop, and
  // every memory port, then steps once per model step whatever clock or edge it is on. The
  // design must lie in the provable subset (tarnis/provable_subset.hpp) with `clk` as its one
  // clock, checked on a flattened scratch copy with memories mapped to flip-flops, so that
  // submodule flip-flops and memory write ports count too. keep_hierarchy is dropped there: a
  // cell left unflattened (a blackbox) hides what it holds and is refused with the rest. The
  // flip-flops with an asynchronous control are listed in `async_list`: with any of them the job
  // runs "multiclock on", where the clock is an input and a control acts between its edges. The
  // list path is an option value and stands unquoted (yosys keeps quotes there): job_path_safe.
  std::string check = "design -save tarnis_unflat; setattr -mod -unset keep_hierarchy; "
                      "setattr -unset keep_hierarchy; flatten; hierarchy -top " + module + "; memory; " +
                      provable::rules(clk, "", /*allow_async=*/true) + "; tee -q -o " + async_list +
                      " select -list " + provable::async_storage() + "; design -load tarnis_unflat; ";
  // Read without FORMAL defined, so a gate cannot hide logic from synthesis behind
  // `ifdef FORMAL; and the designs' own formal statements are removed, so only the miter's
  // assertions and its reset assumption reach the engine.
  // A design with conflicting drivers, a logic loop or an input it drives itself pins or
  // garbles nets the miter shares (a driven reset input contradicts the reset assumption, and
  // every assertion then holds vacuously): `check -assert` refuses it, before opt_clean can hide
  // the evidence, and again with connections as buffer cells, the only form in which a driven
  // input shows as a second driver.
  std::string drivers = "check -assert; design -save tarnis_unbuffered; insbuf; check -assert; "
                        "design -load tarnis_unbuffered; ";
  // proc runs without its closing opt_expr, which folds a shift by an x or z amount into no
  // shift; z constants then become x. The job's flow makes x constants free signals, but the x
  // an out-of-range select ($shiftx) or a division by zero gives would reach the engine as some
  // fixed value: they are lowered here with explicit x constants, so a proof holds for each
  // value synthesis could pick.
  std::string free_x = provable::lower_x(shiftx_map) + "; ";
  return "read_verilog -sv \"" + source + "\"; hierarchy -top " + module + "; proc -noopt; " + provable::kZAsX +
         "; " + drivers + "chformal -remove; opt_clean; " + check + free_x + "rename " + module + " _tarnis_" +
         label + "_impl; write_verilog \"" + out + "\"";
}

bool drivers_refused(const std::string& transcript) {
  static const re::Regex failed(R"(^ERROR: Found \d+ problems in 'check -assert'\.)", re::MULTILINE);
  return failed.search(transcript).has_value();
}

std::string observational_miter(const std::vector<MiterPort>& ports, const std::string& clk, const std::string& rst,
                                bool rst_active_low, bool every_step) {
  std::vector<const MiterPort*> ins, outs;
  for (const MiterPort& p : ports) {
    if (p.direction == "input") ins.push_back(&p);
    else if (p.direction == "output") outs.push_back(&p);
  }
  auto join = [](const std::vector<const MiterPort*>& v, const char* sep, auto&& piece) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += sep;
      s += piece(*v[i]);
    }
    return s;
  };
  std::string in_decls = join(ins, ",\n", [](const MiterPort& p) { return "  input wire [" + p.range_top + ":0] " + p.name; });
  std::string out_wires = join(outs, "\n", [](const MiterPort& p) {
    return "  wire [" + p.range_top + ":0] " + p.name + "_gold, " + p.name + "_gate;";
  });
  std::string in_conns = join(ins, ", ", [](const MiterPort& p) { return "." + p.name + "(" + p.name + ")"; });
  std::string gold_outs = join(outs, ", ", [](const MiterPort& p) { return "." + p.name + "(" + p.name + "_gold)"; });
  std::string gate_outs = join(outs, ", ", [](const MiterPort& p) { return "." + p.name + "(" + p.name + "_gate)"; });
  std::string asserts = join(outs, "\n", [](const MiterPort& p) {
    return "      assert (" + p.name + "_gold == " + p.name + "_gate);";
  });
  std::string sep = outs.empty() ? "" : ", ";
  std::string asserted = rst_active_low ? "1'b0" : "1'b1";

  std::string t;
  t += "// Auto-generated observational equivalence miter (tarnis ZEL-1943).\nmodule _tarnis_seq_miter (\n";
  t += in_decls;
  t += "\n);\n";
  t += out_wires;
  t += "\n\n  _tarnis_gold_impl gold_i (";
  t += in_conns + sep + gold_outs;
  t += ");\n  _tarnis_gate_impl gate_i (";
  t += in_conns + sep + gate_outs;
  t += ");\n\n  // Normalize initial state: registers start symbolic and INDEPENDENT\n"
       "  // between the two instances, so force the shared reset asserted until\n"
       "  // the first clock edge has passed.\n  reg f_started = 1'b0;\n  always @(posedge ";
  t += clk;
  t += ") f_started <= 1'b1;\n  always @(*) if (!f_started) assume (";
  t += rst + " == " + asserted;
  if (every_step) {
    // The clock is an input of the model: outputs are compared at every step, so a control
    // that acts between two edges shows.
    t += ");\n\n  always @(*) begin\n    if (f_started) begin\n";
  } else {
    t += ");\n\n  always @(posedge ";
    t += clk;
    t += ") begin\n    if (f_started) begin\n";
  }
  t += asserts;
  t += "\n    end\n  end\nendmodule\n";
  return t;
}

std::optional<std::string> miter_name_problem(const std::vector<std::string>& inputs,
                                              const std::vector<std::string>& outputs, const std::string& clk,
                                              const std::string& rst) {
  // Names are written into the miter as they are: anything but a plain identifier (an escaped
  // one from a gate, say) could change the miter's text.
  static const re::Regex plain("[A-Za-z_][A-Za-z0-9_$]*");
  auto check = [&](const std::string& what, const std::string& name) -> std::optional<std::string> {
    if (!plain.fullmatch(name))
      return what + " name \"" + name + "\" is not a plain Verilog identifier; it cannot be written into the miter";
    return std::nullopt;
  };
  for (const auto& n : inputs)
    if (auto p = check("port", n)) return p;
  for (const auto& n : outputs)
    if (auto p = check("port", n)) return p;
  if (auto p = check("clock", clk)) return p;
  if (auto p = check("reset", rst)) return p;
  // The miter's reset assumption and clock must act on the designs' shared inputs: any other
  // name (an internal one such as f_started, or an implicit wire) could make the assumption
  // vacuous and every assertion "proved".
  auto is_input = [&](const std::string& n) { return std::find(inputs.begin(), inputs.end(), n) != inputs.end(); };
  if (!is_input(clk)) return "clock \"" + clk + "\" is not an input port of the gold design";
  if (!is_input(rst)) return "reset \"" + rst + "\" is not an input port of the gold design";
  // Names the miter declares itself must not be taken by a port, or a port would alias them.
  std::set<std::string> own = {"f_started", "gold_i", "gate_i", "_tarnis_seq_miter", "_tarnis_gold_impl",
                               "_tarnis_gate_impl"};
  for (const auto& n : outputs) {
    own.insert(n + "_gold");
    own.insert(n + "_gate");
  }
  for (const auto* list : {&inputs, &outputs})
    for (const auto& n : *list)
      if (own.count(n)) return "port name \"" + n + "\" clashes with a name the miter declares";
  return std::nullopt;
}

std::string job_file(const std::string& gold_renamed, const std::string& gate_renamed, const std::string& miter,
                     bool multiclock) {
  return std::string("[tasks]\n"
         "pdr\n"
         "\n"
         "[options]\n"
         "pdr: mode prove\n") +
         (multiclock ? "pdr: multiclock on\n" : "pdr: multiclock off\n") +
         "# No SMT-based counterexample reconstruction: the refutation VERDICT comes\n"
         "# from ABC PDR itself; reconstruction needs an SMT solver (yices) that the\n"
         "# engine image does not ship. Without this, a genuine refutation surfaces\n"
         "# as ERROR instead of FAIL.\n"
         "pdr: aigsmt none\n"
         "\n"
         "[engines]\n"
         "pdr: abc pdr\n"
         "\n"
         "[script]\n"
         "read_verilog -formal " +
         gold_renamed + "\nread_verilog -formal " + gate_renamed + "\nread_verilog -formal -sv " + miter +
         // With one model step per clock cycle an asynchronous control can only act at the edges
         // (async2sync); with the clock as an input, SymbiYosys models it between them.
         "\nprep -top _tarnis_seq_miter\n" + (multiclock ? "" : "async2sync\n");
}

bool job_path_safe(const std::string& path) {
  // The job's script lines are split on blanks and ';', '#' starts a comment and SymbiYosys
  // copies them into shell and yosys command lines: only these characters keep a path one word.
  static const re::Regex safe("/[A-Za-z0-9_./+-]*");
  return safe.fullmatch(path).has_value();
}

Verdict classify(const std::string& out, long long rc) {
  if (text::contains(out, "PASS") && rc == 0) return {true, false, "ABC PDR proved equivalence (unbounded)"};
  if (text::contains(out, "DONE (FAIL")) return {false, true, "ABC PDR found counterexample"};
  return {false, false, "sby PDR inconclusive (exit " + std::to_string(rc) + ")"};
}

std::optional<long long> failing_frame(const std::string& transcript) {
  static const re::Regex frame(R"(was asserted in frame (\d+))");
  auto m = frame.search(transcript);
  if (!m) return std::nullopt;
  try {
    return std::stoll(m->str(1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string trace_script(const std::string& gold_renamed, const std::string& gate_renamed, const std::string& miter,
                         bool multiclock, long long steps, const std::vector<std::string>& outputs,
                         const std::string& log) {
  // The job's own reading (the miter's reset assumption included), then one bounded SAT run
  // from a free start that shows the inputs, both designs' outputs and the start flag.
  std::string shown = "f_started";
  for (const std::string& o : outputs) shown += "," + o + "_gold," + o + "_gate";
  return "read_verilog -formal " + gold_renamed + "; read_verilog -formal " + gate_renamed +
         "; read_verilog -formal -sv " + miter + "; prep -top _tarnis_seq_miter; " +
         (multiclock ? "clk2fflogic" : "async2sync") + "; flatten; tee -q -o " + log + " sat -seq " +
         std::to_string(steps) + " -set-assumes -prove-asserts -enable_undef -set-def-inputs -set-init-def "
         "-show-inputs -show-regs -show " + shown + " _tarnis_seq_miter";
}

namespace {

bool defined_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] == '0' || a[i] == '1') && (b[i] == '0' || b[i] == '1') && a[i] != b[i]) return true;
  return false;
}

}  // namespace

std::optional<std::string> describe_trace(const std::string& table, const std::vector<std::string>& outputs,
                                          const char* step_word, const std::string& hidden_input) {
  static const re::Regex row(R"(^\s+(\d+)\s+\\(\S+)\s+\S+\s+\S+\s+([01xz]+)\s*$)", re::MULTILINE);
  std::map<long long, std::map<std::string, std::string>> steps;
  for (const auto& m : row.finditer(table)) steps[std::stoll(m.str(1))][m.str(2)] = m.str(3);
  if (steps.empty()) return std::nullopt;
  std::set<std::string> own = {"f_started"};
  for (const std::string& o : outputs) own.insert({o + "_gold", o + "_gate"});
  // yosys counts the start as step 1; a trace counts it as cycle (or step) 0.
  const long long start = steps.begin()->first;
  for (const auto& [t, values] : steps) {
    auto started = values.find("f_started");
    if (started == values.end() || started->second != "1") continue;
    std::vector<trace_text::Difference> differing;
    for (const std::string& o : outputs) {
      auto g = values.find(o + "_gold"), h = values.find(o + "_gate");
      if (g != values.end() && h != values.end() && defined_difference(g->second, h->second))
        differing.push_back({o, trace_text::value(g->second), trace_text::value(h->second)});
    }
    if (differing.empty()) continue;
    // Every step from the start up to this one.
    std::set<std::string> names;
    for (const auto& [u, shown] : steps)
      if (u <= t)
        for (const auto& [name, _] : shown)
          // The designs' registers (shown for the start values) are no inputs.
          if (!own.count(name) && name[0] != '$' && name != hidden_input && !text::startswith(name, "gold_i.") &&
              !text::startswith(name, "gate_i."))
            names.insert(name);
    std::vector<trace_text::Input> inputs;
    for (const std::string& n : names) {
      trace_text::Input in{n, {}};
      for (const auto& [u, shown] : steps) {
        if (u > t) break;
        auto v = shown.find(n);
        in.values.push_back(v == shown.end() ? std::string("?") : trace_text::value(v->second));
      }
      inputs.push_back(std::move(in));
    }
    return trace_text::line(step_word, 0, t - start, inputs, differing);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> gate_start_values(const std::string& table) {
  static const re::Regex row(R"(^\s+init\s+(\S+)\s+\S+\s+\S+\s+([01xz]+)\s*$)", re::MULTILINE);
  static const re::Regex flat(R"(\\gate_i\.(.+))");
  static const re::Regex sampled(R"(\$flatten\\gate_i\.\$auto\$clk2fflogic\.cc:\d+:sample_data\$\\([^#]+)#sampled\$\d+)");
  static const re::Regex plain(R"([A-Za-z_][A-Za-z0-9_$]*(?:\.[A-Za-z_][A-Za-z0-9_$]*)*)");
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const auto& m : row.finditer(table)) {
    std::string signal = m.str(1), bits = m.str(2);
    std::optional<re::Match> name = flat.fullmatch(signal);
    if (!name) name = sampled.fullmatch(signal);
    if (!name || bits.find_first_not_of("01") != std::string::npos) continue;
    std::string n = name->str(1);
    if (plain.fullmatch(n) && seen.insert(n).second) out.emplace_back(n, bits);
  }
  return out;
}

std::string failure_reason(const std::string& out, const std::string& err) {
  // One line of a log can be as long as a design's identifiers make it: keep a readable head.
  constexpr size_t kMaxReason = 300;
  static const re::Regex log_prefix(R"(SBY [0-9:]+ (?:\[[^\]]*\] )?)");
  for (const std::string* stream : {&out, &err})
    for (const std::string& line : text::splitlines(*stream))
      if (text::contains(line, "ERROR:")) {
        auto m = log_prefix.match(line);
        std::string_view rest = std::string_view(line).substr(m ? static_cast<size_t>(m->end()) : 0);
        return text::codepoint_prefix(text::strip(rest), kMaxReason);
      }
  std::vector<std::string> lines = text::splitlines(err);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::strip(*it).empty()) return text::codepoint_prefix(text::strip(*it), kMaxReason);
  return {};
}

}  // namespace tarnis::tiskel
