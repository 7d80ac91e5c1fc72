// tarnis.sec.closed_loop._gate_policy: the core design-text policy for the host's own tool
// wrappers, so every yosys or Icarus read in the process follows the same rule.
#include <nanobind/nanobind.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "tarnis/gate_policy.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sim_referee.hpp"
#include "tarnis/testbench.hpp"
#include "tarnis/text.hpp"
#include "tarnis/trace_text.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

namespace {

// An absent refusal becomes None and a present one becomes str. The test is on the optional and
// not on the text, so a refusal with empty text would still come back as "" and callers have to
// compare with None instead of testing truth.
nb::object as_result(const std::optional<std::string>& refusal) {
  if (!refusal) return nb::none();
  // The "replace" handler turns bytes that are not valid UTF-8 into U+FFFD, so a refusal holding
  // such bytes still reaches the host as text instead of being lost behind a UnicodeDecodeError.
  PyObject* s = PyUnicode_DecodeUTF8(refusal->data(), static_cast<Py_ssize_t>(refusal->size()), "replace");
  if (!s) throw nb::python_error();
  // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen here; borrowing it would leak
  // one string per refusal.
  return nb::steal(s);
}

// The rules for an argument (`arg`: its name); a value the rules cannot hold is the caller's
// ValueError naming it.
template <class F>
std::string checked(const char* arg, F&& rules) {
  // The callable is run inside this try, which is why callers pass a lambda and not a finished
  // string: a rule text built before the call would throw outside the handler. Only
  // std::invalid_argument is translated, and other exceptions pass through unchanged.
  try {
    return rules();
  } catch (const std::invalid_argument& e) {
    // The prefix is what this wrapper adds: with arg "clock" and a message "bad name", the host
    // sees ValueError "clock: bad name".
    throw nb::value_error((std::string(arg) + ": " + e.what()).c_str());
  }
}

// The referee's verdict as the host reads it.
nb::dict referee_result(const sim_referee::Result& r) {
  // Runs with the GIL held, since it builds Python objects. The keys are what the host reads, so
  // renaming one changes the interface described in the simulation_referee docstring.
  nb::dict d;
  d["verdict"] = sim_referee::verdict_name(r.verdict);
  // Derived from the same verdict as the text above, so the two entries cannot contradict each
  // other; every verdict other than Agree gives False.
  d["agree"] = nb::bool_(r.verdict == sim_referee::Verdict::Agree);
  d["reason"] = py::to_str(r.reason);
  d["trace"] = py::to_str(r.trace);
  d["cached"] = nb::bool_(r.cached);
  return d;
}

// None and an empty list both give an empty vector, so the request does not tell them apart. List
// order is kept, and one item that fails its check raises for the whole argument, under the name
// in arg.
std::vector<std::string> abs_paths_or_none(nb::handle v, const char* arg) {
  std::vector<std::string> out;
  if (v.is_none()) return out;
  for (nb::handle item : py::require_list(v, arg)) out.push_back(py::require_abs_path(item, arg));
  return out;
}

// Fills one Request from the Python arguments, checking each as it is stored, and hands it to the
// referee only when all have passed. The checks run in the order written, so with several bad
// arguments the first one here decides which error the caller sees.
nb::dict simulation_referee(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                            nb::handle dep_files, nb::handle include_dirs, nb::handle param_overrides,
                            nb::handle clock, nb::handle reset, nb::handle reset_active_low, nb::handle seed,
                            nb::handle timeout_sec, nb::handle env, nb::handle confirm, nb::handle replay,
                            nb::handle replay_outputs, nb::handle gate_start) {
  sim_referee::Request req;
  req.gold_path = py::require_abs_path(gold_path, "gold_path");
  req.gate_path = py::require_abs_path(gate_path, "gate_path");
  req.gold_module = py::require_str(gold_module, "gold_module");
  req.gate_module = py::require_str(gate_module, "gate_module");
  // The pairs hold pointers into req, so the strings tested are the very ones the referee will
  // use. Both names must already be stored when this loop runs.
  for (auto [name, arg] : {std::pair{&req.gold_module, "gold_module"}, std::pair{&req.gate_module, "gate_module"}})
    if (!testbench::is_plain_identifier(*name))
      throw nb::value_error((std::string(arg) + " is not a plain Verilog identifier: " + *name).c_str());
  req.dep_files = abs_paths_or_none(dep_files, "dep_files");
  req.include_dirs = abs_paths_or_none(include_dirs, "include_dirs");
  if (!param_overrides.is_none()) {
    // Entries are appended in the dict's own order, and the first one that fails ends the call.
    for (auto [key, value] : py::require_str_dict(param_overrides, "param_overrides")) {
      std::string name = py::require_str(key, "param_overrides");
      // The value goes through Python's str() so that numbers and text take one path: 8 becomes
      // "8", while the text "8'hff" stays as it is. The literal test below then has a single form
      // to judge.
      std::string text = py::text_utf8(nb::str(value), "param_overrides");
      // bool is a subclass of int in Python and str(True) is "True", so booleans are turned away
      // by type here and do not depend on how the literal test reads that word.
      if (!testbench::is_plain_identifier(name) || PyBool_Check(value.ptr()) || !testbench::is_verilog_literal(text))
        throw nb::value_error(("param_overrides: " + name + " = " + text + " is not a plain name and literal").c_str());
      req.param_overrides.emplace_back(name, text);
    }
  }
  req.clock = py::require_str(clock, "clock");
  req.reset = py::require_str(reset, "reset");
  req.reset_active_low = py::require_bool(reset_active_low, "reset_active_low");
  // None leaves req.seed untouched, which is different from passing 0: zero is an ordinary seed
  // within the range.
  if (!seed.is_none()) {
    long long s = py::require_int(seed, "seed");
    // The range is tested on the long long, before the narrowing cast: 2147483647 passes and
    // 2147483648 is refused, and -1 is refused instead of wrapping to a large unsigned value.
    if (s < 0 || s > 0x7fffffff) throw nb::value_error("seed must lie in 0 .. 2**31 - 1");
    req.seed = static_cast<unsigned>(s);
  }
  req.timeout_s = static_cast<double>(py::require_timeout(timeout_sec, "timeout_sec"));
  // Only None keeps the request's default environment. An empty dict is not None, so it is
  // converted and set like any other.
  if (!env.is_none()) req.env = py::env_from_dict(env, "env");
  req.confirm = py::require_bool(confirm, "confirm");
  // None and an empty list both add nothing to req.replay, so the request cannot tell "no vectors
  // given" from "an empty list of vectors".
  if (!replay.is_none())
    for (nb::handle vector : py::require_list(replay, "replay")) {
      // One replay item is one input vector: {"a": "01", "b": "1"} becomes the pairs ("a", "01")
      // and ("b", "1"). Here the values are only required to be text; whether they are proper bits
      // is not tested at this point.
      std::vector<std::pair<std::string, std::string>> values;
      for (auto [key, value] : py::require_str_dict(vector, "replay item"))
        values.emplace_back(py::require_str(key, "replay item"), py::require_str(value, "replay item"));
      // Vectors are stored in the order of the list; values is declared anew for each item, so
      // moving it out leaves nothing behind for the next one.
      req.replay.push_back(std::move(values));
    }
  if (!replay_outputs.is_none()) req.replay_outputs = py::require_str_list(replay_outputs, "replay_outputs");
  if (!gate_start.is_none())
    for (auto [key, value] : py::require_str_dict(gate_start, "gate_start"))
      req.gate_start.emplace_back(py::require_str(key, "gate_start"), py::require_str(value, "gate_start"));
  // Only a problem whose text begins with "gate start value" is raised here as the caller's
  // ValueError; any other problem is left alone and the request goes on to the referee. The match
  // is on wording, so a change to that message in request_problem must be made here too, or bad
  // start values would stop raising.
  if (auto problem = sim_referee::request_problem(req); problem && text::startswith(*problem, "gate start value"))
    throw nb::value_error(("gate_start: " + *problem).c_str());
  // req is moved away here, so anything that reads it, like the check above, has to come first.
  return referee_result(py::referee_here(std::move(req)));
}

}  // namespace

// A path argument: text or a path-like object naming text.
#define PATH "str | os.PathLike[str]"

// The bindings that release the GIL share one order: arguments become C++ values while it is held,
// the core call inside without_gil uses only those values, and the Python result is built once it
// is held again. Touching a handle inside such a lambda would use Python objects without the lock.
TARNIS_MODULE(_gate_policy, m) {
  m.doc() = "What a design may ask yosys or Icarus to do with the file system.";
  // Every argument is taken as given (None included) to the checks below, whose errors name the
  // argument; the signatures show the types those checks accept.
  m.def(
      "check_text",
      [](nb::handle text, nb::handle bundle_dir, nb::handle gate) {
        std::string t = py::require_str(text, "text");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        // The flag is converted before the GIL is released, because reading a Python bool needs
        // it; the lambda below then captures a plain enum value.
        auto role = py::require_bool(gate, "gate") ? gate_policy::Role::gate : gate_policy::Role::design;
        // as_result stays outside without_gil because it creates a Python string.
        return as_result(py::without_gil([&] { return gate_policy::check_text(t, dir, role); }));
      },
      "text"_a.none(), "bundle_dir"_a.none(), nb::kw_only(), "gate"_a.none() = false,
      nb::sig("def check_text(text: str, bundle_dir: " PATH ", *, gate: bool = False) -> str | None"),
      "None when the design text may reach a tool, else the refusal naming the construct and line. With "
      "gate, the text is a proposed gate and the gate rules apply as well.");
  m.def(
      "check_file",
      [](nb::handle path, nb::handle bundle_dir, nb::handle gate) {
        std::string p = py::require_path(path, "path");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        // The role differs from check_text: a gate given as a file is judged as gate_file, since
        // the file starts with the gold's headers, while a gate given as text is judged as gate.
        auto role = py::require_bool(gate, "gate") ? gate_policy::Role::gate_file : gate_policy::Role::design;
        return as_result(py::without_gil([&] { return gate_policy::check_file(p, dir, role); }));
      },
      "path"_a.none(), "bundle_dir"_a.none(), nb::kw_only(), "gate"_a.none() = false,
      nb::sig("def check_file(path: " PATH ", bundle_dir: " PATH ", *, gate: bool = False) -> str | None"),
      "The same for a design file (and the files it includes); an unreadable file is refused. With gate, "
      "the file is a gate file (the gold's headers, then the proposed gate) and the gate rules apply.");
  // For tests only: the gate rules with named rules switched off, the rule that refused and the
  // construct kinds the text uses; and the rules' table.
  m.def(
      "_check_text_rules",
      [](nb::handle text, nb::handle bundle_dir, nb::handle disabled, nb::handle file) {
        std::string t = py::require_str(text, "text");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        std::vector<std::string> off;
        // Any iterable is accepted, and each name is copied to a std::string so that the probe can
        // read the list without the GIL.
        for (nb::handle name : nb::iter(disabled)) off.push_back(py::require_str(name, "disabled"));
        // Both roles here are gate roles; unlike check_text, this entry has no way to ask for the
        // plain design rules.
        auto role = py::require_bool(file, "file") ? gate_policy::Role::gate_file : gate_policy::Role::gate;
        // Declared outside the try because the result is read after it.
        gate_policy::RuleProbe r;
        try {
          r = py::without_gil([&] { return gate_policy::probe_gate_text(t, dir, off, role); });
        } catch (const std::invalid_argument& e) {
          throw nb::value_error((std::string("disabled: ") + e.what()).c_str());
        }
        // Collected in a list first; the frozenset made from it below drops repeats and any order,
        // so tests can compare it as a set.
        nb::list kinds;
        for (const std::string& k : r.kinds) kinds.append(nb::str(k.c_str()));
        // The rule name is given only along with a refusal, so accepted text yields (None, None,
        // kinds), and the kinds are reported in both cases. The nb::object cast gives the two
        // branches of the conditional one common type.
        return nb::make_tuple(as_result(r.refusal), r.refusal ? nb::object(nb::str(r.rule.c_str())) : nb::none(),
                              nb::frozenset(kinds));
      },
      "text"_a.none(), "bundle_dir"_a.none(), nb::kw_only(), "disabled"_a = nb::frozenset(), "file"_a.none() = false,
      nb::sig("def _check_text_rules(text: str, bundle_dir: " PATH ", *, disabled: collections.abc.Iterable[str] = "
              "frozenset(), file: bool = False) -> tuple[str | None, str | None, frozenset[str]]"),
      "check_text(gate=True) with the named rules off: (refusal, the refusing rule's name, the construct kinds "
      "the text uses). With file, the text is a whole gate file as check_file(gate=True) reads it: the gold's "
      "headers, then the gate. For tests.");
  m.def(
      "_gate_rules",
      [] {
        nb::list out;
        // The table is read from the core at each call, so it follows the core's rule list with no
        // copy to maintain here.
        for (const auto& [name, switchable] : gate_policy::gate_rule_names())
          out.append(nb::make_tuple(nb::str(name.c_str()), nb::bool_(switchable)));
        return nb::tuple(out);
      },
      nb::sig("def _gate_rules() -> tuple[tuple[str, bool], ...]"),
      "Every gate rule's name, and whether a test may switch it off.");
  m.def(
      "_gate_constructs",
      [] {
        nb::list out;
        for (const std::string& name : gate_policy::gate_construct_names()) out.append(nb::str(name.c_str()));
        return nb::tuple(out);
      },
      nb::sig("def _gate_constructs() -> tuple[str, ...]"), "Every construct kind the gate rules admit.");
  // The one provable subset, for the host's own proving wrappers (see tarnis/provable_subset.hpp).
  m.def(
      "provable_subset_rules",
      [](nb::handle clock, nb::handle extra_allowed, nb::handle allow_async) {
        // All three arguments are converted before checked runs, so it wraps nothing but the
        // core's own call.
        std::string c = py::require_str(clock, "clock");
        std::string extra = py::require_str(extra_allowed, "extra_allowed");
        bool async = py::require_bool(allow_async, "allow_async");
        return checked("clock", [&] { return provable::rules(c, extra, async); });
      },
      "clock"_a.none() = "", "extra_allowed"_a.none() = "", nb::kw_only(), "allow_async"_a.none() = false,
      nb::sig("def provable_subset_rules(clock: str = '', extra_allowed: str = '', *, allow_async: bool = False) -> str"),
      "yosys commands (';'-separated) that stop the run unless the flattened design, memories mapped, "
      "lies in the provable subset; clock '' means the one input that clocks every flip-flop. Flip-flops "
      "with an asynchronous reset, set or load are refused unless allow_async (for an engine that models "
      "events between clock edges).");
  m.def(
      "provable_subset_cell_rules",
      [](nb::handle extra_allowed, nb::handle allow_async) {
        std::string extra = py::require_str(extra_allowed, "extra_allowed");
        return provable::cell_rules(extra, py::require_bool(allow_async, "allow_async"));
      },
      "extra_allowed"_a.none() = "", nb::kw_only(), "allow_async"_a.none() = false,
      nb::sig("def provable_subset_cell_rules(extra_allowed: str = '', *, allow_async: bool = False) -> str"),
      "The cell-type part of those rules alone.");
  m.def(
      "provable_subset_clock_rules",
      [](nb::handle clock) {
        std::string c = py::require_str(clock, "clock");
        // The same label as in provable_subset_rules, so a clock refused by either entry is
        // reported under the same argument name.
        return checked("clock", [&] { return provable::clock_rules(c); });
      },
      "clock"_a.none() = "", nb::sig("def provable_subset_clock_rules(clock: str = '') -> str"),
      "The clocking part of those rules alone.");
  m.def(
      "provable_subset_violation",
      [](nb::handle transcript) {
        std::string t = py::require_str(transcript, "transcript");
        // Shares as_result with the policy checks, so the host reads both alike: None for no
        // finding, text for a reason.
        return as_result(provable::violation(t));
      },
      "transcript"_a.none(), nb::sig("def provable_subset_violation(transcript: str) -> str | None"),
      "The reason naming the construct when a yosys transcript shows a failed rule, else None.");
  m.def("shiftx_map", [] { return std::string(provable::kShiftxMap); }, nb::sig("def shiftx_map() -> str"),
        "The techmap text that gives out-of-range selects and division by zero an explicit x.");
  m.def(
      "lower_x_commands",
      [](nb::handle map_path, nb::handle module) {
        // Taken with require_str and not require_path, matching the signature, which offers str
        // alone for this path.
        std::string p = py::require_str(map_path, "map_path");
        std::string mod = py::require_str(module, "module");
        // lower_x receives both values and its exception does not say through its type which one
        // was at fault, so the label names both.
        return checked("map_path or module", [&] { return provable::lower_x(p, mod); });
      },
      "map_path"_a.none(), "module"_a.none() = "", nb::sig("def lower_x_commands(map_path: str, module: str = '') -> str"),
      "yosys commands (';'-separated) applying the shiftx_map() text, saved at map_path, to the module "
      "(every module when '').");
  // nanobind matches these argument entries to the parameters of simulation_referee by position,
  // so a new parameter needs its entry at the same place. The nb::sig text is shown as written and
  // is not derived from the entries: changing a default such as 60 means editing both.
  m.def("simulation_referee", &simulation_referee, "gold_path"_a.none(), "gate_path"_a.none(), "gold_module"_a.none(),
        "gate_module"_a.none(), nb::kw_only(), "dep_files"_a.none() = nb::none(), "include_dirs"_a.none() = nb::none(),
        "param_overrides"_a.none() = nb::none(), "clock"_a.none() = "", "reset"_a.none() = "",
        "reset_active_low"_a.none() = true, "seed"_a.none() = nb::none(), "timeout_sec"_a.none() = 60,
        "env"_a.none() = nb::none(), "confirm"_a.none() = false, "replay"_a.none() = nb::none(),
        "replay_outputs"_a.none() = nb::none(), "gate_start"_a.none() = nb::none(),
        nb::sig("def simulation_referee(gold_path: " PATH ", gate_path: " PATH ", gold_module: str, gate_module: str, "
                "*, dep_files: list[" PATH "] | None = None, include_dirs: list[" PATH "] | None = None, "
                "param_overrides: dict[str, object] | None = None, clock: str = '', reset: str = '', "
                "reset_active_low: bool = True, seed: int | None = None, timeout_sec: int | float = 60, "
                "env: dict[str, str] | None = None, confirm: bool = False, replay: list[dict[str, str]] | None = None, "
                "replay_outputs: list[str] | None = None, gate_start: dict[str, str] | None = None) -> dict[str, object]"),
        "Icarus simulates gold and gate from their source texts on one stimulus and compares the outputs: "
        "{'verdict': 'agree' | 'refuted' | 'differs' | 'unreadable', 'agree', 'reason', 'trace', 'cached'}. "
        "Only 'agree' lets a proof of the pair count. Without a seed, the stimulus is seeded from the texts; "
        "without a reset, an input named like one drives the stimulus only. The tools run with `env` as their "
        "whole environment (None: the core's own allow-list from the process environment). With confirm, "
        "an engine's refutation is judged: where neither design holds state, only the engine's input vectors "
        "(replay, input name to '0'/'1' bits; None: the one yosys's SAT miter of the pair finds) are simulated, "
        "and only 'refuted' lets the refutation stand; replay_outputs names the outputs the engine saw differ. gate_start (register name below the gate's top to "
        "'0'/'1' bits) starts the gate's registers where an engine's counterexample starts them, in a clocked run "
        "with a named reset; the gold's stay x.");
  m.def(
      "plain_case_file",
      [](nb::handle path, nb::handle dir) {
        std::string p = py::require_path(path, "path");
        std::string d = py::require_path(dir, "dir");
        // Both paths are already C++ strings, so the file work can run without the GIL; the
        // returned path becomes a Python str after the lock is back.
        return py::without_gil([&] { return plain_case::file_for_engines(p, d); });
      },
      "path"_a.none(), "dir"_a.none(),
      nb::sig("def plain_case_file(path: " PATH ", dir: " PATH ") -> str"),
      "The design file the proving engines read for the gold at path: path itself, or a copy below dir in "
      "which unique, unique0, priority and full_case/parallel_case directives mean nothing (yosys reads "
      "them as an x a simulator never shows), its includes and $readmem files linked beside it.");
  // The return type is spelled out because the two return statements have different types,
  // nb::object and nb::bool_, from which a lambda cannot deduce one.
  m.def(
      "reset_name_active_low",
      [](nb::handle name) -> nb::object {
        std::optional<bool> low = sim_referee::reset_name_active_low(py::require_str(name, "name"));
        // The answer has three values. None means the name is no reset and False means an
        // active-high reset, so a caller that only tests truth would confuse the two.
        if (!low) return nb::none();
        return nb::bool_(*low);
      },
      "name"_a.none(), nb::sig("def reset_name_active_low(name: str) -> bool | None"),
      "None when the port name does not read as a reset (a name part split at '_' that is rst, reset, "
      "arst, srst, areset or sreset, with an optional leading n and trailing n or b: never letters "
      "inside another word), else whether the name says it is active low. The rule the simulation "
      "referee reads.");
  // The one trace format (tarnis/trace_text.hpp), for the host's stand-ins.
  m.def(
      "trace_value",
      [](nb::handle bits) {
        std::string b = py::require_str(bits, "bits");
        // Upper-case X and Z pass this test and are lowered afterwards, so "01XZ" is formatted as
        // "01xz". An empty string contains no forbidden character and passes as well.
        if (b.find_first_not_of("01xzXZ") != std::string::npos) throw nb::value_error("bits: only 0, 1, x and z");
        return trace_text::value(text::lower(b));
      },
      "bits"_a.none(), nb::sig("def trace_value(bits: str) -> str"),
      "A value (bits, most significant first) as every trace writes it: a Verilog sized constant, hex when "
      "every bit is 0 or 1 (8'h12), else bit by bit (4'b01x0).");
  m.def(
      "trace_line",
      [](nb::handle word, nb::handle failing, nb::handle inputs, nb::handle differences) {
        std::string w = py::require_str(word, "word");
        long long n = py::require_int(failing, "failing");
        // This must come before the length test below, which casts n to an unsigned type: -1 would
        // ask for 0 values, and -2 for an enormous count.
        if (n < 0) throw nb::value_error("failing must not be negative");
        std::vector<trace_text::Input> in;
        for (nb::handle item : py::require_list(inputs, "inputs")) {
          nb::list pair = py::require_list(item, "inputs");
          // The size is tested before pair[0] and pair[1] are read, so a short item gets this
          // message and not an index error.
          if (pair.size() != 2) throw nb::value_error("inputs: each item is [name, [value, ...]]");
          in.push_back({py::require_str(pair[0], "inputs"), py::require_str_list(pair[1], "inputs")});
          // Cycles run from 0 to failing inclusive, hence the plus one: failing 2 needs three
          // values. The cast comes before the addition, so even the largest long long does not
          // overflow. The item is already stored when tested, but a throw discards the whole
          // vector.
          if (in.back().values.size() != static_cast<size_t>(n) + 1)
            throw nb::value_error("inputs: each input has one value a cycle from 0 to failing");
        }
        std::vector<trace_text::Difference> diff;
        for (nb::handle item : py::require_list(differences, "differences")) {
          std::vector<std::string> d = py::require_str_list(item, "differences");
          if (d.size() != 3) throw nb::value_error("differences: each item is [output, gold, gate]");
          // The order is fixed as output, gold, gate: ["y", "8'h12", "8'h13"] says that gold gave
          // 8'h12. Swapping the last two would still run and would print the values under the
          // wrong design.
          diff.push_back({d[0], d[1], d[2]});
        }
        // The first cycle is always 0 here, in step with the length test above, which counts
        // values from cycle 0.
        return trace_text::line(w, 0, n, in, diff);
      },
      "word"_a.none(), "failing"_a.none(), "inputs"_a.none(), "differences"_a.none(),
      nb::sig("def trace_line(word: str, failing: int, inputs: list[list[object]], differences: list[list[str]]) -> str"),
      "One trace line from cycle 0 to `failing`: \"<word> N: inputs (<word>s 0..N) a v0,...; ...; y: gold V, gate V\". "
      "inputs: [name, [value of each cycle, written]]; differences: [output, gold value, gate value].");
  m.attr("Z_AS_X") = provable::kZAsX;
  // Kept by hand: a new public binding has to be added here as well, or a star import will miss
  // it. The helpers whose names start with an underscore are left out on purpose, and remain
  // reachable by name.
  m.attr("__all__") = nb::make_tuple("check_text", "check_file", "provable_subset_rules", "provable_subset_cell_rules",
                                     "provable_subset_clock_rules", "provable_subset_violation", "shiftx_map",
                                     "lower_x_commands", "simulation_referee", "plain_case_file",
                                     "reset_name_active_low", "trace_value", "trace_line", "Z_AS_X");
}
