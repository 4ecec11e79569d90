// The POST-JSON exchange shared by the OpenAI-style clients: one attempt, whole body read,
// error texts of that family.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "http/http_client.h"

namespace semsearch::models::internal {

// Time limits of one call: connecting, and the whole exchange (zero: none).
struct CallLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds overall{0};
};

// POST `body` to `url` with the JSON content type and "Authorization: Bearer <api_key>".
// Returns the body of a 200 reply; otherwise "send request failed: ...", "read response body
// failed: ..." or "API request failed with status <code>: <body>".
Result<std::string> PostAuthorizedJson(http::Client& http, const std::string& url,
                                       const std::string& body, const std::string& api_key,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds connect_timeout = {});

// The exchange of the three type services. Returns the 200 body, or
// "failed to send request: ..." / "unexpected status: code: <code>, body: <body>". A service that
// could not be reached or ran out of time keeps the transport's error kind (kUnavailable,
// kTimeout); an error the service answered with is kGeneric.
Result<std::string> PostServiceJson(http::Client& http, const std::string& url,
                                    const std::string& body, CallLimits limits = {});

// Logs an undecodable reply as "body: <body>, err: <err>\n" and wraps the error as
// "failed to read response: <err>".
Error ReadResponseFailure(const std::string& body, const Error& err);

}  // namespace semsearch::models::internal
