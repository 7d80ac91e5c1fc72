// The gold's headers before a gate: which of their macros a gate may use. Internal to
// src/core/gate_text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnis/verilog_text.hpp"
#include "catalogue.hpp"
#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

// ---- the gold's headers: which macros a gate may use ----------------------------------------

struct HeaderMacros {
  std::set<std::string, std::less<>> usable;
  // The bodies of the usable macros, for the constant values a gate takes from them.
  std::map<std::string, std::string, std::less<>> bodies;
  std::optional<std::string> refusal;  // what the headers hold that no gate can be read after
  // The headers with their directives blanked (newlines kept): the code the gate rules read.
  std::string code;
};

inline bool directive_keyword(std::string_view name) { return verilog::is_compiler_directive(name); }

// `default_nettype gives implicit nets the kind named after it; only these two read alike
// (tri0, tri1, supply0, ... pull an undriven net to a value a synthesis tool does not see).
bool plain_nettype(const std::vector<Token>& tk, size_t directive);

std::string nettype_refusal(size_t line);

// The macros a gate may use after the headers `text` holds before `end_pos`, and the headers'
// code with their directives blanked.
HeaderMacros header_macros(std::string_view text, size_t end_pos);

// The first rule a gate's text (or a usable macro's body, `in_macro`) breaks.
std::optional<std::string> gate_token_refusal(std::string_view text, const HeaderMacros& macros, bool in_macro);

}  // namespace tarnis::gate_policy::gate_text
