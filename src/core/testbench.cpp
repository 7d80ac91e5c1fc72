#include "tarnis/testbench.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/verilog_text.hpp"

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

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Bits (most significant first) with the leading zeros removed ("" for zero), cut to their
// `cap` least significant ones.
std::string trimmed_bits(std::string bits, size_t cap) {
  if (bits.size() > cap) bits.erase(0, bits.size() - cap);
  size_t one = bits.find('1');
  return one == std::string::npos ? std::string() : bits.substr(one);
}

// The bits of a digit string in base 2, 8 or 16 (x, z and ? read as 0; '_' skipped).
std::string power_of_two_bits(std::string_view digits, int bits_per_digit) {
  std::string out;
  for (char c : digits) {
    if (c == '_') continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    for (int b = bits_per_digit - 1; b >= 0; --b) out.push_back((v >> b) & 1 ? '1' : '0');
    if (out.size() > 4 * kConstantBits) out.erase(0, out.size() - kConstantBits);
  }
  return out;
}

// The bits of a decimal digit string, by long multiplication on 32-bit limbs, least significant
// first (at most kConstantBits kept).
std::string decimal_bits(std::string_view digits) {
  std::vector<uint32_t> limbs;
  const size_t max_limbs = kConstantBits / 32;
  for (char c : digits) {
    if (c < '0' || c > '9') continue;
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint32_t& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * 10 + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry && limbs.size() < max_limbs) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out;
  for (size_t n = limbs.size(); n-- > 0;)
    for (int b = 31; b >= 0; --b) out.push_back((limbs[n] >> b) & 1 ? '1' : '0');
  return out;
}

// The width-bit binary text of `bits` (zero-extended or cut to its least significant bits).
std::string fit_bits(const std::string& bits, size_t width) {
  if (bits.size() >= width) return bits.substr(bits.size() - width);
  return std::string(width - bits.size(), '0') + bits;
}

// Hexadecimal digits of a binary text, most significant first.
std::string bits_hex(const std::string& bits) {
  std::string out;
  size_t lead = bits.size() % 4;
  size_t i = 0;
  auto digit = [&](size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 2 + (bits[i++] == '1');
    out.push_back("0123456789abcdef"[v]);
  };
  if (lead) digit(lead);
  while (i < bits.size()) digit(4);
  return out.empty() ? "0" : out;
}

}  // namespace

std::vector<TextConstant> text_constants(std::string_view text, size_t limit) {
  const std::string t = verilog::blank_comments(text);
  std::vector<TextConstant> out;
  auto keep = [&](std::string bits, size_t size = 0) {
    if (out.size() < limit) out.push_back({trimmed_bits(std::move(bits), kConstantBits), size});
  };
  auto skip_blanks = [&](size_t k) {
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
    return k;
  };
  // A based number's tail from its quote: [sS] base [blanks] digits. Returns the bits and the
  // end, or nothing when no base follows (an SV fill like '0, an attribute or a string quote).
  auto based = [&](size_t q, std::string* bits) -> size_t {
    size_t k = q + 1;
    if (k < t.size() && (t[k] == 's' || t[k] == 'S')) ++k;
    if (k >= t.size()) return 0;
    const char base = static_cast<char>(t[k] | 0x20);
    if (base != 'b' && base != 'o' && base != 'd' && base != 'h') return 0;
    k = skip_blanks(k + 1);
    size_t start = k;
    while (k < t.size() && (std::isxdigit(static_cast<unsigned char>(t[k])) || t[k] == '_' || t[k] == '?' ||
                            t[k] == 'x' || t[k] == 'X' || t[k] == 'z' || t[k] == 'Z'))
      ++k;
    std::string_view digits(t.data() + start, k - start);
    *bits = base == 'b' ? power_of_two_bits(digits, 1)
            : base == 'o' ? power_of_two_bits(digits, 3)
            : base == 'h' ? power_of_two_bits(digits, 4)
                          : decimal_bits(digits);
    return k;
  };
  size_t i = 0;
  while (i < t.size() && out.size() < limit) {
    const char c = t[i];
    if (c == '"') {
      // A string literal: its characters, 8 bits each, as a number (compared with a vector).
      std::string bits;
      size_t k = i + 1;
      for (; k < t.size() && t[k] != '"' && t[k] != '\n'; ++k) {
        unsigned char ch = static_cast<unsigned char>(t[k]);
        if (ch == '\\' && k + 1 < t.size()) ch = static_cast<unsigned char>(t[++k]);
        for (int b = 7; b >= 0; --b) bits.push_back((ch >> b) & 1 ? '1' : '0');
      }
      if (!bits.empty() && bits.size() <= kConstantBits) keep(bits, bits.size());
      i = k + 1;
    } else if (c == '\\') {
      // An escaped identifier runs to the next white space.
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    } else if (ident_char(c) && !(c >= '0' && c <= '9')) {
      // An identifier, keyword, system name or directive: digits inside it are no number.
      while (i < t.size() && ident_char(t[i])) ++i;
    } else if (c >= '0' && c <= '9') {
      size_t k = i;
      while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '_')) ++k;
      std::string_view digits(t.data() + i, k - i);
      if (k < t.size() && t[k] == '.' && k + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[k + 1]))) {
        // A real number: its integer part only.
        keep(decimal_bits(digits));
        for (k += 1; k < t.size() && (ident_char(t[k]) || t[k] == '.' ||
                                      ((t[k] == '+' || t[k] == '-') && (t[k - 1] == 'e' || t[k - 1] == 'E')));)
          ++k;
        i = k;
        continue;
      }
      size_t q = skip_blanks(k);
      std::string bits;
      size_t end = q < t.size() && t[q] == '\'' ? based(q, &bits) : 0;
      if (end) {
        // A sized number: cut to its size.
        std::string size_bits = trimmed_bits(decimal_bits(digits), 32);
        unsigned long long size = 0;
        for (char b : size_bits) size = size * 2 + (b == '1');
        if (size > 0 && size < bits.size()) bits.erase(0, bits.size() - size);
        keep(bits, size);
        i = end;
      } else {
        keep(decimal_bits(digits));
        i = k;
      }
    } else if (c == '\'') {
      std::string bits;
      size_t end = based(i, &bits);
      if (end) keep(bits);
      i = end ? end : i + 1;
    } else {
      ++i;
    }
  }
  return out;
}

namespace {

// The width-bit slices of a wider constant, least significant first: a narrow input can so be
// given the bytes (or words) of a wide key one after another.
template <class Keep>
void width_slices(const std::string& bits, size_t width, Keep keep) {
  size_t slices = 0;
  for (size_t end = bits.size(); end > 0 && slices < kSlicesPerConstant; ++slices) {
    size_t begin = end > width ? end - width : 0;
    keep(fit_bits(bits.substr(begin, end - begin), width));
    end = begin;
  }
}

}  // namespace

std::vector<std::string> input_values(const std::vector<TextConstant>& constants, size_t width, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto keep = [&](const std::string& bits) {
    if (out.size() < limit && seen.insert(bits).second) out.push_back(bits);
  };
  for (const TextConstant& c : constants) {
    if (c.bits.size() <= width) keep(fit_bits(c.bits, width));
    else width_slices(c.bits, width, keep);
  }
  return out;
}

std::vector<std::string> run_values(const std::vector<TextConstant>& constants, size_t width, size_t limit) {
  std::vector<std::string> out;
  auto keep = [&](const std::string& bits) {
    if (out.size() < limit) out.push_back(bits);
  };
  for (const TextConstant& c : constants) {
    if (c.size == width) keep(fit_bits(c.bits, width));
    else if (c.size > width) width_slices(fit_bits(c.bits, c.size), width, keep);
  }
  return out;
}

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
  // Named by the run's token, the instance by another random name: a design cannot reach the
  // testbench's variables by a hierarchical name (to steer its own stimulus) without knowing it.
  l.push_back("module " + s.token + ";");
  for (const TbPort& p : s.ports)
    if (p.direction == "input") l.push_back(decl("reg", p));
  for (const TbPort* p : outputs) l.push_back(decl("wire", *p));
  l.push_back("  integer tarnis_tb_seed;");
  l.push_back("  integer tarnis_tb_i;");
  l.push_back("  integer tarnis_tb_j;");
  l.push_back("  integer tarnis_tb_r;");
  l.push_back("  integer tarnis_tb_half;");
  long long out_bits = 0;
  for (const TbPort* p : outputs) out_bits += p->width;
  const long long batch = kExhaustiveBatch;
  if (!clocked && s.exhaustive && out_bits > 0)
    l.push_back("  reg [" + std::to_string(batch * out_bits - 1) + ":0] tarnis_tb_batch;");
  // Each input with constants: its values, and a run's cursor, step and cycles left.
  std::vector<std::string> fill;
  auto values_of = [](const std::map<std::string, std::vector<std::string>>& m,
                      const std::string& name) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto found = m.find(name);
    return found == m.end() ? none : found->second;
  };
  auto array = [&](const std::string& array_name, const TbPort& p, const std::vector<std::string>& values) {
    if (values.empty()) return;
    l.push_back("  reg [" + std::to_string(p.width - 1) + ":0] " + array_name + " [0:" + std::to_string(values.size() - 1) + "];");
    for (size_t v = 0; v < values.size(); ++v)
      fill.push_back("    " + array_name + "[" + std::to_string(v) + "] = " + std::to_string(p.width) + "'h" +
                     bits_hex(values[v]) + ";");
  };
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string n = std::to_string(k);
    if (values_of(s.constants, inputs[k]->name).empty()) continue;
    array("tarnis_tb_k" + n, *inputs[k], values_of(s.constants, inputs[k]->name));
    array("tarnis_tb_q" + n, *inputs[k], values_of(s.runs, inputs[k]->name));
    l.push_back("  integer tarnis_tb_c" + n + ", tarnis_tb_d" + n + ", tarnis_tb_b" + n + ";");
    fill.push_back("    tarnis_tb_c" + n + " = 0; tarnis_tb_d" + n + " = 1; tarnis_tb_b" + n + " = 0;");
  }
  std::vector<std::string> conns;
  for (const TbPort& p : s.ports)
    if (p.direction == "input" || p.direction == "output") conns.push_back("    ." + p.name + "(" + p.name + ")");
  l.push_back("  " + s.module_name + " " + s.instance + " (");
  l.push_back(tarnis::text::join(conns, ",\n"));
  l.push_back("  );");
  for (const auto& [name, value] : s.param_overrides) l.push_back("  defparam " + s.instance + "." + name + " = " + value + ";");

  // Every input but clock and reset gets fresh random bits, 32 at a time; one with constants
  // gets one of them (as it is, plus or minus one, or complemented) as often, and now and then
  // a run of them on consecutive cycles (tarnis_tb_half is 1 for the second change of a cycle,
  // which leaves a run's value alone).
  // A task name is found upward from inside the design, so it carries the run's token too.
  const std::string drive = s.token + "_drive";
  l.push_back("  task " + drive + ";");
  l.push_back("    begin");
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TbPort* p = inputs[k];
    std::string random_fill =
        p->width <= 32 ? p->name + " = $random(tarnis_tb_seed);"
                       : "for (tarnis_tb_j = 0; tarnis_tb_j < " + std::to_string(p->width) + "; tarnis_tb_j = tarnis_tb_j + 32) " +
                             p->name + "[tarnis_tb_j +: 32] = $random(tarnis_tb_seed);";
    const std::vector<std::string>& values = values_of(s.constants, p->name);
    if (values.empty()) {
      l.push_back("      " + random_fill);
      continue;
    }
    const std::string n = std::to_string(k), size = std::to_string(values.size());
    const std::string run_size = std::to_string(values_of(s.runs, p->name).size());
    const std::string pool = "tarnis_tb_k" + n, c = "tarnis_tb_c" + n, d = "tarnis_tb_d" + n, b = "tarnis_tb_b" + n;
    l.push_back("      tarnis_tb_r = $random(tarnis_tb_seed);");
    if (run_size != "0") {
      l.push_back("      if (" + b + " == 0 && tarnis_tb_half == 0 && (tarnis_tb_r & 31) == 0) begin");
      l.push_back("        " + c + " = {$random(tarnis_tb_seed)} % " + run_size + ";");
      l.push_back("        " + d + " = tarnis_tb_r[6] ? 1 : " + run_size + " - 1;");
      l.push_back("        " + b + " = 2 + {$random(tarnis_tb_seed)} % 7;");
      l.push_back("      end");
      l.push_back("      if (" + b + " > 0) begin");
      l.push_back("        if (tarnis_tb_half == 0) begin");
      l.push_back("          " + p->name + " = tarnis_tb_q" + n + "[" + c + "];");
      l.push_back("          " + c + " = (" + c + " + " + d + ") % " + run_size + ";");
      l.push_back("          " + b + " = " + b + " - 1;");
      l.push_back("        end");
      l.push_back("      end else if (tarnis_tb_r[7]) " + random_fill);
    } else {
      l.push_back("      if (tarnis_tb_r[7]) " + random_fill);
    }
    l.push_back("      else begin");
    l.push_back("        " + p->name + " = " + pool + "[{$random(tarnis_tb_seed)} % " + size + "];");
    l.push_back("        case (tarnis_tb_r[10:8])");
    l.push_back("          3'd4: " + p->name + " = " + p->name + " + 1'b1;");
    l.push_back("          3'd5: " + p->name + " = " + p->name + " - 1'b1;");
    l.push_back("          3'd6: " + p->name + " = ~" + p->name + ";");
    l.push_back("          default: ;");
    l.push_back("        endcase");
    l.push_back("      end");
  }
  if (has_reset) {
    // Held asserted for the reset cycles and for the later holds; pulsed now and then (between
    // edges too, where an asynchronous reset acts) before `pulses_until`; released otherwise,
    // so state far from reset is reached as well.
    std::string held = "tarnis_tb_i < " + std::to_string(s.reset_cycles);
    for (const auto& [from, cycles] : s.reset_holds)
      held += " || (tarnis_tb_i >= " + std::to_string(from) + " && tarnis_tb_i < " + std::to_string(from + cycles) + ")";
    l.push_back("      if (" + held + ") " + s.reset_port + " = " + asserted + ";");
    l.push_back("      else if (tarnis_tb_i < " + std::to_string(s.pulses_until) +
                " && ($random(tarnis_tb_seed) & 63) == 0) " + s.reset_port + " = " + asserted + ";");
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
  l.push_back("    tarnis_tb_half = 0;");
  for (const std::string& f : fill) l.push_back(f);
  for (const TbPort* p : inputs) l.push_back("    " + p->name + " = 0;");
  if (clocked) {
    l.push_back("    " + s.clock_port + " = 1'b0;");
    if (has_reset) l.push_back("    " + s.reset_port + " = " + asserted + ";");
    l.push_back("    for (tarnis_tb_i = 0; tarnis_tb_i < " + std::to_string(s.count) + "; tarnis_tb_i = tarnis_tb_i + 1) begin");
    l.push_back("      tarnis_tb_half = 0;");
    l.push_back("      " + drive + ";");
    l.push_back("      #1 " + sample(0));
    l.push_back("      #4 " + s.clock_port + " = 1'b1;");
    l.push_back("      #1 " + sample(1));
    l.push_back("      tarnis_tb_half = 1;");
    l.push_back("      " + drive + ";");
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
      else l.push_back("      " + drive + ";");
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
