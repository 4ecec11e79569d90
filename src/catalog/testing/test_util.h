// Helpers for the catalog's tests: a temporary directory tree, environment overrides and a
// process runner that records what it was asked to run.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/temp_dir.h"

namespace semsearch::catalog::testing {

// A fresh directory tree under the system's temp dir (core's TempDir), removed with everything in
// it at the end, with shorthands for building the tree. A directory that cannot be made throws,
// which fails the test that wanted it before anything is written elsewhere.
class TempTree {
 public:
  TempTree() {
    if (!dir_.ok()) throw std::runtime_error("no scratch directory: " + dir_.status().error().message());
  }

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }

  // Writes `content` to the relative path, creating its directories.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

 private:
  semsearch::TempDir dir_{"catalog-test-"};
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs every command for real and keeps a copy of each request.
class RecordingRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const ProcessOptions& options) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(options);
    }
    return SystemProcessRunner::Instance().Run(options);
  }
  std::vector<ProcessOptions> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t CountCommand(const std::string& argv0) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += (!c.argv.empty() && c.argv[0] == argv0);
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards calls_
  mutable std::vector<ProcessOptions> calls_;
};

}  // namespace semsearch::catalog::testing
