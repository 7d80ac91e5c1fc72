// The rule on instance connections: how an expression is padded to a wider input port.
//
// yosys extends a connection to a wider port by the expression's sign. Icarus 11 pads with the
// sign only a signed name or some operations, and with zeros `$signed(b)`, `~$signed(b)`, `-s`,
// `s >>> 1`, `c ? s1 : s2` and a signed function's result ("Padding 24 high bits of the port").
// So a signed expression other than a name is admitted only where the port is known to be no
// wider than the expression.

#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "rules.hpp"

namespace tarnis::gate_policy::gate_text {

namespace {

bool ends_operand(const Token& t) {
  return names_something(t) || t.kind == Kind::number || t.kind == Kind::based || t.kind == Kind::string ||
         (t.kind == Kind::op && (t.text == ")" || t.text == "]" || t.text == "}"));
}

// A binary operator's precedence (higher binds tighter), 0 for any other token.
int precedence(std::string_view o) {
  if (o == "||") return 1;
  if (o == "&&") return 2;
  if (o == "|") return 3;
  if (o == "^" || o == "~^" || o == "^~") return 4;
  if (o == "&") return 5;
  if (o == "==" || o == "!=" || o == "===" || o == "!==") return 6;
  if (o == "<" || o == "<=" || o == ">" || o == ">=") return 7;
  if (o == "<<" || o == ">>" || o == "<<<" || o == ">>>") return 8;
  if (o == "+" || o == "-") return 9;
  if (o == "*" || o == "/" || o == "%") return 10;
  if (o == "**") return 11;
  return 0;
}

std::optional<bool> both(std::optional<bool> a, std::optional<bool> b) {
  if (a == false || b == false) return false;
  if (a && b) return true;
  return std::nullopt;
}

}  // namespace

std::optional<bool> GateRules::expression_signed(size_t b, size_t e, const DeclaredTypes& types, const ModuleFacts& m,
                                                 int depth) {
  if (b >= e || depth > 32) return std::nullopt;
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return expression_signed(b + 1, e - 1, types, m, depth + 1);
  {
    std::optional<ConstFailure> failure;
    CVal v = evaluate(b, e, cur_module_, failure);
    // A constant that is never negative pads alike either way; an x or z digit may be its sign.
    if (v.state == CVal::constant && !failure) return v.is_signed && (v.opaque || v.lo < 0);
  }
  // The top level's ?: and its lowest-binding binary operator (the rightmost of equals).
  size_t question = e, op = e;
  int lowest = 100;
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk_[k])) {
      k = skip_group(tk_, k) - 1;
      continue;
    }
    if (tk_[k].kind != Kind::op) continue;
    if (tk_[k].text == "?" && question == e) question = k;
    int p = precedence(tk_[k].text);
    if (p && k > b && ends_operand(tk_[k - 1]) && p <= lowest) lowest = p, op = k;
  }
  if (question < e) {
    int nested = 0;
    for (size_t k = question + 1; k < e; ++k) {
      if (opens_group(tk_[k])) {
        k = skip_group(tk_, k) - 1;
        continue;
      }
      if (is_op(tk_[k], "?")) ++nested;
      if (is_op(tk_[k], ":") && nested-- == 0)
        return both(expression_signed(question + 1, k, types, m, depth + 1),
                    expression_signed(k + 1, e, types, m, depth + 1));
    }
    return std::nullopt;
  }
  if (op < e) {
    if (lowest == 1 || lowest == 2 || lowest == 6 || lowest == 7) return false;
    if (lowest == 8 || lowest == 11) return expression_signed(b, op, types, m, depth + 1);
    return both(expression_signed(b, op, types, m, depth + 1), expression_signed(op + 1, e, types, m, depth + 1));
  }
  const Token& t = tk_[b];
  if (t.kind == Kind::op) {
    if (t.text == "+" || t.text == "-" || t.text == "~") return expression_signed(b + 1, e, types, m, depth + 1);
    if (t.text == "{") return false;
    static const std::set<std::string_view> reductions = {"!", "&", "|", "^", "~&", "~|", "~^", "^~"};
    if (reductions.count(t.text)) return false;
    return std::nullopt;
  }
  if (t.kind == Kind::system) return t.text != "$unsigned";
  if (!names_something(t)) return std::nullopt;
  if (b + 1 < e && is_op(tk_[b + 1], "(")) {  // a function's result: its declared sign
    for (const BlockFacts& f : m.blocks) {
      if (f.kind != BlockFacts::Kind::function || f.name != name_of(t)) continue;
      for (size_t k = f.kw + 1; k < f.end && !is_op(tk_[k], "(") && !is_op(tk_[k], ";"); ++k) {
        if (is_kw(tk_[k], "signed") || is_kw(tk_[k], "integer") || is_kw(tk_[k], "int")) return true;
        if (is_kw(tk_[k], "unsigned")) return false;
      }
      return false;
    }
    return std::nullopt;
  }
  auto type = types.find(name_of(t));
  if (type == types.end()) return std::nullopt;
  if (!type->second.first.known) {
    // A width the rules do not work out (a range over parameters): its sign is still the
    // declaration's, unsigned without a signed or integer type word or a type's name.
    if (b + 1 != e) return std::nullopt;
    static const std::set<std::string_view> unsigned_words = {"wire", "reg", "logic", "input", "output",
                                                              "inout", "var", "unsigned"};
    bool declared = false;
    for (const Declared& d : m.declared) {
      if (d.name != name_of(t)) continue;
      declared = true;
      for (size_t k = d.type_b; k < d.type_e; k = opens_group(tk_[k]) ? skip_group(tk_, k) : k + 1)
        if (!opens_group(tk_[k]) && !(tk_[k].kind == Kind::keyword && unsigned_words.count(tk_[k].text)))
          return std::nullopt;
    }
    return declared ? std::optional<bool>(false) : std::nullopt;
  }
  size_t selects = 0;
  for (size_t k = b + 1; k < e; k = skip_group(tk_, k)) {
    if (!is_op(tk_[k], "[")) return std::nullopt;
    ++selects;
  }
  // An array's element keeps the declared sign; a bit or part select is unsigned, but Icarus 11
  // keeps a select of every bit of a signed vector signed and extends its sign (`s[2:0]`,
  // `s[0 +: 3]`), so such a select counts as signed, as does one the rules cannot bound.
  const Sized& declared = type->second.first;
  if (type->second.second) return selects > 1 ? false : declared.is_signed;
  if (selects == 0 || !declared.is_signed) return selects == 0 ? declared.is_signed : false;
  Int from, to;
  if (selects == 1 && constant_select(b, from, to) &&
      !(declared.ranged ? from == declared.low && to == declared.high : from == 0 && to == declared.width - 1))
    return false;
  return selects == 1 ? std::optional<bool>(true) : false;
}

std::optional<std::string> GateRules::connection_rules(const ModuleFacts& m,
                                                       const std::map<std::string_view, ModuleFacts>& modules) {
  if (m.connections.empty()) return std::nullopt;
  DeclaredTypes types;
  for (const Declared& d : m.declared) add_declared(types, d);
  for (const auto& c : m.connections) {
    if (disabled(c.b)) continue;
    if (c.e == c.b + 1 && names_something(tk_[c.b])) continue;  // a name: padded by its sign alike
    // Icarus sizes an operation holding '0 or '1 at a connection apart from yosys ('0 - a at a
    // wider port: 0011 and 1111); a whole fill value reads alike.
    if (c.e > c.b + 1 && rule_on(Rule::fill_in_operation))
      for (size_t k = c.b; k < c.e; ++k)
        if (tk_[k].kind == Kind::based && tk_[k].text.size() == 2 && (k == 0 || tk_[k - 1].kind != Kind::number))
          return at(Rule::fill_in_operation, "'" + std::string(1, tk_[k].text[1]) + " inside an expression at a port (" +
                        excerpt(tk_, c.b, c.e) + ")" + kNotAllowed +
                        "write the width, as {N{1'b0}} (a simulator sizes the operation apart from yosys)",
                    tk_[k].line);
    if (c.e == c.b + 4 && tk_[c.b].kind == Kind::system && is_op(tk_[c.b + 1], "(") && names_something(tk_[c.b + 2]) &&
        !is_param(name_of(tk_[c.b + 2])) && rule_on(Rule::port_cast_of_name))
      return at(Rule::port_cast_of_name, "a cast of a name connected to a port (" + excerpt(tk_, c.b, c.e) + ")" + kNotAllowed +
                    "declare a net with the sign wanted, assign the name to it and connect the net (yosys stops "
                    "on such a connection)",
                tk_[c.b].line);
    if (expression_signed(c.b, c.e, types, m, 0) == false) continue;
    // The port, when the module is in the text and names it: an output is read alike.
    std::optional<long long> port_width;
    auto sub = modules.find(name_of(tk_[c.module]));
    if (sub != modules.end() && !c.port.empty()) {
      const size_t saved = cur_module_;
      cur_module_ = sub->second.kw;
      DeclaredTypes sub_types;
      bool output = false, found = false;
      for (const Declared& d : sub->second.declared) {
        if (d.name != c.port) continue;
        found = true;
        for (size_t k = d.type_b; k < d.type_e; ++k) output = output || is_kw(tk_[k], "output");
        add_declared(sub_types, d);
      }
      cur_module_ = saved;
      if (found && output) continue;
      auto t = sub_types.find(c.port);
      if (found && t != sub_types.end() && t->second.first.known && !t->second.second) port_width = t->second.first.width;
    }
    if (port_width) {
      Sized s = case_operand(c.b, c.e, types, 0);
      if (s.known && s.width >= *port_width) continue;
    }
    if (!rule_on(Rule::signed_expression_at_wider_port)) continue;
    return at(Rule::signed_expression_at_wider_port, "a signed expression at an input port that may be wider (" + excerpt(tk_, c.b, c.e) + ")" +
                  kNotAllowed +
                  "declare a signed net of the port's width, assign the expression to it and connect the net "
                  "(a simulator pads such an expression with zeros, yosys with its sign)",
              tk_[c.b].line);
  }
  return std::nullopt;
}

}  // namespace tarnis::gate_policy::gate_text
