#include "model_server.h"

#include <filesystem>
#include <string>
#include <thread>

#include "handler_util.h"

namespace semsearch::devstack {

namespace fs = std::filesystem;
using namespace internal;

// runner_ is a reference, so the runner must outlive this object.
ModelServer::ModelServer(ModelServerOptions options, const ProcessRunner& runner)
    : options_(std::move(options)), runner_(runner) {}

void ModelServer::Register(httplib::Server& server) {
  // Binds a member-function pointer to this, so the ModelServer must outlive the httplib server
  // that holds these handlers.
  auto bind = [this](void (ModelServer::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      try {
        (this->*handler)(req, res);
      } catch (const std::exception& e) {
        Fail(res, 500, e.what());
      }
    };
  };
  server.Post("/process_text", bind(&ModelServer::ProcessText));
  server.Post("/embed_images", bind(&ModelServer::EmbedImages));
  server.Post("/embed_texts", bind(&ModelServer::EmbedTexts));
  server.Post("/process_video", bind(&ModelServer::ProcessVideo));
  server.Post("/ocr", bind(&ModelServer::OcrUpload));
  server.Post("/v1/embeddings", bind(&ModelServer::Embeddings));
  server.Post("/v1/rerank", bind(&ModelServer::Rerank));
  server.Post("/keyword", bind(&ModelServer::Keyword));
  server.Post("/get_video_subtitle", bind(&ModelServer::VideoSubtitle));
  server.Post("/v1/audio/transcriptions", bind(&ModelServer::Transcriptions));
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
}

bool ModelServer::Misbehave(const std::string& path, httplib::Response& res, bool* nul_text) const {
  // Only the last path component is tested, so a trigger word in a directory name has no effect.
  // The checks run in order and the first match answers.
  const std::string name = fs::path(path).filename().string();
  if (name.find("standin-error-bytes") != std::string::npos) {
    res.status = 500;
    static constexpr char kBody[] = "stand-in failure \xff\xfe\0 after the nul";
    res.set_content(std::string(kBody, sizeof kBody - 1), "text/plain");
    return true;
  }
  if (name.find("standin-bad-json") != std::string::npos) {
    res.status = 200;
    static constexpr char kBody[] = "[{\"index\":0,\"text\":\"\xff\xfe\0 broken";
    res.set_content(std::string(kBody, sizeof kBody - 1), "application/json");
    return true;
  }
  if (name.find("standin-hang") != std::string::npos) {
    // Held without an answer; the client's time limit is what ends the exchange.
    std::this_thread::sleep_for(options_.hang_limit);
    Fail(res, 503, "stand-in held this request for " +
                       std::to_string(options_.hang_limit.count()) + " ms");
    return true;
  }
  // Left untouched whenever one of the broken answers above was sent.
  if (nul_text != nullptr) *nul_text = name.find("standin-nul-text") != std::string::npos;
  return false;
}

}  // namespace semsearch::devstack
