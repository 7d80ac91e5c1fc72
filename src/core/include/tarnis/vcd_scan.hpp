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
// numbers; a function's or task's variables count once a call has set one of them. Values are
// taken at the end of each time step (as Icarus dumps them). z counts as x: `if (s)` on an
// undriven net takes the else branch as on x, and what it steers shows no x. A dump that cannot
// be read, or that never shows the counter in the window, is nullopt with `readable` set to false.
// `registers_only`: only variables declared `reg` count (a netlist's flip-flops).
std::optional<std::string> first_x_in_window(std::string_view dump, const std::string& counter,
                                             const std::string& instance, long long from, long long to,
                                             bool* readable, bool registers_only = false);

// What of the design below the instance `instance` of the top scope `top` no dump shows, as the
// compiled image (Icarus's vvp text) declares it: the first array (a memory, or an array of nets)
// or variable of an automatic function or task, as "array scope.name" or "variable scope.name";
// nothing when there is none. An image without that instance is nullopt with `readable` false.
std::optional<std::string> undumped_storage(std::string_view image, const std::string& top, const std::string& instance,
                                            bool* readable);

}  // namespace tarnis::vcd
