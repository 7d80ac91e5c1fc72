// The Python-facing steps of a PDR run: port extraction with yosys and the run driver.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "miter.hpp"

namespace tarnis::tiskel {

namespace nb = nanobind;

// The port records of `module` (list of {name, direction, width}), or none.
nb::object extract_ports(const std::string& sv_path, const std::string& module, long long timeout_sec);

// Port records (maps with name, direction, width) as the miter writes them; a missing key
// raises KeyError, a width that cannot be decremented TypeError, a non-text name TypeError.
std::vector<MiterPort> miter_ports(nb::handle ports);

nb::dict run_tiskel(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                    long long timeout_sec);

}  // namespace tarnis::tiskel
