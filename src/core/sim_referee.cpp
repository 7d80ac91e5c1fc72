#include "tarnis/sim_referee.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/icarus.hpp"
#include "tarnis/process.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/sha256.hpp"
#include "tarnis/testbench.hpp"
#include "tarnis/text.hpp"
#include "tarnis/trace_text.hpp"
#include "tarnis/vcd_scan.hpp"
#include "tarnis/yosys_json.hpp"

namespace tarnis::sim_referee {

namespace {

// Long enough for a counter to pass a thousand and more after the last reset.
constexpr long long kCycles = 4000;
constexpr long long kRandomVectors = 4000;
constexpr int kExhaustiveInputBits = 16;
// What one design's sample lines may take together: far below the runner's 32 MiB cap.
constexpr long long kTraceBudgetBytes = 8LL << 20;
constexpr size_t kCacheEntries = 512;
// Constants kept from each text (the seed picking which past that), and values an input gets
// from them, shared among the texts: enough that a text cannot hide the one that matters
// behind a few hundred others, few enough that each is still driven several times.
constexpr size_t kConstantsPerText = 4096;
constexpr size_t kValuesPerInput = 512;
constexpr size_t kRunValuesPerInput = 256;
// What of a design text is scanned for constants.
constexpr size_t kScannedBytes = 4u << 20;

const char* const kUnreadable = "the simulator cannot read ";
const char* const kDiffers = "simulation of the source texts differs";
const char* const kRefutes = "simulation of the source texts refutes equivalence";
const char* const kReadApart = "yosys and the simulator read the pair apart";

Result unreadable(const std::string& what) { return {Verdict::Unreadable, kUnreadable + what, "", false}; }

// Names the testbench writes as they are: only plain identifiers, none of its own.
bool plain_port_name(const std::string& name) {
  return testbench::is_plain_identifier(name) && !text::startswith(name, "tarnis_tb");
}

// Text that stands in a yosys -p script: quoted paths hold no quote, line break or ';'
// (a command separator even inside quotes), include folders (unquoted: yosys keeps quotes) no blank either.
bool script_safe(const std::string& s, bool unquoted) {
  for (char c : s)
    if (c == '"' || c == '\n' || c == '\r' || c == ';' || (unquoted && (c == ' ' || c == '\t'))) return false;
  return !s.empty();
}

// The SHA-256 of every design and dependency file, in the request's order.
std::vector<std::string> text_digests(const Request& r) {
  std::vector<std::string> out = {sha256_file_hex(r.gold_path), sha256_file_hex(r.gate_path)};
  for (const std::string& f : r.dep_files) out.push_back(sha256_file_hex(f));
  return out;
}

// The first 32 bits of the SHA-256 of `s`.
unsigned digest_bits(const std::string& s) {
  return static_cast<unsigned>(std::stoul(sha256_hex(s).substr(0, 8), nullptr, 16));
}

// The stimulus seed of texts with these digests: a design cannot know it without its own hash.
unsigned seed_of(const std::vector<std::string>& digests) { return digest_bits(text::join(digests, ";")) & 0x7fffffffu; }

// The key of a request's result: every file's content and every setting that shapes the run.
std::string cache_key(const Request& r, const std::vector<std::string>& digests) {
  std::string k;
  auto add = [&](const std::string& s) { k += std::to_string(s.size()) + ":" + s + ";"; };
  std::vector<const std::string*> files = {&r.gold_path, &r.gate_path};
  for (const std::string& f : r.dep_files) files.push_back(&f);
  for (size_t i = 0; i < files.size(); ++i) {
    add(*files[i]);
    add(digests[i]);
  }
  add("dirs");
  for (const std::string& d : r.include_dirs) add(d);
  add("params");
  for (const auto& [n, v] : r.param_overrides) add(n), add(v);
  for (const std::string* s : {&r.gold_module, &r.gate_module, &r.clock, &r.reset}) add(*s);
  add(r.reset_active_low ? "low" : "high");
  add(r.seed ? std::to_string(*r.seed) : "derived");
  add("start");
  for (const auto& [n, v] : r.gate_start) add(n), add(v);
  if (r.confirm) {
    add("confirm");
    for (const auto& vector : r.replay) {
      add("vector");
      for (const auto& [n, v] : vector) add(n), add(v);
    }
    add("outputs");
    for (const std::string& o : r.replay_outputs) add(o);
  }
  return sha256_hex(k);
}

// Later reset holds for a clocked run of `count` cycles: all in its first half (where the short
// pulses are too), two of many cycles and two of a few, placed by the seed.
std::vector<std::pair<long long, long long>> reset_holds(long long count, long long reset_cycles, unsigned seed) {
  std::vector<std::pair<long long, long long>> holds;
  const long long half = count / 2, room = half - reset_cycles - 1;
  if (room < 16) return holds;
  std::mt19937 rng(seed);
  auto pick = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  for (int j = 0; j < 4; ++j) {
    long long cycles = std::min(j < 2 ? pick(24, 96) : pick(3, 12), room / 4);
    holds.emplace_back(pick(reset_cycles + 1, half - cycles), cycles);
  }
  std::sort(holds.begin(), holds.end());
  return holds;
}

std::mutex cache_mutex;
std::map<std::string, Result>& cache() {
  static std::map<std::string, Result> c;
  return c;
}

// Refutations shown, keyed by what makes the designs what they are (every text, the sources
// compiled with them, the include folders in their order, the parameter values, the tops) but not
// by how the run was driven (clock, reset, seed, an engine's vector or start): a 0/1 difference
// a run showed is one the pair has, so an engine's refutation of the same pair stands without
// another run (the cascade after the host's check it calls).
std::map<std::string, Result>& shown_refutations() {
  static std::map<std::string, Result> c;
  return c;
}

std::string design_key(const Request& r, const std::vector<std::string>& digests) {
  std::string k;
  auto add = [&](const std::string& s) { k += std::to_string(s.size()) + ":" + s + ";"; };
  add(r.gold_path), add(digests[0]), add(r.gate_path), add(digests[1]);
  std::vector<std::string> dirs = r.include_dirs;
  add("sources");
  for (size_t i = 0; i < r.dep_files.size(); ++i) {
    const std::string& f = r.dep_files[i];
    std::string dir = files::parent_dir(f);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    std::string ext = std::filesystem::path(f).extension().string();
    if (ext == ".inc" || ext == ".vh" || ext == ".svh" || f == r.gold_path || f == r.gate_path) continue;
    add(f), add(digests[2 + i]);
  }
  add("dirs");
  const std::string own = files::parent_dir(r.gold_path);
  for (const std::string& d : dirs)
    if (!(d == own && d == files::parent_dir(r.gate_path))) add(d);
  add("params");
  for (const auto& [n, v] : r.param_overrides) add(n), add(v);
  add(r.gold_module), add(r.gate_module);
  return sha256_hex(k);
}

// One sample line, viewed in the run's output (which outlives it).
struct Sample {
  long long index = 0;
  int phase = 0;
  std::vector<std::string_view> inputs, outputs;
};

// The sample lines of one run (those starting with the marker), or nullopt when a line is
// malformed or the end line is missing. A linear scan without copies: a block without a clock
// prints up to 65536 lines.
std::optional<std::vector<Sample>> samples_of(std::string_view out, const std::string& marker, size_t n_in,
                                              const std::vector<size_t>& out_widths) {
  const size_t n_out = out_widths.size();
  size_t out_bits = 0;
  for (size_t w : out_widths) out_bits += w;
  std::vector<Sample> samples;
  bool ended = false;
  const std::string head = marker + " ";
  std::vector<std::string_view> f;
  for (std::string_view line : text::split_views(out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, head.size()) != head) continue;
    f.clear();
    for (std::string_view field : text::split_views(line.substr(head.size()), ' '))
      if (!field.empty()) f.push_back(field);
    if (f.size() == 1 && f[0] == "end") {
      ended = true;
      continue;
    }
    auto number = [](std::string_view t, auto& v) {
      return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc();
    };
    if (f.size() == 3 && f[0] == "B") {
      // An exhaustive block's batch: the outputs of the vectors after the last sample up to
      // this line's one, the last rightmost; their inputs are their numbers (left empty here).
      long long last = 0;
      const long long first = samples.empty() ? 0 : samples.back().index + 1;
      if (!number(f[1], last) || last < first || f[2].size() != testbench::kExhaustiveBatch * out_bits ||
          last - first >= testbench::kExhaustiveBatch)
        return std::nullopt;
      size_t at = f[2].size() - static_cast<size_t>(last - first + 1) * out_bits;
      for (long long v = first; v <= last; ++v) {
        Sample s;
        s.index = v;
        for (size_t w : out_widths) {
          s.outputs.push_back(f[2].substr(at, w));
          at += w;
        }
        samples.push_back(std::move(s));
      }
      continue;
    }
    if (f.size() != 3 + n_in + n_out || f[2 + n_in] != "|") return std::nullopt;
    Sample s;
    if (!number(f[0], s.index) || !number(f[1], s.phase)) return std::nullopt;
    s.inputs.assign(f.begin() + 2, f.begin() + 2 + static_cast<long>(n_in));
    s.outputs.assign(f.begin() + 3 + static_cast<long>(n_in), f.end());
    samples.push_back(std::move(s));
  }
  if (!ended) return std::nullopt;
  return samples;
}

bool defined(char b) { return b == '0' || b == '1'; }

// The inputs of an exhaustive block's vector `index` as Icarus prints them (%h): the inputs'
// concatenation, in port order, is the vector's number.
std::vector<std::string> vector_inputs(long long index, const std::vector<size_t>& widths) {
  std::vector<std::string> out(widths.size());
  unsigned long long rest = static_cast<unsigned long long>(index);
  for (size_t n = widths.size(); n-- > 0;) {
    size_t w = widths[n];
    unsigned long long v = w >= 64 ? rest : rest & ((1ULL << w) - 1);
    rest = w >= 64 ? 0 : rest >> w;
    for (size_t d = 0; d < (w + 3) / 4; ++d, v >>= 4) out[n].insert(out[n].begin(), "0123456789abcdef"[v & 0xf]);
  }
  return out;
}

// A sample's place as every trace numbers it (tarnis/trace_text.hpp): the testbench's cycle
// `index` holds the inputs set before its rising edge (phase 0) and the three samples after it,
// which belong to the next cycle, the period after one more edge.
std::string where(const Sample& s, bool clocked) {
  static const char* phases[] = {"inputs changed, clock low", "after the rising edge", "inputs changed, clock high",
                                 "after the falling edge"};
  if (!clocked) return "vector " + std::to_string(s.index);
  const int phase = std::clamp(s.phase, 0, 3);
  return "cycle " + std::to_string(s.index + (phase > 0 ? 1 : 0)) + " (" + phases[phase] + ")";
}

struct Run {
  std::string label, path, module, dir;
  std::string testbench;  // the testbench file, where the design's top is instantiated
  icarus::Outcome outcome;
  bool failed_to_start = false;
};

}  // namespace

Result confirm_refutation(Request request) {
  request.confirm = true;
  return referee(request);
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Agree: return "agree";
    case Verdict::Refuted: return "refuted";
    case Verdict::Differs: return "differs";
    case Verdict::Unreadable: return "unreadable";
  }
  return "unreadable";
}

std::optional<bool> reset_name_active_low(const std::string& name) {
  // A name part (split at '_') is a reset word with an optional leading n and trailing n or b
  // (nreset, rstn, aresetb); letters inside another word (burst, first) are none.
  static const std::set<std::string_view> words = {"rst", "reset", "arst", "srst", "areset", "sreset"};
  auto word = [&](std::string_view p) -> std::optional<bool> {
    if (words.count(p)) return false;
    bool lead = p.size() > 1 && p.front() == 'n', trail = p.size() > 1 && (p.back() == 'n' || p.back() == 'b');
    if (lead && words.count(p.substr(1))) return true;
    if (trail && words.count(p.substr(0, p.size() - 1))) return true;
    if (lead && trail && words.count(p.substr(1, p.size() - 2))) return true;
    return std::nullopt;
  };
  const std::string lowered = text::lower(name);
  std::vector<std::string_view> parts;
  for (std::string_view p : text::split_views(lowered, '_'))
    if (!p.empty()) parts.push_back(p);
  bool named = false, active_low = false;
  for (std::string_view p : parts)
    if (std::optional<bool> low = word(p)) {
      named = true;
      active_low = active_low || *low;
    }
  if (!named) return std::nullopt;
  if (parts.size() > 1 && (parts.back() == "n" || parts.back() == "b" || parts.back() == "l" || parts.front() == "n"))
    active_low = true;
  return active_low;
}

std::string with_trace(const Result& r) { return r.trace.empty() ? r.reason : r.reason + "\n" + r.trace; }

namespace {

class Referee {
 public:
  explicit Referee(const Request& r) : r_(r), deadline_(clock::monotonic_seconds() + r.timeout_s) {}

  // The result, and whether it may be kept (a time-out or a missing tool may not).
  std::pair<Result, bool> decide();

 private:
  const Request& r_;
  double deadline_;
  bool keep_ = true;
  std::optional<files::TempDir> tmp_;
  std::vector<yosys_json::Port> ports_;
  std::string clock_, reset_;
  bool has_state_ = false;
  bool gate_has_state_ = true;   // until yosys shows the gate holds none
  bool gate_started_ = false;    // the gate starts from the request's values, not x
  std::map<std::string, std::string> gate_registers_;  // the gate's registers, as yosys_json names them
  // The reset the stimulus drives: the named one, else an input named like one.
  std::string stim_reset_;
  bool stim_reset_low_ = true;

  std::vector<std::string> sources_;  // dependencies compiled before each design
  std::vector<std::string> inc_dirs_;
  // The gold as yosys reads it for the engines (tarnis/plain_case.hpp), once made.
  mutable std::optional<std::string> plain_gold_;

  double remaining() const { return deadline_ - clock::monotonic_seconds(); }
  std::optional<Result> refused() const;
  // The yosys commands that read one design and elaborate it with its top `module`, or why
  // they cannot be written.
  std::optional<std::string> yosys_read(const std::string& design, const std::string& module,
                                        std::string* problem) const;
  std::optional<Result> read_ports();
  std::optional<Result> pick_clock(const yosys_json::Clocking& c);
  void pick_stimulus_reset(const std::string& gold_reset_json);
  void input_constants(testbench::SampleSpec& spec) const;
  // `undecided(sample index)`: why a 0/1 difference there refutes nothing after all, or nothing.
  Result compare(const std::vector<Sample>& gold, const std::vector<Sample>& gate, bool clocked,
                 const std::function<std::optional<std::string>(long long)>& undecided) const;
  std::optional<Result> run_failure(const Run& run);
  // `netlist`: a design yosys wrote out whole, compiled without the dependencies.
  void simulate(Run& run, const std::string& image_dir, const testbench::SampleSpec& spec, bool netlist = false);
  void simulate_both(Run (&runs)[2], const std::string (&dirs)[2], const testbench::SampleSpec (&specs)[2],
                     bool netlist = false);
  bool dumped(const Run& run, const std::string& dump_path);
  std::optional<std::string> held_at_x(const testbench::SampleSpec& spec, long long index, bool clocked);
  std::optional<std::string> state_left_free(const testbench::SampleSpec& spec, long long from, long long index);
  // The gate's run: from the request's start values when it has them.
  testbench::SampleSpec gate_spec(const testbench::SampleSpec& spec) const {
    testbench::SampleSpec s = spec;
    // Only the source's own registers: a name an engine's netlist made up names nothing there.
    std::set<std::string> set;
    if (gate_started_)
      for (const auto& [name, bits] : r_.gate_start)
        if (auto reg = gate_registers_.find(name); reg != gate_registers_.end() && set.insert(reg->second).second)
          s.start_values.emplace_back(reg->second, bits);
    return s;
  }
  // An engine's counterexample of a pair without state: the vectors to replay, each one value
  // per driven input in port order, and the outputs it saw differ; or why there is none.
  std::optional<std::string> counterexample(std::vector<std::vector<std::string>>* vectors,
                                            std::vector<std::string>* outputs);
  std::optional<std::string> sat_counterexample(std::vector<std::pair<std::string, std::string>>* inputs,
                                                std::vector<std::string>* outputs);
  Result replay_unconfirmed(const Result& simulated, const testbench::SampleSpec& spec,
                            const std::vector<Sample>& gold, const std::vector<Sample>& gate,
                            const std::vector<std::string>& outputs) const;
};

// Every file a design's run reads passes the design-text policy, for its own folder and for
// the folder Icarus runs in (where a relative $readmem name resolves).
std::optional<Result> Referee::refused() const {
  for (const std::string* design : {&r_.gold_path, &r_.gate_path}) {
    std::string run_dir = files::parent_dir(*design);
    std::vector<std::string> read = r_.dep_files;
    read.push_back(*design);
    for (const std::string& f : read)
      for (const std::string& dir : {files::parent_dir(f), run_dir})
        if (auto why = gate_policy::check_file(f, dir)) return unreadable("a design the policy refuses: " + *why);
  }
  // The gate also reads the same to yosys and to Icarus, or the two agreeing proves nothing.
  if (auto why = gate_policy::check_file(r_.gate_path, files::parent_dir(r_.gate_path), gate_policy::Role::gate_file))
    return unreadable("a design the policy refuses: " + *why);
  return std::nullopt;
}

std::optional<std::string> Referee::yosys_read(const std::string& design, const std::string& module,
                                              std::string* problem) const {
  std::string read = "read_verilog -sv";
  for (const std::string& d : inc_dirs_) {
    if (!script_safe(d, true)) {
      *problem = "the designs: include folder " + d + " cannot be named to yosys";
      return std::nullopt;
    }
    read += " -I" + d;
  }
  for (const std::string& f : sources_) {
    if (!script_safe(f, false)) {
      *problem = "the designs: " + f + " cannot be named to yosys";
      return std::nullopt;
    }
    read += " \"" + f + "\"";
  }
  // The gold's netlist is the engines' reading of it: its cases read as the simulator reads them.
  std::string source = design;
  if (design == r_.gold_path) {
    try {
      if (!plain_gold_) plain_gold_ = plain_case::file_for_engines(design, tmp_->path());
    } catch (const std::exception& e) {  // the copy could not be made: nothing is read
      *problem = "the gold design: " + std::string(e.what());
      return std::nullopt;
    }
    source = *plain_gold_;
  }
  if (!script_safe(source, false)) {
    *problem = "the designs: a path cannot be named to yosys";
    return std::nullopt;
  }
  read += " \"" + source + "\"; hierarchy -check -top " + module;
  for (const auto& [n, v] : r_.param_overrides) {
    if (!script_safe(v, true)) {
      *problem = "the gold design: parameter " + n + " cannot be named to yosys";
      return std::nullopt;
    }
    read += " -chparam " + n + " " + v;
  }
  return read;
}

// The gold's ports and clocking as yosys elaborates it.
std::optional<Result> Referee::read_ports() {
  std::string problem;
  std::optional<std::string> gold_read = yosys_read(r_.gold_path, r_.gold_module, &problem);
  if (!gold_read) return unreadable(problem);
  std::optional<std::string> gate_read = yosys_read(r_.gate_path, r_.gate_module, &problem);
  if (!gate_read) return unreadable(problem);
  std::string json_path = tmp_->path() + "/ports.json";
  // After the gold, the gate alone (their module names may clash): whether it holds state at
  // all. A gate yosys cannot elaborate leaves that unknown; the gold must elaborate. The gold's
  // netlist after `opt` (which finds synchronous resets) tells an unnamed reset's polarity.
  const std::string gold_reset_json = tmp_->path() + "/gold_reset.json", gate_json = tmp_->path() + "/gate.json";
  if (!script_safe(json_path, false)) return unreadable("the designs: a path cannot be named to yosys");
  files::TempDir cwd("tarnis_cwd_", tmp_->path());  // yosys looks in its working folder first
  proc::Spec spec;
  spec.argv = {"yosys", "-q", "-p",
               *gold_read + "; proc; flatten; write_json \"" + json_path + "\"; opt -fine -nodffe; write_json \"" +
                   gold_reset_json + "\"; design -reset; " + *gate_read + "; proc; flatten; write_json \"" + gate_json + "\""};
  spec.env = r_.env;
  spec.cwd = cwd.path();
  spec.timeout_s = std::max(remaining(), 1e-3);
  proc::Result res = proc::run(spec);
  if (res.not_found || res.timed_out) keep_ = false;
  if (res.not_found) return unreadable("the gold design: yosys not found");
  if (res.timed_out) return unreadable("the gold design in time (yosys elaboration timed out)");
  if (!files::is_regular_file(gold_reset_json))
    return unreadable("the gold design: yosys could not elaborate it for its ports");
  std::string raw = files::read_bytes(json_path);
  auto ports = yosys_json::ports(raw, r_.gold_module);
  auto clocking = yosys_json::clocking(raw, r_.gold_module);
  if (!ports || !clocking || ports->empty()) return unreadable("the gold design: yosys wrote no ports for it");
  ports_ = *ports;
  for (const auto& p : ports_) {
    if (p.direction != "input" && p.direction != "output")
      return unreadable("the gold design: port " + p.name + " is " + p.direction + " (only inputs and outputs are driven)");
    if (!plain_port_name(p.name))
      return unreadable("the gold design: port name " + p.name + " cannot be written into the testbench");
  }
  if (auto why = pick_clock(*clocking)) return why;
  // A block without state, in both, refutes from one vector.
  if (res.exit_code == 0 && files::is_regular_file(gate_json)) {
    auto gate_clocking = yosys_json::clocking(files::read_bytes(gate_json), r_.gate_module);
    gate_has_state_ = !gate_clocking || gate_clocking->has_state;
    gate_registers_ = yosys_json::register_names(files::read_bytes(gate_json), r_.gate_module);
  }
  pick_stimulus_reset(gold_reset_json);
  return std::nullopt;
}

// The named reset; without one, in a clocked run, the first single-bit input named like a
// reset, active at the level that resets all the gold's state when there is one, else at the
// level its name says. A wrong guess only weakens the stimulus: it never lets a difference refute.
void Referee::pick_stimulus_reset(const std::string& gold_reset_json) {
  stim_reset_ = reset_;
  stim_reset_low_ = r_.reset_active_low;
  if (!stim_reset_.empty() || clock_.empty()) return;
  for (const auto& p : ports_) {
    if (p.direction != "input" || p.width != 1 || p.name == clock_) continue;
    std::optional<bool> low = reset_name_active_low(p.name);
    if (!low) continue;
    stim_reset_ = p.name;
    const std::string json = files::read_bytes(gold_reset_json);
    if (yosys_json::reset_decides_state(json, r_.gold_module, p.name, true)) low = false;
    else if (yosys_json::reset_decides_state(json, r_.gold_module, p.name, false)) low = true;
    stim_reset_low_ = *low;
    return;
  }
}

// Per input wider than three bits (random values soon cover narrower ones), the values it gets
// from the constants of the designs, their dependencies and the parameter overrides, each text
// (the overrides together one) with its share. Where they hold more than are kept, the seed
// picks among all of them, per text and per input: neither a constant's place in its text nor
// another text's many constants decide whether it is driven.
void Referee::input_constants(testbench::SampleSpec& spec) const {
  // One seed for each text and each input, all from the pair's.
  auto seed_for = [&](const std::string& what, size_t n) {
    return digest_bits(std::to_string(*r_.seed) + what + std::to_string(n));
  };
  std::vector<std::vector<testbench::TextConstant>> texts;
  std::vector<std::string> paths = {r_.gate_path, r_.gold_path};
  paths.insert(paths.end(), r_.dep_files.begin(), r_.dep_files.end());
  for (const std::string& f : paths) {
    std::string text = files::read_bytes(f);
    if (text.size() > kScannedBytes) text.resize(kScannedBytes);
    texts.push_back(testbench::text_constants(text, kConstantsPerText, seed_for("text", texts.size()), r_.param_overrides));
  }
  std::string overrides;
  for (const auto& [name, value] : r_.param_overrides) overrides += value + ";\n";
  texts.push_back(testbench::text_constants(overrides, kConstantsPerText, seed_for("text", texts.size())));
  size_t n = 0;
  for (const auto& p : ports_)
    if (p.direction == "input" && p.width > 3 && p.name != clock_ && p.name != stim_reset_) {
      const unsigned seed = seed_for("input", n++);
      spec.constants[p.name] = testbench::input_values(texts, p.width, kValuesPerInput, seed);
      spec.runs[p.name] = testbench::run_values(texts, p.width, kRunValuesPerInput, seed);
    }
}

// The caller's clock, else the single input that clocks the gold's state, else none; the
// caller's reset when it is an input.
std::optional<Result> Referee::pick_clock(const yosys_json::Clocking& c) {
  auto is_input = [&](const std::string& n) {
    return std::any_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p.name == n && p.direction == "input"; });
  };
  has_state_ = c.has_state;
  if (!r_.clock.empty()) {
    if (!is_input(r_.clock)) return unreadable("the gold design: clock " + r_.clock + " is none of its inputs");
    clock_ = r_.clock;
  } else if (c.has_state && c.clock_inputs.size() == 1 && !c.other_clocking) {
    clock_ = *c.clock_inputs.begin();
  }
  if (!clock_.empty() && !r_.reset.empty() && is_input(r_.reset) && r_.reset != clock_) reset_ = r_.reset;
  return std::nullopt;
}

// Why a run cannot be compared, or nothing.
std::optional<Result> Referee::run_failure(const Run& run) {
  const proc::Result& c = run.outcome.compile;
  const std::string who = "the " + run.label + " design";
  if (c.not_found || c.timed_out || (run.outcome.ran && (run.outcome.simulate.not_found || run.outcome.simulate.timed_out)))
    keep_ = false;
  if (c.not_found) return unreadable(who + ": iverilog not found");
  if (c.timed_out) return unreadable(who + " in time (iverilog timed out)");
  if (c.exit_code != 0) {
    std::vector<std::string> lines = text::splitlines(c.err.empty() ? c.out : c.err);
    if (lines.size() > 5) lines.resize(5);
    return unreadable(who + ": iverilog: " + text::join(lines, "; "));
  }
  // The compared ports came from yosys: Icarus connecting the top's ports otherwise (another
  // width, a port it cannot connect) means the two read different texts. A width mismatch at an
  // inner instance's port is the language's own truncation or extension, which both read alike.
  static const re::Regex port_warning(R"((?i)warning: .*\bport\b)");
  for (const std::string& line : text::splitlines(c.err))
    if (port_warning.search(line) && text::startswith(line, run.testbench + ":"))
      return unreadable(who + " as yosys does: " + line);
  const proc::Result& s = run.outcome.simulate;
  if (s.not_found) return unreadable(who + ": vvp not found");
  if (s.timed_out) return unreadable(who + " in time (vvp timed out)");
  return std::nullopt;
}

Result Referee::compare(const std::vector<Sample>& gold, const std::vector<Sample>& gate, bool clocked,
                        const std::function<std::optional<std::string>(long long)>& undecided) const {
  std::vector<std::string> in_names, out_names;
  std::vector<size_t> in_widths;
  for (const auto& p : ports_) {
    (p.direction == "input" ? in_names : out_names).push_back(p.name);
    if (p.direction == "input") in_widths.push_back(p.width);
  }
  // The first difference, and the first one with 0/1 on both sides.
  std::optional<std::pair<size_t, size_t>> first, clean;
  // The designs must agree after the reset sequence, not while it runs: a synchronous reset
  // aligns registers that start from other initial values only at its clock edges.
  const long long settled = clocked && !reset_.empty() ? testbench::SampleSpec{}.reset_cycles : 0;
  for (size_t i = 0; i < gold.size() && !clean; ++i)
    for (size_t o = 0; o < out_names.size() && !clean && gold[i].index >= settled; ++o) {
      std::string_view g = gold[i].outputs[o], t = gate[i].outputs[o];
      if (g.size() != t.size()) return unreadable("the designs alike: output " + out_names[o] + " prints with another width");
      for (size_t b = 0; b < g.size(); ++b) {
        if (!defined(g[b]) || g[b] == t[b]) continue;
        if (!first) first = {i, o};
        if (defined(t[b])) {
          clean = {i, o};
          break;
        }
      }
    }
  if (!first)
    return {Verdict::Agree,
            "simulation of the source texts agrees (" + std::to_string(gold.size()) + " samples, seed " +
                std::to_string(*r_.seed) + ")",
            "", false};
  // A clocked run refutes only when the reset sequence (without a named reset, the designs'
  // own initial values) decides every register of both designs: `undecided` tells.
  const bool can_refute = clocked || (!has_state_ && !gate_has_state_);
  // Icarus takes the else branch of `if (x)`: a value it holds at x (state yosys optimised
  // away, so the netlist shows no trace of it) can steer 0/1 outputs apart. Only a simulation
  // that holds nothing at x up to the difference refutes.
  std::optional<std::string> x_held;
  if (clean && can_refute) x_held = undecided(gold[clean->first].index);
  const bool refuted = clean && can_refute && !x_held;
  auto [i, o] = refuted ? *clean : *first;
  std::string at = where(gold[i], clocked) + ": output " + out_names[o] + " is " +
                   trace_text::value(gold[i].outputs[o]) + " in the gold, " + trace_text::value(gate[i].outputs[o]) +
                   " in the gate";
  // A clocked trace starts where the run starts (only the samples where inputs changed, and
  // the differing one); a block without state needs only its vector.
  std::string trace;
  for (size_t k = clocked ? 0 : i; k <= i; ++k) {
    if (clocked && k < i && gold[k].phase % 2 == 1) continue;
    std::string line = where(gold[k], clocked) + ":";
    std::vector<std::string> numbered;
    if (gold[k].inputs.empty()) numbered = vector_inputs(gold[k].index, in_widths);
    for (size_t n = 0; n < in_names.size(); ++n)
      line += " " + in_names[n] + "=" +
              trace_text::hex_value(numbered.empty() ? gold[k].inputs[n] : numbered[n], in_widths[n]);
    line += " ->";
    for (size_t n = 0; n < out_names.size(); ++n)
      line += " " + out_names[n] + "=" + trace_text::value(gold[k].outputs[n]) +
              (gold[k].outputs[n] == gate[k].outputs[n] ? "" : "/" + trace_text::value(gate[k].outputs[n]));
    trace += line + (k == i ? "" : "\n");
  }
  if (refuted)
    return {Verdict::Refuted,
            std::string(kRefutes) + (!clocked ? "" : reset_.empty() ? " from the initial values" : " from reset") +
                (gate_started_ ? " (the gate's registers started where the engine's counterexample starts them)" : "") +
                ": " + at + " (gold/gate)",
            trace, false};
  std::string why = !clean ? "the gate's value is x or z where the gold's is 0 or 1"
                   : x_held  ? *x_held
                   : clocked ? "the reset leaves some state free, so the difference may come from it"
                             : "a design holds state without a single clock";
  return {Verdict::Differs, std::string(kDiffers) + ": " + at + " (" + why + ")", trace, false};
}

std::pair<Result, bool> Referee::decide() {
  if (auto why = refused()) return {*why, true};
  inc_dirs_ = r_.include_dirs;
  for (const std::string& f : r_.dep_files) {
    std::string dir = files::parent_dir(f);
    if (std::find(inc_dirs_.begin(), inc_dirs_.end(), dir) == inc_dirs_.end()) inc_dirs_.push_back(dir);
    std::string ext = std::filesystem::path(f).extension().string();
    if (ext == ".inc" || ext == ".vh" || ext == ".svh") continue;
    std::error_code e1, e2;
    if (std::filesystem::equivalent(f, r_.gold_path, e1) || std::filesystem::equivalent(f, r_.gate_path, e2)) continue;
    sources_.push_back(f);
  }
  tmp_.emplace("tarnis_referee_");
  if (auto why = read_ports()) return {*why, keep_};

  // Judging an engine's refutation, an input named like a reset that the stimulus drives counts
  // as the reset (as the host's detector's guess confirms a counterexample): a difference still
  // refutes only where its sequence decides every register of both designs.
  if (r_.confirm && reset_.empty() && !stim_reset_.empty()) reset_ = stim_reset_;
  // An engine's refutation of a pair without state stands or falls with its own vector.
  const bool replaying = r_.confirm && !has_state_ && !gate_has_state_;
  std::vector<std::vector<std::string>> vectors;
  std::vector<std::string> engine_outputs;
  if (replaying) {
    if (auto why = counterexample(&vectors, &engine_outputs))
      return {{Verdict::Differs, "the engine's counterexample cannot be replayed in simulation of the source texts (" +
                                     *why + ")", "", false}, keep_};
    clock_.clear();
    reset_.clear();
    stim_reset_.clear();
  }

  gate_started_ = !r_.gate_start.empty() && !clock_.empty() && !reset_.empty();

  testbench::SampleSpec spec;
  spec.clock_port = clock_;
  spec.reset_port = stim_reset_;
  spec.reset_active_low = stim_reset_low_;
  spec.seed = *r_.seed;
  // Random for each run: the names a design reads through %m (module and instance) and the
  // marker its sample lines start with, which must differ from both.
  spec.token = text::random_token("tarnis_referee_");
  spec.instance = text::random_token("tarnis_tb_uut_");
  spec.marker = text::random_token("tarnis_sample_");
  if (spec.marker == spec.token || spec.marker == spec.instance)
    return {unreadable("the designs: the run's random names coincide"), false};
  spec.param_overrides = r_.param_overrides;
  long long in_bits = 0, line_bytes = 64;
  for (const auto& p : ports_) {
    spec.ports.push_back({p.name, p.direction, static_cast<long long>(p.width)});
    if (p.direction == "input" && p.name != clock_ && p.name != reset_) in_bits += static_cast<long long>(p.width);
    line_bytes += static_cast<long long>(p.direction == "input" ? p.width / 4 + 2 : p.width + 1);
  }
  const bool clocked = !clock_.empty();
  long long wanted = clocked ? kCycles : (in_bits <= kExhaustiveInputBits ? (1LL << in_bits) : kRandomVectors);
  spec.exhaustive = !clocked && in_bits <= kExhaustiveInputBits && !replaying;
  if (replaying) wanted = static_cast<long long>(vectors.size());
  spec.vectors = vectors;
  long long fits = kTraceBudgetBytes / (line_bytes * (clocked ? 4 : 1));
  if (wanted > fits) spec.exhaustive = false;
  spec.count = std::max(1LL, std::min(wanted, fits));
  if (!spec.exhaustive && !replaying) input_constants(spec);
  if (clocked && !spec.reset_port.empty()) {
    spec.reset_holds = reset_holds(spec.count, spec.reset_cycles, spec.seed);
    spec.pulses_until = spec.count / 2;
  }

  Run runs[2] = {{"gold", r_.gold_path, r_.gold_module, files::parent_dir(r_.gold_path), "", {}, false},
                 {"gate", r_.gate_path, r_.gate_module, files::parent_dir(r_.gate_path), "", {}, false}};
  // Each design in its own image folder (gold and gate often share module names), compiled and
  // run at once: the gate on a second thread, the gold on this one.
  files::TempDir gold_dir("gold_", tmp_->path()), gate_dir("gate_", tmp_->path());
  simulate_both(runs, {gold_dir.path(), gate_dir.path()}, {spec, gate_spec(spec)});

  for (Run& run : runs)
    if (auto why = run_failure(run)) return {*why, keep_};
  size_t n_in = 0;
  std::vector<size_t> out_widths;
  for (const auto& p : ports_) {
    if (p.direction == "input") ++n_in;
    else out_widths.push_back(p.width);
  }
  std::optional<std::vector<Sample>> samples[2];
  for (int k = 0; k < 2; ++k) {
    samples[k] = samples_of(runs[k].outcome.simulate.out, spec.marker, n_in, out_widths);
    if (!samples[k] || samples[k]->size() != static_cast<size_t>(spec.count * (clocked ? 4 : 1)))
      return {unreadable("the " + runs[k].label +
                         " design to the end of the stimulus (its run stopped early: $finish, $stop or $fatal)"),
              true};
  }
  auto undecided = [&](long long index) { return held_at_x(spec, index, clocked); };
  Result verdict = compare(*samples[0], *samples[1], clocked, undecided);
  if (replaying && verdict.verdict != Verdict::Refuted && verdict.verdict != Verdict::Unreadable)
    verdict = replay_unconfirmed(verdict, spec, *samples[0], *samples[1], engine_outputs);
  // Judging a refutation, agreement is no verdict of its own: the refutation does not stand.
  if (r_.confirm && verdict.verdict == Verdict::Agree)
    verdict = {Verdict::Differs, "simulation of the source texts shows no difference" +
                                     verdict.reason.substr(std::string("simulation of the source texts agrees").size()),
               "", false};
  return {verdict, keep_};
}

void Referee::simulate(Run& run, const std::string& image_dir, const testbench::SampleSpec& spec, bool netlist) {
  testbench::SampleSpec s = spec;
  s.module_name = run.module;
  std::string tb = image_dir + "/tarnis_tb.v";
  run.testbench = tb;
  files::write_new_file(tb, testbench::sampling_testbench(s), 0600);
  icarus::Run ir;
  if (!netlist) ir.sources = sources_;
  ir.sources.push_back(run.path);
  ir.testbench = tb;
  ir.image_dir = image_dir;
  ir.cwd = run.dir;
  ir.env = r_.env;
  // Concurrent assertions (which Icarus 11 cannot elaborate) are skipped: they drive no output.
  ir.flags.push_back("-gsupported-assertions");
  for (const std::string& d : inc_dirs_) ir.flags.push_back("-I" + d);
  ir.compile_timeout_s = ir.run_timeout_s = std::max(remaining(), 1e-3);
  // Each step gets what is left of the one deadline, not a whole time-out of its own.
  run.outcome = icarus::compile_and_run(ir, [&](const proc::Spec& sp) {
    proc::Spec bounded = sp;
    bounded.timeout_s = std::max(remaining(), 1e-3);
    return proc::run(bounded);
  });
}

// Both runs at once: the gate on a second thread, the gold on this one.
void Referee::simulate_both(Run (&runs)[2], const std::string (&dirs)[2], const testbench::SampleSpec (&specs)[2],
                            bool netlist) {
  auto gate_done = std::async(std::launch::async, [&] { simulate(runs[1], dirs[1], specs[1], netlist); });
  simulate(runs[0], dirs[0], specs[0], netlist);
  gate_done.get();
}

// Whether a dumping run went through to its end and left its dump.
bool Referee::dumped(const Run& run, const std::string& dump_path) {
  return !run_failure(run) && run.outcome.ran && run.outcome.simulate.exit_code == 0 && files::is_regular_file(dump_path);
}

// Both designs run again on the same stimulus up to sample `index`, dumping every value: the
// first one either holds at x after the reset sequence (a vector's own time without a clock),
// or why that cannot be told; nothing when none is at x.
std::optional<std::string> Referee::held_at_x(const testbench::SampleSpec& spec, long long index, bool clocked) {
  const long long from = clocked ? (reset_.empty() ? 0 : spec.reset_cycles) : index;
  Run runs[2] = {{"gold", r_.gold_path, r_.gold_module, files::parent_dir(r_.gold_path), "", {}, false},
                 {"gate", r_.gate_path, r_.gate_module, files::parent_dir(r_.gate_path), "", {}, false}};
  files::TempDir gold_dir("gold_dump_", tmp_->path()), gate_dir("gate_dump_", tmp_->path());
  const std::string dirs[2] = {gold_dir.path(), gate_dir.path()};
  testbench::SampleSpec specs[2] = {spec, gate_spec(spec)};
  // A gate started from given values holds nothing at x from its very start, the reset
  // sequence included: a value read there steers what the reset loads.
  const long long froms[2] = {from, gate_started_ ? 0 : from};
  for (int k = 0; k < 2; ++k) {
    specs[k].dump_path = dirs[k] + "/values.vcd";
    specs[k].dump_from = froms[k];
    specs[k].dump_until = index;
    if (!testbench::verilog_printable(specs[k].dump_path))
      return "its values could not be dumped to see whether a design holds x there";
  }
  simulate_both(runs, dirs, specs);
  for (int k = 0; k < 2; ++k) {
    const Run& run = runs[k];
    if (!dumped(run, specs[k].dump_path))
      return "the " + run.label + " design's values could not be dumped to see whether it holds x there";
    bool readable = false;
    std::optional<std::string> x = vcd::first_x_in_window(files::read_bytes(specs[k].dump_path),
                                                          testbench::kSampleCounter, spec.instance,
                                                          froms[k], index, &readable);
    if (!readable) return "the " + run.label + " design's dumped values could not be read to see whether it holds x there";
    // Arrays and automatic variables are never dumped: an x there would steer unseen.
    std::optional<std::string> hidden =
        vcd::undumped_storage(files::read_bytes(run.outcome.image), spec.token, spec.instance, &readable);
    if (!readable)
      return "the " + run.label + " design's compiled image could not be read to see whether it holds x there";
    if (hidden)
      return "the " + run.label + " design holds " + *hidden +
             ", whose values no dump shows, so the difference may come from it";
    if (x)
      return "the " + run.label + " design holds " + *x + " at x " +
             (!clocked ? "at that vector" : reset_.empty() || (k == 1 && gate_started_) ? "from the start" : "after the reset sequence") + ", so the difference may come from it";
  }
  if (clocked) return state_left_free(spec, from, index);
  return std::nullopt;
}

// Whether the reset sequence (without a named reset, the designs' own initial values) decides
// every register of both designs: each design as yosys reads it, brought down to single-bit
// gates and plain flip-flops (enables, resets and memories made logic), runs on the same
// stimulus. Icarus evaluates a gate's operator bit by bit, an x in giving x out unless another
// input decides, and no `if` reads an x as false there, so a flip-flop holding 0/1 in that run
// holds it from every start: loaded through the reset, or from inputs and registers already
// decided. With a named reset, initial values are part of the start and are dropped. Why a
// difference may come from free state, or nothing.
std::optional<std::string> Referee::state_left_free(const testbench::SampleSpec& spec, long long from, long long index) {
  static const char* const kFree = "the reset leaves some state free, so the difference may come from it";
  const std::string to_gates =
      "proc; flatten; hierarchy -top {top}; chformal -remove; memory; " + std::string(reset_.empty() ? "" : "setattr -unset init; ") +
      "async2sync; dffunmap; techmap; opt_clean; select -assert-none t:* t:$_BUF_ %d t:$_NOT_ %d t:$_AND_ %d "
      "t:$_NAND_ %d t:$_OR_ %d t:$_NOR_ %d t:$_XOR_ %d t:$_XNOR_ %d t:$_ANDNOT_ %d t:$_ORNOT_ %d t:$_MUX_ %d "
      "t:$_NMUX_ %d t:$_DFF_P_ %d t:$_DFF_N_ %d; "
      // Icarus reads x->1 on a clock a design makes as an edge: a flip-flop clocked by anything
      // but the clock input could show a value a real start never loads.
      "select -assert-none t:$_DFF_P_ t:$_DFF_N_ %u w:" + clock_ + " %co1:+[C] %d; write_verilog -noattr ";
  Run runs[2] = {{"gold", r_.gold_path, r_.gold_module, "", "", {}, false},
                 {"gate", r_.gate_path, r_.gate_module, "", "", {}, false}};
  files::TempDir gold_dir("gold_gates_", tmp_->path()), gate_dir("gate_gates_", tmp_->path());
  const std::string dirs[2] = {gold_dir.path(), gate_dir.path()};
  testbench::SampleSpec specs[2] = {spec, spec};
  for (int k = 0; k < 2; ++k) {
    Run& run = runs[k];
    const std::string netlist = dirs[k] + "/netlist.v";
    std::string problem;
    std::optional<std::string> read = yosys_read(run.path, run.module, &problem);
    if (!read || !script_safe(netlist, false)) return kFree;
    files::TempDir cwd("tarnis_cwd_", dirs[k]);
    proc::Spec y;
    y.argv = {"yosys", "-q", "-p", *read + "; " + text::replace_all(to_gates, "{top}", run.module) + "\"" + netlist + "\""};
    y.env = r_.env;
    y.cwd = cwd.path();
    y.timeout_s = std::max(remaining(), 1e-3);
    proc::Result res = proc::run(y);
    if (res.not_found || res.timed_out) keep_ = false;
    if (res.exit_code != 0 || !files::is_regular_file(netlist)) return kFree;
    // The netlist, alone in its folder, carries every parameter's value already.
    run.path = netlist;
    run.dir = dirs[k];
    specs[k].param_overrides.clear();
    specs[k].dump_path = dirs[k] + "/gates.vcd";
    specs[k].dump_from = from;
    specs[k].dump_until = index;
    if (!testbench::verilog_printable(specs[k].dump_path)) return kFree;
  }
  simulate_both(runs, dirs, specs, true);
  for (int k = 0; k < 2; ++k) {
    if (!dumped(runs[k], specs[k].dump_path)) return kFree;
    bool readable = false;
    // A gate started from given values needs no reset to decide it: its own run showed no x.
    if (k == 1 && gate_started_) continue;
    std::optional<std::string> x = vcd::first_x_in_window(files::read_bytes(specs[k].dump_path), testbench::kSampleCounter,
                                                          spec.instance, from, index, &readable, true);
    if (!readable || x) return kFree;
  }
  return std::nullopt;
}

// The vectors to replay: the caller's, else the one yosys's SAT miter of the pair finds (the
// pair read as the engines read it: gold x a don't-care, the gate's x modelled).
std::optional<std::string> Referee::counterexample(std::vector<std::vector<std::string>>* vectors,
                                                   std::vector<std::string>* outputs) {
  std::vector<std::vector<std::pair<std::string, std::string>>> given = r_.replay;
  *outputs = r_.replay_outputs;
  if (given.empty()) {
    std::vector<std::pair<std::string, std::string>> found;
    if (auto why = sat_counterexample(&found, outputs)) return why;
    given.push_back(std::move(found));
  }
  std::vector<const yosys_json::Port*> inputs;
  for (const auto& p : ports_)
    if (p.direction == "input") inputs.push_back(&p);
  for (const auto& vector : given) {
    std::vector<std::string> values(inputs.size());
    for (const auto& [name, bits] : vector) {
      auto at = std::find_if(inputs.begin(), inputs.end(), [&](const auto* p) { return p->name == name; });
      if (at == inputs.end()) return "it names " + name + ", no input of the gold";
      if (bits.empty() || bits.find_first_not_of("01") != std::string::npos)
        return "input " + name + " has no 0/1 value in it";
      // The input's own width: higher bits cut, as the port would.
      size_t w = (*at)->width;
      values[static_cast<size_t>(at - inputs.begin())] = bits.size() > w ? bits.substr(bits.size() - w) : bits;
    }
    vectors->push_back(std::move(values));
  }
  for (const std::string& o : *outputs)
    if (std::none_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p.name == o && p.direction == "output"; }))
      return "it names " + o + ", no output of the gold";
  return std::nullopt;
}

std::optional<std::string> Referee::sat_counterexample(std::vector<std::pair<std::string, std::string>>* inputs,
                                                       std::vector<std::string>* outputs) {
  std::string problem;
  std::optional<std::string> gold_read = yosys_read(r_.gold_path, r_.gold_module, &problem);
  std::optional<std::string> gate_read = gold_read ? yosys_read(r_.gate_path, r_.gate_module, &problem) : std::nullopt;
  const std::string log = tmp_->path() + "/sat.log";
  if (!gold_read || !gate_read) return problem;
  // An option value: yosys keeps quotes there, so it stands bare.
  if (!script_safe(log, true)) return std::string("a path cannot be named to yosys");
  auto side = [](const std::string& read, const std::string& module, const char* as) {
    return read + "; proc; flatten; rename " + module + " " + as + "; design -stash " + as + "_d";
  };
  files::TempDir cwd("tarnis_cwd_", tmp_->path());
  proc::Spec spec;
  spec.argv = {"yosys", "-q", "-p",
               side(*gold_read, r_.gold_module, "tarnis_gold") + "; " + side(*gate_read, r_.gate_module, "tarnis_gate") +
                   "; design -copy-from tarnis_gold_d -as tarnis_gold tarnis_gold; design -copy-from tarnis_gate_d -as "
                   "tarnis_gate tarnis_gate; miter -equiv -flatten -make_outputs -ignore_gold_x tarnis_gold tarnis_gate "
                   "tarnis_miter; hierarchy -top tarnis_miter; tee -q -o " + log +
                   " sat -prove trigger 0 -set-def-inputs -enable_undef -show-inputs -show-outputs tarnis_miter"};
  spec.env = r_.env;
  spec.cwd = cwd.path();
  spec.timeout_s = std::max(remaining(), 1e-3);
  proc::Result res = proc::run(spec);
  if (res.not_found || res.timed_out) keep_ = false;
  if (res.not_found) return std::string("yosys not found");
  if (res.timed_out) return std::string("yosys's SAT miter of the pair timed out");
  if (!files::is_regular_file(log)) return std::string("yosys could not build a SAT miter of the pair");
  const std::string table = files::read_bytes(log);
  if (!text::contains(table, "SAT proof finished - model found: FAIL!"))
    return std::string("yosys's SAT miter of the pair finds no difference");
  static const re::Regex row(R"(^\s*\\(\S+)\s+\S+\s+\S+\s+([01xz]+)\s*$)", re::MULTILINE);
  std::map<std::string, std::string> values;
  for (const auto& m : row.finditer(table)) values[m.str(1)] = m.str(2);
  for (const auto& p : ports_) {
    auto v = values.find((p.direction == "input" ? "in_" : "gold_") + p.name);
    if (v == values.end()) continue;
    if (p.direction == "input") {
      inputs->emplace_back(p.name, v->second);
      continue;
    }
    auto t = values.find("gate_" + p.name);
    if (t == values.end() || t->second.size() != v->second.size()) continue;
    for (size_t b = 0; b < v->second.size(); ++b)
      if (defined(v->second[b]) && v->second[b] != t->second[b]) {
        outputs->push_back(p.name);
        break;
      }
  }
  if (inputs->empty()) return std::string("yosys's SAT miter of the pair shows no input values");
  return std::nullopt;
}

// An engine's counterexample Icarus does not show: the reason names the outputs the engine saw
// differ (all of them when it named none) and what the simulation printed there.
Result Referee::replay_unconfirmed(const Result& simulated, const testbench::SampleSpec& spec,
                                   const std::vector<Sample>& gold, const std::vector<Sample>& gate,
                                   const std::vector<std::string>& outputs) const {
  std::vector<std::string> in_names, out_names;
  std::vector<size_t> in_widths;
  for (const auto& p : ports_) {
    (p.direction == "input" ? in_names : out_names).push_back(p.name);
    if (p.direction == "input") in_widths.push_back(p.width);
  }
  const std::vector<std::string>& named = outputs.empty() ? out_names : outputs;
  std::string inputs;
  for (size_t k = 0; k < in_names.size(); ++k) {
    // The value as driven: zero-extended to the input's width, 0 where the engine gave none.
    std::string bits = spec.vectors.empty() || k >= spec.vectors[0].size() ? "" : spec.vectors[0][k];
    if (bits.size() < in_widths[k]) bits.insert(0, in_widths[k] - bits.size(), '0');
    inputs += (k ? ", " : "") + in_names[k] + "=" + trace_text::value(bits);
  }
  std::string shown;
  for (const std::string& o : named) {
    size_t n = static_cast<size_t>(std::find(out_names.begin(), out_names.end(), o) - out_names.begin());
    if (n >= out_names.size() || gold.empty() || gate.empty()) continue;
    shown += (shown.empty() ? "" : ", ") + o + " is " + trace_text::value(gold[0].outputs[n]) + " in the gold, " +
             trace_text::value(gate[0].outputs[n]) + " in the gate";
  }
  std::string reason = std::string(kReadApart) + " on output" + (named.size() > 1 ? "s " : " ") + text::join(named, ", ") +
                       ": the engine's counterexample (" + inputs + ") differs there as yosys reads them, but "
                       "simulation of the source texts shows " +
                       (simulated.verdict == Verdict::Agree ? "no difference (" + shown + ")"
                                                            : "no 0/1 difference in both (" + simulated.reason + ")");
  return {Verdict::Differs, reason, simulated.trace, false};
}

}  // namespace

std::optional<std::string> request_problem(const Request& r) {
  for (const std::string* m : {&r.gold_module, &r.gate_module})
    if (!testbench::is_plain_identifier(*m)) return "module name " + *m + " is not a plain Verilog identifier";
  for (const auto& [name, value] : r.param_overrides)
    if (!testbench::is_plain_identifier(name) || !testbench::is_verilog_literal(value))
      return "parameter " + name + " = " + value + " is not a plain name and literal";
  if (!(r.timeout_s > 0)) return std::string("the time-out is not a positive number");
  // Written into the testbench as they are: dotted plain identifiers and binary digits only.
  for (const auto& [name, bits] : r.gate_start) {
    bool plain = !name.empty();
    for (std::string_view part : text::split_views(name, '.')) plain = plain && testbench::is_plain_identifier(std::string(part));
    if (!plain || bits.empty() || bits.find_first_not_of("01") != std::string::npos)
      return "gate start value " + name + " = " + bits + " is not a plain name and binary value";
  }
  return std::nullopt;
}

Result referee(const Request& given) {
  // Names and values the testbench and the yosys script carry as they are.
  if (auto problem = request_problem(given)) return unreadable("the designs: " + *problem);
  // Folders each run already searches (its working folder, shared by both designs) and repeats
  // change nothing: callers that name them or not share one result.
  Request request = given;
  request.include_dirs.clear();
  const std::string gold_dir = files::parent_dir(given.gold_path);
  for (const std::string& d : given.include_dirs) {
    bool own = d == gold_dir && d == files::parent_dir(given.gate_path);
    if (!own && std::find(request.include_dirs.begin(), request.include_dirs.end(), d) == request.include_dirs.end())
      request.include_dirs.push_back(d);
  }
  std::string key, designs;
  try {
    std::vector<std::string> digests = text_digests(request);
    if (!request.seed) request.seed = seed_of(digests);
    key = cache_key(request, digests);
    designs = design_key(request, digests);
  } catch (const std::exception& e) {
    return unreadable("the designs: " + std::string(e.what()));
  }
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    const Result* kept = nullptr;
    if (auto it = cache().find(key); it != cache().end()) kept = &it->second;
    else if (auto shown = shown_refutations().find(designs); request.confirm && shown != shown_refutations().end())
      kept = &shown->second;
    if (kept) {
      Result r = *kept;
      r.cached = true;
      return r;
    }
  }
  std::pair<Result, bool> decided;
  try {
    decided = Referee(request).decide();
  } catch (const std::exception& e) {
    // A file the run writes or reads failed: no verdict, and nothing kept.
    return unreadable("the designs: " + std::string(e.what()));
  }
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (decided.second) {
      if (cache().size() >= kCacheEntries) cache().clear();
      cache()[key] = decided.first;
    }
    if (decided.first.verdict == Verdict::Refuted) {
      if (shown_refutations().size() >= kCacheEntries) shown_refutations().clear();
      shown_refutations()[designs] = decided.first;
    }
  }
  return decided.first;
}

}  // namespace tarnis::sim_referee
