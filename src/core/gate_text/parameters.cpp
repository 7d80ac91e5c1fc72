// The gate rules' constants: each module's parameters, what instances give them, and the values
// each generate loop's variable takes.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules.hpp"

namespace tarnis::gate_policy::gate_text {

size_t GateRules::module_at(size_t i) const {
  // Modules are few and in text order.
  auto it = std::upper_bound(modules_.begin(), modules_.end(), i, [](size_t k, const Module& m) { return k < m.kw; });
  if (it == modules_.begin()) return kNoModule;
  --it;
  return i < it->end ? it->kw : kNoModule;
}

const std::vector<size_t>* GateRules::decls_of(std::string_view name) const {
  auto own = param_index_.find({cur_module_, name});
  if (own != param_index_.end()) return &own->second;
  auto unit = param_index_.find({kNoModule, name});
  return unit == param_index_.end() ? nullptr : &unit->second;
}

bool GateRules::is_param(std::string_view name) const { return decls_of(name) != nullptr; }

void GateRules::read_parameters(size_t k, size_t module) {
  // parameter [type] NAME = value {, NAME = value} up to ";" or a closing ")".
  bool overridable = is_kw(tk_[k], "parameter") && module != kNoModule;
  size_t type_b = k + 1, type_e = k + 1;
  bool typed = false;
  int depth = 0;
  for (size_t i = k + 1; i < tk_.size(); ++i) {
    const Token& t = tk_[i];
    if (t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
    else if (t.kind == Kind::op && (t.text == ")" || t.text == "]" || t.text == "}")) {
      if (--depth < 0) return;
    } else if (depth == 0 && (is_op(t, ";") || is_kw(t, "parameter") || is_kw(t, "localparam"))) {
      return;
    } else if (depth == 0 && names_something(t) && i + 1 < tk_.size() && is_op(tk_[i + 1], "=")) {
      if (!typed) type_e = i, typed = true;
      size_t b = i + 2, e = b;
      int d = 0;
      for (; e < tk_.size(); ++e) {
        const Token& v = tk_[e];
        if (v.kind == Kind::op && (v.text == "(" || v.text == "[" || v.text == "{")) ++d;
        else if (v.kind == Kind::op && (v.text == ")" || v.text == "]" || v.text == "}")) {
          if (--d < 0) break;
        } else if (d == 0 && (is_op(v, ",") || is_op(v, ";"))) {
          break;
        }
      }
      size_t order = overridable ? overridable_count_[module]++ : 0;
      param_index_[{module, name_of(t)}].push_back(decls_.size());
      decls_.push_back({module, i, b, e, type_b, type_e, overridable, order});
      i = e - 1;
    }
  }
}

void GateRules::read_enum(size_t k, size_t module) {
  // enum [base type] { NAME [= value], ... } — the walk refuses any other shape.
  size_t open = k + 1;
  while (open < tk_.size() && (tk_[open].kind == Kind::keyword || is_op(tk_[open], "[")))
    open = is_op(tk_[open], "[") ? skip_group(tk_, open) : open + 1;
  if (open >= tk_.size() || !is_op(tk_[open], "{")) return;
  size_t close = skip_group(tk_, open) - 1;
  size_t prev = kNoModule;
  for (size_t i = open + 1; i < close && names_something(tk_[i]);) {
    size_t b = i + 1, e = b;
    if (b < close && is_op(tk_[b], "=")) {
      b = e = b + 1;
      while (e < close && !is_op(tk_[e], ",")) e = opens_group(tk_[e]) ? skip_group(tk_, e) : e + 1;
    }
    param_index_[{module, name_of(tk_[i])}].push_back(decls_.size());
    decls_.push_back({module, i, b, e, k + 1, open, false, 0, true, prev});
    prev = decls_.size() - 1;
    if (e >= close || !is_op(tk_[e], ",")) break;
    i = e + 1;
  }
  if (k > 0 && is_kw(tk_[k - 1], "typedef") && close + 1 < tk_.size() && names_something(tk_[close + 1])) {
    std::string_view name = name_of(tk_[close + 1]);
    type_names_.insert(name);
    auto [it, fresh] = enum_bases_.emplace(name, std::pair(k + 1, open));
    if (!fresh) it->second.reset();
  }
}

// Each module, its parameters (a use may come before the declaration), each generate loop's
// values, and each loop's range: `for (v = init; v < limit; v = v + step)` with all three in range.
void GateRules::read_constants() {
  // Each begin's end, once: a generate loop's body is found without scanning it again.
  begin_end_.assign(tk_.size(), 0);
  std::vector<size_t> open;
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (is_kw(tk_[i], "begin")) open.push_back(i);
    else if (is_kw(tk_[i], "end") && !open.empty()) begin_end_[open.back()] = i + 1, open.pop_back();
  }
  for (size_t i : open) begin_end_[i] = tk_.size();
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (!is_kw(tk_[i], "module") && !is_kw(tk_[i], "macromodule")) continue;
    size_t e = i + 1;
    while (e < tk_.size() && !is_kw(tk_[e], "endmodule")) ++e;
    if (e < tk_.size()) ++e;
    if (e + 1 < tk_.size() && is_op(tk_[e], ":") && names_something(tk_[e + 1])) e += 2;  // endmodule : name
    modules_.push_back({i, e, i + 1 < tk_.size() ? name_of(tk_[i + 1]) : std::string_view()});
    i = e - 1;
  }
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (is_kw(tk_[i], "parameter") || is_kw(tk_[i], "localparam")) read_parameters(i, module_at(i));
    if (is_kw(tk_[i], "enum")) read_enum(i, module_at(i));
    if (tk_[i].kind == Kind::keyword && declaration_word(tk_[i].text) && !is_kw(tk_[i], "genvar") &&
        !(i > 0 && tk_[i - 1].kind == Kind::keyword && declaration_word(tk_[i - 1].text))) {
      // Which names each module declares as a plain 32-bit integer, which as a vector (reg,
      // logic or bit, signed or not, one range), and which otherwise: a loop variable's values
      // are worked out for the first two.
      bool integer = is_kw(tk_[i], "integer") || is_kw(tk_[i], "int");
      bool vector = is_kw(tk_[i], "reg") || is_kw(tk_[i], "logic") || is_kw(tk_[i], "bit");
      bool is_signed = false;
      size_t range = kNoModule;
      size_t k = i + 1;
      while (k < tk_.size() && (tk_[k].kind == Kind::keyword || is_op(tk_[k], "["))) {
        if (tk_[k].kind == Kind::keyword && !declaration_word(tk_[k].text)) break;
        integer = false;
        if (is_kw(tk_[k], "signed") || is_kw(tk_[k], "unsigned")) is_signed = is_kw(tk_[k], "signed");
        else if (is_op(tk_[k], "[") && range == kNoModule) range = k;
        else if (k == i + 1 && is_kw(tk_[i], "output") && (is_kw(tk_[k], "reg") || is_kw(tk_[k], "logic") || is_kw(tk_[k], "bit")))
          vector = true;  // output reg [7:0] y
        else vector = false;
        k = is_op(tk_[k], "[") ? skip_group(tk_, k) : k + 1;
      }
      size_t module = module_at(i);
      while (k < tk_.size() && names_something(tk_[k])) {
        (integer ? int_vars_ : other_vars_).insert({module, name_of(tk_[k])});
        // A name declared more than once in a module (in a function, say) has no one type here.
        auto [it, fresh] = vector_vars_.emplace(std::pair(module, name_of(tk_[k])), VectorVar{range, is_signed, true});
        if (!fresh || !vector || (k + 1 < tk_.size() && is_op(tk_[k + 1], "["))) it->second.usable = false;
        size_t dims = 0, first_dim = k + 1;
        for (++k; k < tk_.size() && is_op(tk_[k], "[");) k = skip_group(tk_, k), ++dims;
        it->second.elements = fresh && dims == 1 ? first_dim : kNoModule;
        if (k < tk_.size() && is_op(tk_[k], "=")) break;
        if (k >= tk_.size() || !is_op(tk_[k], ",")) break;
        ++k;
      }
    }
    if (is_kw(tk_[i], "genvar"))
      for (size_t k = i + 1; k < tk_.size() && !is_op(tk_[k], ";") && !is_op(tk_[k], "="); ++k)
        if (names_something(tk_[k])) genvar_names_.insert({module_at(i), name_of(tk_[k])});
  }
  read_loops();
}

// The index just after the generate item at k: a block, a loop or if over one, or an item to
// its ";".
size_t GateRules::generate_item_end(size_t k, int depth) const {
  if (k >= tk_.size() || depth > 64) return tk_.size();
  if (is_kw(tk_[k], "begin")) return begin_end_[k];
  if (is_kw(tk_[k], "for")) return generate_item_end(skip_group(tk_, k + 1), depth + 1);
  if (is_kw(tk_[k], "if")) {
    size_t e = generate_item_end(skip_group(tk_, k + 1), depth + 1);
    return e < tk_.size() && is_kw(tk_[e], "else") ? generate_item_end(e + 1, depth + 1) : e;
  }
  while (k < tk_.size() && !is_op(tk_[k], ";")) k = opens_group(tk_[k]) ? skip_group(tk_, k) : k + 1;
  return std::min(k + 1, tk_.size());
}

// Each loop's values: a generate loop's variable as an interval, and whether a loop keeps its
// variable in 0 .. 2**31 - 1. Read again once instances' parameter values count.
void GateRules::read_loops() {
  genvars_.clear();
  exact_loops_.clear();
  header_failure_.reset();
  for (size_t i = 0; i + 3 < tk_.size(); ++i) {
    if (!is_kw(tk_[i], "for") || !is_op(tk_[i + 1], "(")) continue;
    cur_module_ = module_at(i);
    size_t v_at = i + 2;
    bool declared = false;
    while (v_at < tk_.size() && (is_kw(tk_[v_at], "genvar") || is_kw(tk_[v_at], "int") || is_kw(tk_[v_at], "integer")))
      declared = true, ++v_at;
    if (v_at + 1 >= tk_.size() || !names_something(tk_[v_at]) || !is_op(tk_[v_at + 1], "=")) continue;
    std::string_view v = name_of(tk_[v_at]);
    bool generate = !procedural_code_[i];
    if (generate && declared) genvar_names_.insert({cur_module_, v});
    bool header_int = declared && (is_kw(tk_[v_at - 1], "int") || is_kw(tk_[v_at - 1], "integer"));
    size_t close = skip_group(tk_, i + 1) - 1;
    // The three parts, split at the ";" of the parenthesis (a header this long is none a loop
    // in range has, and loops nested in headers would otherwise be rescanned).
    constexpr size_t kLongestHeader = 1024;
    std::vector<size_t> semis;
    for (size_t k = v_at; k < close && close - i < kLongestHeader; ++k)
      if (is_op(tk_[k], ";")) semis.push_back(k);
    bool ok = semis.size() == 2;
    std::optional<ConstFailure> failure;
    CVal init, limit, step;
    std::string_view compare;
    bool up = true;
    if (ok) {
      init = evaluate(v_at + 2, semis[0], cur_module_, failure);
      size_t c = semis[0] + 1;
      ok = c + 2 < semis[1] && name_of(tk_[c]) == v && tk_[c + 1].kind == Kind::op;
      if (ok) {
        compare = tk_[c + 1].text;
        limit = evaluate(c + 2, semis[1], cur_module_, failure);
      }
    }
    if (ok) {
      // v = v + s, v = v - s, v += s, v -= s, v++, v--
      size_t u = semis[1] + 1;
      ok = u + 1 < close && name_of(tk_[u]) == v;
      bool plus_minus = ok && (is_op(tk_[u + 1], "+") || is_op(tk_[u + 1], "-"));
      if (plus_minus && u + 3 == close && is_op(tk_[u + 2], tk_[u + 1].text)) {
        up = tk_[u + 1].text == "+";
        step = constant_value(1, 1, 32, true);
      } else if (plus_minus && u + 3 < close && is_op(tk_[u + 2], "=")) {
        up = tk_[u + 1].text == "+";
        step = evaluate(u + 3, close, cur_module_, failure);
      } else if (ok && u + 4 < close && is_op(tk_[u + 1], "=") && name_of(tk_[u + 2]) == v &&
                 (is_op(tk_[u + 3], "+") || is_op(tk_[u + 3], "-"))) {
        up = tk_[u + 3].text == "+";
        step = evaluate(u + 4, close, cur_module_, failure);
      } else {
        ok = false;
      }
    }
    ok = ok && init.state == CVal::constant && limit.state == CVal::constant && step.state == CVal::constant &&
         !init.opaque && !limit.opaque && !step.opaque && step.lo >= 1 &&
         (up ? compare == "<" || compare == "<=" : compare == ">" || compare == ">=");
    if (generate) {
      if (failure && !header_failure_ && !disabled(i)) header_failure_ = failure;
      CVal range = unknown_value(true);
      if (ok) {
        Int lo = up ? init.lo : std::min(init.lo, compare == ">" ? limit.lo + 1 : limit.lo);
        Int hi = up ? std::max(init.hi, compare == "<" ? limit.hi - 1 : limit.hi) : init.hi;
        range = constant_value(lo, hi, 32, true);
        range.genvar = true;
      }
      genvars_[{cur_module_, v}].push_back({i, generate_item_end(close + 1, 0), range});
    } else {
      // A procedural loop: its variable's values as a 32-bit integer's, when it is declared one.
      bool int32 = header_int || (!declared && int_vars_.count({cur_module_, v}) && !other_vars_.count({cur_module_, v}));
      // A vector variable: its declared width and sign, when its range is a constant one.
      std::optional<std::pair<long long, bool>> type;
      if (int32) type = std::pair(32LL, true);
      if (!declared && !int_vars_.count({cur_module_, v}))
        if (auto bits = vector_bits(cur_module_, v); bits && bits->second - bits->first < 64)
          type = std::pair(static_cast<long long>(bits->second - bits->first) + 1,
                           vector_vars_.at({cur_module_, v}).is_signed);
      CVal range = unknown_value(true);
      if (ok && type && !failure) {
        Int lo = up ? init.lo : std::min(init.lo, compare == ">" ? limit.lo + 1 : limit.lo);
        Int hi = up ? std::max(init.hi, compare == "<" ? limit.hi - 1 : limit.hi) : init.hi;
        range = constant_value(lo, hi, type->first, type->second);
        range.genvar = true;
        if (!fits_width(range)) range = unknown_value(true);
      }
      proc_loops_[i] = {close, range};
      // Each value once in turn: the value that ends the loop fits the type too, and no value is
      // negative (an unsigned comparison would read it as a large one).
      if (range.state == CVal::constant && init.single() && limit.single() && step.single() && step.lo == 1) {
        Int last = up ? (compare == "<" ? limit.lo - 1 : limit.lo) : (compare == ">" ? limit.lo + 1 : limit.lo);
        Int lo = std::min(init.lo, last), hi = std::max(init.lo, last);
        Int type_max = type->second ? pow2(type->first - 1) - 1 : pow2(type->first) - 1;
        bool ends = up ? hi + 1 <= type_max : lo >= 1 || (lo == 0 && type->second && limit.is_signed);
        if ((up ? init.lo <= last : last <= init.lo) && lo >= 0 && ends) exact_loops_[i] = {lo, hi};
      }
    }
    // A loop that keeps its variable in 0 .. 2**31 - 1: a shift by it means the same to every tool.
    bool in_range = ok && up && init.lo >= 0 && limit.hi < (Int(1) << 31) && !failure;
    auto [it, fresh] = loop_in_range_.emplace(std::string(v), in_range);
    if (!fresh) it->second = it->second && in_range;
  }
  cur_module_ = kNoModule;
}

std::optional<std::pair<Int, Int>> GateRules::vector_bits(size_t module, std::string_view name, bool* descending) {
  auto vec = vector_vars_.find({module, name});
  if (vec == vector_vars_.end() || !vec->second.usable) return std::nullopt;
  size_t r = vec->second.range;
  if (descending) *descending = true;
  if (r == kNoModule) return std::pair(Int(0), Int(0));
  return constant_range(module, r, descending);
}

std::optional<std::pair<Int, Int>> GateRules::array_elements(size_t module, std::string_view name) {
  auto vec = vector_vars_.find({module, name});
  if (vec == vector_vars_.end() || vec->second.elements == kNoModule) return std::nullopt;
  return constant_range(module, vec->second.elements, nullptr);
}

std::optional<std::pair<Int, Int>> GateRules::constant_range(size_t module, size_t r, bool* descending) {
  size_t close_r = skip_group(tk_, r), colon = r + 1;
  while (colon + 1 < close_r && !is_op(tk_[colon], ":")) colon = opens_group(tk_[colon]) ? skip_group(tk_, colon) : colon + 1;
  std::optional<ConstFailure> f;
  CVal msb = colon + 1 < close_r ? evaluate(r + 1, colon, module, f) : unknown_value();
  CVal lsb = colon + 1 < close_r ? evaluate(colon + 1, close_r - 1, module, f) : unknown_value();
  if (f || msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() || msb.opaque ||
      lsb.opaque)
    return std::nullopt;
  if (descending) *descending = msb.lo >= lsb.lo;
  return std::pair(std::min(msb.lo, lsb.lo), std::max(msb.lo, lsb.lo));
}

CVal GateRules::evaluate(size_t b, size_t e, size_t module, std::optional<ConstFailure>& failure) {
  size_t saved = cur_module_;
  cur_module_ = module;
  CVal v;
  bool macros = false;
  for (size_t k = b; k < e && !macros; ++k) macros = tk_[k].kind == Kind::directive;
  if (b >= e) {
    v = unknown_value();
    if (!failure) failure = ConstFailure{false, tk_[std::min(b, tk_.size() - 1)].line, ""};
  } else if (macros) {
    // Written out first: a macro's operators bind with the text around its use.
    std::string text;
    if (!expand_macros(b, e, text)) {
      v = unknown_value();
      if (!failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
    } else {
      Lexed lx = lex(text);
      ExprParser p(lx.tokens, *this, nullptr, tk_[b].line, b);
      v = p.whole(0, lx.tokens.size(), true);
      if (p.failure && !failure) failure = p.failure, failure->text = excerpt(tk_, b, e);
      if (p.bad && !failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
    }
  } else {
    ExprParser p(tk_, *this, nullptr);
    v = p.whole(b, e, true);
    if (p.hierarchical) v = unknown_value();
    if (p.failure && !failure) failure = p.failure;
    if (p.bad && !failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
  }
  cur_module_ = saved;
  return v;
}

// A parameter's declared type: a range or integer fixes its width and sign, and its value must fit.
CVal GateRules::declared_type(const ParamDecl& d, CVal v, bool& lost) {
  bool is_signed = false, integer = d.enum_item && d.type_b == d.type_e, bits = false;
  std::optional<std::pair<Int, Int>> range;
  for (size_t k = d.type_b; k < d.type_e; ++k) {
    const Token& t = tk_[k];
    if (is_kw(t, "signed")) is_signed = true;
    else if (is_kw(t, "unsigned")) is_signed = false;
    else if (is_kw(t, "integer") || is_kw(t, "int")) integer = true;
    else if (is_kw(t, "logic") || is_kw(t, "reg") || is_kw(t, "bit")) bits = true;
    else if (is_op(t, "[") && !range) {
      size_t close = skip_group(tk_, k);
      size_t colon = k + 1;
      int depth = 0;
      for (; colon + 1 < close; ++colon) {
        if (opens_group(tk_[colon])) ++depth;
        else if (closes_group(tk_[colon])) --depth;
        else if (depth == 0 && is_op(tk_[colon], ":")) break;
      }
      std::optional<ConstFailure> f;
      CVal msb = evaluate(k + 1, colon, d.module, f);
      CVal lsb = colon + 1 < close ? evaluate(colon + 1, close - 1, d.module, f) : unknown_value();
      if (msb.state != CVal::constant || lsb.state != CVal::constant || msb.opaque || lsb.opaque)
        return unknown_value(v.genvar);
      if (!msb.single() || !lsb.single()) {
        // A range over parameters instances set apart (`parameter [(TW-1):0] INIT = 0`): the value
        // must fit the narrowest, unsigned and not negative, so no instance changes it; it is
        // then followed whole only, its width differing between instances.
        Int gap = msb.lo > lsb.hi ? msb.lo - lsb.hi : lsb.lo > msb.hi ? lsb.lo - msb.hi : 0;
        Int widest = std::max(msb.hi - lsb.lo, lsb.hi - msb.lo) + 1;
        bool fits = v.state == CVal::constant && !v.opaque && !v.wide && v.lo >= 0 && !is_signed && gap < 100 &&
                    v.hi < pow2(static_cast<long long>(gap) + 1);
        for (size_t j = close; j < d.type_e; ++j) fits = fits && !is_kw(tk_[j], "signed") && !is_op(tk_[j], "[");
        if (!fits || widest >= kWidthCap) return unknown_value(v.genvar);
        CVal r = constant_value(0, 0, static_cast<long long>(widest), false);
        r.opaque = true;
        r.genvar = v.genvar;
        return r;
      }
      range = std::pair(msb.lo, lsb.lo);
      k = close - 1;
    } else {
      return unknown_value(v.genvar);  // a type the rules do not follow
    }
  }
  if (v.state != CVal::constant) return v;
  if (!range && !integer && !bits) {
    if (is_signed && !v.is_signed && !v.opaque) {
      if (v.hi >= pow2(v.width - 1)) return unknown_value(v.genvar);
      v.is_signed = true;
    }
    return v;
  }
  long long width = integer ? 32 : 1;
  if (range) {
    Int span = range->first > range->second ? range->first - range->second : range->second - range->first;
    width = static_cast<long long>(std::min<Int>(span + 1, kWidthCap));
  }
  bool s = is_signed || (integer && !range);
  if (v.opaque) return v.width <= width ? (v.width = width, v) : unknown_value(v.genvar, true);
  if (d.e == d.b + 1 && tk_[d.b].text == "'1" && width < 101) v.lo = v.hi = pow2(width) - 1;  // fills the width
  else if (v.wide && width > v.width) return unknown_value(v.genvar);
  CVal r = constant_value(v.lo, v.hi, width, s);
  r.genvar = v.genvar;
  if ((!s && v.lo < 0) || !fits_width(r)) lost = true;
  if (s && !v.is_signed && v.hi >= pow2(width - 1) && width <= v.width) lost = true;
  return r;
}

CVal GateRules::evaluate_decl(size_t id) {
  auto& memo = memo_[with_overrides_];
  if (auto m = memo.find(id); m != memo.end()) return m->second;
  // Defined through itself, or through more parameters in a row than any design chains.
  if (in_progress_.size() >= 64 || !in_progress_.insert(id).second) return unknown_value();
  const ParamDecl& d = decls_[id];
  std::optional<ConstFailure> failure;
  CVal v;
  if (d.enum_item && d.b == d.e) {
    // The item before plus one, or 0 for the first. The items before are worked out first, in
    // order, so a long enum is not walked again for each item.
    v = constant_value(0, 0, 32, true);
    if (d.prev != kNoModule) {
      std::vector<size_t> before;
      for (size_t j = d.prev; j != kNoModule && !memo.count(j) && !in_progress_.count(j); j = decls_[j].prev) {
        before.push_back(j);
        if (decls_[j].b != decls_[j].e) break;
      }
      for (auto j = before.rbegin(); j != before.rend(); ++j) evaluate_decl(*j);
      CVal p = evaluate_decl(d.prev);
      v = p.state == CVal::constant && !p.opaque && p.single() ? constant_value(p.lo + 1, p.lo + 1, p.width, p.is_signed)
                                                               : unknown_value();
    }
  } else {
    v = evaluate(d.b, d.e, d.module, failure);
  }
  bool lost = false;
  v = declared_type(d, v, lost);
  if (lost && !failure)
    failure = ConstFailure{true, tk_[d.name_tok].line, excerpt(tk_, d.name_tok, std::min(d.e, d.name_tok + 12))};
  if (v.state != CVal::constant && !failure)
    failure = ConstFailure{v.lost, tk_[d.name_tok].line, excerpt(tk_, d.name_tok, std::min(d.e, d.name_tok + 12))};
  if (lost) v = unknown_value(v.genvar, true);
  if (with_overrides_ && d.overridable && d.module != kNoModule) {
    // What instances give it, read at each instance.
    auto m = std::lower_bound(modules_.begin(), modules_.end(), d.module,
                              [](const Module& mod, size_t kw) { return mod.kw < kw; });
    std::vector<size_t> given_by;
    if (m != modules_.end() && m->kw == d.module) {
      for (auto key : {std::tuple(m->name, name_of(tk_[d.name_tok]), size_t(0)),
                       std::tuple(m->name, std::string_view(), d.order)})
        if (auto o = override_index_.find(key); o != override_index_.end())
          given_by.insert(given_by.end(), o->second.begin(), o->second.end());
    }
    for (size_t o : given_by) {
      CVal given = evaluate_override(o, id);
      if (given.state != CVal::constant || v.state != CVal::constant) {
        v = unknown_value(v.genvar || given.genvar, given.lost);
        continue;
      }
      v.lo = std::min(v.lo, given.lo), v.hi = std::max(v.hi, given.hi);
      v.width = std::max(v.width, given.width);
      v.is_signed = v.is_signed && given.is_signed;
      v.genvar = v.genvar || given.genvar;
      v.wide = v.wide || given.wide;
      v.opaque = v.opaque || given.opaque;
      if (v.text != given.text) v.text = {};  // another string, or any value: not one string
    }
  }
  in_progress_.erase(id);
  memo[id] = v;
  if (with_overrides_) decl_failures_[id] = failure;
  return v;
}

CVal GateRules::evaluate_override(size_t o, size_t id) {
  if (auto m = override_memo_.find(o); m != override_memo_.end()) return m->second;
  const Override& ov = overrides_[o];
  std::optional<ConstFailure> failure;
  CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
  bool lost = false;
  v = declared_type(decls_[id], v, lost);
  if (lost || failure) v = unknown_value(v.genvar, lost);
  override_memo_[o] = v;
  return v;
}

std::optional<CVal> GateRules::parameter(std::string_view name) {
  const std::vector<size_t>* ids = decls_of(name);
  if (!ids) return std::nullopt;
  std::optional<CVal> out;
  // Declarations of one name in branches apart: those in branches turned off count for nothing.
  bool live = std::any_of(ids->begin(), ids->end(), [&](size_t id) { return !disabled(decls_[id].name_tok); });
  for (size_t id : *ids) {
    if (live && disabled(decls_[id].name_tok)) continue;
    CVal v = evaluate_decl(id);
    if (!out) {
      out = v;
      continue;
    }
    if (out->state != CVal::constant || v.state != CVal::constant) {
      out = unknown_value(out->genvar || v.genvar);
      continue;
    }
    out->lo = std::min(out->lo, v.lo), out->hi = std::max(out->hi, v.hi);
    out->width = std::max(out->width, v.width);
    out->is_signed = out->is_signed && v.is_signed;
    out->genvar = out->genvar || v.genvar;
    out->opaque = out->opaque || v.opaque;
    if (out->text != v.text) out->text = {};
    out->wide = out->wide || v.wide;
  }
  return out;
}

std::optional<std::pair<long long, long long>> GateRules::parameter_range(std::string_view name) {
  const std::vector<size_t>* ids = decls_of(name);
  if (!ids) return std::nullopt;
  std::optional<std::pair<long long, long long>> out;
  bool first = true;
  for (size_t id : *ids) {
    const ParamDecl& d = decls_[id];
    std::optional<std::pair<long long, long long>> r;
    for (size_t k = d.type_b; k < d.type_e; ++k) {
      if (!is_op(tk_[k], "[")) continue;
      size_t close = skip_group(tk_, k), colon = k + 1;
      while (colon + 1 < close && !is_op(tk_[colon], ":")) ++colon;
      std::optional<ConstFailure> f;
      CVal msb = evaluate(k + 1, colon, d.module, f), lsb = evaluate(colon + 1, close - 1, d.module, f);
      if (msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() ||
          msb.lo > kWidthCap || lsb.lo > kWidthCap || msb.lo < 0 || lsb.lo < 0)
        return std::pair(0LL, 1LL);  // not followed: read as ascending, so no select of it is worked out
      r = std::pair(static_cast<long long>(msb.lo), static_cast<long long>(lsb.lo));
      break;
    }
    if (!first && r != out) return std::pair(0LL, 1LL);
    out = r;
    first = false;
  }
  return out;
}

std::optional<CVal> GateRules::genvar(std::string_view name, size_t pos) {
  if (auto b = bound_.find(name); b != bound_.end()) return b->second;
  auto it = genvars_.find({cur_module_, name});
  if (it != genvars_.end()) {
    // Loops over one variable do not nest: the last one starting before `pos`, if it holds it.
    const auto& loops = it->second;
    auto after = std::upper_bound(loops.begin(), loops.end(), pos,
                                  [](size_t p, const GenerateLoop& l) { return p < l.from; });
    if (after != loops.begin() && pos < std::prev(after)->to) return std::prev(after)->range;
    return unknown_value(true);
  }
  if (genvar_names_.count({cur_module_, name})) return unknown_value(true);
  return std::nullopt;
}

}  // namespace tarnis::gate_policy::gate_text
