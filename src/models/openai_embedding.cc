/*
 * Sends OpenAI-style embeddings requests to one base URL. FetchEmbedding makes a single authorized
 * POST and decodes the reply. CreateEmbedding calls FetchEmbedding repeatedly while the error
 * counts as retryable, and logs each retried failure and the final one. GetOpenAIBgem3Embedding
 * builds a fresh client for each query from KEYWORD_BGE_M3_BASE_URL, read at the moment of the
 * call, and takes the first returned vector.
 */
#include "models/openai_embedding.h"

#include "core/log.h"
#include "models/json_exchange.h"

namespace semsearch::models {
namespace {

// Total attempts, counting the first one, not retries after it.
constexpr int kAttempts = 5;

// A passed time limit, or an endpoint that is not up yet behind its router.
bool Retryable(const Error& err) {
  // Matching is by message text, so transport errors that only say "Client.Timeout" still count as
  // time limits even without the kTimeout kind.
  const std::string& text = err.message();
  return err.Is(ErrorKind::kTimeout) || text.find("Client.Timeout") != std::string::npos ||
         text.find("404 page not found") != std::string::npos;
}

}  // namespace

Result<OpenAIEmbeddingResponse> OpenAIEmbeddingClient::FetchEmbedding(
    const std::string& model, const std::vector<std::string>& inputs) const {
  std::string body = EncodeOpenAIEmbeddingRequest({model, inputs});
  auto text = internal::PostAuthorizedJson(http_, base_url_ + "/v1/embeddings", body, api_key_,
                                           timeout_, connect_timeout_);
  if (!text.ok()) return text.error();
  auto res = DecodeOpenAIEmbeddingResponse(*text);
  // A reply that reached us but does not decode is not retryable, because its message starts with
  // "unmarshal response failed" and not with a timeout text.
  if (!res.ok()) return Error::Wrap("unmarshal response failed", res.error());
  return res;
}

Result<OpenAIEmbeddingResponse> OpenAIEmbeddingClient::CreateEmbedding(
    const std::string& model, const std::vector<std::string>& inputs) const {
  // Only returned if the loop ran zero times; with kAttempts at 5 the first FetchEmbedding always
  // replaces it.
  Result<OpenAIEmbeddingResponse> res = Error("no attempt made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    res = FetchEmbedding(model, inputs);
    if (res.ok() || !Retryable(res.error())) break;
    // Logged for every retryable failure, the fifth included, so five failing "404 page not found"
    // replies give five of these lines followed by one "create embedding failed" line.
    logging::Error(logging::Embedding(), "CreateEmbedding timeout: " + res.error().message());
  }
  if (!res.ok()) {
    logging::Error(logging::Embedding(), "create embedding failed: " + res.error().message());
  }
  return res;
}

OpenAIEmbeddingClient NewOpenAIEmbeddingClient(http::Client& http, std::string base_url,
                                               std::string api_key,
                                               std::chrono::milliseconds timeout) {
  return OpenAIEmbeddingClient(http, std::move(base_url), std::move(api_key), timeout);
}

Result<std::vector<float>> GetOpenAIBgem3Embedding(const ModelServiceConfig& config,
                                                   http::Client& http, const std::string& query) {
  auto client = NewOpenAIEmbeddingClient(http, config.getenv("KEYWORD_BGE_M3_BASE_URL"),
                                         config.api_key, config.bge_m3_timeout);
  client.set_connect_timeout(config.connect_timeout);
  auto res = client.CreateEmbedding(kBgeM3Model, {query});
  if (!res.ok()) return res.error();
  if (res->data.empty()) return Error("embedding error");
  // Only the first element is used; any further "data" entries are ignored.
  return std::move(res->data.front().embedding);
}

}  // namespace semsearch::models
