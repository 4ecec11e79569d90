// Which processor the service runs on. Three choices of the index manager (server settings for
// diskann queries, warming of tables, removal of hnsw/ivfflat indexes) depend on whether this is
// the one 11th-generation Intel model the service was tuned for.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/process.h"

namespace semsearch::vindex {

// The text `lscpu` prints on the 11th-generation machine.
inline constexpr std::string_view k11GenCpuModel = "11th Gen Intel(R) Core(TM) i5-1135G7";

// Answers the CPU question once and keeps the answer (false included) for the object's life.
// Thread-safe.
class CpuModel {
 public:
  // `runner` must outlive the object; `lscpu` is looked up on PATH.
  explicit CpuModel(const ProcessRunner& runner = SystemProcessRunner::Instance())
      : runner_(runner) {}

  // True on the 11th-generation CPU. The first call runs `lscpu`; later calls read the kept answer.
  bool Is11Gen();

 private:
  // Runs `lscpu`. A command that cannot be run or fails counts as another CPU and is logged.
  bool RunLscpu() const;

  const ProcessRunner& runner_;
  std::mutex mu_;                      // guards is11generation_
  std::optional<bool> is11generation_;  // unset until the first call
};

// The process-wide answer (one CpuModel on the system's process runner).
bool Is11Gen();

}  // namespace semsearch::vindex
