/*
 * Holds the decision logic of a discharge, free of Python objects, so it can be called with or
 * without the interpreter lock. The caller feeds each obligation's flags to classify, gathers the
 * statuses in obligation order and folds them with overall_status; the timestamp and log helpers
 * only build text. Nothing here keeps state or touches a file.
 */
#include "discharge.hpp"

#include "tarnis/verdicts.hpp"

namespace tarnis::quandrel {

using verdict::kInconclusive;
using verdict::kProved;
using verdict::kRefuted;

std::string utc_timestamp(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string log_path_for(const std::string& script_path) {
  size_t slash = script_path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = script_path.substr(name_start);
  size_t dot = name.rfind('.');
  // The last dot counts only with text on both sides: "a.b.lisp" gives "a.b.acl2.log", while
  // ".lisp" gives ".lisp.acl2.log".
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  return script_path.substr(0, name_start) + name + ".acl2.log";
}

std::string log_text(const std::string& out, const std::string& err) {
  return out + "\n--- STDERR ---\n" + err;
}

Verdict classify(bool proved, bool failed, bool timed_out, long long timeout_sec, const std::string& quoted_label) {
  // A failure outranks a proof: names are compared case-folded, so a script can prove one
  // spelling and fail another; such an obligation is never reported proved.
  if (failed) return {kRefuted, "ACL2 reported FAILED on this thm"};
  if (proved) return {kProved, std::nullopt};
  // Reached only when neither flag is set, so a theorem proved before the timeout keeps its proof.
  if (timed_out) return {kInconclusive, "ACL2 timed out after " + std::to_string(timeout_sec) + "s"};
  return {kInconclusive, "ACL2 produced no Q.E.D. and no FAILED for " + quoted_label +
                             "; thm form may be missing from the script"};
}

std::string overall_status(const std::vector<std::string>& statuses) {
  // Starts false for an empty list, which then falls through to inconclusive instead of counting
  // as proved.
  bool all_proved = !statuses.empty();
  bool any_refuted = false;
  for (const std::string& s : statuses) {
    if (s != kProved) all_proved = false;
    if (s == kRefuted) any_refuted = true;
  }
  if (all_proved) return kProved;
  if (any_refuted) return kRefuted;
  return kInconclusive;
}

}  // namespace tarnis::quandrel
