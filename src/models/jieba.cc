/*
 * Sends a text to the keyword service as JSON and returns the list of words decoded from the
 * reply.
 */
#include "models/jieba.h"

#include <fmt/format.h>

#include "models/embedding_model.h"

namespace semsearch::models {

Result<std::vector<std::string>> JiebaCut(const ModelServiceConfig& config, http::Client& http,
                                          const std::string& text) {
  auto request = http::Request::Post("http://" + config.jieba_address + "/keyword",
                                     EncodeJiebaReq({text}), {{"Content-Type", "application/json"}});
  request.timeout = config.keyword_timeout;
  auto stream = http.Open(std::move(request));
  if (!stream.ok()) return stream.error();
  auto body = (*stream)->ReadAll();
  // The body is read before the status check so that a non-200 error can quote it. The last field
  // is "<nil>" when the read worked, otherwise the read's error message.
  if ((*stream)->status() != 200) {
    return Error(fmt::format("{} error. body: {}, {}", text, body.ok() ? *body : std::string(),
                             body.ok() ? std::string("<nil>") : body.error().message()));
  }
  if (!body.ok()) return body.error();
  auto res = DecodeJiebaRes(*body);
  if (!res.ok()) return res.error();
  return std::move(res->words);
}

}  // namespace semsearch::models
