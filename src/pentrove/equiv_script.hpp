// The yosys equivalence engine's script and the reader of its transcript (plain C++).
#pragma once
#include <optional>
#include <string>

namespace tarnis::pentrove::equiv {

// The `yosys -p` script comparing gold_module of safe_gold with gate_module of safe_gate.
// `inc_prefix` is the include-option text followed by one blank (or empty); `marker` is a
// per-run random line logged right before `equiv_status`, so the verdict is read from what
// equiv_status itself printed, never from text a design printed while it was read;
// `shiftx_map` and `select_map` are the paths of the explicit-x lowering and of the gold's
// select map (provable::write_shiftx_map, provable::write_select_map).
std::string script(const std::string& inc_prefix, const std::string& safe_gold, const std::string& safe_gate,
                   const std::string& gold_module, const std::string& gate_module, const std::string& marker,
                   const std::string& shiftx_map, const std::string& select_map);

// Why the script stopped on a design it may not prove (outside the provable subset, or reading
// one of its own outputs), naming the construct; nothing when it did not.
std::optional<std::string> refusal(const std::string& transcript);

// A fresh marker that no design text can contain (random, unknown before the run).
std::string fresh_marker();

enum class Verdict { Proved, Refuted, Inconclusive, Error };

struct Outcome {
  Verdict verdict;
  // Which text the detail comes from: a fixed text, or the tail of stdout / of `err`.
  enum class Detail { Passed, StdoutTail, ErrTail } detail;
};

// Classification of one finished run. stdout and stderr are the decoded texts.
Outcome classify(int exit_code, const std::string& out, const std::string& err, const std::string& marker);

// The output of equiv_status alone: the text after the marker's own line; empty when the
// marker line never appeared.
std::string status_log(const std::string& out, const std::string& marker);

// Whether equiv_status reported a non-empty set of $equiv cells, all proven.
bool status_proves(const std::string& status);

}  // namespace tarnis::pentrove::equiv
