#include "tarnis/yosys_json.hpp"

#include <map>

#include "tarnis/json.hpp"
#include "tarnis/text.hpp"

namespace tarnis::yosys_json {

namespace {

// The object of `module` in the file, nullptr when it is not there; nullopt for a malformed file.
std::optional<const json::Value*> module_of(const json::Value& data, const std::string& module) {
  if (!data.is_object()) return std::nullopt;
  auto mods = data.find("modules");
  if (mods == data.end()) return nullptr;
  if (!mods->is_object()) return std::nullopt;
  auto it = mods->find(module);
  if (it == mods->end()) return nullptr;
  if (!it->is_object()) return std::nullopt;
  return &*it;
}

}  // namespace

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
    out.push_back({name, direction->get<std::string>(), bits->size()});
  }
  return out;
}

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
    const bool stateful = text::contains(t, "dff") || text::contains(t, "latch") || text::startswith(t, "$mem") ||
                          t == "$ff" || t == "$sr" || text::startswith(t, "$_SR") || text::startswith(t, "$_FF");
    if (!stateful) continue;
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

}  // namespace tarnis::yosys_json
