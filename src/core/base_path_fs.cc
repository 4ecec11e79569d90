/*
 * Resolves names confined to a root: names are joined under the root or taken as given when
 * already below it, anything that cleans to outside is rejected, and links are followed with
 * realpath and accepted only where Allows agrees. Stat and Open resolve first, then prefix
 * failures with the operation and path, and map ENOENT and ENOTDIR to kNotFound.
 */
#include "core/base_path_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/path.h"

namespace semsearch {

// Only the first letter of strerror's text is lowered, e.g. "No such file or directory" becomes
// "no such file or directory".
std::string ErrnoText(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<BasePathFs> BasePathFs::NewBasePathFs(std::string root, std::vector<std::string> white_list) {
  if (root.empty() || root[0] != '/') {
    return Error("SafeFileSystem prefix path must is absolute path.", ErrorKind::kInvalidArgument);
  }
  for (const auto& entry : white_list) {
    if (entry.empty() || entry[0] != '/') {
      return Error("whileList prefix path must is absolute path.", ErrorKind::kInvalidArgument);
    }
  }
  return BasePathFs(std::move(root), std::move(white_list));
}

Result<std::string> BasePathFs::RealPath(std::string_view name) const {
  std::string ignored;
  return Resolve(name, &ignored);
}

Result<std::string> BasePathFs::Resolve(std::string_view name, std::string* failed_path) const {
  // The exact root string is returned untouched, without realpath.
  if (name == root_) return std::string(name);
  const std::string base = CleanPath(root_) + "/";
  std::string target;
  // Any other name, even "/Documents/a.pdf" or "/", is joined under the root; "/../../etc/passwd"
  // thus cleans to a path outside it and is refused below.
  if (name.starts_with("/") && name.starts_with(base)) {
    target = std::string(name);
  } else {
    target = JoinPath(base, name);
  }
  // Names like "", "." or "/" join to the root itself, which lacks the trailing slash of `base`.
  if (target + "/" == base) return target;
  if (!target.starts_with(base)) {
    *failed_path = std::string(name);
    return Error(kFileNotExist, ErrorKind::kNotFound);
  }

  std::unique_ptr<char, decltype(&free)> resolved(::realpath(target.c_str(), nullptr), &free);
  if (!resolved) {
    // A missing file or a non-directory component is not refused: the cleaned target comes back
    // for stat or open to report.
    if (errno == ENOENT || errno == ENOTDIR) return target;
    *failed_path = std::string(name);
    return Error(kFileNotExist, ErrorKind::kNotFound);
  }
  std::string real(resolved.get());
  if (Allows(real)) return real;
  // Cleared on refusal, so a wrapped error reads "stat : permission denied" with no path.
  failed_path->clear();
  return Error(kPermissionDenied, ErrorKind::kPermission);
}

bool BasePathFs::Allows(std::string_view real) const {
  if (real.starts_with(CleanPath(root_) + "/")) return true;
  for (const auto& allowed : white_list_) {
    // The prefix must end at a "/" boundary, so an entry "/media" allows "/media/films" but not
    // "/media2".
    if (real == allowed || (real.starts_with(allowed) && real.substr(allowed.size()).starts_with("/"))) {
      return true;
    }
  }
  return false;
}

Result<struct stat> BasePathFs::Stat(std::string_view name) const {
  std::string failed_path;
  auto real = Resolve(name, &failed_path);
  if (!real) return Error("stat " + failed_path + ": " + real.error().message(), real.error().kind());
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) {
    // errno is copied before the message is built, since the string operations may change it.
    int e = errno;
    return Error("stat " + *real + ": " + ErrnoText(e),
                 e == ENOENT || e == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  return st;
}

Result<UniqueFd> BasePathFs::Open(std::string_view name) const {
  std::string failed_path;
  auto real = Resolve(name, &failed_path);
  if (!real) return Error("open " + failed_path + ": " + real.error().message(), real.error().kind());
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    return Error("open " + *real + ": " + ErrnoText(e),
                 e == ENOENT || e == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  return fd;
}

}  // namespace semsearch
