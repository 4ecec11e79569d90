// The stand-in model services on one cpp-httplib server: text chunk-and-embed, video-RAG
// (images, videos, query texts, subtitles), OCR, OpenAI-style "bge-m3" embeddings, reranker,
// keyword cut and speech transcription. Embeddings come from embedder.h; OCR, PDF/office text
// and keyframes use tesseract, pdftotext, libreoffice and ffmpeg when they are installed.
//
// A development tool bound to loopback: like the real services it opens any path it is sent.
// Sidecar subtitle files are read only from the video's own directory, never through a link.
//
// Misbehaviour on purpose, for tests: a document, image or video whose file name contains one of
// these words gets a broken answer from the endpoint that reads it (/process_text,
// /embed_images, /process_video, /ocr):
//   standin-error-bytes  status 500 with a body holding invalid UTF-8 and a NUL byte
//   standin-bad-json     status 200 with a body that is not JSON (invalid UTF-8, a NUL byte)
//   standin-nul-text     a normal answer whose texts carry a NUL character and a C1 control
//   standin-hang         no answer until the client gives up (at most hang_limit)
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace semsearch::devstack {

struct ModelServerOptions {
  // Where keyframe images are written: <frame_cache>/<md5 of the video path>/frame_<s>_<ms>.jpg.
  std::string frame_cache = "/kstapp/var/videorag/";
  // At most this many keyframes per video.
  int max_keyframes = 30;
  // Read the text in each keyframe (tesseract) into its caption; slow, so off by default.
  bool frame_ocr = false;
  // How long a "standin-hang" request is held before it is answered after all.
  std::chrono::milliseconds hang_limit{std::chrono::seconds(30)};
};

// A text split into chunks, each with the page it starts on (0 for texts without pages).
struct Chunk {
  std::string text;
  int64_t page = 0;
};

// Splits `pages` into chunks of at most `size` characters (code points) that overlap by about
// `overlap` characters, breaking at white space where it can. Chunks never span pages.
std::vector<Chunk> SplitText(const std::vector<std::string>& pages, int size, int overlap);

// One subtitle cue of an .srt file.
struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
};
std::vector<Cue> ParseSrt(const std::string& srt);

// The text of a video's sidecar subtitle file ("<name>.srt" or "<name>.<ext>.srt" in the video's
// resolved directory), "" when there is none. A sidecar that is a link, or not a regular file, is
// not read.
std::string ReadSidecarSrt(const std::string& video);

class ModelServer {
 public:
  ModelServer(ModelServerOptions options, const ProcessRunner& runner);

  // Adds every endpoint to `server`.
  void Register(httplib::Server& server);

  // The text of a document: pages of a PDF or office file, or the file as plain text.
  Result<std::vector<std::string>> ExtractText(const std::string& path) const;
  // OCR lines of an image file (empty without tesseract).
  struct OcrLine {
    std::string text;
    double confidence = 0;
    std::array<int64_t, 4> box{};  // left, top, right, bottom
  };
  std::vector<OcrLine> Ocr(const std::string& path) const;
  // Words describing an image: its OCR text and the words of its file name.
  std::string DescribeImage(const std::string& path);

 private:
  void ProcessText(const httplib::Request& req, httplib::Response& res);
  void EmbedImages(const httplib::Request& req, httplib::Response& res);
  void EmbedTexts(const httplib::Request& req, httplib::Response& res);
  void ProcessVideo(const httplib::Request& req, httplib::Response& res);
  void OcrUpload(const httplib::Request& req, httplib::Response& res);
  void Embeddings(const httplib::Request& req, httplib::Response& res);
  void Rerank(const httplib::Request& req, httplib::Response& res);
  void Keyword(const httplib::Request& req, httplib::Response& res);
  void VideoSubtitle(const httplib::Request& req, httplib::Response& res);
  void Transcriptions(const httplib::Request& req, httplib::Response& res);

  double Duration(const std::string& path) const;
  // Answers `res` the broken way the file name asks for; false when it asks for none. A
  // "standin-nul-text" file is answered normally and reports itself through `nul_text`.
  bool Misbehave(const std::string& path, httplib::Response& res, bool* nul_text = nullptr) const;

  ModelServerOptions options_;
  const ProcessRunner& runner_;
  std::mutex mu_;  // guards describe_cache_
  // Image path -> (modification time and size, description), so repeated embeddings of the same
  // file skip OCR.
  std::map<std::string, std::pair<std::string, std::string>> describe_cache_;
};

}  // namespace semsearch::devstack
