// POST /video/get_video_subtitle: subtitles of a video in the caller's home directory, made by the
// video-RAG service and passed back as they arrive.
#pragma once

#include <string>

#include "core/settings.h"
#include "http/http_client.h"
#include "http/router.h"

namespace semsearch::media {

// The subtitle request, as received and as sent on (keys "path", "lang_code", "format").
struct GetVideoSubtitleReq {
  std::string Path;
  std::string LangCode;
  std::string Format;
};

// The body sent to the video service: the three keys in order, HTML-safe escaping, one newline.
std::string EncodeSubtitleRequest(const GetVideoSubtitleReq& req);

class VideoManager {
 public:
  // Uses the video-RAG address and the external mount directory of `settings`; `client` must
  // outlive the routes.
  VideoManager(const Settings& settings, http::Client& client);

  // Adds POST "/get_video_subtitle" to `group`; the group must run AuthMiddleware first.
  void Register(http::RouteGroup group) const;

  void GetVideoSubtitle(http::Context& c) const;

 private:
  std::string video_rag_address_;
  std::string external_mount_dir_;
  http::Client* client_;
};

}  // namespace semsearch::media
