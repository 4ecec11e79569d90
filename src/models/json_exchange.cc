/*
 * Two POST-JSON exchanges and one helper. PostAuthorizedJson adds a Bearer token for OpenAI-style
 * endpoints, and PostServiceJson talks to the type services without one. ReadResponseFailure logs
 * and wraps replies that cannot be read or decoded, both inside PostServiceJson and for its
 * callers.
 */
#include "models/json_exchange.h"

#include <fmt/format.h>

#include "core/log.h"

namespace semsearch::models::internal {

Result<std::string> PostAuthorizedJson(http::Client& http, const std::string& url,
                                       const std::string& body, const std::string& api_key,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds connect_timeout) {
  http::Request req = http::Request::Post(
      url, body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}});
  req.timeout = timeout;
  req.connect_timeout = connect_timeout;
  auto stream = http.Open(std::move(req));
  if (!stream.ok()) return Error::Wrap("send request failed", stream.error());
  auto text = (*stream)->ReadAll();
  // A failed read is reported before the status is checked, so a non-200 reply whose body cannot
  // be read yields the read error.
  if (!text.ok()) return Error::Wrap("read response body failed", text.error());
  if ((*stream)->status() != 200) {
    return Error(fmt::format("API request failed with status {}: {}", (*stream)->status(), *text));
  }
  return std::move(*text);
}

Result<std::string> PostServiceJson(http::Client& http, const std::string& url,
                                    const std::string& body, CallLimits limits) {
  http::Request req = http::Request::Post(url, body, {{"Content-Type", "application/json"}});
  req.timeout = limits.overall;
  req.connect_timeout = limits.connect;
  auto stream = http.Open(std::move(req));
  if (!stream.ok()) return Error::Wrap("failed to send request", stream.error());
  auto text = (*stream)->ReadAll();
  // Here the status is checked first, and a non-200 reply is reported with an empty body if the
  // read failed.
  if ((*stream)->status() != 200) {
    return Error(fmt::format("unexpected status: code: {}, body: {}", (*stream)->status(),
                             text.ok() ? *text : std::string()));
  }
  // With no body to show, the logged body field is empty.
  if (!text.ok()) return ReadResponseFailure("", text.error());
  return std::move(*text);
}

Error ReadResponseFailure(const std::string& body, const Error& err) {
  // The trailing newline is part of the logged message.
  logging::Error(logging::Embedding(), fmt::format("body: {}, err: {}\n", body, err.message()));
  return Error::Wrap("failed to read response", err);
}

}  // namespace semsearch::models::internal
