// What a simulation left undecided, read from its value-change dump (plain C++, no Python).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnis::vcd {

// The first signal of the design that the dump shows at x while the testbench's sample counter
// lies in [from, to], named "scope.name" below the instance; nothing when there is none. The
// counter is the variable `counter` of the dump's top scope; the design is everything below its
// child scope `instance`, apart from the variables of functions and tasks, parameters and real
// numbers. Values are taken at the end of each time step (as Icarus dumps them). z is not x: an
// undriven net that matters turns what reads it into x. A dump that cannot be read, or that
// never shows the counter in the window, is nullopt with `readable` set to false.
std::optional<std::string> first_x_in_window(std::string_view dump, const std::string& counter,
                                             const std::string& instance, long long from, long long to,
                                             bool* readable);

}  // namespace tarnis::vcd
