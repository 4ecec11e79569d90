// multipart/form-data bodies that are produced while they are sent: text fields first, then one
// file part whose bytes are pulled from a file or another stream chunk by chunk, so a file is
// never held whole in memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"

namespace semsearch::http {

class MultipartBody;

// Writes extra form fields before the file part; an error ends the upload with
// "failed to write field: <error>".
using FieldFn = std::function<Status(MultipartBody& form)>;

class MultipartBody {
 public:
  // A fresh random boundary.
  MultipartBody();
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;
  ~MultipartBody();

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

  // Appends a text field.
  Status WriteField(const std::string& name, const std::string& value);

  // The file part: field `name`, file name `filename`, content type application/octet-stream.
  // The file at `path` is opened when the body reaches it; failing to open it ends the body
  // with "failed to open file: open <path>: <reason>", a read error with
  // "failed to copy file content: <error>".
  void SetFile(const std::string& name, const std::string& filename, const std::string& path);
  // The same with the bytes pulled from `source` (0 = end); its errors end the body with
  // "failed to copy file content: <error>".
  void SetStream(const std::string& name, const std::string& filename, BodySource source);

  // The body producer for Request::body_source, built from the parts set so far. It owns what it
  // needs, so it may outlive this object; the file is opened (and closed) by the producer.
  BodySource Source();

 private:
  std::string boundary_;
  std::string fields_;  // the encoded text fields, in call order
  std::string file_field_, file_name_, file_path_;
  BodySource file_source_;
  bool has_file_ = false;
};

// Posts `file_path` as a multipart form to `url`: the fields written by `extra_fields`, in order,
// then the part "file" with the file's base name. No time limit; `cancelled` may abort it.
// Returns the reply as it came (any status), or the transport failure
// (`Post "URL": failed to open file: ...` when the file cannot be read).
Result<Response> PostMultipart(Client& client, const std::string& url,
                               const std::string& file_path,
                               const std::vector<FieldFn>& extra_fields = {},
                               std::function<bool()> cancelled = nullptr);

}  // namespace semsearch::http
