// Halt-reason classes and the time-out floor for reasoning models. The class tells the
// orchestrator whether a failed request is worth retrying (rate limit, time-out) or needs a
// human (authentication).
#include <algorithm>
#include <array>

#include "proposer.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {
constexpr std::array<std::string_view, 5> kAuthKeywords = {"authenticationerror", "401", "403",
                                                            "invalid_api_key", "invalid api key"};
constexpr std::array<std::string_view, 2> kTimeoutWords = {"timeout", "timed out"};
constexpr std::array<std::string_view, 3> kRateLimitWords = {"rate_limit", "rate-limit", "429"};
constexpr std::array<std::string_view, 5> kReasoningPrefixes = {"azure/gpt-5", "azure/o1", "azure/o3", "openai/o1",
                                                                "openai/o3"};

template <size_t N>
bool any_in(const std::string& hay, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text::contains(hay, w); });
}
}  // namespace

std::string classify_halt_reason_builtin(std::string_view error_str) {
  if (error_str.empty()) return "";
  // Every keyword is ASCII, so ASCII lower-casing finds exactly what str.lower() would.
  std::string low = text::lower(error_str);
  if (any_in(low, kAuthKeywords)) return "auth";
  if (any_in(low, kTimeoutWords)) return "timeout";
  if (any_in(low, kRateLimitWords)) return "rate_limit";
  return "";
}

std::string classify_halt_reason_of(nb::handle error_str) {
  // str.lower() of the interpreter, so the keyword tests see the text as Python lower-cases it.
  return classify_halt_reason_builtin(py::utf8_of(error_str.attr("lower")(), "error_str"));
}

nb::object native_halt_classifier() {
  try {
    nb::object native_mod = py::import("tarnis_halt_reason");
    if (nb::hasattr(native_mod, "classify_halt_reason")) return native_mod.attr("classify_halt_reason");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return nb::object();
}

nb::object classify_with_native(nb::handle native, nb::handle error_str) {
  nb::object out = native(error_str);
  if (!out.is_none() && !PyUnicode_Check(out.ptr()))
    py::raise_type_error("classify_halt_reason result", "str or None", out);
  return out;
}

long long reasoning_model_timeout(std::string_view model, long long default_timeout) {
  for (std::string_view p : kReasoningPrefixes)
    if (text::startswith(model, p)) return std::max<long long>(default_timeout, 360);
  return default_timeout;
}

}  // namespace tarnis::proposer
