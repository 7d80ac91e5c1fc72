/*
 * Answers questions about one module in a netlist written by Yosys as JSON: its ports, what clocks
 * its state, what its registers are called and whether a reset settles its state. Each query on
 * the text parses it anew and finds the module through module_of, while port_difference compares
 * lists of the kind ports returns. Pins, ports and names are tied together by net number: an
 * integer in a bit list is a net, a string is a constant. No state is shared between calls.
 */
#include "tarnis/yosys_json.hpp"

#include <map>

#include "tarnis/json.hpp"
#include "tarnis/text.hpp"

namespace tarnis::yosys_json {

namespace {

// The object of `module` in the file, nullptr when it is not there; nullopt for a malformed file.
std::optional<const json::Value*> module_of(const json::Value& data, const std::string& module) {
  // Callers have to test the optional before the pointer inside it, since a malformed file and an
  // absent module are different answers.
  if (!data.is_object()) return std::nullopt;
  auto mods = data.find("modules");
  if (mods == data.end()) return nullptr;
  if (!mods->is_object()) return std::nullopt;
  auto it = mods->find(module);
  if (it == mods->end()) return nullptr;
  if (!it->is_object()) return std::nullopt;
  // This points into `data`, so the caller must keep the parsed value alive while it uses the
  // module.
  return &*it;
}

// The substrings take in whole families: $adff, $sdffe and $dffsr all contain "dff". $ff and $sr
// contain neither substring and are compared whole.
bool is_state_cell(const std::string& t) {
  return text::contains(t, "dff") || text::contains(t, "latch") || text::startswith(t, "$mem") || t == "$ff" ||
         t == "$sr" || text::startswith(t, "$_SR") || text::startswith(t, "$_FF");
}

// A one-bit parameter as write_json gives it: a binary string ("1", "00...01") or a number.
std::optional<bool> bit_parameter(const json::Value& cell, const char* name) {
  auto params = cell.find("parameters");
  if (params == cell.end() || !params->is_object()) return std::nullopt;
  auto v = params->find(name);
  if (v == params->end()) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>() != 0;
  if (!v->is_string()) return std::nullopt;
  const std::string bits = v->get<std::string>();
  // A value with x or any other character is unknown, not false.
  if (bits.empty() || bits.find_first_not_of("01") != std::string::npos) return std::nullopt;
  return bits.find('1') != std::string::npos;
}

}  // namespace

// An absent module, or one without ports, gives an empty list, while a malformed file gives
// nullopt. `missing_key` may be null; it is written only when a port lacks one of the two keys, so
// the caller can tell that failure from the others.
std::optional<std::vector<Port>> ports(std::string_view text, const std::string& module, std::string* missing_key) {
  std::optional<json::Value> data = json::parse(text);
  if (!data) return std::nullopt;
  std::optional<const json::Value*> mod = module_of(*data, module);
  if (!mod) return std::nullopt;
  std::vector<Port> out;
  if (!*mod) return out;
  auto list = (*mod)->find("ports");
  if (list == (*mod)->end()) return out;
  if (!list->is_object()) return std::nullopt;
  for (const auto& [name, port] : list->items()) {
    if (!port.is_object()) return std::nullopt;
    auto direction = port.find("direction"), bits = port.find("bits");
    if (missing_key && (direction == port.end() || bits == port.end())) {
      *missing_key = direction == port.end() ? "direction" : "bits";
      return std::nullopt;
    }
    if (direction == port.end() || !direction->is_string() || bits == port.end() || !bits->is_array())
      return std::nullopt;
    // The width is the number of entries, constants included: bits [2, 3, "0"] make a port three
    // wide.
    out.push_back({name, direction->get<std::string>(), bits->size()});
  }
  return out;
}

// Returns the first difference found, or nullopt when names, directions and widths agree. The
// order of the ports does not matter, because they are matched by name.
std::optional<std::string> port_difference(const std::vector<Port>& gold, const std::vector<Port>& gate) {
  auto find = [](const std::vector<Port>& in, const std::string& name) -> const Port* {
    for (const Port& p : in)
      if (p.name == name) return &p;
    return nullptr;
  };
  auto bits = [](size_t width) { return std::to_string(width) + (width == 1 ? " bit" : " bits"); };
  for (const Port& g : gold) {
    const Port* t = find(gate, g.name);
    if (!t) return "the gate has no " + g.direction + " `" + g.name + "` (the gold's is " + bits(g.width) + " wide)";
    if (t->direction != g.direction)
      return "port `" + g.name + "` is an " + g.direction + " in the gold and an " + t->direction + " in the gate";
    if (t->width != g.width)
      return g.direction + " `" + g.name + "` is " + bits(g.width) + " wide in the gold and " + bits(t->width) +
             " in the gate";
  }
  // The loop above starts from the gold's ports, so a port that only the gate has shows up only
  // here.
  for (const Port& t : gate)
    if (!find(gold, t.name)) return "the gate has an " + t.direction + " `" + t.name + "` that the gold lacks";
  return std::nullopt;
}

// Sorts the clock pins of the state cells into those wired straight to a one-bit input and all
// others. If port clk has bits [2] and a $dff has CLK [2], clk is recorded as a clock input; a CLK
// on net 7 that no such port carries sets other_clocking. A module without cells returns the
// default Clocking, whereas an absent module gives nullopt.
std::optional<Clocking> clocking(std::string_view text, const std::string& module) {
  std::optional<json::Value> data = json::parse(text);
  if (!data) return std::nullopt;
  std::optional<const json::Value*> mod = module_of(*data, module);
  if (!mod || !*mod) return std::nullopt;
  // Net number -> the single-bit input port that is that net.
  std::map<long long, std::string> input_bit;
  auto plist = (*mod)->find("ports");
  if (plist != (*mod)->end() && plist->is_object())
    for (const auto& [name, port] : plist->items()) {
      auto bits = port.find("bits");
      auto dir = port.find("direction");
      // Wider ports are left out, so a clock taken from one bit of a bus counts as other clocking.
      if (bits == port.end() || !bits->is_array() || bits->size() != 1 || dir == port.end() || *dir != "input")
        continue;
      if ((*bits)[0].is_number_integer()) input_bit[(*bits)[0].get<long long>()] = name;
    }
  Clocking c;
  auto cells = (*mod)->find("cells");
  if (cells == (*mod)->end()) return c;
  if (!cells->is_object()) return std::nullopt;
  for (const auto& [name, cell] : cells->items()) {
    if (!cell.is_object()) return std::nullopt;
    auto type = cell.find("type");
    if (type == cell.end() || !type->is_string()) return std::nullopt;
    const std::string t = type->get<std::string>();
    if (!is_state_cell(t)) continue;
    c.has_state = true;
    bool clocked = false;
    auto conns = cell.find("connections");
    if (conns != cell.end() && conns->is_object())
      for (const char* pin : {"CLK", "RD_CLK", "WR_CLK", "C"}) {
        auto bits = conns->find(pin);
        if (bits == conns->end() || !bits->is_array()) continue;
        for (const auto& b : *bits) {
          if (!b.is_number_integer()) continue;  // a constant: an unclocked (asynchronous) read port
          clocked = true;
          auto in = input_bit.find(b.get<long long>());
          if (in == input_bit.end()) c.other_clocking = true;
          else c.clock_inputs.insert(in->second);
        }
      }
    // A latch, or a memory whose ports are all asynchronous, has no clock pin: that is fine for
    // a memory (its write ports are then unclocked too, and show as such), not for a latch.
    if (!clocked && !text::startswith(t, "$mem")) c.other_clocking = true;
  }
  return c;
}

// Maps each visible net name made up wholly of flip-flop outputs to the name to use for that
// register, preferring one that is not a port. Bad JSON or an absent module gives an empty map, so
// an empty result does not prove there are no registers.
std::map<std::string, std::string> register_names(std::string_view text, const std::string& module) {
  std::map<std::string, std::string> out;
  std::optional<json::Value> data = json::parse(text);
  if (!data) return out;
  std::optional<const json::Value*> mod = module_of(*data, module);
  if (!mod || !*mod) return out;
  // The nets driven by a flip-flop's Q pin. Latches and memories do not match "ff" and add
  // nothing.
  std::set<long long> q_bits;
  auto cells = (*mod)->find("cells");
  if (cells != (*mod)->end() && cells->is_object())
    for (const auto& [name, cell] : cells->items()) {
      auto type = cell.find("type");
      auto conns = cell.find("connections");
      if (type == cell.end() || !type->is_string() || !text::contains(type->get<std::string>(), "ff") ||
          conns == cell.end() || !conns->is_object())
        continue;
      auto q = conns->find("Q");
      if (q == conns->end() || !q->is_array()) continue;
      for (const auto& b : *q)
        if (b.is_number_integer()) q_bits.insert(b.get<long long>());
    }
  auto ports = (*mod)->find("ports");
  auto nets = (*mod)->find("netnames");
  if (nets == (*mod)->end() || !nets->is_object()) return out;
  std::map<std::string, std::vector<long long>> found;  // register name -> its bits
  std::map<std::vector<long long>, std::string> settable;  // bits -> a name that is no port
  for (const auto& [name, net] : nets->items()) {
    auto hidden = net.find("hide_name");
    auto bits = net.find("bits");
    // Yosys sets hide_name to 1 on names it generated itself; those are passed over.
    if (hidden == net.end() || *hidden != 0 || bits == net.end() || !bits->is_array() || bits->empty()) continue;
    std::vector<long long> ids;
    for (const auto& b : *bits)
      if (b.is_number_integer() && q_bits.count(b.get<long long>())) ids.push_back(b.get<long long>());
    // One foreign bit rules the net out: with bits [5, 6] and only 5 a flip-flop output, ids has
    // one entry against two.
    if (ids.size() != bits->size()) continue;
    found[name] = ids;
    // emplace keeps the first name met for a list of bits, so later aliases do not replace it.
    if (ports == (*mod)->end() || !ports->is_object() || !ports->contains(name)) settable.emplace(ids, name);
  }
  for (const auto& [name, ids] : found) {
    // If output q and net q_r both have bits [5], q and q_r both map to q_r. A port without such
    // an alias maps to itself. The bit lists must match exactly, order included.
    auto alias = settable.find(ids);
    out[name] = alias == settable.end() ? name : alias->second;
  }
  return out;
}

// True only if each state cell passes one of the tests below. Whatever cannot be established,
// malformed input included, gives false, so a caller may act on true but should read false as "not
// shown".
bool reset_decides_state(std::string_view text, const std::string& module, const std::string& reset, bool active_high) {
  std::optional<json::Value> data = json::parse(text);
  if (!data) return false;
  std::optional<const json::Value*> mod = module_of(*data, module);
  if (!mod || !*mod) return false;
  auto plist = (*mod)->find("ports");
  if (plist == (*mod)->end() || !plist->is_object()) return false;
  auto port = plist->find(reset);
  if (port == plist->end() || !port->is_object()) return false;
  auto rbits = port->find("bits");
  // The reset must be one real net, since its number is what the cells' reset pins are compared
  // with.
  if (rbits == port->end() || !rbits->is_array() || rbits->size() != 1 || !(*rbits)[0].is_number_integer()) return false;
  const long long reset_bit = (*rbits)[0].get<long long>();
  auto cells = (*mod)->find("cells");
  // No cells means no state for the reset to settle.
  if (cells == (*mod)->end()) return true;
  if (!cells->is_object()) return false;
  for (const auto& [name, cell] : cells->items()) {
    if (!cell.is_object()) return false;
    auto type = cell.find("type");
    if (type == cell.end() || !type->is_string()) return false;
    const std::string t = type->get<std::string>();
    if (!is_state_cell(t)) continue;
    auto conns = cell.find("connections");
    if (conns == cell.end() || !conns->is_object()) return false;
    if (t == "$dff") {
      // A constant next state: the clock edges of the reset sequence set it.
      auto d = conns->find("D");
      if (d == conns->end() || !d->is_array()) return false;
      // Constants are strings in the netlist, so an integer here is a net whose value is not
      // fixed. An "x" bit fails as well.
      for (const auto& b : *d)
        if (!b.is_string() || (b.get<std::string>() != "0" && b.get<std::string>() != "1")) return false;
      continue;
    }
    const bool sync = t == "$sdff" || t == "$sdffe" || t == "$sdffce";
    // All other state cells end here, among them latches, memories and $dffe, which has an enable
    // but no reset.
    if (!sync && t != "$adff" && t != "$adffe") return false;
    auto pin = conns->find(sync ? "SRST" : "ARST");
    // The pin must be the reset net itself. A reset that passes through an inverter or other logic
    // arrives under another number and gives false.
    if (pin == conns->end() || !pin->is_array() || pin->size() != 1 || !(*pin)[0].is_number_integer() ||
        (*pin)[0].get<long long>() != reset_bit)
      return false;
    // This compares an optional with a bool, so a missing or unreadable polarity differs from both
    // true and false and is refused too.
    if (bit_parameter(cell, sync ? "SRST_POLARITY" : "ARST_POLARITY") != active_high) return false;
  }
  return true;
}

}  // namespace tarnis::yosys_json
