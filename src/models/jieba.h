// Keyword service client: cuts a query into words for highlighting (POST http://<jieba>/keyword).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"
#include "models/model_services.h"

namespace semsearch::models {

// The words of `text`. No time limit. A status other than 200 gives
// "<text> error. body: <body>, <nil>" (the last part is the body read's outcome).
Result<std::vector<std::string>> JiebaCut(const ModelServiceConfig& config, http::Client& http,
                                          const std::string& text);

}  // namespace semsearch::models
