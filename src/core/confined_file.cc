#include "core/confined_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/path.h"

namespace semsearch {
namespace {

ConfinedFile Failed(FilePresence presence, int error_number, std::string reason) {
  ConfinedFile f;
  f.presence = presence;
  f.error_number = error_number;
  f.reason = std::move(reason);
  return f;
}

ConfinedFile Outside(const std::string& path) {
  ConfinedFile f = Failed(FilePresence::kGone, 0, path + ": " + kPermissionDenied);
  f.outside = true;
  return f;
}

// The path the kernel has for an open descriptor; "" when it cannot be told (no /proc).
std::string DescriptorPath(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool ConfinedFile::SameAs(const std::string& path, const StatFunction& stat_fn) const {
  if (presence != FilePresence::kPresent) return false;
  FileProbe p = ProbeFile(path, stat_fn);
  return p.presence == FilePresence::kPresent && p.st.st_dev == st.st_dev &&
         p.st.st_ino == st.st_ino;
}

ConfinedFile OpenConfined(const BasePathFs& view, const std::string& path) {
  if (path.empty() || path[0] != '/' || !view.Allows(CleanPath(path))) return Outside(path);

  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    int e = errno;
    return Failed(PresenceOfErrno(e), e, "realpath " + path + ": " + ErrnoText(e));
  }
  std::string real(resolved.get());
  if (!view.Allows(real)) return Outside(path);

  // O_NOFOLLOW: a last element swapped for a link after the resolution is refused (ELOOP), not
  // followed. O_NONBLOCK: a FIFO put in its place cannot block the open.
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    int e = errno;
    return Failed(PresenceOfErrno(e), e, "open " + real + ": " + ErrnoText(e));
  }
  ConfinedFile f;
  if (::fstat(fd.get(), &f.st) != 0) {
    int e = errno;
    return Failed(FilePresence::kUnknown, e, "fstat " + real + ": " + ErrnoText(e));
  }
  if (S_ISDIR(f.st.st_mode)) return Failed(FilePresence::kGone, 0, real + " is a directory");
  if (!S_ISREG(f.st.st_mode)) {
    return Failed(FilePresence::kUnknown, 0, real + " is not a regular file");
  }
  // A directory element swapped for a link between the resolution and the open shows in the
  // path of the file actually opened.
  if (std::string opened = DescriptorPath(fd.get()); !opened.empty() && opened != real) {
    if (!view.Allows(opened)) return Outside(path);
    return Failed(FilePresence::kUnknown, 0, path + " changed while it was opened");
  }
  f.presence = FilePresence::kPresent;
  f.fd = std::move(fd);
  f.real_path = std::move(real);
  return f;
}

}  // namespace semsearch
