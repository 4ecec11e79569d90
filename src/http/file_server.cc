/*
 * Serves files from disk for the router: open and stat the path, choose an error status, redirect,
 * directory listing or index file, and otherwise set validators, answer conditional requests and
 * stream the content through a provider. FilesHandler checks the wildcard path, builds a
 * BasePathFs view from the user's home (set by the middleware) and the external mount, resolves
 * the path through it, and passes the result to ServeFile with the view. With the view, ServeFile
 * can refuse an index.html whose links lead outside it. The escaping helpers build the listing's
 * links and the Content-Disposition header.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/base_path_fs.h"
#include "core/log.h"
#include "http/errors.h"
#include "http/middleware.h"
#include "core/mime_types.h"
#include "core/path.h"
#include "core/unique_fd.h"

namespace semsearch::http {
namespace {

// gmtime_r gives UTC, matching the literal "GMT" suffix. The format yields forms like "Mon, 01 Jan
// 2001 00:00:00 GMT", the same one ParseHttpDate reads back.
std::string HttpDate(std::time_t t) {
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return buf;
}

// Parses an HTTP date in the preferred form; -1 when it does not parse.
std::time_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Trailing text after the date also counts as unparseable, so "... GMT x" gives -1. timegm then
  // reads the fields as UTC.
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&tm);
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// '/' is kept so that a listed directory's trailing slash stays a path separator. For example, "a
// b/" becomes "a%20b/".
std::string PathEscape(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Text when the first bytes are valid-looking text without NULs; else unknown binary.
std::string SniffContentType(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(buf[i]);
    // Control characters other than newline, carriage return, tab, form feed and ESC mark the
    // content as binary.
    if (ch == 0 || (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f' && ch != 0x1b)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Closes a directory stream.  A deleter type rather than decltype(&closedir): closedir is declared
// with attributes (nonnull) that a function pointer type used as a template argument cannot keep.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lists the names sorted byte-wise, because readdir returns them in no set order. "." and ".." are
// left out. Each href is path-escaped and then HTML-escaped, and the shown text is only
// HTML-escaped.
void ServeDirectoryListing(Context& c, const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    c.String(500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a directory is also shown with a trailing "/". An entry
    // that cannot be stat'ed is listed without one.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& name : names) {
    body += "<a href=\"" + HtmlEscape(PathEscape(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  c.String(200, std::move(body), "text/html; charset=utf-8");
}

}  // namespace

// Unlike PathEscape, '/' is escaped here, and space becomes '+'. For example, "x 1/y" becomes
// "x+1%2Fy".
std::string QueryEscape(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string AttachmentDisposition(const std::string& name) {
  // Any byte of 0x80 or above switches to the RFC 5987 filename* form with the whole name
  // query-escaped.
  bool ascii = std::all_of(name.begin(), name.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x80;
  });
  if (!ascii) return "attachment; filename*=UTF-8''" + QueryEscape(name);
  std::string escaped;
  for (char ch : name) {
    // Only backslash and double quote need a backslash inside the quoted string: say "hi".txt
    // becomes filename="say \"hi\".txt".
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  return "attachment; filename=\"" + escaped + "\"";
}

namespace {

// Whether `path`, with its links resolved, stays where `view` lets links lead: inside its root or
// in an allowed outside directory.
bool StaysConfined(const BasePathFs& view, const std::string& path) {
  // realpath resolves every link and allocates its result with malloc, hence the free deleter. A
  // path that cannot be resolved, such as a dangling link, counts as not confined.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return false;
  return view.Allows(resolved.get());
}

}  // namespace

void ServeFile(Context& c, const std::string& real_path) { ServeFile(c, real_path, nullptr); }

void ServeFile(Context& c, const std::string& real_path, const BasePathFs* view) {
  // Opening first and then using fstat on the descriptor means the checks and the streamed content
  // all refer to the same open file.
  UniqueFd fd(::open(real_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // errno is read at once, before the replies below can overwrite it. It comes from open, or
    // from fstat when open succeeded.
    int e = errno;
    if (e == EACCES || e == EPERM) {
      c.String(403, "403 Forbidden");
    } else if (e == ENOENT || e == ENOTDIR) {
      c.String(404, "404 page not found");
    } else {
      c.String(500, "500 Internal Server Error");
    }
    return;
  }

  if (S_ISDIR(st.st_mode)) {
    const std::string& url = c.path();
    // A directory URL without a trailing slash gets a 301 to "<last segment>/". The relative
    // Location keeps relative links in the listing or index working. For example,
    // /files/Documents/empty redirects to "empty/".
    if (url.empty() || url.back() != '/') {
      c.SetHeader("Location", BaseName(url) + "/");
      c.Status(301);
      return;
    }
    std::string index = real_path + "/index.html";
    struct stat index_st {};
    // The directory itself was confined; an index.html that links out of the view is not served.
    if (::stat(index.c_str(), &index_st) == 0 && S_ISREG(index_st.st_mode) &&
        (view == nullptr || StaysConfined(*view, index))) {
      // Recursing with the index path serves it as a regular file, with the same validators and
      // ranges.
      ServeFile(c, index, view);
      return;
    }
    ServeDirectoryListing(c, real_path);
    return;
  }

  const std::time_t modified = st.st_mtim.tv_sec;
  // The ETag is mtime seconds and size in hex. For example, mtime 0x5f and size 11 give
  // "\"5f-b\"".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", modified, static_cast<uint64_t>(st.st_size));
  c.SetHeader("Last-Modified", HttpDate(modified));
  c.SetHeader("ETag", etag);
  c.SetHeader("Accept-Ranges", "bytes");

  // Conditional requests: If-None-Match wins over If-Modified-Since.
  const std::string if_none_match = c.Header("If-None-Match");
  const std::string if_modified_since = c.Header("If-Modified-Since");
  bool not_modified = false;
  if (!if_none_match.empty()) {
    // A "*" matches any file. Otherwise the header only has to contain the ETag somewhere, so a
    // list of several tags also matches.
    not_modified = if_none_match == "*" || if_none_match.find(etag) != std::string::npos;
  } else if (!if_modified_since.empty()) {
    std::time_t since = ParseHttpDate(if_modified_since);
    // An unparseable date (-1) never gives a 304.
    not_modified = since >= 0 && modified <= since;
  }
  const std::string if_unmodified_since = c.Header("If-Unmodified-Since");
  // Checked after the 304 decision, so a failed If-Unmodified-Since answers 412 even when the
  // request would otherwise be a 304.
  if (!if_unmodified_since.empty()) {
    std::time_t since = ParseHttpDate(if_unmodified_since);
    if (since >= 0 && modified > since) {
      c.Status(412);
      return;
    }
  }
  if (not_modified) {
    // A 304 carries no body, so no Content-Type is sent with it.
    c.response().headers.erase("Content-Type");
    c.Status(304);
    return;
  }

  std::string content_type = MimeTypeByExtension(Extension(real_path));
  if (content_type.empty()) {
    content_type = SniffContentType(fd.get());
  } else if (content_type.starts_with("text/")) {
    content_type += "; charset=utf-8";
  }

  // Streamed from the open file; the server applies byte ranges to what the provider yields.
  auto shared_fd = std::make_shared<UniqueFd>(std::move(fd));
  // Left unset, the status becomes 200, or 206 when the request asked for byte ranges.
  c.Status(-1);
  c.response().set_content_provider(
      static_cast<size_t>(st.st_size), content_type,
      [shared_fd](size_t offset, size_t length, httplib::DataSink& sink) {
        // Each call reads at most 64 KiB at the server's offset. The server calls again for the
        // rest of the requested length.
        char buf[64 * 1024];
        size_t chunk = std::min(length, sizeof buf);
        ssize_t n = ::pread(shared_fd->get(), buf, chunk, static_cast<off_t>(offset));
        // End of file or a read error returns false, which ends the transfer.
        if (n <= 0) return false;
        return sink.write(buf, static_cast<size_t>(n));
      });
}

// mount is the one outside directory into which links in the home may lead.
HandlerFunc FilesHandler(std::string external_mount_dir) {
  return [mount = std::move(external_mount_dir)](Context& c) {
    const std::string path = c.Param("path");
    // A NUL would cut the path short in every system call ("a.txt\0.png" naming a.txt).
    if (path.empty() || path.find('\0') != std::string::npos) {
      Err400(c, Error("invalid path argument."));
      return;
    }
    // kUserHomeKey is read from the request context here and is not set in this handler. The view
    // is rooted there, and links may lead into the mount.
    auto view = BasePathFs::NewBasePathFs(c.GetString(kUserHomeKey), {mount});
    if (!view) {
      Err400(c, view.error());
      return;
    }
    // Errors from the view, such as a path that leaves the root or a link out of it, are sent as
    // 400 with the view's own message.
    auto real = view->RealPath(path);
    if (!real) {
      Err400(c, real.error());
      return;
    }
    c.SetHeader("Content-Disposition", AttachmentDisposition(BaseName(*real)));
    ServeFile(c, *real, &*view);
  };
}

// The level is matched exactly and is case-sensitive. Any other value, including none, leaves
// every logger's level as it was.
void DebugLogHandler(Context& c) {
  const std::string level = c.Query("level");
  if (level == "info") {
    logging::SetAllLevels(spdlog::level::info);
  } else if (level == "warn") {
    logging::SetAllLevels(spdlog::level::warn);
  } else if (level == "debug") {
    logging::SetAllLevels(spdlog::level::debug);
  }
  c.Status(200);
}

}  // namespace semsearch::http
