// Outgoing HTTP: a small client interface so callers and tests can swap the transport, plus the
// request/response records it speaks.
//
//   http::CurlClient client;                       // http/curl_client.h
//   http::Request req = http::Request::Post(url, body, {{"Content-Type", "application/json"}});
//   req.timeout = std::chrono::seconds(30);
//   Result<http::Response> res = client.Do(std::move(req));    // whole body in memory
//
//   auto stream = client.Open(http::Request::Get(url));         // headers arrived, body pending
//   if (stream.ok()) { (*stream)->Read(buf, n) ... }            // body pulled as it arrives
//
// Transport failures are Errors whose text reads like `Post "URL": <reason>`. A passed time limit
// has kind ErrorKind::kTimeout and a reason containing "Client.Timeout" (callers match that
// text); a cancelled request reads "context canceled". A service that cannot be reached at all
// (connection refused, no route, name not resolved) has kind ErrorKind::kUnavailable. A non-2xx
// status is not a failure: the caller looks at `status`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace semsearch::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Produces a request body while it is sent: fills up to `len` bytes of `buf` and returns how many
// it wrote; 0 means the body is complete. An error aborts the request and becomes its failure
// text (`Post "URL": <error>`).
using BodySource = std::function<Result<size_t>(char* buf, size_t len)>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only; anything else is refused
  Headers headers;
  // The body, unless `body_source` is set; then the body is streamed (chunked, length unknown).
  std::string body;
  BodySource body_source;
  // Limit for the whole exchange: connecting, sending, the status and reading the body.
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection alone (a passed limit is a kTimeout failure). Zero
  // means the transport's own default.
  std::chrono::milliseconds connect_timeout{0};
  // Polled while the exchange runs; returning true aborts it with "context canceled".
  std::function<bool()> cancelled;

  static Request Get(std::string url, Headers headers = {});
  static Request Post(std::string url, std::string body, Headers headers = {});
};

struct Response {
  int status = 0;
  std::string status_text;  // status code, a blank and the reason phrase: "503 Service Unavailable"
  Headers headers;          // of the final response, in arrival order
  std::string body;

  // First value of the header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

// A response whose status and headers have arrived and whose body is read on demand.
// Destroying it closes the connection, whether or not the body was read to the end.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int status() const = 0;
  virtual const std::string& status_text() const = 0;
  virtual const Headers& headers() const = 0;
  // Reads up to `len` body bytes; 0 at the end of the body. Blocks until data arrives.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;

  // Reads the rest of the body.
  Result<std::string> ReadAll();
  // Passes the rest of the body to `sink` chunk by chunk; a sink error stops the copy and is
  // returned as it is.
  Status CopyTo(const std::function<Status(std::string_view chunk)>& sink);
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and returns when the final response's status and headers have arrived.
  virtual Result<std::unique_ptr<ResponseStream>> Open(Request request) = 0;

  // Sends the request and reads the whole body.
  virtual Result<Response> Do(Request request);

  // GET streaming the body of a response to `sink` (any status; `head` sees status and headers
  // first and may return an error to stop before the body is read).
  Status GetStream(Request request, const std::function<Status(const ResponseStream&)>& head,
                   const std::function<Status(std::string_view chunk)>& sink);
};

// A ResponseStream over a response held in memory (for fakes in tests and for replaying).
std::unique_ptr<ResponseStream> MakeBufferedStream(Response response);

// The standard reason phrase for a status code ("Service Unavailable"), "" when unknown.
std::string_view ReasonPhrase(int status);

// The status line text as "<code> <reason>" ("404 Not Found").
std::string StatusText(int status);

}  // namespace semsearch::http
