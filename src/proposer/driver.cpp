// propose_transformations: one proposal request from the bundle to ranked, parse-checked
// proposals. The model is reached through the host's client or its subagent runner; at most
// three model calls (first answer, JSON repair, syntax repair) are made.
#include <limits>

#include "proposer.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {

constexpr std::string_view kJsonRepairHead =
    "Your previous response could not be parsed as JSON. Respond ONLY with a JSON object in a ```json code fence. "
    "No prose before or after. The JSON must have a \"proposals\" array. Example:\n"
    "```json\n"
    "{\"proposals\": [{\"transformation_class\": \"structural\", \"gate_sv\": \"...\", \"rationale\": \"...\", "
    "\"claimed_area_delta_pct\": -10.0, \"target_module\": \"";
constexpr std::string_view kJsonRepairTail = "\"}]}\n```";

constexpr std::string_view kSyntaxRepairHead =
    "Your previous proposals contained Verilog syntax errors that yosys cannot parse. Specific errors:\n";
constexpr std::string_view kSyntaxRepairTail =
    "\n\nCommon fixes:\n"
    "- Missing semicolons after assign/wire/reg declarations\n"
    "- Duplicate assign statements to the same output\n"
    "- Mismatched begin/end or module/endmodule\n"
    "- Using SystemVerilog constructs yosys doesn't support (use Verilog-2001 only)\n"
    "\n"
    "Rewrite your proposals with valid Verilog-2001 syntax.";

// Milliseconds since a monotonic reading, rounded to one decimal as Python's round() does.
nb::object elapsed_ms(double from) {
  double ms = (clock::monotonic_seconds() - from) * 1000.0;
  return nb::float_(py::py_round(ms, 1));
}

// Whole text file as Path.read_text() gives it (OSError / UnicodeDecodeError on failure).
std::string file_text(const std::string& path) { return py::utf8_of(py::read_text_locale(path), "file text"); }

// A model's answer text: "" for None, nullopt for text UTF-8 cannot carry (a lone surrogate),
// which is a defect of the answer like any other; TypeError for anything but a str.
constexpr std::string_view kUnencodableAnswer = "parse_failure: answer text holds characters UTF-8 cannot carry";

std::optional<std::string> answer_text(nb::handle v, const char* what) {
  if (v.is_none()) return std::string();
  if (!PyUnicode_CheckExact(v.ptr())) py::raise_type_error(what, "str", v);
  return py::utf8_if_text(v);
}

// What the driver reads of a model answer, from either route.
struct Answer {
  nb::object content = nb::none();
  nb::object error = nb::none();
  nb::object response = nb::none();  // the client's own object (direct route only)
};

Answer read_answer(nb::handle response) {
  Answer a;
  a.response = nb::borrow(response);
  a.content = nb::getattr(response, "content", nb::none());
  a.error = nb::getattr(response, "error", nb::none());
  return a;
}

nb::object copy_with_gate(nb::handle module, nb::handle p, nb::handle gate_sv) {
  return module.attr("TransformationProposal")(p.attr("transformation_class"), gate_sv, p.attr("rationale"),
                                               p.attr("claimed_area_delta_pct"), p.attr("target_module"),
                                               p.attr("proof_invariants"));
}

struct RequestState {
  nb::handle module;
  const Request& req;
  nb::object log;
  long long model_timeout = 0;
  nb::object call_with_backoff;
  nb::object is_subagent_model;
  double start = 0, llm_start = 0, parse_start = 0;
  double parse_deadline = std::numeric_limits<double>::infinity();
  nb::dict timings;
  nb::object bundle;  // pathlib.Path of the caller's bundle
  nb::object sig;
  nb::object prompt_sig;  // the signature as the model sees it: every text sanitized
  std::string gold_text;
  std::string system_prompt, user_prompt;
  Answer first;
  nb::list tool_calls;
  // The first answer's text: content_ok false when it holds text UTF-8 cannot carry.
  bool content_ok = true;
  std::string content;
  nb::object raw_content;
  nb::list proposals;
  std::string halt = "ok";

  nb::object result(nb::handle proposals_out, const std::string& halt_reason, const std::string& raw) {
    return result(proposals_out, halt_reason, nb::handle(py::to_str(raw)));
  }
  nb::object result(nb::handle proposals_out, const std::string& halt_reason, nb::handle raw) {
    nb::object cls = module.attr("_classify_halt_reason")(py::to_str(halt_reason));
    return module.attr("ProposalRunResult")(py::to_str(req.target_module), proposals_out, py::to_str(halt_reason), cls,
                                            raw, timings);
  }

  // The parsed answer, most negative claim first, cut to max_proposals before anything else
  // (a parse check each) is spent on it.
  std::pair<nb::list, std::string> parse(const std::string& answer) {
    auto [props, halt] = parse_proposer_response(module, answer, req.target_module);
    size_t keep = static_cast<size_t>(req.max_proposals);
    if (nb::len(props) > keep) {
      nb::list kept;
      for (size_t i = 0; i < keep; ++i) kept.append(props[i]);
      props = kept;
    }
    return {props, halt};
  }

  nb::object tools_list() {
    nb::list tools;
    tools.append(module.attr("_PROPOSER_TOOL"));
    return tools;
  }

  bool subagent_model() { return py::truthy(is_subagent_model(py::to_str(req.model))); }

  // Parse-checks each proposal; valid ones in order, diagnostics of the others.
  std::pair<nb::list, std::vector<std::string>> parse_check(nb::handle items, bool warn) {
    nb::list valid;
    std::vector<std::string> diagnostics;
    nb::object check = module.attr("_validate_gate_sv_parseable");
    for (nb::handle p : items) {
      if (clock::monotonic_seconds() >= parse_deadline) {
        // The checks of one call share timeout_sec; a proposal never checked is never handed on.
        diagnostics.push_back(std::string(kParseBudgetSpent));
        if (warn) log.attr("warning")("Dropped proposal %s: %s", p.attr("target_module"), py::to_str(kParseBudgetSpent));
        continue;
      }
      nb::object verdict;
      {
        ParseCheckDeadline scope(parse_deadline);
        verdict = check(p.attr("gate_sv"), p.attr("target_module"), nb::arg("bundle_dir") = req.bundle_path);
      }
      if (py::truthy(verdict.attr("valid"))) {
        valid.append(p);
        continue;
      }
      nb::object diag = verdict.attr("diagnostic");
      diagnostics.push_back(py::str_of(diag));
      if (warn) log.attr("warning")("Dropped proposal %s: %s", p.attr("target_module"), diag);
    }
    return {valid, diagnostics};
  }
};

void json_repair_retry(RequestState& st) {
  if (nb::len(st.proposals) != 0 || !text::contains(st.halt, "parse_failure")) return;
  std::string retry_prompt = std::string(kJsonRepairHead) + st.req.target_module + std::string(kJsonRepairTail);
  if (st.subagent_model()) return;
  bool json_mode = text::startswith(st.req.model, "openai/");
  nb::object response_format = nb::none();
  nb::object tools = nb::none();
  if (json_mode) {
    nb::dict fmt;
    fmt["type"] = "json_object";
    response_format = fmt;
  } else {
    tools = st.tools_list();
  }
  Answer retry = read_answer(st.call_with_backoff(
      nb::arg("primary_model") = py::to_str(st.req.model), nb::arg("system_prompt") = py::to_str(st.system_prompt),
      nb::arg("user_prompt") = py::to_str(st.user_prompt + "\n\n" + retry_prompt), nb::arg("tools") = tools,
      nb::arg("timeout_sec") = st.model_timeout, nb::arg("response_format") = response_format));
  if (py::truthy(retry.content) && !py::truthy(retry.error)) {
    std::optional<std::string> text = answer_text(retry.content, "retry answer content");
    if (!text) {
      st.halt = std::string(kUnencodableAnswer);
      return;
    }
    auto [props, halt] = st.parse(*text);
    st.proposals = props;
    st.halt = halt;
  }
}

void apply_diff_mode(RequestState& st) {
  if (st.req.proposer_mode != "diff" || nb::len(st.proposals) == 0) return;
  nb::object apply_diff = py::from_import("tarnis.sec.closed_loop.diff_proposer", "apply_diff");
  nb::object extract = py::from_import("tarnis.sec.closed_loop.diff_proposer", "extract_diff_from_response");
  nb::object diff = extract(st.first.content);
  if (diff.is_none()) return;
  try {
    nb::object patched = apply_diff(py::to_str(st.gold_text), diff);
    nb::str placeholder("DIFF_MODE");
    for (size_t i = 0; i < nb::len(st.proposals); ++i) {
      nb::object p = st.proposals[i];
      if (p.attr("gate_sv").equal(placeholder)) st.proposals[i] = copy_with_gate(st.module, p, patched);
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object exc = nb::borrow(e.value());
    st.halt = "diff_apply_fallback: " + py::type_name(exc) + ": " + text::codepoint_prefix(py::str_of(exc), 200);
  }
}

void apply_datapath_mode(RequestState& st) {
  if (st.req.proposer_mode != "preserve_datapath" || nb::len(st.proposals) == 0) return;
  std::vector<Port> ports = ports_of(st.sig);
  std::vector<std::string> lines = extract_datapath_lines(st.gold_text, ports);
  if (lines.empty()) return;
  std::string block = text::join(lines, "\n");
  for (size_t i = 0; i < nb::len(st.proposals); ++i) {
    nb::object p = st.proposals[i];
    std::string gate = py::require_str(p.attr("gate_sv"), "gate_sv");
    std::string injected = inject_gold_datapath(gate, block, ports);
    if (injected != gate) st.proposals[i] = copy_with_gate(st.module, p, py::to_str(injected));
  }
}

void check_and_repair_syntax(RequestState& st) {
  if (nb::len(st.proposals) == 0) return;
  auto [validated, diagnostics] = st.parse_check(st.proposals, /*warn=*/true);
  if (nb::len(validated) != 0) {
    st.proposals = validated;
    return;
  }
  std::vector<std::string> diag_lines;
  for (size_t i = 0; i < diagnostics.size() && i < 3; ++i) diag_lines.push_back("- " + diagnostics[i]);
  std::string diag_text = text::join(diag_lines, "\n");
  st.proposals = nb::list();
  st.halt = "sv_parse_failure: all proposals failed yosys parse";
  if (!diagnostics.empty()) st.halt += ": " + diagnostics[0];
  if (st.subagent_model()) return;

  st.log.attr("warning")("All %d proposals failed SV parse \xE2\x80\x94 retrying with syntax fix prompt",
                         diagnostics.size());
  std::string sv_retry_prompt = std::string(kSyntaxRepairHead) + diag_text + std::string(kSyntaxRepairTail);
  Answer retry = read_answer(st.call_with_backoff(
      nb::arg("primary_model") = py::to_str(st.req.model), nb::arg("system_prompt") = py::to_str(st.system_prompt),
      nb::arg("user_prompt") = py::to_str(st.user_prompt + "\n\n" + sv_retry_prompt), nb::arg("tools") = st.tools_list(),
      nb::arg("timeout_sec") = st.model_timeout));
  if (!(py::truthy(retry.content) && !py::truthy(retry.error))) {
    st.halt = "sv_parse_failure: retry failed or returned no content";
    return;
  }
  std::optional<std::string> retry_text = answer_text(retry.content, "retry answer content");
  auto [retry_proposals, retry_halt] =
      retry_text ? st.parse(*retry_text) : std::pair<nb::list, std::string>{nb::list(), std::string(kUnencodableAnswer)};
  if (nb::len(retry_proposals) == 0) {
    st.halt = "sv_parse_failure: retry produced no proposals (" + retry_halt + ")";
    return;
  }
  auto [retry_valid, retry_diagnostics] = st.parse_check(retry_proposals, /*warn=*/false);
  if (nb::len(retry_valid) != 0) {
    st.proposals = retry_valid;
    st.halt = "ok";
    st.log.attr("info")("SV retry succeeded: %d valid proposals", nb::len(retry_valid));
    return;
  }
  st.halt = "sv_parse_failure: all proposals failed yosys parse after retry";
  if (!retry_diagnostics.empty()) st.halt += ": " + retry_diagnostics[0];
}

std::string system_prompt_source(RequestState& st, const std::optional<std::string>& synth_report) {
  nb::object report = synth_report ? nb::object(py::to_str(*synth_report)) : nb::none();
  try {
    nb::object compose = py::from_import("tarnis.sec.closed_loop.prompt_composer", "compose_system_prompt");
    nb::object prior = st.req.prior_attempts;
    nb::object composed = compose(nb::arg("gold_sv") = py::to_str(st.gold_text), nb::arg("sig") = st.prompt_sig,
                                  nb::arg("synth_report") = report, nb::arg("prior_attempts") = prior);
    return py::require_str(composed, "compose_system_prompt() result");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    st.log.attr("warning")("compose_system_prompt failed: %s", e.value());
  }
  try {
    nb::object loaded = py::from_import("tarnis.sec.closed_loop.prompts", "load_prompt")("proposer_system");
    return py::require_str(loaded, "load_prompt() result");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_FileNotFoundError)) throw;
  }
  return std::string(builtin_system_prompt());
}

// A copy of a JSON value whose every text went through the host's prompt sanitizer: free text
// in signature.json (proposer_hints above all) reaches the prompt like the gold does, masked.
nb::object sanitized_for_prompt(nb::handle value) {
  if (PyUnicode_Check(value.ptr()))
    return py::from_import("tarnis.security.prompt_sanitize", "sanitize_for_prompt")(
        value, nb::arg("context") = "signature.json");
  if (PyList_Check(value.ptr())) {
    nb::list out;
    for (nb::handle item : value) out.append(sanitized_for_prompt(item));
    return out;
  }
  if (PyDict_Check(value.ptr())) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(value)) out[k] = sanitized_for_prompt(v);
    return out;
  }
  return nb::borrow(value);
}

// The model time-out, the client and the request clock.
void start_request(RequestState& st) {
  st.log = st.module.attr("_log");
  st.model_timeout = reasoning_model_timeout(st.req.model, st.req.timeout_sec);
  st.call_with_backoff = py::from_import("tarnis.model_client._backoff", "call_with_backoff");
  st.start = clock::monotonic_seconds();
}

// signature.json of the bundle.
void load_signature(RequestState& st) {
  st.bundle = py::import("pathlib").attr("Path")(st.req.bundle_path);
  const std::string sig_file = py::str_of(st.bundle.attr("__truediv__")("signature.json"));
  st.sig = py::with_note({PyExc_ValueError}, py::file_note(sig_file), [&] { return py::json_loads(file_text(sig_file)); });
}

// The gold text as the model may see it, confined to the bundle: comments and SVA property
// statements removed, then masked by the host's prompt sanitizer.
void load_prepared_gold(RequestState& st) {
  nb::list roots;
  roots.append(py::resolve(st.bundle));
  nb::object sandbox_path = py::from_import("tarnis.security.path_sanitizer", "sandbox_path");
  nb::object gold_path = py::sandboxed(sandbox_path, st.bundle.attr("__truediv__")(st.sig["gold_sv"]), roots);
  std::string gold_raw = file_text(py::str_of(gold_path));
  nb::object stripped = py::from_import("tarnis.rtl_sanitize", "strip_rtl_comments")(py::to_str(gold_raw));
  std::string no_sva = strip_sva_assertions(py::require_str(stripped, "strip_rtl_comments() result"));
  nb::object sanitized = py::from_import("tarnis.security.prompt_sanitize", "sanitize_for_prompt")(
      py::to_str(no_sva), nb::arg("context") = "gold_sv");
  st.gold_text = py::require_str(sanitized, "sanitize_for_prompt() result");
}

// The gold's synthesis statistics, or nullopt (the baseline never raises).
std::optional<std::string> synthesis_baseline(RequestState& st) {
  nb::object report_obj = st.module.attr("_synth_baseline_report")(st.bundle, st.sig, py::to_str(st.req.target_module));
  std::optional<std::string> synth_report = py::require_str_or_none(report_obj, "_synth_baseline_report() result");
  st.timings["synth_ms"] = elapsed_ms(st.start);
  return synth_report;
}

// The mode's addition to the system prompt, then the sequential-design constraints.
void add_mode_constraints(RequestState& st) {
  if (st.req.proposer_mode == "diff") {
    nb::object addendum = py::from_import("tarnis.sec.closed_loop.diff_proposer", "DIFF_MODE_SYSTEM_ADDENDUM");
    st.system_prompt += py::require_str(addendum, "DIFF_MODE_SYSTEM_ADDENDUM");
  } else if (st.req.proposer_mode == "preserve_datapath") {
    std::vector<std::string> lines = extract_datapath_lines(st.gold_text, ports_of(st.sig));
    if (!lines.empty()) st.system_prompt += build_datapath_lock_block(lines);
  }
  nb::object allow_env = py::import("os").attr("environ").attr("get")("TARNIS_ALLOW_REGISTER_RESTRUCTURING", "");
  bool allow = allow_env.equal(nb::str("1"));
  st.system_prompt = append_sequential_constraints(std::move(st.system_prompt),
                                                   py::truthy(st.sig.attr("get")("clock_port")), allow);
}

// The user prompt from the sanitized signature, and the system prompt.
void build_prompts(RequestState& st, const std::optional<std::string>& synth_report) {
  if (!PyDict_Check(st.sig.ptr())) py::raise_type_error("signature.json", "a JSON object", st.sig);
  st.prompt_sig = sanitized_for_prompt(st.sig);
  st.user_prompt = build_user_prompt(st.gold_text, st.prompt_sig, st.req.target_module, st.req.max_proposals,
                                     synth_report, std::nullopt, std::nullopt, st.req.toggle_activity,
                                     st.req.prior_attempts);
  st.system_prompt = system_prompt_source(st, synth_report);
  add_mode_constraints(st);
}

// Whether the request goes to the host's subagent runner instead of the model client.
bool routed_to_subagent(RequestState& st) {
  nb::object is_subagent_mode = py::from_import("tarnis.llm_routing", "is_subagent_mode");
  st.is_subagent_model = py::from_import("tarnis.model_client.subagent_proposer", "is_subagent_model");
  return st.subagent_model() ||
         (py::truthy(is_subagent_mode()) && !text::startswith(st.req.model, "anthropic/"));
}

// The subagent's answer text; a failed run ends the request with the result returned here.
std::optional<nb::object> ask_subagent(RequestState& st) {
  nb::object call_subagent = py::from_import("tarnis.model_client.subagent_proposer", "call_subagent_proposer");
  nb::object text_answer;
  try {
    text_answer = call_subagent(nb::arg("system_prompt") = py::to_str(st.system_prompt),
                                nb::arg("user_prompt") = py::to_str(st.user_prompt),
                                nb::arg("timeout_sec") = st.model_timeout);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    st.timings["llm_call_ms"] = elapsed_ms(st.llm_start);
    st.timings["total_ms"] = elapsed_ms(st.start);
    return st.result(nb::list(), "subagent_error: " + py::str_of(e.value()), "");
  }
  st.first.content = text_answer;
  return std::nullopt;
}

// The call's token counts go to the host's observation context when one is active; a failure
// there is logged, never fatal.
void accumulate_tokens(RequestState& st, nb::handle response) {
  try {
    nb::object ctx = py::from_import("tarnis.observe", "_CURRENT_CONTEXT").attr("get")(nb::none());
    if (!ctx.is_none() && nb::hasattr(response, "prompt_tokens")) {
      nb::object prompt_tokens = response.attr("prompt_tokens");
      nb::object completion_tokens = response.attr("completion_tokens");
      ctx.attr("accumulate_tokens")(py::truthy(prompt_tokens) ? prompt_tokens : nb::int_(0),
                                    py::truthy(completion_tokens) ? completion_tokens : nb::int_(0));
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    st.log.attr("warning")("token accumulation failed: %s", e.value());
  }
}

// One call through the model client: the answer, its token counts and its tool calls.
void ask_model(RequestState& st) {
  nb::object response = st.call_with_backoff(
      nb::arg("primary_model") = py::to_str(st.req.model), nb::arg("system_prompt") = py::to_str(st.system_prompt),
      nb::arg("user_prompt") = py::to_str(st.user_prompt), nb::arg("tools") = st.tools_list(),
      nb::arg("timeout_sec") = st.model_timeout);
  st.first = read_answer(response);
  accumulate_tokens(st, response);
  nb::object calls = nb::getattr(response, "tool_calls", nb::none());
  if (!calls.is_none() && py::truthy(calls))
    for (nb::handle c : calls) st.tool_calls.append(c);
}

// The first answer's text, and the result that ends the request when the call reported an
// error or gave nothing at all.
std::optional<nb::object> read_first_answer(RequestState& st) {
  std::optional<std::string> content_text =
      py::truthy(st.first.content) ? answer_text(st.first.content, "answer content") : std::string();
  st.content_ok = content_text.has_value();
  st.content = content_text.value_or("");
  st.raw_content = st.content_ok ? nb::object(py::to_str(st.content)) : nb::borrow(st.first.content);
  if (py::truthy(st.first.error) || (st.content_ok && st.content.empty() && nb::len(st.tool_calls) == 0)) {
    st.timings["total_ms"] = elapsed_ms(st.start);
    std::string why = py::truthy(st.first.error) ? py::str_of(st.first.error) : "empty response";
    return st.result(nb::list(), "llm_error: " + why, st.raw_content);
  }
  return std::nullopt;
}

// The arguments of the first submit_proposals tool call, parsed; a call whose arguments are no
// JSON is logged and leaves the proposals empty.
void parse_tool_call(RequestState& st) {
  nb::str tool_name("submit_proposals");
  for (nb::handle call : st.tool_calls) {
    if (!call.attr("get")("name").equal(tool_name)) continue;
    nb::object args = call.attr("get")("arguments", nb::dict());
    bool decoded = true;
    std::string args_json;
    try {
      // Loaded as the str it is (lone surrogates included) and dumped ASCII-only; nesting too
      // deep for the decoder is a defect of the answer like a syntax error.
      if (PyUnicode_Check(args.ptr())) args = py::json_loads_strict(args);
      args_json = py::json_dumps(args);
    } catch (nb::python_error& e) {
      if (!e.matches(py::import("json").attr("JSONDecodeError")) && !e.matches(PyExc_RecursionError)) throw;
      st.log.attr("warning")("tool_call arguments parse failed: %s", e.value());
      decoded = false;
    }
    if (decoded) {
      auto [props, halt] = st.parse(args_json);
      st.proposals = props;
      st.halt = halt;
    }
    break;
  }
}

// Proposals from the submit_proposals tool call first, the answer text as fallback.
void extract_proposals(RequestState& st) {
  st.parse_start = clock::monotonic_seconds();
  parse_tool_call(st);
  if (nb::len(st.proposals) != 0) return;
  if (st.content_ok) {
    auto [props, halt] = st.parse(st.content);
    st.proposals = props;
    st.halt = halt;
  } else {
    st.halt = std::string(kUnencodableAnswer);
  }
}

// Repairs, modes and the parse check; the parse checks of the whole call share timeout_sec.
void refine_proposals(RequestState& st) {
  json_repair_retry(st);
  st.parse_deadline = clock::monotonic_seconds() + static_cast<double>(st.req.timeout_sec);
  apply_diff_mode(st);
  apply_datapath_mode(st);
  check_and_repair_syntax(st);
}

nb::object finish(RequestState& st) {
  st.timings["parse_ms"] = elapsed_ms(st.parse_start);
  st.timings["total_ms"] = elapsed_ms(st.start);
  return st.result(st.proposals, st.halt, st.raw_content);
}

}  // namespace

nb::object propose_transformations(nb::handle module, const Request& req) {
  RequestState st{module, req};
  start_request(st);
  load_signature(st);
  load_prepared_gold(st);
  std::optional<std::string> synth_report = synthesis_baseline(st);

  st.llm_start = clock::monotonic_seconds();
  build_prompts(st, synth_report);
  if (routed_to_subagent(st)) {
    if (std::optional<nb::object> failed = ask_subagent(st)) return *failed;
  } else {
    ask_model(st);
  }
  st.timings["llm_call_ms"] = elapsed_ms(st.llm_start);
  if (std::optional<nb::object> failed = read_first_answer(st)) return *failed;

  extract_proposals(st);
  refine_proposals(st);
  return finish(st);
}

}  // namespace tarnis::proposer
