// One non-interactive run of the `claude` agent per request. The agent sees a private copy of the
// user's credentials that exists only while it runs, an allow-listed environment, and a prompt
// that can never be read as one of its options.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "wembrol.hpp"

namespace tarnis::wembrol {

namespace {

constexpr std::string_view kLinePrefix = "[tarnis] claude-agent proposer: ";

// Diagnostics are single lines on the host's standard error, each in one write.
void write_stderr(const std::string& text) {
  nb::object err = py::import("sys").attr("stderr");
  if (err.is_none()) return;
  err.attr("write")(py::to_str(text));
  err.attr("flush")();
}

// Linux refuses one argument longer than 32 pages (MAX_ARG_STRLEN, the terminating NUL
// included): such a prompt could never reach the agent.
size_t max_argument_bytes() {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  return static_cast<size_t>(page) * 32 - 1;
}

const re::Regex& auth_error_re() {
  static const re::Regex rx(kAuthErrorPattern, re::IGNORECASE);
  return rx;
}

}  // namespace

const char* const kAuthErrorPattern =
    "AuthenticationError|authentication_error|invalid.api.key|\\b401\\b.*(?:Unauthorized|invalid|denied)|"
    "(?:api|auth).*(?:key|token).*(?:invalid|expired|missing)";

namespace {

// The command line of one run. The prompt is an argument of its own: one that starts with "-"
// would be read as an option, so it gets one leading blank, which changes nothing for the model.
std::vector<std::string> agent_argv(const std::string& prompt, const std::string& model, long long max_turns) {
  std::string prompt_arg = text::startswith(prompt, "-") ? " " + prompt : prompt;
  std::vector<std::string> argv = {"claude", "-p", prompt_arg, "--output-format", "text"};
  if (!model.empty()) {
    argv.push_back("--model");
    argv.push_back(model);
  }
  argv.push_back("--max-turns");
  argv.push_back(std::to_string(max_turns));
  argv.push_back("--tools");
  argv.push_back("");  // no tools at all; never dropped
  return argv;
}

// The host's allow-listed environment for the agent, as a dict we may add to.
nb::dict agent_environment(nb::module_& m) {
  nb::object env = m.attr("_safe_env")();
  if (!PyDict_Check(env.ptr())) py::raise_type_error("safe_env_for_claude_subagent() result", "dict", env);
  return nb::borrow<nb::dict>(env);
}

// The user's agent configuration folder, or the fallback when the home folder has none.
std::string agent_config_dir(nb::module_& m) {
  std::string home = py::utf8_of(py::import("os.path").attr("expanduser")("~"), "home directory");
  std::string real_config = home + "/.claude";
  if (!files::is_dir(real_config)) real_config = py::fspath(m.attr("FALLBACK_CLAUDE_CONFIG_DIR"));
  return real_config;
}

// Point the agent at its configuration: a private copy of the credentials file in `isolated`
// when there is one (copied byte for byte, the bytes wiped after), else the folder itself.
void use_private_credentials(nb::dict& env_map, const std::string& real_config,
                             std::optional<files::TempDir>& isolated) {
  const std::string creds_file = real_config + "/.credentials.json";
  if (files::is_regular_file(creds_file)) {
    std::string iso_path = py::without_gil([&] {
      std::string bytes = files::read_bytes(creds_file);
      isolated.emplace("tarnis_claude_sub_");
      try {
        files::write_new_file(isolated->path() + "/.credentials.json", bytes, 0600);
      } catch (...) {
        explicit_bzero(bytes.data(), bytes.size());
        throw;
      }
      explicit_bzero(bytes.data(), bytes.size());
      return paths::absolute_path(isolated->path());
    });
    env_map["CLAUDE_CONFIG_DIR"] = py::to_str(iso_path);
  } else if (files::is_dir(real_config)) {
    env_map["CLAUDE_CONFIG_DIR"] = py::to_str(paths::pure_path_text(real_config));
  }
}

proc::Result run_agent(const std::vector<std::string>& argv, nb::dict env_map, long long timeout_sec) {
  proc::Result r;
  if (timeout_sec > 0) {
    proc::Spec spec;
    spec.argv = argv;
    spec.env = py::env_from_dict(env_map, "safe_env_for_claude_subagent() result");
    spec.timeout_s = static_cast<double>(timeout_sec);
    r = py::run_process(spec);
  } else {
    r.timed_out = true;  // no time at all: the agent is not started
  }
  return r;
}

// What an ended run gives: the answer text after exit status 0, None (with one diagnostic
// line) after a failed run; refused credentials raise ProposerAuthenticationError. The trace
// records a summary of the output either way.
nb::object run_outcome(nb::module_& m, const proc::Result& r, long long timeout_sec, nb::handle tctx) {
  if (r.timed_out) {
    write_stderr(std::string(kLinePrefix) + "timeout (" + std::to_string(timeout_sec) + "s)\n");
    return nb::none();
  }
  if (r.not_found) {
    if (r.start_errno != ENOENT) py::raise_os_error(r.start_errno, "claude");
    write_stderr(std::string(kLinePrefix) + "'claude' not found on PATH\n");
    return nb::none();
  }

  nb::str response = py::decode_text(r.out, /*replace_errors=*/false);
  std::string response_text = py::utf8_of(response, "agent output");
  tctx["output_summary"] = py::to_str(text::codepoint_prefix(response_text, 200));
  tctx["token_count"] = nb::int_(static_cast<long long>(text::codepoint_count(response_text) / 4));
  if (r.exit_code == 0) return response;

  std::string err_text = py::utf8_of(py::decode_text(r.err, false), "agent error output");
  std::string stderr_msg = text::codepoint_prefix(text::strip(err_text), 300);
  std::string stdout_msg = text::codepoint_prefix(text::strip(response_text), 300);
  if (auth_error_re().search(stderr_msg)) {
    py::raise_exception(m.attr("ProposerAuthenticationError")(py::to_str(stderr_msg)));
  }
  write_stderr(std::string(kLinePrefix) + "exit " + std::to_string(r.exit_code) + ": " +
               (stdout_msg.empty() ? stderr_msg : stdout_msg) + "\n");
  return nb::none();
}

// Steps inside the trace context: command line, environment, configuration directory, the run
// and its exit status. Returns the answer text after exit status 0, None after a failed run.
nb::object guarded_run(nb::module_& m, const CallArgs& a, const std::string& prompt, const std::string& model,
                       nb::handle tctx) {
  std::vector<std::string> argv = agent_argv(prompt, model, a.max_turns);
  for (const std::string& arg : argv)
    if (arg.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
  const std::string& prompt_arg = argv[2];
  if (prompt_arg.size() > max_argument_bytes()) {
    write_stderr(std::string(kLinePrefix) + "prompt too long for one command-line argument (" +
                 std::to_string(prompt_arg.size()) + " bytes, limit " + std::to_string(max_argument_bytes()) +
                 ")\n");
    return nb::none();
  }

  try {
    nb::dict env_map = agent_environment(m);
    std::string real_config = agent_config_dir(m);
    // The private copy lives from here until the run has ended, and goes on every path.
    std::optional<files::TempDir> isolated;
    use_private_credentials(env_map, real_config, isolated);
    proc::Result r = run_agent(argv, env_map, a.timeout_sec);
    py::without_gil([&] { isolated.reset(); });
    return run_outcome(m, r, a.timeout_sec, tctx);
  } catch (nb::python_error& e) {
    // A file that is not there (the credentials vanished between test and read) ends the run
    // like a missing program.
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    write_stderr(std::string(kLinePrefix) + "'claude' not found on PATH\n");
    return nb::none();
  }
}

}  // namespace

nb::list claude_propose(nb::module_& m, const CallArgs& a) {
  const bool generative = text::strip(a.gold_sv).empty() && !text::strip(a.system_prompt).empty();

  nb::object sanitize = py::from_import("tarnis.security.prompt_sanitize", "sanitize_for_prompt");
  std::string safe_sv =
      py::utf8_of(sanitize(py::to_str(a.gold_sv), nb::arg("context") = "gold_sv"), "sanitize_for_prompt() result");

  std::string prompt;
  if (generative) prompt = a.system_prompt;
  else if (a.proposer_mode == "diff") prompt = build_diff_prompt(safe_sv, a.sig, a.system_prompt, a.max_proposals);
  else prompt = build_subagent_prompt(safe_sv, a.sig, a.system_prompt, a.max_proposals);

  nb::object resolved = py::from_import("tarnis.config_resolver", "resolve_proposer_model")();
  std::string model = py::utf8_of(resolved, "resolve_proposer_model() result");
  if (text::startswith(model, "anthropic/")) model = model.substr(10);

  // The trace context is entered and left by hand so that its exit can never swallow an
  // exception: a failure must not come back as an answer. The guarded steps run as a Python
  // callable so that every error, C++ ones included, reaches the exit as a Python exception.
  nb::object cm = m.attr("trace_llm_call")("wembrol", "propose_optimization", nb::arg("model") = py::to_str(model));
  nb::object tctx = cm.attr("__enter__")();
  nb::object body = nb::cpp_function([&](nb::handle t) { return guarded_run(m, a, prompt, model, t); });
  nb::object outcome;
  try {
    outcome = body(tctx);
  } catch (nb::python_error& e) {
    auto or_none = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    cm.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.traceback()));
    throw;
  }
  cm.attr("__exit__")(nb::none(), nb::none(), nb::none());
  if (outcome.is_none()) return nb::list();

  std::string response = py::utf8_of(outcome, "agent output");
  write_stderr("[tarnis] proposer raw response (" + std::to_string(text::codepoint_count(response)) +
               " chars): " + text::codepoint_prefix(response, 300) + "...\n");
  return parse_proposals(response, a.max_proposals, a.proposer_mode == "diff" ? a.gold_sv : std::string(),
                         generative);
}

}  // namespace tarnis::wembrol
