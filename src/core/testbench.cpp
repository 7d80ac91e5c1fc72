#include "tarnis/testbench.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::testbench {

namespace {

// One LFSR step: shift left, feed bit 0 with the taps 31, 21, 1, 0.
constexpr const char* kLfsrStep = "      lfsr = {{lfsr[30:0], lfsr[31] ^ lfsr[21] ^ lfsr[1] ^ lfsr[0]}};";

std::string hex8(long long seed) {
  // The register is 32 bits wide: the seed's low 32 bits are what the simulator would keep.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(static_cast<uint64_t>(seed) & 0xffffffffu));
  return buf;
}

}  // namespace

std::string generate_testbench(const TbSpec& s) {
  std::set<std::string> names;
  for (const TbPort& p : s.ports) names.insert(p.name);
  const bool has_clock = names.count(s.clock_port) > 0;
  const bool has_reset = !s.reset_port.empty() && names.count(s.reset_port) > 0;
  std::vector<const TbPort*> inputs, outputs;
  for (const TbPort& p : s.ports) {
    if (p.direction == "input" && p.name != s.clock_port && p.name != s.reset_port) inputs.push_back(&p);
    if (p.direction == "output") outputs.push_back(&p);
  }
  const std::string clk = has_clock ? s.clock_port : "_tb_clk";

  std::vector<std::string> lines;
  lines.push_back("module tb_" + s.instance_name + ";");
  lines.push_back(has_clock ? "  reg " + s.clock_port + " = 0;" : "  reg _tb_clk = 0;");
  if (has_reset) lines.push_back("  reg " + s.reset_port + " = " + (s.reset_active_low ? "1" : "0") + ";");
  for (const TbPort* p : inputs) {
    if (p->width > 1)
      lines.push_back("  reg [" + std::to_string(p->width - 1) + ":0] " + p->name + " = 0;");
    else
      lines.push_back("  reg " + p->name + " = 0;");
  }
  for (const TbPort* p : outputs) {
    if (p->width > 1)
      lines.push_back("  wire [" + std::to_string(p->width - 1) + ":0] " + p->name + ";");
    else
      lines.push_back("  wire " + p->name + ";");
  }
  lines.push_back("  " + s.module_name + " uut (");
  std::vector<std::string> conns;
  for (const TbPort& p : s.ports) conns.push_back("    ." + p.name + "(" + p.name + ")");
  lines.push_back(tarnis::text::join(conns, ",\n"));
  lines.push_back("  );");
  for (const auto& [name, value] : s.param_overrides) lines.push_back("  defparam uut." + name + " = " + value + ";");
  lines.push_back("  always #5 " + clk + " = ~" + clk + ";");
  lines.push_back("  reg [31:0] lfsr;");
  lines.push_back("  initial begin");
  lines.push_back("    $dumpfile(\"" + verilog_string_body(s.vcd_path) + "\");");
  lines.push_back("    $dumpvars(0, uut);");
  lines.push_back("    lfsr = 32'h" + hex8(s.seed) + ";");
  if (has_reset) {
    const char* asserted = s.reset_active_low ? "0" : "1";
    const char* released = s.reset_active_low ? "1" : "0";
    lines.push_back("    " + s.reset_port + " = " + asserted + ";");
    lines.push_back("    #20 " + s.reset_port + " = " + released + ";");
  }
  lines.push_back("    repeat (" + std::to_string(s.sim_cycles) + ") begin");
  lines.push_back("      @(posedge " + clk + ");");
  lines.push_back(kLfsrStep);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TbPort& p = *inputs[i];
    if (p.width <= 32)
      lines.push_back("      " + p.name + " = lfsr[" + std::to_string(std::min(p.width - 1, 31LL)) + ":0];");
    else
      lines.push_back("      " + p.name + " = {{(" + std::to_string(p.width / 32 + 1) + "){lfsr}}};");
    if (i + 1 < inputs.size()) lines.push_back(kLfsrStep);
  }
  lines.push_back("    end");
  lines.push_back("    $finish;");
  lines.push_back("  end");
  lines.push_back("endmodule");
  return tarnis::text::join(lines, "\n");
}

std::string sampling_testbench(const SampleSpec& s) {
  const bool clocked = !s.clock_port.empty();
  const bool has_reset = clocked && !s.reset_port.empty();
  std::vector<const TbPort*> inputs, outputs;
  for (const TbPort& p : s.ports) {
    const bool own = (clocked && p.name == s.clock_port) || (has_reset && p.name == s.reset_port);
    if (p.direction == "input" && !own) inputs.push_back(&p);
    if (p.direction == "output") outputs.push_back(&p);
  }
  auto decl = [](const char* kind, const TbPort& p) {
    return std::string("  ") + kind + (p.width > 1 ? " [" + std::to_string(p.width - 1) + ":0] " : " ") + p.name + ";";
  };
  const std::string asserted = s.reset_active_low ? "1'b0" : "1'b1";
  const std::string released = s.reset_active_low ? "1'b1" : "1'b0";

  std::vector<std::string> l;
  // Named by the run's token: a design cannot reach the testbench's variables by a
  // hierarchical name (to steer its own stimulus) without knowing it.
  l.push_back("module " + s.token + ";");
  for (const TbPort& p : s.ports)
    if (p.direction == "input") l.push_back(decl("reg", p));
  for (const TbPort* p : outputs) l.push_back(decl("wire", *p));
  l.push_back("  integer tarnis_tb_seed;");
  l.push_back("  integer tarnis_tb_i;");
  l.push_back("  integer tarnis_tb_j;");
  long long out_bits = 0;
  for (const TbPort* p : outputs) out_bits += p->width;
  const long long batch = kExhaustiveBatch;
  if (!clocked && s.exhaustive && out_bits > 0)
    l.push_back("  reg [" + std::to_string(batch * out_bits - 1) + ":0] tarnis_tb_batch;");
  std::vector<std::string> conns;
  for (const TbPort& p : s.ports)
    if (p.direction == "input" || p.direction == "output") conns.push_back("    ." + p.name + "(" + p.name + ")");
  l.push_back("  " + s.module_name + " tarnis_tb_uut (");
  l.push_back(tarnis::text::join(conns, ",\n"));
  l.push_back("  );");
  for (const auto& [name, value] : s.param_overrides) l.push_back("  defparam tarnis_tb_uut." + name + " = " + value + ";");

  // Every input but clock and reset gets fresh random bits, 32 at a time.
  l.push_back("  task tarnis_tb_drive;");
  l.push_back("    begin");
  for (const TbPort* p : inputs) {
    if (p->width <= 32)
      l.push_back("      " + p->name + " = $random(tarnis_tb_seed);");
    else
      l.push_back("      for (tarnis_tb_j = 0; tarnis_tb_j < " + std::to_string(p->width) + "; tarnis_tb_j = tarnis_tb_j + 32) " +
                  p->name + "[tarnis_tb_j +: 32] = $random(tarnis_tb_seed);");
  }
  if (has_reset) {
    // Held asserted for the reset cycles; then pulsed now and then during the first half of the
    // run (between edges too, where an asynchronous reset acts), never in the second half, so
    // state far from reset is reached as well.
    l.push_back("      if (tarnis_tb_i < " + std::to_string(s.reset_cycles) + ") " + s.reset_port + " = " + asserted + ";");
    l.push_back("      else if (tarnis_tb_i < " + std::to_string(s.count / 2) +
                " && ($random(tarnis_tb_seed) & 31) == 0) " + s.reset_port + " = " + asserted + ";");
    l.push_back("      else " + s.reset_port + " = " + released + ";");
  }
  l.push_back("    end");
  l.push_back("  endtask");

  // One sample: the vector or cycle, the phase, every driven input, then every output bit.
  // Written inline (no task call): a block without a clock prints up to 65536 of them.
  std::string fmt, args;
  for (const TbPort& p : s.ports)
    if (p.direction == "input") {
      fmt += " %h";
      args += ", " + p.name;
    }
  fmt += " |";
  for (const TbPort* p : outputs) {
    fmt += " %b";
    args += ", " + p->name;
  }
  auto sample = [&](int phase) {
    return "$display(\"" + s.marker + " %0d " + std::to_string(phase) + fmt + "\", tarnis_tb_i" + args + ");";
  };

  l.push_back("  initial begin");
  l.push_back("    tarnis_tb_seed = " + std::to_string(s.seed) + ";");
  for (const TbPort* p : inputs) l.push_back("    " + p->name + " = 0;");
  if (clocked) {
    l.push_back("    " + s.clock_port + " = 1'b0;");
    if (has_reset) l.push_back("    " + s.reset_port + " = " + asserted + ";");
    l.push_back("    for (tarnis_tb_i = 0; tarnis_tb_i < " + std::to_string(s.count) + "; tarnis_tb_i = tarnis_tb_i + 1) begin");
    l.push_back("      tarnis_tb_drive;");
    l.push_back("      #1 " + sample(0));
    l.push_back("      #4 " + s.clock_port + " = 1'b1;");
    l.push_back("      #1 " + sample(1));
    l.push_back("      tarnis_tb_drive;");
    l.push_back("      #1 " + sample(2));
    l.push_back("      #2 " + s.clock_port + " = 1'b0;");
    l.push_back("      #1 " + sample(3));
    l.push_back("    end");
  } else {
    std::string all;
    for (const TbPort& p : s.ports)
      if (p.direction == "input") all += (all.empty() ? "" : ", ") + p.name;
    l.push_back("    for (tarnis_tb_i = 0; tarnis_tb_i < " + std::to_string(s.count) + "; tarnis_tb_i = tarnis_tb_i + 1) begin");
    if (s.exhaustive && !all.empty() && out_bits > 0) {
      // Every vector in order: the inputs are the vector's number, so only the outputs are
      // kept, kExhaustiveBatch vectors to a line (one $display per vector would cost most of
      // the run): "<marker> B <last vector> <bits>", the last vector's outputs rightmost.
      std::string outs;
      for (const TbPort* p : outputs) outs += ", " + p->name;
      l.push_back("      {" + all + "} = tarnis_tb_i;");
      l.push_back("      #1 tarnis_tb_batch = {tarnis_tb_batch[" + std::to_string((batch - 1) * out_bits - 1) + ":0]" + outs +
                  "};");
      l.push_back("      if (tarnis_tb_i % " + std::to_string(batch) + " == " + std::to_string(batch - 1) +
                  " || tarnis_tb_i == " + std::to_string(s.count - 1) + ") $display(\"" + s.marker +
                  " B %0d %b\", tarnis_tb_i, tarnis_tb_batch);");
    } else {
      if (s.exhaustive && !all.empty()) l.push_back("      {" + all + "} = tarnis_tb_i;");
      else l.push_back("      tarnis_tb_drive;");
      l.push_back("      #1 " + sample(0));
    }
    l.push_back("    end");
  }
  l.push_back("    $display(\"" + s.marker + " end\");");
  l.push_back("    $finish;");
  l.push_back("  end");
  if (!s.dump_path.empty()) l.push_back(sampling_dump_block(s));
  l.push_back("endmodule");
  return tarnis::text::join(l, "\n") + "\n";
}

std::string sampling_dump_block(const SampleSpec& s) {
  const std::string counter = kSampleCounter;
  // Dumping only from the window's start keeps a late vector of a block without a clock cheap;
  // $dumpon writes every value again when it starts.
  const bool late = s.dump_from > 0;
  return "  initial begin\n    $dumpfile(\"" + verilog_string_body(s.dump_path) + "\");\n    $dumpvars(0, " + s.token +
         ");\n" + (late ? "    $dumpoff;\n" : "") + "  end\n  always @(" + counter + ") begin\n" +
         (late ? "    if (" + counter + " == " + std::to_string(s.dump_from) + ") $dumpon;\n" : "") + "    if (" +
         counter + " > " + std::to_string(s.dump_until) + ") begin\n      $dumpflush;\n      $finish;\n    end\n  end";
}

bool is_verilog_literal(const std::string& text) {
  static const tarnis::re::Regex literal(
      R"(-?(?:)"
      R"([0-9][0-9_]*(?:\.[0-9][0-9_]*)?(?:[eE][+-]?[0-9][0-9_]*)?)"  // decimal or real
      R"(|(?:[1-9][0-9_]*)?'[sS]?(?:[bB][01xXzZ?_]+|[oO][0-7xXzZ?_]+|[dD][0-9_]+|[dD][xXzZ?]_*|[hH][0-9a-fA-FxXzZ?_]+))"
      R"()|"[ !#-\[\]-~]*")");
  return literal.fullmatch(text).has_value();
}

bool is_plain_identifier(const std::string& name) {
  static const tarnis::re::Regex plain("[A-Za-z_][A-Za-z0-9_$]*");
  return plain.fullmatch(name).has_value();
}

bool verilog_printable(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

std::string verilog_string_body(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tarnis::testbench
