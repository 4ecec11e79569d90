// The video endpoints: keyframes and captions, subtitles from sidecar files, and the
// transcription stand-in.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/strings.h"
#include "core/temp_dir.h"
#include "embedder.h"
#include "handler_util.h"
#include "model_server.h"

namespace semsearch::devstack {
namespace {

using namespace std::chrono_literals;

// "12.5" for 12.5, "3" for 3.0: up to three decimals, no trailing zeros.
std::string SecondsText(double t) {
  // Formats with three decimals, then strips trailing zeros: 12.500 becomes "12.5".
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", t);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Removes the point left behind when every decimal was zero, so 3.000 becomes "3".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Rounds to whole milliseconds first so carries come out right: 3725.9996 s becomes 3726000 ms,
// which prints as "01:02:06,000".
std::string Timestamp(double t, char fraction_sep) {
  long ms = std::lround(t * 1000);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02ld:%02ld:%02ld%c%03ld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, fraction_sep, ms % 1000);
  return buf;
}

}  // namespace

namespace fs = std::filesystem;
using namespace internal;

// Reads SRT-style cues. A line containing "-->" opens a cue, the non-blank lines after it are
// joined by single spaces, and a blank line closes it. Cue numbers and any text outside a cue are
// ignored.
std::vector<Cue> ParseSrt(const std::string& srt) {
  std::vector<Cue> cues;
  std::istringstream in(srt);
  std::string line;
  auto parse_time = [](const std::string& s, double& out) {
    int h, m, sec, ms;
    // %*[,.] accepts a comma or a dot before the milliseconds, so "00:01:02,500" and
    // "00:01:02.500" both read as 62.5.
    if (std::sscanf(s.c_str(), "%d:%d:%d%*[,.]%d", &h, &m, &sec, &ms) != 4) return false;
    out = h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
    return true;
  };
  Cue cue;
  bool in_cue = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto arrow = line.find("-->");
    if (arrow != std::string::npos) {
      // A new timing line closes the open cue even when no blank line came before it.
      if (in_cue && !cue.text.empty()) cues.push_back(cue);
      cue = Cue();
      // If either time fails to parse, in_cue stays false, and the text lines are skipped until
      // the next arrow.
      in_cue = parse_time(Trim(line.substr(0, arrow)), cue.start) &&
               parse_time(Trim(line.substr(arrow + 3)), cue.end);
      continue;
    }
    if (!in_cue) continue;
    if (Trim(line).empty()) {
      // Cues without text are dropped.
      if (!cue.text.empty()) cues.push_back(cue);
      cue = Cue();
      in_cue = false;
      continue;
    }
    cue.text += (cue.text.empty() ? "" : " ") + Trim(line);
  }
  // Keeps a final cue when the input ends without a blank line.
  if (in_cue && !cue.text.empty()) cues.push_back(cue);
  return cues;
}

// Looks beside the video for the name with its extension replaced by ".srt", then for the name
// with ".srt" appended. Returns the first candidate that opens as a regular file, or an empty
// string.
std::string ReadSidecarSrt(const std::string& video) {
  fs::path given(video);
  // realpath allocates with malloc, hence free as the deleter. A bare file name has an empty
  // parent, realpath fails on it, and the result is "".
  std::unique_ptr<char, decltype(&free)> dir(::realpath(given.parent_path().c_str(), nullptr), &free);
  if (!dir) return "";
  fs::path replaced = given.filename();
  replaced.replace_extension(".srt");
  for (const std::string& name : {replaced.string(), given.filename().string() + ".srt"}) {
    std::string path = std::string(dir.get()) + "/" + name;
    // O_NOFOLLOW: a sidecar that is a link (possibly to a file elsewhere) is not read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    std::string text;
    // fstat runs on the open descriptor, so the file that is checked is the file that is read. st
    // starts zeroed, so a failed fstat counts as not regular.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[65536];
      ssize_t n;
      // The limit is checked before each read, so text can pass kMaxTextBytes by less than one 64
      // KiB buffer.
      while (text.size() < kMaxTextBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    // A regular file ends the search even when it is empty; anything else falls through to the
    // next name.
    if (S_ISREG(st.st_mode)) return text;
  }
  return "";
}

// Asks ffprobe for the container duration in seconds, printed as a bare number. Returns -1 when
// the run fails, does not succeed, or runs past 30 s.
double ModelServer::Duration(const std::string& path) const {
  ProcessOptions p;
  p.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
            "default=noprint_wrappers=1:nokey=1", path};
  p.timeout = 30s;
  auto run = runner_.Run(p);
  if (!run.ok() || !run->Succeeded()) return -1;
  try {
    // Output that does not start with a number, such as "N/A", throws, and the result is -1.
    return std::stod(Trim(run->out));
  } catch (const std::exception&) {
    return -1;
  }
}

void ModelServer::ProcessVideo(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string path = StringField(body, "path");
  bool nul_text = false;
  if (Misbehave(path, res, &nul_text)) return;
  std::error_code ec;
  // A missing file answers 500 here, while VideoSubtitle answers 404.
  if (!fs::is_regular_file(path, ec)) return Fail(res, 500, "no such file: " + path);

  // Keyframe times: evenly spread, each with a fraction so that it names a second and the
  // milliseconds within it.
  double duration = Duration(path);
  std::vector<double> times;
  if (duration > 0) {
    // Aims for about one keyframe per two seconds, with at least 1 and at most max_keyframes; 9.0
    // s gives n = 4 and step 2.25.
    int n = std::clamp(static_cast<int>(duration / 2), 1, options_.max_keyframes);
    double step = duration / n;
    for (int i = 0; i < n; ++i) {
      // Each time sits half a step into its slice, at most 0.5 s, rounded to milliseconds; step
      // 2.25 gives 0.5, 2.75, 5.0 and 7.25.
      double t = std::round((i * step + std::min(0.5, step / 2)) * 1000) / 1000;
      // 5.0 becomes 5.001, so every key printed by SecondsText carries a fraction.
      if (std::lround(t * 1000) % 1000 == 0) t += 0.001;
      times.push_back(t);
    }
  } else {
    // With no usable duration, one time is used, no frame is extracted, and the caption is built
    // from the name alone.
    times.push_back(0.5);
  }

  // Each distinct path string gets its own cache directory. Creation errors go into ec; a frame
  // that fails to be written is caught by the exists check below.
  const std::string dir = (fs::path(options_.frame_cache) / Md5Hex(path)).string();
  fs::create_directories(dir, ec);
  const std::string name = NameWords(path);
  ordered_json keyframes = ordered_json::object();
  ordered_json captions = ordered_json::object();
  for (double t : times) {
    long ms = std::lround(t * 1000);
    // 2.75 s gives frame_2_750.jpg.
    std::string frame = dir + "/frame_" + std::to_string(ms / 1000) + "_" +
                        std::to_string(ms % 1000) + ".jpg";
    std::string caption = name + " scene at " + SecondsText(t) + " seconds";
    if (duration > 0) {
      ProcessOptions p;
      p.argv = {"ffmpeg", "-v", "error", "-y", "-ss", SecondsText(t), "-i", path,
                "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", frame};
      p.timeout = 60s;
      auto run = runner_.Run(p);
      // A failed extraction drops this time completely: it gets no keyframe and no caption.
      if (!run.ok() || !run->Succeeded() || !fs::exists(frame, ec)) continue;
      std::string seen;
      if (options_.frame_ocr) {
        // When frame OCR is on, the recognised lines are joined with spaces and added to the
        // caption.
        for (const auto& line : Ocr(frame)) seen += (seen.empty() ? "" : " ") + line.text;
      }
      if (!seen.empty()) caption += ", showing " + seen;
    }
    // Both maps use the same key, so each embedding lines up with its caption. The embedding is
    // taken from the plain caption even when WithNul alters the returned one.
    const std::string key = SecondsText(t);
    keyframes[key] = Vector(Embed(caption, kImageDims));
    captions[key] = nul_text ? WithNul(caption) : caption;
  }

  ordered_json transcriptions = ordered_json::array();
  if (std::string srt = ReadSidecarSrt(path); !srt.empty()) {
    {
      for (const auto& cue : ParseSrt(srt)) {
        ordered_json t;
        t["text"] = nul_text ? WithNul(cue.text) : cue.text;
        t["start"] = cue.start;
        t["end"] = cue.end;
        // Subtitle cues are returned with empty embeddings.
        t["embedding"] = json::array();
        transcriptions.push_back(t);
      }
    }
  }
  ordered_json out;
  out["path"] = path;
  out["transcriptions"] = transcriptions;
  out["keyframe_embeddings"] = keyframes;
  out["keyframe_embeddings2"] = captions;
  // The replace handler substitutes invalid UTF-8 in captions or subtitles instead of throwing
  // during the dump.
  res.set_content(out.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  "application/json");
}

void ModelServer::VideoSubtitle(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string path = StringField(body, "path");
  // format is matched without regard to case. "json" and "vtt" are recognised, and anything else,
  // including an empty value, yields SRT.
  std::string format = Lower(StringField(body, "format"));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Fail(res, 404, "no such file: " + path);
  // A video without a sidecar has no cues, so the reply is an empty segment list, a bare WEBVTT
  // header or empty SRT.
  std::vector<Cue> cues = ParseSrt(ReadSidecarSrt(path));
  if (format == "json") {
    json segments = json::array();
    for (const auto& c : cues) segments.push_back({{"start", c.start}, {"end", c.end}, {"text", c.text}});
    return Reply(res, json{{"path", path}, {"segments", segments}});
  }
  std::string out = format == "vtt" ? "WEBVTT\n\n" : "";
  int n = 0;
  for (const auto& c : cues) {
    if (format == "vtt") {
      // VTT uses dots and no cue numbers; SRT numbers cues from 1 and uses commas.
      out += Timestamp(c.start, '.') + " --> " + Timestamp(c.end, '.') + "\n" + c.text + "\n\n";
    } else {
      out += std::to_string(++n) + "\n" + Timestamp(c.start, ',') + " --> " +
             Timestamp(c.end, ',') + "\n" + c.text + "\n\n";
    }
  }
  res.set_content(out, format == "vtt" ? "text/vtt" : "application/x-subrip");
}

void ModelServer::Transcriptions(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_file("file")) return Fail(res, 400, "missing form file \"file\"");
  const auto& file = req.get_file_value("file");
  // Reads other multipart parts by name as text, using the fallback when a part is absent.
  auto field = [&req](const char* name, const char* fallback) {
    return req.has_file(name) ? req.get_file_value(name).content : std::string(fallback);
  };
  double duration = -1;
  {
    // The upload is written to a temporary file only so that ffprobe can measure it; the
    // directory's scope ends before the reply is built.
    TempDir tmp("semsearch-models-");
    if (tmp.ok()) {
      std::string path = tmp.path() + "/audio";
      std::ofstream(path, std::ios::binary)
          .write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      duration = Duration(path);
    }
  }
  // An unknown duration, from a failed temp dir or a failed probe, is reported as 0.
  if (duration < 0) duration = 0;
  // The stand-in recognises no speech; it tells what it received.
  std::string text = "stand-in transcription of " + file.filename + " (" +
                     std::to_string(file.content.size()) + " bytes)";
  ordered_json segment;
  segment["id"] = 0;
  segment["start"] = 0.0;
  segment["end"] = duration;
  segment["text"] = text;
  ordered_json out;
  out["task"] = "transcribe";
  out["language"] = "en";
  out["duration"] = duration;
  out["text"] = text;
  out["segments"] = ordered_json::array({segment});
  // These request parameters are echoed back as strings, empty when they were not sent.
  out["temperature"] = field("temperature", "");
  out["response_format"] = field("response_format", "");
  out["vad_filter"] = field("vad_filter", "");
  out["timestamp_granularities"] = field("timestamp_granularities", "");
  // Only the exact value "true" selects streaming, which sends the segment, the full object and
  // then [DONE] as server-sent events.
  if (field("stream", "false") == "true") {
    std::string events = "data: " + segment.dump() + "\n\n" + "data: " + out.dump() + "\n\n" +
                         "data: [DONE]\n\n";
    res.set_content(events, "text/event-stream");
    return;
  }
  res.set_content(out.dump(), "application/json");
}

}  // namespace semsearch::devstack
