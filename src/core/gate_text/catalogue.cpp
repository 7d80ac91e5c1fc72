// The rules' table at work: refusals that tell a probe their rule, and the construct kinds of a
// gate's tokens. Kinds are told from the tokens alone, for tests that count which kinds the
// fuzzer compared; the rules never ask for them.
#include "catalogue.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "rules.hpp"

namespace tarnis::gate_policy::gate_text {

// Each thread has its own pointer, null at first, so a probe set on one thread is not visible from
// another.
thread_local Probe* active_probe = nullptr;

namespace {

// Walks a token list once, front to back, and gathers indexes into kConstructs. Most tokens are
// judged where they stand, from their neighbours, but declarations, overrides and values are read
// ahead of the main loop, and seen_ stops the loop from counting them again. An object serves for
// one run: run() does not clear used_, the subroutine tables or the statement flags.
class KindScan {
 public:
  // Both vectors are held by reference, so they must outlive the scan.
  KindScan(const std::vector<Token>& tk, const std::vector<bool>& procedural) : tk_(tk), proc_(procedural) {}

  // The two helper passes must come before the token loop: a function may be called above its
  // definition, and an instance needs in_generate_ filled in.
  std::vector<size_t> run() {
    // Entry k holds the "(" open before token k, so "( a )" gives 0, 1, 1 and a final 0. Brackets
    // and braces do not count.
    depth_.assign(tk_.size() + 1, 0);
    for (size_t k = 0; k < tk_.size(); ++k)
      depth_[k + 1] = depth_[k] + (is_op(tk_[k], "(") ? 1 : is_op(tk_[k], ")") ? -1 : 0);
    // consumed_ marks ranges and dimensions, which must not be read as selects; seen_ marks tokens
    // already dealt with.
    consumed_.assign(tk_.size(), false);
    seen_.assign(tk_.size(), false);
    functions_and_tasks();
    generate_spans();
    for (size_t k = 0; k < tk_.size(); ++k) token(k);
    // The set makes the result ascending and free of duplicates.
    std::vector<size_t> out(used_.begin(), used_.end());
    return out;
  }

 private:
  // Looks the name up in kConstructs and records its index. A name that is not in the table is
  // dropped without a sign, so a spelling here must match the table exactly.
  void use(std::string_view kind) {
    for (size_t i = 0; i < kConstructCount; ++i)
      if (kConstructs[i] == kind) {
        used_.insert(i);
        return;
      }
  }
  // The bound check lets callers look past the end, and also at k - 1 for k == 0: the index wraps
  // to a huge value and the answer is false.
  bool op(size_t k, std::string_view o) const { return k < tk_.size() && is_op(tk_[k], o); }
  bool kw(size_t k, std::string_view w) const { return k < tk_.size() && is_kw(tk_[k], w); }
  // Two operator tokens written together ("+" "=" is "+=").
  bool joined(size_t k) const { return k + 1 < tk_.size() && tk_[k + 1].pos == tk_[k].pos + tk_[k].text.size(); }
  // A token beyond the end of proc_ counts as not procedural.
  bool proc(size_t k) const { return k < proc_.size() && proc_[k]; }

  void functions_and_tasks() {
    for (size_t k = 0; k + 1 < tk_.size(); ++k) {
      if (!kw(k, "function") && !kw(k, "task")) continue;
      // The name is the last word before "(" or ";".
      size_t n = k + 1;
      std::string_view name;
      size_t name_tok = n;
      // Return ranges and types may hold names too, so each later name replaces the one before:
      // "function [W-1:0] f (" passes W and settles on f.
      for (; n < tk_.size() && !op(n, "(") && !op(n, ";"); ++n)
        if (names_something(tk_[n])) name = name_of(tk_[n]), name_tok = n;
      (kw(k, "function") ? functions_ : tasks_).insert(name);
      // Remembers the token of the declared name, so that "f (" in its own header is not taken for
      // a call of f.
      subroutine_names_.insert(name_tok);
      std::string_view close = kw(k, "function") ? "endfunction" : "endtask";
      // With no closing keyword, the span runs to the end of the tokens.
      size_t e = k + 1;
      while (e < tk_.size() && !kw(e, close)) ++e;
      subroutine_.push_back({k, e, kw(k, "task")});
    }
  }
  struct Span {
    size_t b, e;
    bool task;
  };
  // Finds the subroutine whose body or header holds token k; both end keywords are outside the
  // span. The pointer goes into subroutine_, which must not grow while it is in use.
  const Span* subroutine_at(size_t k) const {
    for (const Span& s : subroutine_)
      if (k > s.b && k < s.e) return &s;
    return nullptr;
  }

  // Generate regions and module-level for, if and case statements: where an instance sits in
  // generated code.
  void generate_spans() {
    in_generate_.assign(tk_.size(), false);
    size_t depth = 0;
    for (size_t k = 0; k < tk_.size(); ++k) {
      if (kw(k, "generate")) ++depth;
      // The depth test keeps a stray "endgenerate" from wrapping the unsigned counter.
      if (kw(k, "endgenerate") && depth) --depth;
      if (depth) in_generate_[k] = true;
      // Inside procedural code the same words are plain statements and generate nothing.
      if (proc(k) || !(kw(k, "for") || kw(k, "if") || kw(k, "case"))) continue;
      // Clamped because the result is used as an index bound for in_generate_.
      size_t e = std::min(statement_end(tk_, k), tk_.size());
      for (size_t i = k; i < e; ++i) in_generate_[i] = true;
    }
  }

  // Walks backwards, adding one for a closer and taking one off for an opener, until the count
  // returns to zero. In "a[b[1]]", from the last "]" the count goes 1, 2, 1, 0 and the outer "["
  // is returned. With no match it returns `close` itself.
  size_t group_open_before(size_t close) const {  // the "[" of the "]" at `close`
    int d = 0;
    for (size_t k = close + 1; k-- > 0;) {
      if (closes_group(tk_[k])) ++d;
      else if (opens_group(tk_[k]) && --d == 0) return k;
    }
    return close;
  }
  bool range_group_is_part(size_t open) const {  // "[a:b]", "[a+:w]" or "[a-:w]"
    size_t close = skip_group(tk_, open) - 1;
    // Nested groups are stepped over, so the ":" in "a[b[3:0]]" does not make the outer group a
    // part select.
    for (size_t k = open + 1; k < close; ++k) {
      if (opens_group(tk_[k])) {
        k = skip_group(tk_, k) - 1;
        continue;
      }
      if (op(k, ":")) return true;
    }
    return false;
  }
  // An assignment's target ending just before `op_at`.
  void target(size_t op_at) {
    if (op_at == 0) return;
    size_t last = op_at - 1;
    if (op(last, "}")) use("concat-on-left");
    if (op(last, "]") && range_group_is_part(group_open_before(last))) use("select-on-left");
  }

  // A declaration from its first word at k: ranges, names, dimensions and values. Returns the
  // index where the scan goes on.
  size_t declaration(size_t k) {
    std::string_view direction, type;
    bool is_signed = false, is_param = false, is_local_param = false;
    size_t start = k;
    size_t packed = 0;
    for (; k < tk_.size(); ++k) {
      const Token& t = tk_[k];
      if (t.kind == Kind::keyword) {
        std::string_view w = t.text;
        if (w == "input" || w == "output" || w == "inout") direction = w;
        else if (w == "signed") is_signed = true;
        else if (w == "unsigned") {
          // Only an "unsigned" after "int" changes the type; elsewhere the word is read over.
          if (type == "int") type = "int-unsigned";
        } else if (w == "parameter") is_param = true;
        else if (w == "localparam") is_local_param = true;
        else if (w == "wire" || w == "reg" || w == "logic" || w == "bit" || w == "int" || w == "integer" ||
                 w == "byte" || w == "shortint" || w == "longint" || w == "tri" || w == "supply0" ||
                 w == "supply1" || w == "var")
          type = w;
        else if (w != "scalared" && w != "vectored" && w != "const" && w != "automatic")
          break;
        continue;
      }
      if (op(k, "[")) {
        ++packed;
        size_t close = skip_group(tk_, k);
        // Checks that the range ends in ":" "0". For "[7:0]" at k, close is k + 5, so close - 2 is
        // "0" and close - 3 is ":". "[0:7]" sets the flag. The length test comes first to keep
        // both look-backs inside the group.
        if (!(close >= k + 4 && tk_[close - 2].text == "0" && op(close - 3, ":"))) range_other_ = true;
        mark_consumed(k, close);
        // One short of the group's end, since the loop adds one.
        k = close - 1;
        continue;
      }
      if (names_something(tk_[k]) && k + 1 < tk_.size() && names_something(tk_[k + 1]) && type.empty())
        continue;  // an enum type's name before the declared name
      break;
    }
    if (range_other_) use("range-not-zero-based"), range_other_ = false;
    // Counts the ranges before the name, as in "[3:0][7:0] x"; dimensions after the name are
    // "memory" instead.
    if (packed > 1) use("packed-multi-dim");
    const bool port = !direction.empty();
    // Arguments of a function or task use the same direction words as module ports, so the span
    // decides which they are.
    const Span* sub = subroutine_at(start);
    if (port && !sub) {
      // A direction inside the header's parentheses is an ANSI port; at depth zero it is declared
      // in the module body.
      if (paren_depth_ > 0) use("ansi-ports");
      else use("body-ports");
      if (direction == "inout") use("inout-port");
      if (is_signed) use("signed-port");
    }
    if (port && sub && sub->task && direction != "input") use("task-output");
    if (is_param || is_local_param) {
      use(is_param ? "parameter" : "localparam");
      if (!type.empty() || packed || is_signed) use("typed-parameter");
    }
    if (!type.empty()) {
      // "tri" and the supply words have kinds under other names, and "var" alone adds none; the
      // other types are looked up by their own word.
      if (type == "tri") use("tri-net");
      else if (type == "supply0" || type == "supply1") use("supply-net");
      else if (type != "var") use(type);
    }
    if (is_signed && !port && !is_param && !is_local_param) use("signed-var");
    const bool local = proc(start) && !port;
    if (local && !type.empty()) use("local-declaration");
    // Names, each with its dimensions and value.
    while (k < tk_.size() && names_something(tk_[k])) {
      ++k;
      if (op(k, "[")) use("memory");
      while (op(k, "[")) {
        size_t close = skip_group(tk_, k);
        mark_consumed(k, close);
        k = close;
      }
      if (op(k, "=")) {
        size_t v = k + 1;
        if ((is_param || is_local_param) && v < tk_.size() && tk_[v].kind == Kind::string) use("string-parameter");
        // Parameters, ports and locals are left out: a value there is not a net's or a module
        // variable's initial value.
        if (!is_param && !is_local_param && !port && !local) {
          if (type == "wire" || type == "tri") use("net-with-value");
          else if (!type.empty()) use("var-with-constant");
        }
        // The value is an expression: scanned as any other.
        size_t e = v;
        int d = 0;
        // The value ends at a "," or ";" outside groups, or at a closer it did not open, such as
        // the ")" of a parameter port list.
        for (; e < tk_.size(); ++e) {
          if (opens_group(tk_[e])) ++d;
          else if (closes_group(tk_[e])) {
            if (d == 0) break;
            --d;
          } else if (d == 0 && (op(e, ",") || op(e, ";"))) break;
        }
        // The value must be scanned here, because keyword() marks the whole declaration as seen
        // afterwards. The "=" itself is not passed on, so an initial value is not counted as a
        // blocking assignment.
        for (size_t i = v; i < e; ++i) token(i);
        k = e;
      }
      if (!op(k, ",")) break;
      // In a port list a new port may start with a direction: the caller scans it.
      if (k + 1 < tk_.size() && !names_something(tk_[k + 1])) break;
      // In "input a, b" the next token is a name, so the loop goes on with b. In "input a, output
      // b" the break above leaves k at the comma, and "output" starts a new declaration.
      ++k;
    }
    return k;
  }
  void mark_consumed(size_t b, size_t e) {
    for (size_t i = b; i < e && i < tk_.size(); ++i) consumed_[i] = true;
  }

  // The event list of an always block at k.
  void always(size_t k) {
    if (!op(k + 1, "@")) return;
    // Accepts "@*" and "@(*)".
    if (op(k + 2, "*") || (op(k + 2, "(") && op(k + 3, "*") && op(k + 4, ")"))) {
      use("always-star");
      return;
    }
    if (!op(k + 2, "(")) {
      use("level-event-list");
      return;
    }
    size_t close = skip_group(tk_, k + 2);
    size_t edges = 0;
    bool level = false;
    for (size_t i = k + 3; i + 1 < close; ++i) {
      if (kw(i, "posedge") || kw(i, "negedge")) {
        ++edges;
        // Steps over the signal after the edge word, which would otherwise count as a level.
        // "posedge clk or negedge rst_n" gives two edges and no level, so it is both clocked and
        // an async reset.
        ++i;
      } else if (names_something(tk_[i])) {
        level = true;
      }
    }
    if (edges) use("always-clocked");
    if (edges > 1) use("async-reset");
    if (level) use("level-event-list");
  }

  // Tells from the tokens before k whether a module item can begin there. A ")" counts only
  // outside procedural code, as after a generate "if (...)". A label after "begin :" needs a look
  // three tokens back.
  bool item_start(size_t k) const {
    if (k == 0) return true;
    const Token& p = tk_[k - 1];
    return is_op(p, ";") || is_kw(p, "begin") || is_kw(p, "end") || is_kw(p, "endgenerate") ||
           is_kw(p, "generate") || is_kw(p, "else") || is_kw(p, "endfunction") || is_kw(p, "endtask") ||
           (is_op(p, ")") && !proc(k)) || (is_op(p, ":") && k >= 2 && is_kw(tk_[k - 2], "begin")) ||
           (names_something(p) && k >= 3 && is_op(tk_[k - 2], ":") && is_kw(tk_[k - 3], "begin"));  // begin : label
  }

  // An instance at k (a module's name), or nothing.
  void instance(size_t k) {
    size_t i = k + 1;
    // In "foo #(.W(8)) u (.a(b));" the "." after "#(" makes the override named, and the "." after
    // "u (" does the same for the connections.
    if (op(i, "#") && op(i + 1, "(")) {
      size_t close = skip_group(tk_, i + 1);
      use(op(i + 2, ".") ? "override-named" : "override-positional");
      for (size_t j = i + 2; j + 1 < close; ++j) token(j);
      i = close;
    }
    // Without an instance name after the module's name, nothing more is recorded.
    if (i >= tk_.size() || !names_something(tk_[i])) return;
    ++i;
    bool array = false;
    while (op(i, "[")) {
      // Marked as consumed so that the "[3:0]" in "u[3:0] (...)" is not taken for a part select
      // when the loop reaches u.
      mark_consumed(i, skip_group(tk_, i));
      i = skip_group(tk_, i), array = true;
    }
    if (!op(i, "(")) return;
    // An empty list "()" has no "." and so counts as positional.
    use(op(i + 1, ".") ? "instance-named" : "instance-positional");
    if (array) use("instance-array");
    if (in_generate_[k]) use("instance-in-generate");
  }

  void token(size_t k) {
    if (consumed_[k] || seen_[k]) return;
    seen_[k] = true;
    const Token& t = tk_[k];
    const bool p = proc(k);
    switch (t.kind) {
      case Kind::keyword:
        // A keyword such as "begin" or "else" can open a new statement, so the next assignment
        // operator may count again.
        statement_assigned_ = false;
        keyword(k, p);
        return;
      case Kind::system:
        if (t.text == "$signed" || t.text == "$unsigned" || t.text == "$clog2" || t.text == "$bits") use(t.text);
        // Both forms share one kind.
        if (t.text == "$readmemh" || t.text == "$readmemb") use("$readmem");
        return;
      case Kind::directive: {
        std::string_view n = directive_name(t);
        if (n != "timescale" && n != "default_nettype") use("header-macro");
        return;
      }
      case Kind::string:
        use("string-literal");
        return;
      case Kind::based: {
        // "8'hFF" is two tokens, a number and a based part. They count as one sized literal only
        // when the number ends exactly where the based part starts.
        bool sized = k > 0 && tk_[k - 1].kind == Kind::number && tk_[k - 1].pos + tk_[k - 1].text.size() == t.pos;
        if (sized) use("sized-literal");
        else if (t.text.size() == 2 && std::string_view("01xXzZ").find(t.text[1]) != std::string_view::npos)
          use("fill-literal");
        if (t.text.size() > 1 && (t.text[1] == 's' || t.text[1] == 'S')) use("signed-literal");
        return;
      }
      case Kind::ident:
      case Kind::escaped: {
        std::string_view n = name_of(t);
        if (!subroutine_names_.count(k)) {
          // The functions and tasks come from the earlier pass. A task may be called without
          // parentheses, so ";" after its name will do as well, but only in procedural code.
          if (op(k + 1, "(") && functions_.count(n)) use("function-call");
          else if ((op(k + 1, "(") || op(k + 1, ";")) && tasks_.count(n) && p) use("task-call");
        }
        if (!p && item_start(k) && paren_depth(k) == 0) instance(k);
        if (op(k + 1, "[")) {
          size_t open = k + 1;
          // Dimensions of an instance array are already consumed and are not selects.
          if (!consumed_[open]) {
            size_t close = skip_group(tk_, open);
            bool indexed = false, part = false;
            for (size_t i = open + 1; i + 1 < close; ++i) {
              if (opens_group(tk_[i])) {
                i = skip_group(tk_, i) - 1;
                continue;
              }
              if (op(i, ":")) {
                // "+:" arrives as two tokens that touch. "a[i +: 8]" is indexed, "a[7:4]" a part
                // and "a[3]" a single bit; nested groups are stepped over, and their names are
                // judged on their own turn.
                if (i > open + 1 && (op(i - 1, "+") || op(i - 1, "-")) && joined(i - 1)) indexed = true;
                else part = true;
              }
            }
            use(indexed ? "indexed-part-select" : part ? "part-select" : "bit-select");
          }
        }
        return;
      }
      case Kind::op:
        operator_(k, p);
        return;
      default:
        return;
    }
  }

  int paren_depth(size_t k) const { return depth_[k]; }

  void keyword(size_t k, bool p) {
    std::string_view w = tk_[k].text;
    static const std::unordered_set<std::string_view> decl_words = {
        "input", "output", "inout", "wire", "reg", "logic", "bit", "int", "integer", "byte", "shortint",
        "longint", "tri", "supply0", "supply1", "parameter", "localparam", "var", "signed", "unsigned"};
    static const std::unordered_set<std::string_view> primitives = {
        "and", "nand", "or", "nor", "xor", "xnor", "not", "buf", "bufif0", "bufif1", "notif0", "notif1"};
    if (decl_words.count(w)) {
      // A cast-free type word in an expression never comes here: declarations only.
      paren_depth_ = paren_depth(k);
      size_t e = declaration(k);
      paren_depth_ = 0;
      // Keeps the main loop from reading the declared names and ranges again as uses. Index e is
      // left for the loop.
      for (size_t i = k; i < e; ++i) seen_[i] = true;
      return;
    }
    if (w == "module" || w == "macromodule") {
      size_t i = k + 1;
      if (i < tk_.size() && names_something(tk_[i])) ++i;
      if (op(i, "#")) use("parameter-port-list");
      return;
    }
    // "or" also separates events in a sensitivity list, so the word must stand at the start of an
    // item.
    if (primitives.count(w) && !p && item_start(k)) use("gate-primitive");
    if (w == "assign" && !p) {
      use("assign");
      // operator_() handles "=" in procedural code only, so a continuous assignment's target is
      // found here. Groups are skipped to reach the "=" in "assign {c, s} = a + b;". Nothing is
      // marked as seen, so the expression is still scanned later.
      for (size_t i = k + 1; i < tk_.size() && !op(i, ";"); ++i)
        if (op(i, "=")) {
          target(i);
          break;
        } else if (opens_group(tk_[i])) {
          i = skip_group(tk_, i) - 1;
        }
      return;
    }
    if (w == "always") always(k);
    if (w == "always_comb") use("always-comb");
    // The event list is examined as well, so always_ff can also record clocked and async-reset
    // kinds.
    if (w == "always_ff") use("always-ff"), always(k);
    if (w == "always_latch") use("always-latch");
    if (w == "initial") use("initial");
    if (w == "typedef" || w == "enum") use("typedef-enum");
    if (w == "genvar") use("genvar");
    if (w == "generate") use("generate-region");
    if (w == "function") {
      use("function");
      if (kw(k + 1, "automatic")) use("automatic-function");
    }
    if (w == "task") use("task");
    if (w == "return") use("return");
    if (w == "break" || w == "continue") use("break-continue");
    if (w == "assert" || w == "assume" || w == "cover" || w == "property") use("assertion");
    if (w == "begin" && op(k + 1, ":")) use("named-block");
    if (w == "unique") use("unique-case");
    if (w == "priority") use("priority-case");
    if (w == "default" && p) use("case-default");
    // Outside procedural code these words build hardware, so they have kinds of their own and the
    // statement kinds below are not reached.
    if (!p) {
      if (w == "for") use("generate-for");
      if (w == "if") use("generate-if");
      if (w == "case") use("generate-case");
      return;
    }
    if (w == "if") use("if");
    if (w == "case") use("case");
    if (w == "casez") use("casez");
    if (w == "for") use("for");
    // The "while" that closes a "do" is not a loop of its own. The flag must be read here before
    // the next line clears it.
    if (w == "while" && !do_while_pending_) use("while");
    if (w == "while") do_while_pending_ = false;
    if (w == "repeat") use("repeat");
    if (w == "do") use("do-while"), do_while_pending_ = true;
    if ((w == "case" || w == "casez") && op(k + 1, "(")) {
      size_t close = skip_group(tk_, k + 1);
      // case (1'b1) or case (1): items pick the one bit that is set.
      bool one = (close == k + 4 && tk_[k + 2].text == "1") ||
                 (close == k + 5 && tk_[k + 2].kind == Kind::number && tk_[k + 3].kind == Kind::based &&
                  tk_[k + 3].text.size() > 2 && tk_[k + 3].text.back() == '1' &&
                  tk_[k + 3].text.find_first_not_of("0_", 2) == tk_[k + 3].text.size() - 1);
      if (one) use("case-one-hot");
    }
  }

  void operator_(size_t k, bool p) {
    std::string_view o = tk_[k].text;
    // An operator is unary at the start, after an operator that closes no group, or after a
    // keyword other than "end". So "(&x)" is a reduction, while "a & b" and "(a) & b" are bitwise.
    auto unary = [&] {
      if (k == 0) return true;
      const Token& prev = tk_[k - 1];
      if (prev.kind == Kind::op) return !(closes_group(prev));
      return prev.kind == Kind::keyword && prev.text != "end";
    };
    if (o == "+" || o == "-") {
      // This test comes before the plain operator, or "x += 1" would count as an addition.
      if (op(k + 1, "=") && joined(k)) {
        use("compound-assign");
        target(k);
        // Any "<=" later in this statement is now a comparison.
        statement_assigned_ = true;
        return;
      }
      if (op(k + 1, o) && joined(k)) {
        use("increment");
        return;
      }
      if (op(k - 1, o) && k > 0 && joined(k - 1)) return;  // the second half of ++
      if (op(k + 1, ":") && joined(k)) return;            // +: of an indexed select
      use("op-add-sub");
      return;
    }
    if (o == "*" || o == "/" || o == "%" || o == "&" || o == "|" || o == "^") {
      if (op(k + 1, "=") && joined(k)) {
        use("compound-assign");
        target(k);
        statement_assigned_ = true;
        return;
      }
      if (o == "*") {
        if (k > 0 && (op(k - 1, "@") || op(k - 1, "(") || op(k - 1, "["))) return;  // @*, @(*), [*n]
        use("op-mul");
      } else if (o == "/" || o == "%") {
        use("op-div-mod");
      } else {
        if (k > 0 && op(k - 1, "~") && joined(k - 1)) return;  // the second half of ~& or ~|
        use(unary() ? "op-reduction" : "op-bitwise");
      }
      return;
    }
    if (o == "~") {
      // "~&" and "~|" are reductions only when the two tokens touch and stand in a unary place;
      // otherwise "~" is bitwise.
      bool reduction = (op(k + 1, "&") || op(k + 1, "|")) && joined(k) && unary();
      use(reduction ? "op-reduction" : "op-bitwise");
      return;
    }
    if (o == "**") return use("op-power");
    if (o == "!" || o == "&&" || o == "||") return use("op-logical");
    if (o == "==" || o == "!=") return use("op-equality");
    if (o == "===" || o == "!==") return use("op-case-equality");
    if (o == "<" || o == ">" || o == ">=") return use("op-relational");
    if (o == "<<" || o == ">>" || o == "<<<" || o == ">>>") {
      if (op(k + 1, "=") && joined(k)) {
        use("shift-assign");
        target(k);
        statement_assigned_ = true;
        return;
      }
      // The three-character forms "<<<" and ">>>" are the arithmetic ones.
      return use(o.size() == 3 ? "op-arith-shift" : "op-shift");
    }
    if (o == "?") return use("op-conditional");
    if (o == "{") {
      size_t close = skip_group(tk_, k);
      size_t inner = k + 1;
      // The repeat count may be one token, as in "{4{a}}", or a group, as in "{(N+1){a}}"; a "{"
      // right after it means replication. The inner braces are scanned on their own turn, so
      // "{4{a}}" records a concatenation too.
      if (op(inner, "(")) inner = skip_group(tk_, inner);
      else ++inner;
      if (inner < close && op(inner, "{")) use("op-replicate");
      else use("op-concat");
      return;
    }
    if (o == ";") {
      statement_assigned_ = false;
      return;
    }
    if (o == "=" && p) {
      // The operator before it has already recorded this assignment and its target.
      if (k > 0 && tk_[k - 1].kind == Kind::op && joined(k - 1) &&
          std::string_view("+-*/%&|^<>").find(tk_[k - 1].text.back()) != std::string_view::npos)
        return;  // a compound assignment's "="
      // An "=" inside parentheses, such as "i = 0" in a for header, is not a blocking assignment
      // statement.
      if (paren_depth(k) == 0 && !statement_assigned_) {
        use("blocking");
        target(k);
      }
      statement_assigned_ = true;
      return;
    }
    if (o == "<=") {
      // The same token is an assignment or a comparison. In "q <= a <= b;" the first is
      // nonblocking, and the flag makes the second relational; in "if (a <= b)" the parentheses do
      // so.
      if (p && paren_depth(k) == 0 && !statement_assigned_) {
        use("nonblocking");
        target(k);
        statement_assigned_ = true;
      } else {
        use("op-relational");
      }
      return;
    }
  }

  const std::vector<Token>& tk_;
  const std::vector<bool>& proc_;
  // Indexes into kConstructs, kept in order.
  std::set<size_t> used_;
  std::set<std::string_view> functions_, tasks_;
  std::vector<Span> subroutine_;
  std::vector<bool> in_generate_, consumed_, seen_;
  // Token positions, not names, so that only the declaration itself is exempt from the call test.
  std::set<size_t> subroutine_names_;
  std::vector<int> depth_;  // per token: the "(" open before it
  // Set by keyword() only for the length of a declaration() call.
  int paren_depth_ = 0;
  bool range_other_ = false;
  // True once the current statement has had its assignment operator; cleared by ";" and by
  // keywords.
  bool statement_assigned_ = false;
  bool do_while_pending_ = false;
};

}  // namespace

// The scan object lasts only for this call, so the references it holds need not live longer.
// `procedural` runs parallel to `tk`, one flag per token.
std::vector<size_t> construct_kinds(const std::vector<Token>& tk, const std::vector<bool>& procedural) {
  return KindScan(tk, procedural).run();
}

}  // namespace tarnis::gate_policy::gate_text
