/*
 * Compiles Verilog sources and a testbench with iverilog, then runs the image under vvp, both
 * through the caller's runner, and offers an exact-line search of printed output.
 */
#include "tarnis/icarus.hpp"

#include "tarnis/clock.hpp"
#include "tarnis/text.hpp"

namespace tarnis::icarus {

// "-x.v" becomes "./-x.v", so the tool takes it as a file, not an option.
std::string as_operand(const std::string& path) { return text::startswith(path, "-") ? "./" + path : path; }

// Whole lines must match: "PASS" is not found in "NOT PASS".
bool printed_line(const std::string& out, const std::string& line) {
  for (const std::string& l : text::splitlines(out))
    if (l == line) return true;
  return false;
}

Outcome compile_and_run(const Run& run, const Runner& runner) {
  const std::string image = run.image_dir + "/design.sim";
  auto spec_for = [&](std::vector<std::string> argv, double timeout_s) {
    proc::Spec spec;
    spec.argv = std::move(argv);
    // Overrides any TMPDIR from the caller, in this spec only.
    spec.env = run.env;
    (*spec.env)["TMPDIR"] = run.image_dir;
    spec.cwd = run.cwd;
    spec.timeout_s = timeout_s;
    return spec;
  };
  Outcome o;
  o.image = image;
  std::vector<std::string> argv = {"iverilog", "-g2012", "-o", image};
  argv.insert(argv.end(), run.flags.begin(), run.flags.end());
  for (const std::string& p : run.sources) argv.push_back(as_operand(p));
  argv.push_back(as_operand(run.testbench));
  double t0 = clock::monotonic_seconds();
  o.compile = runner(spec_for(std::move(argv), run.compile_timeout_s));
  o.compile_s = clock::monotonic_seconds() - t0;
  // Without a good compile there is no image to simulate, so vvp is not started.
  if (o.compile.exit_code != 0 || o.compile.timed_out || o.compile.not_found) return o;
  t0 = clock::monotonic_seconds();
  o.simulate = runner(spec_for({"vvp", as_operand(image)}, run.run_timeout_s));
  o.simulate_s = clock::monotonic_seconds() - t0;
  // Set even when vvp fails or times out; o.simulate tells which.
  o.ran = true;
  return o;
}

}  // namespace tarnis::icarus
