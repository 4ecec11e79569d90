#include "vindex/cpu.h"

#include <chrono>
#include <string>

#include "core/log.h"

namespace semsearch::vindex {

bool CpuModel::Is11Gen() {
  // Held across the command on purpose: concurrent first callers wait for the one answer.
  std::lock_guard<std::mutex> lock(mu_);
  if (!is11generation_) is11generation_ = RunLscpu();
  return *is11generation_;
}

bool CpuModel::RunLscpu() const {
  ProcessOptions options;
  options.argv = {"lscpu"};
  options.timeout = std::chrono::seconds(30);
  auto run = runner_.Run(options);
  if (!run.ok()) {
    logging::Error(logging::Backend(), "run lscpu error", "err", run.error(), "stdout", "");
    return false;
  }
  // Standard output and standard error are read as one text.
  std::string output = run->out + run->err;
  if (!run->Succeeded()) {
    std::string err = run->timed_out ? "signal: killed"
                      : run->exit_code >= 0 ? "exit status " + std::to_string(run->exit_code)
                                            : "signal: " + std::to_string(run->signal);
    logging::Error(logging::Backend(), "run lscpu error", "err", err, "stdout", output);
    return false;
  }
  return output.find(k11GenCpuModel) != std::string::npos;
}

bool Is11Gen() {
  static CpuModel* const model = new CpuModel();  // never destroyed: usable until exit
  return model->Is11Gen();
}

}  // namespace semsearch::vindex
