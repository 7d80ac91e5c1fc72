// The verdict words the modules report and read, written once. They are part of what callers
// and stored results rely on: never reword one.
#pragma once

namespace tarnis::verdict {

// An engine's verdict on one gate, and an obligation's.
inline constexpr const char* kProved = "PROVED";
inline constexpr const char* kRefuted = "REFUTED";
inline constexpr const char* kInconclusive = "INCONCLUSIVE";
inline constexpr const char* kError = "ERROR";
inline constexpr const char* kSetupError = "SETUP_ERROR";

// A check's result as the host's records spell it.
inline constexpr const char* kPass = "PASS";
inline constexpr const char* kFail = "FAIL";

}  // namespace tarnis::verdict
