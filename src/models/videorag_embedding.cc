#include "models/videorag_embedding.h"

#include "models/json_exchange.h"

namespace semsearch::models {

Result<VideoragTextEmbeddingResponse> VideoragEmbeddingClient::CreateTextEmbedding(
    const std::vector<std::string>& inputs) const {
  std::string body = EncodeVideoragTextEmbeddingRequest({inputs});
  auto text =
      internal::PostAuthorizedJson(http_, base_url_ + "/embed_texts", body, api_key_, timeout_,
                                   connect_timeout_);
  if (!text.ok()) return text.error();
  auto res = DecodeVideoragTextEmbeddingResponse(*text);
  if (!res.ok()) return Error::Wrap("unmarshal response failed", res.error());
  return res;
}

VideoragEmbeddingClient NewVideoragEmbeddingClient(http::Client& http, std::string base_url,
                                                   std::string api_key,
                                                   std::chrono::milliseconds timeout) {
  return VideoragEmbeddingClient(http, std::move(base_url), std::move(api_key), timeout);
}

Result<std::vector<float>> GetVideoRagTextEmbedding(const ModelServiceConfig& config,
                                                    http::Client& http, const std::string& query) {
  auto client = NewVideoragEmbeddingClient(http, "http://" + config.video_rag_address,
                                           config.api_key, config.videorag_timeout);
  client.set_connect_timeout(config.connect_timeout);
  auto res = client.CreateTextEmbedding({query});
  if (!res.ok()) return res.error();
  // The reply is keyed by text, so the service must echo the query unchanged for it to be found.
  auto it = res->find(query);
  if (it == res->end() || it->second.empty()) return Error("embedding error");
  return std::move(it->second);
}

}  // namespace semsearch::models
