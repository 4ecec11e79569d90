/*
 * Sends one rerank request, with no retry, to the endpoint read from BGE_RERANKER_BASE_URL when
 * the reranker is built. The body is built with ordered_json, so the keys go out in insertion
 * order; the tests compare that exact string. The reply body is read before the status is checked,
 * so a non-200 reply can quote the body in its error. Only a 200 reply is decoded as a rerank
 * response.
 */
#include "models/rerank.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace semsearch::models {

Result<JinaAIRerankResponse> CrossEncoderReranker::Rerank(
    const std::string& query, const std::vector<std::string>& passages) const {
  if (passages.empty()) return Error("passage is empty");
  nlohmann::ordered_json j;
  j["documents"] = passages;
  j["model"] = kRerankModel;
  j["query"] = query;
  // Asks for as many results as there are passages, so every passage comes back scored.
  j["top_n"] = passages.size();
  // Compact output; with the replace handler, invalid UTF-8 in a passage or query becomes U+FFFD
  // instead of making dump throw.
  std::string body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  http::Request req = http::Request::Post(
      endpoint_ + "/v1/rerank", std::move(body),
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key_}});
  req.timeout = timeout_;
  req.connect_timeout = connect_timeout_;
  auto stream = http_.Open(std::move(req));
  if (!stream.ok()) return Error::Wrap("error sending request", stream.error());
  auto text = (*stream)->ReadAll();
  // The status is checked before the read result; if reading failed on a non-200 reply, the
  // message quotes an empty body.
  if ((*stream)->status() != 200) {
    return Error(fmt::format("error from API (status {}): {}", (*stream)->status(),
                             text.ok() ? *text : std::string()));
  }
  if (!text.ok()) return Error::Wrap("error parsing response", text.error());
  auto res = DecodeJinaAIRerankResponse(*text);
  if (!res.ok()) return Error::Wrap("error parsing response", res.error());
  return res;
}

CrossEncoderReranker NewCrossEncoderReranker(const ModelServiceConfig& config,
                                             http::Client& http) {
  // The environment is read here, so each reranker built picks up the current
  // BGE_RERANKER_BASE_URL.
  CrossEncoderReranker reranker(http, config.getenv("BGE_RERANKER_BASE_URL"), config.api_key,
                                config.rerank_timeout);
  reranker.set_connect_timeout(config.connect_timeout);
  return reranker;
}

}  // namespace semsearch::models
