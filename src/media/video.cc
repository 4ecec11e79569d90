#include "media/video.h"

#include <sys/stat.h>

#include <memory>

#include "core/base_path_fs.h"
#include "core/log.h"
#include "core/path.h"
#include "http/errors.h"
#include "http/middleware.h"
#include "media/json_body.h"
#include "media/peer_watch.h"
#include "media/relay.h"

namespace semsearch::media {

std::string EncodeSubtitleRequest(const GetVideoSubtitleReq& req) {
  return "{\"path\":" + JsonString(req.Path) + ",\"lang_code\":" + JsonString(req.LangCode) +
         ",\"format\":" + JsonString(req.Format) + "}\n";
}

VideoManager::VideoManager(const Settings& settings, http::Client& client)
    : video_rag_address_(settings.video_rag_address),
      external_mount_dir_(settings.external_mount_dir),
      client_(&client) {}

void VideoManager::Register(http::RouteGroup group) const {
  group.POST("/get_video_subtitle", {[self = *this](http::Context& c) { self.GetVideoSubtitle(c); }});
}

void VideoManager::GetVideoSubtitle(http::Context& c) const {
  GetVideoSubtitleReq req;
  Status bound = BindJson(c.Body(), "GetVideoSubtitleReq",
                          {{"path", &req.Path}, {"lang_code", &req.LangCode}, {"format", &req.Format}});
  if (bound.ok() && req.Path.empty()) {
    bound = Error("Key: 'GetVideoSubtitleReq.Path' Error:Field validation for 'Path' failed on the "
                  "'required' tag",
                  ErrorKind::kInvalidArgument);
  }
  if (!bound.ok()) {
    http::Err400(c, bound.error());
    return;
  }

  const std::string home = c.GetString(http::kUserHomeKey);
  const std::string full_path = JoinPath(home, req.Path);
  // The path must stay inside the caller's view (links may lead into the external mount) and
  // name something that exists and is not a directory.
  bool found = false;
  if (auto view = BasePathFs::NewBasePathFs(home, {external_mount_dir_}); view.ok()) {
    if (view->RealPath(req.Path).ok()) {
      struct stat st {};
      found = ::stat(full_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
  }
  if (!found) {
    logging::Error(logging::Rag(), "file is not exist", "path", full_path);
    http::Err400(c, Error("file is not found", ErrorKind::kNotFound));
    return;
  }

  req.Path = full_path;
  if (req.Format.empty()) req.Format = "srt";
  const std::string url = "http://" + video_rag_address_ + "/get_video_subtitle";
  http::Request onward =
      http::Request::Post(url, EncodeSubtitleRequest(req), {{"Content-Type", "application/json"}});
  // No time limit; only a caller that has gone away ends the wait.
  const PeerWatch peer = PeerWatch::ForRequest(c.request());
  onward.cancelled = [peer] { return peer.Gone(); };
  auto answer = client_->Open(std::move(onward));
  if (!answer.ok()) {
    logging::Error(logging::Rag(), "get video subtitle error", "url", url, "err", answer.error());
    http::Err400(c, answer.error());
    return;
  }
  std::shared_ptr<http::ResponseStream> stream = std::move(*answer);
  // A failure of the service keeps its error status, so that the caller does not take the error
  // body for subtitles; every other answer reaches the caller with 200.
  const int status = stream->status() >= 400 ? stream->status() : 200;
  auto first = ReadFirstChunk(*stream);
  if (!first.ok()) {
    // The answer arrived but its body broke off at once: an empty reply is what came.
    logging::Error(logging::Rag(), "get video subtitle error", "url", url, "err", first.error());
    c.String(status, "");
    return;
  }
  RelayAnswer(c, std::move(stream), std::move(*first), status);
}

}  // namespace semsearch::media
