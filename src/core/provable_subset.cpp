/*
 * Builds the yosys script text that admits a design to proof, explains a refusal, and rewrites
 * cells so that x is explicit. Rule lists pair a yosys selection with a reason; the same selection
 * text goes into the script through `commands` and is looked for in the transcript by `violation`,
 * so the two must stay in step. The second half holds two techmap sources: a map is first written
 * to a directory, and the path returned is then passed to the function that builds the `techmap`
 * command for it. Nothing here runs yosys; the functions return strings for a caller to run.
 */
#include "tarnis/provable_subset.hpp"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "tarnis/files.hpp"
#include "tarnis/text.hpp"

namespace tarnis::provable {

namespace {

// Cell types whose meaning every engine shares (two-valued, defined on every input; $shiftx and
// the dividers are lowered by each engine so that the x of an out-of-range select or of a zero
// divisor is explicit, see kShiftxMap). Everything else is refused,
// also cells whose parameters hold a truth table ($lut, $sop, $macc): an x there would reach
// the solver as a constant, out of reach of the step that frees x.
const char* const kCombinational[] = {
    "$not", "$pos", "$neg", "$and", "$or", "$xor", "$xnor", "$reduce_and", "$reduce_or", "$reduce_xor",
    "$reduce_xnor", "$reduce_bool", "$logic_not", "$logic_and", "$logic_or", "$shl", "$shr", "$sshl", "$sshr",
    "$shift", "$shiftx", "$lt", "$le", "$eq", "$ne", "$ge", "$gt", "$add", "$sub", "$mul", "$div", "$mod",
    "$divfloor", "$modfloor", "$mux", "$pmux", "$bmux", "$demux", "$bwmux", "$slice", "$concat",
    "$fa", "$lcu", "$alu", "$_BUF_", "$_NOT_", "$_AND_", "$_NAND_", "$_OR_", "$_NOR_", "$_XOR_", "$_XNOR_",
    "$_ANDNOT_", "$_ORNOT_", "$_MUX_", "$_NMUX_", "$_MUX4_", "$_MUX8_", "$_MUX16_", "$_AOI3_", "$_OAI3_",
    "$_AOI4_", "$_OAI4_"};

// Flip-flops with a CLK pin and a CLK_POLARITY parameter.
const char* const kStorage[] = {"$dff",   "$dffe",  "$adff",  "$adffe", "$sdff",  "$sdffe",
                                "$sdffce", "$dffsr", "$dffsre", "$aldff", "$aldffe"};

// Those of them with a control that acts between clock edges (asynchronous reset, set or load).
// A one-clock engine reads them as synchronous, which differs as soon as the control pulses
// between two edges: only an engine that models events between edges may prove them.
const char* const kAsyncStorage[] = {"$adff", "$adffe", "$dffsr", "$dffsre", "$aldff", "$aldffe"};

// Builds a yosys selection in its postfix form: a type pattern pushes a set and %u merges the top
// two. The first type therefore gets no %u, or the operator would find one operand: {"$dff",
// "$dffe"} gives "t:$dff t:$dffe %u".
template <size_t N>
std::string type_union(const char* const (&types)[N]) {
  std::string s;
  for (size_t i = 0; i < N; ++i) s += std::string(i ? " " : "") + "t:" + types[i] + (i ? " %u" : "");
  return s;
}

// None becomes `select -assert-none`, AtMostOne becomes `select -assert-max 1`, see `commands`.
enum class Kind { None, AtMostOne };

// `expr` serves twice, as script text and as the key by which `violation` finds `reason`, so two
// rules with the same expression could not be told apart.
struct Rule {
  Kind kind;
  std::string expr;
  std::string reason;
};

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const std::string& storage() {
  static const std::string s = type_union(kStorage);
  return s;
}

// `allowed` starts as all cells and takes away one type at a time with %d (set difference): "t:*
// t:$not %d t:$pos %d ...". Whatever is left has no entry in the lists and fails the last rule.
// Yosys stops at the first failed assertion, so the named classes have to come before that rule to
// give their more exact reason.
std::vector<Rule> cell_rule_list(const std::string& extra_allowed, bool allow_async) {
  std::string allowed = "t:*";
  for (const char* t : kCombinational) allowed += std::string(" t:") + t + " %d";
  for (const char* t : kStorage) allowed += std::string(" t:") + t + " %d";
  // Extra types widen the last rule alone: a latch or memory type named here is still refused by
  // its own rule above. They also change the text of that rule, which is why `violation`
  // recognises it by its beginning.
  for (const std::string& t : text::split_whitespace(extra_allowed)) allowed += " t:" + t + " %d";
  // The named classes only make the reason precise; the last rule is what keeps anything else out.
  std::vector<Rule> rules = {
      {Kind::None, "t:$*latch* t:$sr %u t:$_SR_* %u", "a latch (storage without a clock edge)"},
      {Kind::None, "t:$ff t:$_FF_ %u", "a global-clock flip-flop"},
      {Kind::None, "t:$initstate t:$anyconst %u t:$anyseq %u t:$allconst %u t:$allseq %u t:$anyinit %u",
       "a formal-only cell ($initstate, $anyconst, $anyseq, ...)"},
      {Kind::None, "t:$tribuf t:$_TBUF_ %u", "a tri-state buffer"},
      {Kind::None, "t:$mem t:$mem_v2 %u t:$memrd %u t:$memrd_v2 %u t:$memwr %u t:$memwr_v2 %u",
       "a memory that could not be mapped to flip-flops"},
  };
  // The asynchronous types are part of kStorage and so already taken out of `allowed`; without
  // this rule they would pass.
  if (!allow_async)
    rules.push_back({Kind::None, type_union(kAsyncStorage),
                     "a flip-flop with an asynchronous reset, set or load (only an engine that models events "
                     "between clock edges may prove it)"});
  rules.push_back({Kind::None, allowed,
                   "a cell outside the two-valued one-clock model (blackbox, formal, unknown or unsupported type)"});
  return rules;
}

// Accepts "clk_2" and "_a$1", refuses "", "2clk" and "top.clk". Names that pass hold no space,
// quote, semicolon or wildcard, so they can be put into a script as one word.
bool plain_identifier(const std::string& s) {
  // The cast matters: the <cctype> functions are undefined for a negative char, which a UTF-8 byte
  // can be.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$')) return false;
  return true;
}

// With a name, the flip-flops must hang on that input port. With an empty name, any one-bit input
// port will do as long as it is the same for all of them. Both forms end with the clock edge rule.
std::vector<Rule> clock_rule_list(const std::string& clock) {
  const std::string& ff = storage();
  std::vector<Rule> rules;
  if (!clock.empty()) {
    if (!plain_identifier(clock)) throw std::invalid_argument("clock name is not a plain identifier: " + clock);
    // Read from the left: take the wire of that name, keep it if it is an input port and one bit
    // wide, step forward to the cells it reaches through a CLK pin, and subtract those from the
    // flip-flops. If the port does not exist, nothing is subtracted and the flip-flops are all
    // reported. `violation` matches the tail of this expression literally.
    rules.push_back({Kind::None, ff + " w:" + clock + " i:* %i s:1 %i %co1:+[CLK] %d",
                     "a flip-flop not clocked directly by the clock input " + clock +
                         " (a constant, undriven, derived, gated or other clock)"});
  } else {
    // One step back through the CLK pins, with wires kept and cells dropped: the set of nets that
    // clock something.
    const std::string clocks = ff + " %ci1:+[CLK] w:* %i";
    rules.push_back({Kind::AtMostOne, clocks, "flip-flops on more than one clock net"});
    // Subtracts the one-bit input ports from the clock nets; a remaining net is produced inside
    // the design or is a bit of something wider.
    rules.push_back({Kind::None, clocks + " i:* s:1 %i %d",
                     "a flip-flop clocked by a net that is not a one-bit input port (a derived, gated or "
                     "internal clock)"});
    // A flip-flop whose CLK is a constant adds no wire to `clocks`, so the two rules above cannot
    // see it. Going forward again from the nets and subtracting finds the ones no net reaches.
    rules.push_back({Kind::None, ff + " " + clocks + " %co1:+[CLK] %d",
                     "a flip-flop clocked by a constant or undriven net"});
  }
  // Removes the flip-flops with a positive polarity parameter; those left have it at zero.
  rules.push_back({Kind::None, ff + " r:CLK_POLARITY>0 %d", "a flip-flop on the falling clock edge"});
  return rules;
}

// Joins with "; " and leaves no separator at the end, so `rules` can add its own between the
// parts. The order of the list is the order of checking, and so decides which reason is reported
// when several rules are broken.
std::string commands(const std::vector<Rule>& rules) {
  std::string s;
  for (const Rule& r : rules) {
    if (!s.empty()) s += "; ";
    s += std::string(r.kind == Kind::None ? "select -assert-none " : "select -assert-max 1 ") + r.expr;
  }
  return s;
}

}  // namespace

std::string async_storage() { return type_union(kAsyncStorage); }

std::string cell_rules(const std::string& extra_allowed, bool allow_async) {
  return commands(cell_rule_list(extra_allowed, allow_async));
}

std::string clock_rules(const std::string& clock) { return commands(clock_rule_list(clock)); }

// `opt_clean` goes first so that unused cells and wires are gone before anything is judged. The
// clock rules look at kStorage types alone, so they rely on the cell rules to refuse other kinds
// of storage.
std::string rules(const std::string& clock, const std::string& extra_allowed, bool allow_async) {
  return "opt_clean; " + cell_rules(extra_allowed, allow_async) + "; " + clock_rules(clock);
}

// Scans a yosys transcript for the first failed assertion that came from these rules and turns it
// into a sentence. Returns nullopt when there is none, so other yosys errors remain for the caller
// to handle.
std::optional<std::string> violation(const std::string& transcript) {
  std::vector<std::string> lines = text::splitlines(transcript);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!text::startswith(lines[i], "ERROR: Assertion failed: ")) continue;
    // Built with allow_async false to include the asynchronous rule; a run that allowed those
    // cells never emitted it, so the extra candidate does no harm.
    std::vector<Rule> candidates = cell_rule_list("", false);
    // The expression of a clock rule names the clock; recover it from the line itself.
    for (const Rule& r : clock_rule_list("")) candidates.push_back(r);
    // `hit` points into `candidates`, which must not grow after this. The ": " in front of the
    // expression makes the whole of it match, not just a tail that two rules might share.
    const Rule* hit = nullptr;
    for (const Rule& r : candidates)
      if (text::endswith(lines[i], ": " + r.expr)) hit = &r;
    std::string reason;
    if (hit) {
      reason = hit->reason;
    } else if (size_t w = lines[i].rfind(" w:"); w != std::string::npos &&
               text::endswith(lines[i], " i:* %i s:1 %i %co1:+[CLK] %d")) {
      // In "... w:clk i:* ..." `w` is the space before "w:", so the name starts at w + 3 and runs
      // to the next space.
      std::string clock = lines[i].substr(w + 3, lines[i].find(' ', w + 3) - (w + 3));
      // The named-clock rule is the first in its list, hence front(). The identifier check keeps
      // `clock_rule_list` from throwing on a name it would refuse.
      reason = clock_rule_list(plain_identifier(clock) ? clock : "clk").front().reason;
    } else if (text::contains(lines[i], "t:* t:$not %d")) {
      // The test above relies on "$not" being the first entry of kCombinational: it is the start
      // of the last cell rule whatever extra types were allowed.
      reason = "a cell outside the two-valued one-clock model (blackbox, formal, unknown or unsupported type)";
    } else {
      // An assertion that is not one of ours; a later line may still match.
      continue;
    }
    // Names at most six of the offending objects, to keep the message short. The list ends at a
    // blank line, an error or the end of the script.
    std::vector<std::string> objects;
    if (i + 1 < lines.size() && text::strip(lines[i + 1]) == "Selection contains:")
      for (size_t k = i + 2; k < lines.size() && objects.size() < 6; ++k) {
        std::string o = text::strip(lines[k]);
        if (o.empty() || text::startswith(o, "ERROR") || text::startswith(o, "End of script")) break;
        objects.push_back(o);
      }
    std::string out = "design outside the provable subset: " + reason;
    if (!objects.empty()) out += " (" + text::join(objects, ", ") + ")";
    return out;
  }
  return std::nullopt;
}

// The text is yosys input, including its comments. $shift fills with zeros where $shiftx gives x,
// so the map shifts first and then adds x bit by bit. With A 8 bits wide and an unsigned 3-bit B,
// bit 0 reads at most A[7] and needs no test, while bit 1 could read A[8] and gets one. The limit
// B_WIDTH < 31 keeps 2 ** B_WIDTH inside a 32-bit integer, and `index` is wide enough for the sum
// not to wrap.
const char* const kShiftxMap = R"V((* techmap_celltype = "$shiftx" *)
module _tarnis_shiftx_explicit_x (A, B, Y);
  parameter A_SIGNED = 0;
  parameter B_SIGNED = 0;
  parameter A_WIDTH = 1;
  parameter B_WIDTH = 1;
  parameter Y_WIDTH = 1;
  input [A_WIDTH-1:0] A;
  input [B_WIDTH-1:0] B;
  output [Y_WIDTH-1:0] Y;
  wire [Y_WIDTH-1:0] shifted;
  \$shift #(.A_SIGNED(0), .B_SIGNED(B_SIGNED), .A_WIDTH(A_WIDTH), .B_WIDTH(B_WIDTH), .Y_WIDTH(Y_WIDTH))
    _TECHMAP_REPLACE_ (.A(A), .B(B), .Y(shifted));
  wire signed [B_WIDTH+1:0] at = B_SIGNED ? $signed({B[B_WIDTH-1], B}) : $signed({1'b0, B});
  genvar i;
  generate
    for (i = 0; i < Y_WIDTH; i = i + 1) begin : bits
      // Bit i reads A[B + i]: an index that cannot leave A needs no x.
      if (!B_SIGNED && B_WIDTH < 31 && (2 ** B_WIDTH) - 1 + i < A_WIDTH) begin : in_range
        assign Y[i] = shifted[i];
      end else begin : maybe_out
        wire signed [B_WIDTH+33:0] index = at + i;
        assign Y[i] = (index < 0 || index >= A_WIDTH) ? 1'bx : shifted[i];
      end
    end
  endgenerate
endmodule

// A zero divisor gives x (Verilog's rule), where yosys's solver reads a fixed value. The divider
// is renamed to a placeholder type so this map does not apply to it again; `lower_x` types it
// back. A divisor that is a constant other than zero needs no x; a constant zero gives x alone.
(* techmap_celltype = "$div $mod $divfloor $modfloor" *)
module _tarnis_div_explicit_x (A, B, Y);
  parameter _TECHMAP_CELLTYPE_ = "";
  parameter A_SIGNED = 0;
  parameter B_SIGNED = 0;
  parameter A_WIDTH = 1;
  parameter B_WIDTH = 1;
  parameter Y_WIDTH = 1;
  parameter [B_WIDTH-1:0] _TECHMAP_CONSTMSK_B_ = 0;
  parameter [B_WIDTH-1:0] _TECHMAP_CONSTVAL_B_ = 0;
  input [A_WIDTH-1:0] A;
  input [B_WIDTH-1:0] B;
  output [Y_WIDTH-1:0] Y;
  wire [Y_WIDTH-1:0] quotient;
  generate
    if (_TECHMAP_CELLTYPE_ == "$div") begin : div
      \$__tarnis_div #(.A_SIGNED(A_SIGNED), .B_SIGNED(B_SIGNED), .A_WIDTH(A_WIDTH), .B_WIDTH(B_WIDTH),
        .Y_WIDTH(Y_WIDTH)) divider (.A(A), .B(B), .Y(quotient));
    end else if (_TECHMAP_CELLTYPE_ == "$mod") begin : mod
      \$__tarnis_mod #(.A_SIGNED(A_SIGNED), .B_SIGNED(B_SIGNED), .A_WIDTH(A_WIDTH), .B_WIDTH(B_WIDTH),
        .Y_WIDTH(Y_WIDTH)) divider (.A(A), .B(B), .Y(quotient));
    end else if (_TECHMAP_CELLTYPE_ == "$divfloor") begin : divfloor
      \$__tarnis_divfloor #(.A_SIGNED(A_SIGNED), .B_SIGNED(B_SIGNED), .A_WIDTH(A_WIDTH), .B_WIDTH(B_WIDTH),
        .Y_WIDTH(Y_WIDTH)) divider (.A(A), .B(B), .Y(quotient));
    end else begin : modfloor
      \$__tarnis_modfloor #(.A_SIGNED(A_SIGNED), .B_SIGNED(B_SIGNED), .A_WIDTH(A_WIDTH), .B_WIDTH(B_WIDTH),
        .Y_WIDTH(Y_WIDTH)) divider (.A(A), .B(B), .Y(quotient));
    end
    if (&_TECHMAP_CONSTMSK_B_ && _TECHMAP_CONSTVAL_B_ != 0) begin : nonzero
      assign Y = quotient;
    end else if (&_TECHMAP_CONSTMSK_B_) begin : zero
      assign Y = {Y_WIDTH{1'bx}};
    end else begin : maybe_zero
      assign Y = B == 0 ? {Y_WIDTH{1'bx}} : quotient;
    end
  endgenerate
endmodule
)V";

// Replaces an x on a select by a free bit from $anyseq: with S unknown the select is `choice`,
// otherwise it is S itself. In the $pmux each select bit is freed on its own, so several may be
// one at once. The $anyseq cells this adds are refused by `cell_rules`, so the rules have to be
// checked before this map is applied.
const char* const kSelectMap = R"V((* techmap_celltype = "$mux" *)
module _tarnis_mux_defined_select (A, B, S, Y);
  parameter WIDTH = 1;
  input [WIDTH-1:0] A, B;
  input S;
  output [WIDTH-1:0] Y;
  // `=== 1'b1` is defined whatever the solver gives the free value.
  wire free, choice = free === 1'b1, unknown = S === 1'bx;
  \$anyseq #(.WIDTH(1)) pick (.Y(free));
  wire select = (unknown & choice) | (~unknown & S);
  \$__tarnis_mux #(.WIDTH(WIDTH)) _TECHMAP_REPLACE_ (.A(A), .B(B), .S(select), .Y(Y));
endmodule

(* techmap_celltype = "$pmux" *)
module _tarnis_pmux_defined_select (A, B, S, Y);
  parameter WIDTH = 1;
  parameter S_WIDTH = 1;
  input [WIDTH-1:0] A;
  input [WIDTH*S_WIDTH-1:0] B;
  input [S_WIDTH-1:0] S;
  output [WIDTH-1:0] Y;
  wire [S_WIDTH-1:0] free, select;
  \$anyseq #(.WIDTH(S_WIDTH)) pick (.Y(free));
  genvar i;
  generate
    for (i = 0; i < S_WIDTH; i = i + 1) begin : bits
      wire choice = free[i] === 1'b1, unknown = S[i] === 1'bx;
      assign select[i] = (unknown & choice) | (~unknown & S[i]);
    end
  endgenerate
  \$__tarnis_pmux #(.WIDTH(WIDTH), .S_WIDTH(S_WIDTH)) _TECHMAP_REPLACE_ (.A(A), .B(B), .S(select), .Y(Y));
endmodule

)V";

namespace {

// A map file of ours applied to cells of `types` in `module` (every module when empty), then
// the placeholder types it left (`$__tarnis_<name>`) given back their own.
std::string apply_map(const std::string& map_path, const std::string& module,
                      std::initializer_list<const char*> types, std::initializer_list<const char*> kept) {
  // Both stand in a yosys script: a quote, separator or line break would start another command.
  if (map_path.empty() || map_path.find_first_of("\"\n\r;") != std::string::npos)
    throw std::invalid_argument("map path not usable in a yosys script: " + map_path);
  // Empty is valid here and means no restriction to one module.
  if (!module.empty() && !plain_identifier(module))
    throw std::invalid_argument("module name is not a plain identifier: " + module);
  // With module "top" the selection reads "top/t:$mux".
  const std::string scope = module.empty() ? "" : module + "/";
  std::string s = "techmap -map \"" + map_path + "\"";
  for (const char* t : types) s += " " + scope + "t:" + t;
  // t + 1 skips the dollar sign, so "$div" is restored from "$__tarnis_div". The placeholder names
  // in the maps must follow this pattern, or the cells keep a type yosys does not know.
  for (const char* t : kept)
    s += std::string("; chtype -map $__tarnis_") + (t + 1) + " " + t + (module.empty() ? "" : " " + module);
  return s;
}

// The returned path ends up inside a quoted yosys argument, so `dir` must meet the conditions
// `apply_map` checks.
std::string write_map(const std::string& dir, const char* name, const char* text) {
  std::string path = dir + "/" + name;
  files::write_new_file(path, text, 0600);
  return path;
}

}  // namespace

// $shiftx is missing from the second list because its replacement is a plain $shift, which the map
// does not match and which needs no renaming back.
std::string lower_x(const std::string& map_path, const std::string& module) {
  return apply_map(map_path, module, {"$shiftx", "$div", "$mod", "$divfloor", "$modfloor"},
                   {"$div", "$mod", "$divfloor", "$modfloor"});
}

// `lower_x` adds multiplexers whose selects can be x themselves, so it has to run before this step
// for those to be covered.
std::string free_unknown_selects(const std::string& map_path, const std::string& module) {
  return apply_map(map_path, module, {"$mux", "$pmux"}, {"$mux", "$pmux"});
}

// Writes the map that `lower_x` expects; despite the name it covers the dividers too.
std::string write_shiftx_map(const std::string& dir) { return write_map(dir, kShiftxMapFile, kShiftxMap); }

// Writes the map that `free_unknown_selects` expects.
std::string write_select_map(const std::string& dir) { return write_map(dir, kSelectMapFile, kSelectMap); }

}  // namespace tarnis::provable
