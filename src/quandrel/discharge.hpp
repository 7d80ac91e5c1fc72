// The rules of one ACL2 discharge that need no Python: where the log goes and what it holds,
// how an obligation's status follows from the runner's report, and the overall status.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarnis::quandrel {

inline constexpr const char* kEngine = "ACL2 refinement";
inline constexpr const char* kAcl2Missing = "acl2 binary not found on $PATH";
inline constexpr const char* kScriptMissingPrefix = "script not found: ";

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_timestamp(std::time_t when);

// The script path with the last suffix of its file name replaced by ".acl2.log" (the path as
// given: a linked script's log lies beside the link, not beside its target); a name
// without a suffix (no dot, or only a leading or trailing one) gets ".acl2.log" appended.
std::string log_path_for(const std::string& script_path);

// Exactly the run's output, a separator line, then its error output.
std::string log_text(const std::string& out, const std::string& err);

struct Verdict {
  std::string status;
  std::optional<std::string> detail;
};

// One obligation's outcome (a failure wins over a proof); `quoted_label` is the label as the
// interpreter quotes it.
Verdict classify(bool proved, bool failed, bool timed_out, long long timeout_sec, const std::string& quoted_label);

// "PROVED" only when there is at least one attempt and all proved; any refutation wins over
// the rest; everything else is inconclusive.
std::string overall_status(const std::vector<std::string>& statuses);

}  // namespace tarnis::quandrel
