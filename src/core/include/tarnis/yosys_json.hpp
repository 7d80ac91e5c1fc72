// What yosys `write_json` (after `proc`) says about one module: its ports, and which inputs
// clock its state. Malformed text, or JSON not shaped as yosys writes it, gives nullopt.
#pragma once
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::yosys_json {

struct Port {
  std::string name, direction;
  size_t width = 0;
};

// The ports of `module`, in the file's order. A module or port list the file lacks gives no ports.
// A port entry without "direction" or "bits" gives nullopt and, when `missing_key` is given, names
// that key there (a reader of the file as a mapping would fail on it).
std::optional<std::vector<Port>> ports(std::string_view text, const std::string& module,
                                       std::string* missing_key = nullptr);

// The first difference between two port lists (the gold's, then the gate's) in names, directions
// or widths, in words naming the port: a gold port the gate lacks or holds otherwise first, then
// a port only the gate has. nullopt when they agree (whatever the order).
std::optional<std::string> port_difference(const std::vector<Port>& gold, const std::vector<Port>& gate);

struct Clocking {
  bool has_state = false;  // a flip-flop, latch or memory
  // The single-bit input ports whose net reaches a clock pin of a flip-flop or memory port.
  std::set<std::string> clock_inputs;
  // A clock pin on a net that is no input, or state without a clock pin (a latch, a
  // global-clock flip-flop).
  bool other_clocking = false;
};

// The clocking of `module` (flattened by the caller for submodule state to count).
std::optional<Clocking> clocking(std::string_view text, const std::string& module);

// Whether the reset sequence decides every piece of state of `module` (flattened, after
// `opt_dff` has found synchronous resets): each is a flip-flop that the single-bit input `reset`,
// held at its active level (high when `active_high`), sets synchronously or asynchronously.
// Memories, latches, flip-flops without a reset or reset by another net, and text not shaped as
// yosys writes it all give false.
bool reset_decides_state(std::string_view text, const std::string& module, const std::string& reset, bool active_high);

// The source's names for the registers of `module` (flattened: dotted through instances): every
// net name the source wrote (not one yosys made) whose bits are all the Q of flip-flops, each
// mapped to the name a testbench sets them through: a name that is no port and holds the same
// bits when there is one (a port may be a net the source drives from a register), else itself.
// Empty for text not shaped as yosys writes it.
std::map<std::string, std::string> register_names(std::string_view text, const std::string& module);

}  // namespace tarnis::yosys_json
