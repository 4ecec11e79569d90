/*
 * Serves the transcription route: the form is bound, the caller's URL must be http or https, the
 * audio is downloaded and piped straight into a streamed multipart upload to the speech endpoint,
 * and the speech answer is relayed. A Deadline shared by download and upload stops both when the
 * upload limit passes, and a PeerWatch cancels both when the caller disconnects. Failures before
 * relaying starts answer 400 with the error text.
 */
#include "media/audio.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "media/form.h"
#include "media/peer_watch.h"
#include "media/relay.h"
#include "media/url.h"

namespace semsearch::media {
namespace {

// A download answering with an error status is read this far for the error text.
constexpr size_t kMaxErrorBody = 1 << 20;

constexpr const char* kSpeechPath = "/v1/audio/transcriptions";
constexpr const char* kSpeechLabel = "asr.";
constexpr const char* kAudioFileName = "audio.mp3";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The download address may carry credentials (user:password@ or a signed query), which must not
// reach the log: both are replaced by "REDACTED".
std::string RedactUrl(std::string_view url) {
  std::string out(url);
  size_t query = out.find_first_of("?#");
  if (query != std::string::npos && out[query] == '?') {
    size_t fragment = out.find('#', query);
    out.replace(query + 1, (fragment == std::string::npos ? out.size() : fragment) - query - 1, "REDACTED");
  }
  size_t authority = out.find("://");
  if (authority != std::string::npos) {
    size_t start = authority + 3;
    size_t end = out.find_first_of("/?#", start);
    // Searching back from the first '/', '?' or '#' after the scheme keeps an '@' in the path or
    // query from being taken as userinfo.
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) out.replace(start, at - start, "REDACTED");
  }
  return out;
}

// Serialises the request for the debug log with the URL redacted; invalid UTF-8 in the fields is
// replaced rather than making dump throw.
std::string Describe(const TranscriptionsReq& req) {
  nlohmann::ordered_json j;
  j["Url"] = RedactUrl(req.Url);
  j["Temperature"] = req.Temperature;
  j["ResponseFormat"] = req.ResponseFormat;
  j["VadFilter"] = req.VadFilter;
  j["Stream"] = req.Stream;
  j["TimestampGranularities"] = req.TimestampGranularities;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads at most `limit` bytes of what is left of `stream`.
Result<std::string> ReadUpTo(http::ResponseStream& stream, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Each read asks only for what still fits under `limit`, so at most `limit` bytes are kept; a
    // zero-byte read is the end of the stream.
    auto n = stream.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

std::string SpeechTranscriptionsUrl() {
  std::string base = Getenv("APP_SPEECH_ADDRESS");
  if (base.empty()) return std::string("https://") + kSpeechLabel + Getenv("KESTROW_BOX_DOMAIN") + kSpeechPath;
  if (base.find("://") == std::string::npos) base = "http://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kSpeechPath;
}

void Deadline::Start(std::chrono::milliseconds limit) {
  // Passed stays false until Start because the stored moment begins at INT64_MAX; the atomic lets
  // another thread poll Passed while this runs.
  at_ns_.store(NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

bool Deadline::Passed() const { return NowNs() >= at_ns_.load(); }

Result<std::unique_ptr<http::ResponseStream>> UploadForTranscription(http::Client& client,
                                                                     const std::string& url,
                                                                     http::BodySource file,
                                                                     const TranscriptionsReq& req,
                                                                     const UploadControl& control) {
  logging::Info(logging::Rag(), "transcriptions...", "url", url);
  auto form = std::make_unique<http::MultipartBody>();
  // The five fields go in this fixed order, before the file part, whatever order the caller sent
  // them in.
  const std::pair<const char*, const std::string*> fields[] = {
      {"temperature", &req.Temperature},
      {"response_format", &req.ResponseFormat},
      {"vad_filter", &req.VadFilter},
      {"stream", &req.Stream},
      {"timestamp_granularities", &req.TimestampGranularities},
  };
  for (const auto& [name, value] : fields) {
    Status st = form->WriteField(name, *value);
    if (!st.ok()) return Error::Wrap("failed to create form field", st.error());
  }
  // A shared deadline lets the download's cancel check see the same limit; it is started here, so
  // the download has no time limit before the upload begins.
  std::shared_ptr<Deadline> deadline =
      control.deadline ? control.deadline : std::make_shared<Deadline>();
  deadline->Start(control.timeout);
  // The file part pulls the audio as the upload sends it; nothing is buffered beyond the two
  // transfers' own read-ahead.
  form->SetStream("file", kAudioFileName,
                  [file = std::move(file), deadline](char* buf, size_t len) -> Result<size_t> {
                    auto n = file(buf, len);
                    if (n.ok()) return n;
                    // A read failure once the limit has passed is reported as a timeout instead of
                    // the download's own error; every failure is logged here.
                    Error err = deadline->Passed()
                                    ? Error("context deadline exceeded", ErrorKind::kTimeout)
                                    : n.error();
                    logging::Error(logging::Rag(), "copy from file error", "file", kAudioFileName,
                                   "err", err);
                    return err;
                  });

  http::Request upload;
  upload.method = "POST";
  upload.url = url;
  upload.headers = {{"Content-Type", form->ContentType()}};
  upload.body_source = form->Source();
  upload.timeout = control.timeout;
  upload.cancelled = control.cancelled;
  auto answer = client.Open(std::move(upload));
  if (!answer.ok()) {
    if (deadline->Passed()) {
      // The limit passed, possibly while the audio was still being fed in.
      return Error("failed to send request: Post " + QuoteText(url) +
                       ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrorKind::kTimeout);
    }
    return Error::Wrap("failed to send request", answer.error());
  }
  // Any status other than 200 becomes an error without the answer's body being read here.
  if ((*answer)->status() != 200) {
    return Error("upload failed with status: " + (*answer)->status_text());
  }
  return std::move(*answer);
}

AudioManager::AudioManager(http::Client& client, AudioOptions options)
    : client_(&client), options_(std::move(options)) {
  if (!options_.speech_url) options_.speech_url = SpeechTranscriptionsUrl;
}

void AudioManager::Register(http::RouteGroup group) const {
  // The route captures a copy of the manager, holding the client pointer and options, so the
  // manager object need not outlive the route; the client must.
  group.POST("/transcriptions", {[self = *this](http::Context& c) { self.Transcriptions(c); }});
}

void AudioManager::Transcriptions(http::Context& c) const {
  TranscriptionsReq req;
  // Only these keys are bound; keys that are absent keep the TranscriptionsReq defaults, and a
  // binding error answers 400.
  Status bound = BindForm(c, {{"url", &req.Url},
                              {"temperature", &req.Temperature},
                              {"response_format", &req.ResponseFormat},
                              {"vad_filter", &req.VadFilter},
                              {"stream", &req.Stream},
                              {"timestamp_granularities", &req.TimestampGranularities}});
  if (!bound.ok()) {
    http::Err400(c, bound.error());
    return;
  }
  logging::Debug(logging::Rag(), "transcription info", "req", Describe(req));

  // A URL that cannot be parsed fails here with the parser's message; an empty one yields an empty
  // scheme and is refused below.
  auto scheme = ParseUrlScheme(req.Url);
  if (!scheme.ok()) {
    http::Err400(c, scheme.error());
    return;
  }
  // Only the web: a caller must not make this service read local files or speak other protocols
  // (the client refuses other schemes on redirects too).
  if (*scheme != "http" && *scheme != "https") {
    http::Err400(c, Error("Get " + QuoteText(req.Url) + ": unsupported protocol scheme " +
                              QuoteText(*scheme),
                          ErrorKind::kInvalidArgument));
    return;
  }

  const PeerWatch peer = PeerWatch::ForRequest(c.request());
  // Not started yet, so until the upload starts it the download's cancel check only tracks whether
  // the caller is still there.
  auto deadline = std::make_shared<Deadline>();
  http::Request get = http::Request::Get(WireUrl(req.Url));
  // No time limit of its own; it ends with the upload's limit or when the caller goes away.
  get.cancelled = [peer, deadline] { return peer.Gone() || deadline->Passed(); };
  auto download = client_->Open(std::move(get));
  if (!download.ok()) {
    http::Err400(c, download.error());
    return;
  }
  // A non-200 download answers 400 with up to 1 MiB of its body; if reading that body fails, the
  // body part of the text is left empty.
  if ((*download)->status() != 200) {
    auto body = ReadUpTo(**download, kMaxErrorBody);
    http::Err400(c, Error("unexpected status: code: " + std::to_string((*download)->status()) +
                          ", body: " + (body.ok() ? *body : std::string())));
    return;
  }

  // Shared so the copyable body source can keep the download stream alive for as long as the
  // upload reads from it.
  std::shared_ptr<http::ResponseStream> audio = std::move(*download);
  UploadControl control;
  control.timeout = options_.upload_timeout;
  control.deadline = deadline;
  control.cancelled = [peer] { return peer.Gone(); };
  auto answer = UploadForTranscription(
      *client_, options_.speech_url(),
      [audio](char* buf, size_t len) { return audio->Read(buf, len); }, req, control);
  if (!answer.ok()) {
    http::Err400(c, answer.error());
    return;
  }
  std::shared_ptr<http::ResponseStream> stream = std::move(*answer);
  // The first chunk is read before anything is sent to the caller, so a failure up to this point
  // still answers 400 instead of a broken 200.
  auto first = ReadFirstChunk(*stream);
  if (!first.ok()) {
    http::Err400(c, first.error());
    return;
  }
  RelayAnswer(c, std::move(stream), std::move(*first));
}

}  // namespace semsearch::media
