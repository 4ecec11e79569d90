/*
 * Creates the scratch directory with mkdtemp under the given parent or the system temp dir, and
 * deletes it recursively at most once, through Remove or the destructor.
 */
#include "core/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base_path_fs.h"
#include "core/path.h"

namespace semsearch {
namespace {

std::string SystemTempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // When the system temp dir cannot be determined, /tmp is used.
  return ec ? "/tmp" : dir.string();
}

}  // namespace

TempDir::TempDir(std::string_view prefix, const std::string& parent) {
  const std::string where = parent.empty() ? SystemTempDir() : parent;
  std::string pattern = JoinPath(where, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes it with mode 0700
    // errno is saved at once, before building the message can change it.
    const int err = errno;
    status_ = Error("mkdirtemp " + JoinPath(where, std::string(prefix) + "*") + ": " +
                    ErrnoText(err));
    return;
  }
  path_ = std::move(pattern);
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty() || removed_) return OkStatus();
  // Marked removed before trying, so a failed removal is not retried by the destructor and a
  // directory made later at the same path is left alone.
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return Error(ec.message());
  return OkStatus();
}

}  // namespace semsearch
