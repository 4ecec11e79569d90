/*
 * Builds multipart/form-data request bodies that are produced while they are being sent.
 * MultipartBody collects the encoded text fields and the description of one file part. Source()
 * freezes them into a Producer, shared by the returned callback, which emits the header block,
 * then the file's bytes, then the closing boundary. The bytes come from a path or from a caller's
 * source. PostMultipart chains these steps: it runs the field writers, adds the file part named
 * after the path's base name, then sends a POST whose body the client pulls from the producer.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace semsearch::http {
namespace {

// Sixty hex digits drawn from std::random_device, so each body gets its own boundary without a
// shared generator.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 60; ++i) b += kHex[rd() % 16];
  return b;
}

// Quotes a name for a Content-Disposition parameter; line breaks could end the header early.
std::string EscapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Uses strerror's text with its first letter lowered. For example, ENOENT on "/d/x" gives "open
// /d/x: no such file or directory".
std::string OsError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

// Owns one descriptor and closes it on destruction; -1 means none. It cannot be copied, so the
// descriptor is closed exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Emits head (fields and the file part's header), the file's bytes, then the closing boundary.
class Producer {
 public:
  Producer(std::string head, std::string path, BodySource source, std::string tail)
      : head_(std::move(head)), path_(std::move(path)), source_(std::move(source)),
        tail_(std::move(tail)) {}

  // Each call fills at most len bytes from a single stage. When a stage is used up, the loop
  // advances the state and tries the next one, so a call returns 0 only in kDone. Errors from the
  // file stage are returned as they come.
  Result<size_t> Next(char* buf, size_t len) {
    for (;;) {
      switch (stage_) {
        case Stage::kHead:
          if (pos_ < head_.size()) return Copy(head_, buf, len);
          stage_ = Stage::kFile;
          // pos_ is reset here and reused as the offset into tail_, because the file stage does
          // not use it.
          pos_ = 0;
          break;
        case Stage::kFile: {
          auto n = ReadFile(buf, len);
          if (!n.ok()) return n.error();
          if (*n > 0) return n;
          // Closes the file as soon as its end is reached, not when the producer is destroyed.
          fd_.reset();
          stage_ = Stage::kTail;
          break;
        }
        case Stage::kTail:
          if (pos_ < tail_.size()) return Copy(tail_, buf, len);
          stage_ = Stage::kDone;
          break;
        case Stage::kDone:
          return size_t{0};
      }
    }
  }

 private:
  enum class Stage { kHead, kFile, kTail, kDone };

  size_t Copy(const std::string& from, char* buf, size_t len) {
    size_t n = std::min(len, from.size() - pos_);
    std::memcpy(buf, from.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<size_t> ReadFile(char* buf, size_t len) {
    // A caller's source takes precedence over a path. Its errors are wrapped with the copy
    // message.
    if (source_) {
      auto n = source_(buf, len);
      if (!n.ok()) return Error::Wrap("failed to copy file content", n.error());
      return n;
    }
    // With no file part, the file stage ends at once and the tail follows the head directly.
    if (path_.empty()) return size_t{0};
    if (!fd_) {
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // ENOENT becomes a not-found error and EACCES a permission error; every other errno is
        // generic.
        ErrorKind kind = errno == ENOENT ? ErrorKind::kNotFound
                         : errno == EACCES ? ErrorKind::kPermission : ErrorKind::kGeneric;
        return Error("failed to open file: " + OsError("open", path_, errno), kind);
      }
      fd_ = std::make_unique<UniqueFd>(fd);
    }
    for (;;) {
      ssize_t n = ::read(fd_->get(), buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is retried. A zero return marks the end of the file.
      if (errno == EINTR) continue;
      return Error("failed to copy file content: " + OsError("read", path_, errno));
    }
  }

  std::string head_;
  std::string path_;
  BodySource source_;
  std::string tail_;
  std::unique_ptr<UniqueFd> fd_;
  Stage stage_ = Stage::kHead;
  size_t pos_ = 0;
};

}  // namespace

MultipartBody::MultipartBody() : boundary_(RandomBoundary()) {}
MultipartBody::~MultipartBody() = default;

std::string MultipartBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Status MultipartBody::WriteField(const std::string& name, const std::string& value) {
  // The CRLF before each later delimiter belongs to that delimiter, so only the first field starts
  // without one.
  fields_ += fields_.empty() ? "--" : "\r\n--";
  fields_ += boundary_;
  fields_ += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n\r\n";
  fields_ += value;
  return OkStatus();
}

void MultipartBody::SetFile(const std::string& name, const std::string& filename,
                            const std::string& path) {
  has_file_ = true;
  file_field_ = name;
  file_name_ = filename;
  file_path_ = path;
  file_source_ = nullptr;
}

void MultipartBody::SetStream(const std::string& name, const std::string& filename,
                              BodySource source) {
  has_file_ = true;
  file_field_ = name;
  file_name_ = filename;
  file_path_.clear();
  file_source_ = std::move(source);
}

BodySource MultipartBody::Source() {
  // The head is a copy of the fields, so fields written after Source() do not change a producer
  // that already exists.
  std::string head = fields_;
  if (has_file_) {
    head += head.empty() ? "--" : "\r\n--";
    head += boundary_;
    head += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(file_field_) +
            "\"; filename=\"" + EscapeQuotes(file_name_) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  }
  // With neither fields nor a file, the whole body is "--<boundary>--\r\n".
  std::string tail = (head.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
  auto producer = std::make_shared<Producer>(std::move(head), has_file_ ? file_path_ : "",
                                             has_file_ ? file_source_ : nullptr, std::move(tail));
  // The producer is held by shared_ptr because the returned std::function must be copyable, and
  // every copy has to advance the same position.
  return [producer](char* buf, size_t len) { return producer->Next(buf, len); };
}

Result<Response> PostMultipart(Client& client, const std::string& url,
                               const std::string& file_path,
                               const std::vector<FieldFn>& extra_fields,
                               std::function<bool()> cancelled) {
  MultipartBody form;
  for (const auto& fn : extra_fields) {
    Status st = fn(form);
    if (!st.ok()) {
      // Reported like a failure of the send, as a producer failure would be.
      return Error("Post \"" + url + "\": " +
                   Error::Wrap("failed to write field", st.error()).message());
    }
  }
  // The part's file name is the path's last element; for example, "/tmp/up/photo 1.png" gives
  // "photo 1.png".
  form.SetFile("file", std::filesystem::path(file_path).filename().string(), file_path);
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", form.ContentType()}};
  req.body_source = form.Source();
  // The file is not opened here. An open failure comes back from client.Do when the body reaches
  // the file stage.
  req.cancelled = std::move(cancelled);
  return client.Do(std::move(req));
}

}  // namespace semsearch::http
