// The two clocks the modules read: wall time (Python's time.time(), for records callers compare
// with their own timestamps) and a monotonic clock (for durations and deadlines).
#pragma once
#include <chrono>

namespace tarnis::clock {

inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tarnis::clock
