// The libcurl implementation of http::Client. Every handle speaks http and https only (also on
// redirects, which are followed up to 10 times). No state is shared between requests, so one
// CurlClient may be used from any number of threads at once.
#pragma once

#include <memory>

#include "http/http_client.h"

namespace semsearch::http {

class CurlClient final : public Client {
 public:
  CurlClient();
  Result<std::unique_ptr<ResponseStream>> Open(Request request) override;

  // A process-wide instance (curl's global state is set up once, before any thread uses it).
  static CurlClient& Instance();
};

}  // namespace semsearch::http
