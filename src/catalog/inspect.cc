/*
 * Works out facts about one file. Its MIME type is decided by the name rules for ".svg" and
 * ".livp" first. Otherwise up to 64 bytes are read from an opened descriptor and sniffed by a
 * per-thread libmagic cookie that caches answers by those bytes, and the extension table decides
 * when the sniff gives octet-stream. Modification times are taken from the status-change time in a
 * stat record. FileInspector runs chardetect and a Python PDF-check script through its
 * ProcessRunner and turns each failure into a log line and a fixed answer; ParsePDFCheckResult
 * reads the script's JSON.
 */
#include "catalog/inspect.h"

#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/mime_types.h"
#include "core/path.h"
#include "core/strings.h"

namespace semsearch::catalog {
namespace {

// The whole sniff window and cache key: a long file is read only this far.
constexpr size_t kSniffBytes = 64;

// One libmagic cookie per thread: a cookie is not safe for concurrent use, and loading the
// compiled signature database costs far more than a lookup.
class MagicCookie {
 public:
  // MAGIC_MIME_TYPE makes answers bare types such as "application/pdf". A null path to magic_load
  // loads the default database. On failure the cookie is closed and set to null, so Sniff answers
  // octet-stream and the extension decides.
  MagicCookie() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR)) {
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      // magic_error can return null, hence the fallback text.
      load_error_ = magic_error(cookie_) ? magic_error(cookie_) : "cannot load magic database";
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  MagicCookie(const MagicCookie&) = delete;
  MagicCookie& operator=(const MagicCookie&) = delete;

  // The detector's type for `data`; "application/octet-stream" when it knows nothing.
  // Its answer depends on the bytes alone, and files of one kind often begin alike, so answers
  // are remembered by content (a lookup costs far less than the detector).
  std::string Sniff(const char* data, size_t size) {
    if (cookie_ == nullptr) return kOctetStream;
    // The key is the exact bytes read, at most 64, so the cache holds at most 4096 keys of that
    // size.
    std::string key(data, size);
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    std::string answer = Detect(data, size);
    // The whole map is dropped when full rather than evicting single entries, so its size never
    // exceeds kRemembered.
    if (seen_.size() >= kRemembered) seen_.clear();
    seen_.emplace(std::move(key), answer);
    return answer;
  }

 private:
  static constexpr size_t kRemembered = 4096;

  std::string Detect(const char* data, size_t size) {
    // With MAGIC_ERROR set, errors yield null here instead of a guessed type.
    const char* type = magic_buffer(cookie_, data, size);
    if (type == nullptr) return kOctetStream;
    std::string answer(type);
    // An empty buffer says nothing about the file's kind; treat it as unknown content so the
    // extension decides.
    if (answer == "application/x-empty" || answer == "inode/x-empty") return kOctetStream;
    return answer;
  }

  magic_t cookie_;
  std::string load_error_;
  std::unordered_map<std::string, std::string> seen_;  // first bytes -> Detect's answer
};

std::string SniffContent(const char* data, size_t size) {
  // Constructed on the first call in each thread, which loads the database then, and destroyed at
  // that thread's exit.
  thread_local MagicCookie cookie;
  return cookie.Sniff(data, size);
}

}  // namespace

// The extension is the last one only: "IMG.livp.jpg" yields ".jpg", which is not a live photo.
bool IsLivePhoto(std::string_view path) { return Lower(Extension(path)) == ".livp"; }

std::string GetFileMimeByExt(std::string_view path) {
  std::string ext = Extension(path);
  // A name without an extension, such as "README", skips the table and gets octet-stream.
  std::string type = ext.empty() ? std::string() : MimeTypeByExtension(ext);
  return type.empty() ? std::string(kOctetStream) : type;
}

std::optional<std::string> GetFileMimeByName(std::string_view path) {
  // Checked before any open, so these files need not exist.
  if (Lower(Extension(path)) == ".svg") return std::string("image/svg+xml");
  if (IsLivePhoto(path)) return std::string("image/x-livp");
  return std::nullopt;
}

Result<std::string> GetFileMimeOpened(std::string_view path, int fd) {
  char buffer[kSniffBytes];
  size_t have = 0;
  // read may return fewer bytes than asked, so the loop continues until 64 bytes or end of file.
  // EINTR is retried; any other error fails the call, as reading a directory does.
  while (have < kSniffBytes) {
    ssize_t n = ::read(fd, buffer + have, kSniffBytes - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + std::string(path) + ": " + ErrnoText(errno));
    }
    have += static_cast<size_t>(n);
  }
  // have is 0 for an empty file; Detect maps the empty answer to octet-stream, so "empty.txt" gets
  // "text/plain" from its extension.
  std::string type = SniffContent(buffer, have);
  if (type == kOctetStream) return GetFileMimeByExt(path);
  // A ".ai" extension with PDF content gets its own type; the extension test ignores letter case.
  if (type == "application/pdf" && Lower(Extension(path)) == ".ai") {
    return std::string("application/illustrator");
  }
  return type;
}

Result<std::string> GetFileMimeFS(const BasePathFs& bfs, std::string_view path) {
  if (auto by_name = GetFileMimeByName(path)) return *by_name;
  // The view refuses paths outside its base, such as "../escape.txt", and that error is returned
  // as is.
  auto fd = bfs.Open(path);
  if (!fd.ok()) return fd.error();
  return GetFileMimeOpened(path, fd->get());
}

std::chrono::system_clock::time_point GetFileModifyTime(const struct stat& info) {
  // Seconds plus nanoseconds of st_ctim; duration_cast truncates if the system clock is coarser
  // than nanoseconds.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

int64_t GetFileModifyTimeUnix(const struct stat& info) {
  // Whole seconds, rounded towards the past as the status record holds them.
  return static_cast<int64_t>(info.st_ctim.tv_sec);
}

std::string ProcessFailureText(const Result<ProcessResult>& result) {
  if (!result.ok()) return result.error().message();
  // A timeout or a cancellation is reported as killed, whatever signal actually ended the child.
  if (result->timed_out || result->cancelled) return "signal: killed";
  if (result->signal != 0) return "signal: " + std::string(strsignal(result->signal));
  // A normal exit with a non-zero code, e.g. 2 gives "exit status 2".
  return "exit status " + std::to_string(result->exit_code);
}

std::string FileInspector::DetectEncodingUnder(const BasePathFs& bfs, std::string_view file) const {
  // A refused path is logged and "" returned without running any command.
  auto real = bfs.RealPath(file);
  if (!real.ok()) {
    logging::Error(logging::Backend(), real.error().message());
    return "";
  }
  return DetectEncoding(*real);
}

std::string FileInspector::DetectEncoding(const std::string& file) const {
  ProcessOptions options;
  // The file name is a separate argv element; the test passes a name with quotes and spaces
  // unchanged.
  options.argv = {kChardetCommand, "--minimal", file};
  options.timeout = kChardetTimeout;
  auto result = runner_->Run(options);
  // A result that is not ok means the child never ran, so stderr is logged only when it did.
  if (!result.ok() || !result->Succeeded()) {
    logging::Error(logging::Backend(), "Error running script: " + ProcessFailureText(result) + "\n",
                   "stderr", result.ok() ? result->err : std::string(), "file", file);
    return "";
  }
  // Trimmed so the trailing newline of the command's output is not part of the name.
  return Trim(result->out);
}

Result<bool> FileInspector::IsScannedPDFUnder(const BasePathFs& bfs, std::string_view path) const {
  auto real = bfs.RealPath(path);
  if (!real.ok()) return real.error();
  return IsScannedPDF(*real);
}

bool FileInspector::IsScannedPDF(const std::string& file_path) const {
  // Checked before any process runs: "report.pdf.txt" and "scan.docx" are answered false without
  // the script.
  if (Lower(Extension(file_path)) != ".pdf") return false;
  ProcessOptions options;
  options.argv = {kPythonCommand, JoinPath(scripts_dir_, kPdfCheckScript), "--checkpdf", file_path};
  options.timeout = kPdfCheckTimeout;
  auto result = runner_->Run(options);
  if (!result.ok() || !result->Succeeded()) {
    logging::Warn(logging::Backend(),
                  "Failed to execute PDF check script: " + ProcessFailureText(result));
    // Execution failure counts as scanned.
    return true;
  }
  auto parsed = ParsePDFCheckResult(result->out);
  if (!parsed.ok()) {
    logging::Warn(logging::Backend(), "Failed to parse PDF check result: " +
                                          parsed.error().message() + ", output: " + result->out);
    // Unreadable output counts as not scanned, with the raw output in the warning.
    return false;
  }
  if (parsed->Error) {
    logging::Warn(logging::Backend(), "PDF check script error: " + parsed->Message);
    // An error reported by the script counts as scanned.
    return true;
  }
  const bool scanned = !parsed->IsTextPDF;
  logging::Debug(logging::Backend(), "pdf check result", "filepath", file_path, "isscanned", scanned,
                 "text_percentage", parsed->TextPagePercentage, "confidence",
                 parsed->AnalysisConfidence);
  return scanned;
}

Result<PDFCheckResult> ParsePDFCheckResult(std::string_view text) {
  try {
    // parse throws on invalid JSON, including trailing text after the object; get_to throws on a
    // value of the wrong type. The catch below turns both into an Error.
    auto json = nlohmann::json::parse(text);
    if (!json.is_object()) return Error("pdf check result is not a json object");
    PDFCheckResult r;
    // An absent key or a JSON null leaves the field at its default.
    auto take = [&](const char* key, auto& field) {
      auto it = json.find(key);
      if (it != json.end() && !it->is_null()) it->get_to(field);
    };
    take("filename", r.Filename);
    take("total_pages", r.TotalPages);
    take("sampled_pages", r.SampledPages);
    take("pages_with_text", r.PagesWithText);
    take("pages_without_text", r.PagesWithoutText);
    take("text_page_percentage", r.TextPagePercentage);
    take("is_text_pdf", r.IsTextPDF);
    take("analysis_confidence", r.AnalysisConfidence);
    take("error", r.Error);
    take("message", r.Message);
    return r;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace semsearch::catalog
