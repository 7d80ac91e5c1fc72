// One Icarus run of a design with its testbench: `iverilog` compiles the sources into an image
// in a private folder, `vvp` runs it. Plain C++; the caller picks how a child is started (with
// the GIL released and interrupts seen, or directly from a thread that holds no GIL).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tarnis/process.hpp"

namespace tarnis::icarus {

// How the caller starts a child process.
using Runner = std::function<proc::Result(const proc::Spec&)>;

struct Run {
  std::vector<std::string> sources;  // compiled in this order, the testbench file last
  std::string testbench;             // path of the testbench file
  // The caller's private folder: the image goes there and it is the tools' TMPDIR, so the
  // ivrl* files an iverilog stopped at its time-out leaves behind go with it.
  std::string image_dir;
  // Icarus resolves a relative `include (compiling) and $readmem name (running) against its
  // working directory only: the design's folder.
  std::string cwd;
  std::map<std::string, std::string> env;  // TMPDIR is set to image_dir
  std::vector<std::string> flags;          // after "-g2012 -o image"
  double compile_timeout_s = 0;
  double run_timeout_s = 0;
};

struct Outcome {
  proc::Result compile;
  bool ran = false;  // the image was run (the compile exited 0)
  std::string image;  // the compiled image (vvp's text) in the run's image folder
  proc::Result simulate;
  double compile_s = 0, simulate_s = 0;
};

// Compile, then run when the compile exited 0. Never throws for a tool's failure: see Outcome.
Outcome compile_and_run(const Run& run, const Runner& runner);

// A path that starts with "-" would be read by the tools as an option.
std::string as_operand(const std::string& path);

// Whether `out` holds exactly `line` as one of its lines.
bool printed_line(const std::string& out, const std::string& line);

}  // namespace tarnis::icarus
