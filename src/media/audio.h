// POST /v1/audio/transcriptions: the audio at a caller-given http(s) URL is downloaded and streamed
// on, as it arrives, as a multipart upload to the home server's speech-recognition service; the
// service's answer is passed back as it arrives. The audio is never stored or held whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_client.h"
#include "http/router.h"

namespace semsearch::media {

// The transcription form, with the values used when a key is absent. The five values after `Url`
// are passed on as they are.
struct TranscriptionsReq {
  std::string Url;
  std::string Temperature = "0.0";
  std::string ResponseFormat = "verbose_json";
  std::string VadFilter = "true";
  std::string Stream = "true";
  std::string TimestampGranularities = "segment";
};

// The speech-recognition endpoint, read from the environment at each call:
// "https://asr.<KESTROW_BOX_DOMAIN>/v1/audio/transcriptions". For development the variable
// APP_SPEECH_ADDRESS replaces the base: a URL such as "http://127.0.0.1:9000", or a bare
// "host:port" meaning plain http.
std::string SpeechTranscriptionsUrl();

// When an upload exchange must be over. Shared with the download feeding the upload, so that a
// stalled download is cut off at the same moment.
class Deadline {
 public:
  // Starts the limit now.
  void Start(std::chrono::milliseconds limit);
  bool Passed() const;

 private:
  std::atomic<int64_t> at_ns_{INT64_MAX};
};

struct UploadControl {
  // For the whole exchange: sending, the answer, and passing the answer on.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  // Started when the upload begins; may be shared with the download. nullptr: a private one.
  std::shared_ptr<Deadline> deadline;
  // Polled during the exchange; true aborts it (the caller went away).
  std::function<bool()> cancelled;
};

// Uploads the audio pulled from `file` with the fields of `req` to the speech endpoint `url`:
// fields "temperature", "response_format", "vad_filter", "stream", "timestamp_granularities",
// then the part "file" named "audio.mp3", sent while it is read. Returns the answer, still to be
// read, when its status is 200; otherwise "failed to send request: …" or
// "upload failed with status: <code> <reason>".
Result<std::unique_ptr<http::ResponseStream>> UploadForTranscription(http::Client& client,
                                                                     const std::string& url,
                                                                     http::BodySource file,
                                                                     const TranscriptionsReq& req,
                                                                     const UploadControl& control);

struct AudioOptions {
  // The speech endpoint for each request; nullptr: SpeechTranscriptionsUrl.
  std::function<std::string()> speech_url;
  std::chrono::milliseconds upload_timeout = std::chrono::minutes(30);
};

class AudioManager {
 public:
  // `client` must outlive the routes.
  explicit AudioManager(http::Client& client, AudioOptions options = {});

  // Adds POST "/transcriptions" to `group` (no identity middleware needed).
  void Register(http::RouteGroup group) const;

  void Transcriptions(http::Context& c) const;

 private:
  http::Client* client_;
  AudioOptions options_;
};

}  // namespace semsearch::media
