// Child processes without a shell: an argv array, an optional working directory, a time limit
// after which the child (and its process group) is killed, and captured stdout/stderr.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace semsearch {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string working_dir;        // empty: the caller's
  std::chrono::milliseconds timeout{0};  // zero: no limit
  // Polled while the child runs; when it returns true the child is killed (e.g. the client left).
  std::function<bool()> cancelled;
  // Extra "NAME=value" entries added to the inherited environment.
  std::vector<std::string> extra_env;
  // Captured output beyond this many bytes per stream is dropped.
  size_t max_output_bytes = 16 << 20;
  // When set, standard output is handed here as it arrives instead of being captured (for long
  // listings that the caller works through while the child still runs).
  std::function<void(std::string_view)> on_stdout;
};

struct ProcessResult {
  int exit_code = -1;      // the child's exit status, -1 when it ended by a signal
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because the time limit passed
  bool cancelled = false;  // killed because `cancelled` said so
  std::string out;
  std::string err;

  bool Succeeded() const { return exit_code == 0 && !timed_out && !cancelled; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the child to its end. An error means it could not be started (e.g. not on PATH: the
  // error kind is kNotFound); a child that ran and failed is a ProcessResult with its status.
  virtual Result<ProcessResult> Run(const ProcessOptions& options) const = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const ProcessOptions& options) const override;
  static const SystemProcessRunner& Instance();
};

}  // namespace semsearch
