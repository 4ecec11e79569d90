/*
 * Builds requests and reads responses on top of the abstract Client and ResponseStream. Do and
 * GetStream both call the transport's Open, then either drain the whole body into a Response or
 * show status and headers to a callback before pushing body chunks to a sink. ReadAll and CopyTo
 * loop over the virtual Read with a 16 KiB stack buffer until it returns 0 or an error.
 * MakeBufferedStream serves an in-memory Response as a stream, filling a blank status text from
 * StatusText.
 */
#include "http/http_client.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace semsearch::http {

Request Request::Get(std::string url, Headers headers) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

Request Request::Post(std::string url, std::string body, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Lengths are compared first so that comparing name.size() bytes cannot match a longer key by
    // prefix, such as "Content-Type-X" against "Content-Type"; the first match in arrival order
    // wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

Result<std::string> ResponseStream::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof(buf));
    // A read error discards whatever part of the body was already gathered.
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Status ResponseStream::CopyTo(const std::function<Status(std::string_view chunk)>& sink) {
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof(buf));
    if (!n.ok()) return n.error();
    if (*n == 0) return OkStatus();
    // The chunk views buf, which the next Read overwrites, so it is valid only during this sink
    // call.
    Status st = sink(std::string_view(buf, *n));
    if (!st.ok()) return st;
  }
}

Result<Response> Client::Do(Request request) {
  auto stream = Open(std::move(request));
  if (!stream.ok()) return stream.error();
  // The stream stays owned by `stream` and is destroyed on every return, including after a failed
  // ReadAll.
  ResponseStream& s = **stream;
  Response res;
  res.status = s.status();
  res.status_text = s.status_text();
  res.headers = s.headers();
  auto body = s.ReadAll();
  if (!body.ok()) return body.error();
  res.body = std::move(*body);
  return res;
}

Status Client::GetStream(Request request,
                         const std::function<Status(const ResponseStream&)>& head,
                         const std::function<Status(std::string_view chunk)>& sink) {
  auto stream = Open(std::move(request));
  if (!stream.ok()) return stream.error();
  // An empty head callback goes straight to the body; a head error returns before any body byte is
  // read.
  if (head) {
    Status st = head(**stream);
    if (!st.ok()) return st;
  }
  return (*stream)->CopyTo(sink);
}

namespace {

class BufferedStream final : public ResponseStream {
 public:
  explicit BufferedStream(Response response) : response_(std::move(response)) {}
  int status() const override { return response_.status; }
  const std::string& status_text() const override { return response_.status_text; }
  const Headers& headers() const override { return response_.headers; }
  Result<size_t> Read(char* buf, size_t len) override {
    // pos_ never passes the body size, so the subtraction cannot wrap; once the body is used up n
    // is 0, which ReadAll and CopyTo take as the end.
    size_t n = std::min(len, response_.body.size() - pos_);
    std::memcpy(buf, response_.body.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Response response_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ResponseStream> MakeBufferedStream(Response response) {
  // A Response given only a status such as 503 gets the text "503 Service Unavailable".
  if (response.status_text.empty()) response.status_text = StatusText(response.status);
  return std::make_unique<BufferedStream>(std::move(response));
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusText(int status) {
  std::string text = std::to_string(status);
  std::string_view reason = ReasonPhrase(status);
  // Unknown codes keep just the number: StatusText(599) is "599", while StatusText(404) is "404
  // Not Found".
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace semsearch::http
