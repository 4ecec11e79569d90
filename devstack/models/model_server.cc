#include "model_server.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "embedder.h"

namespace semsearch::devstack {
namespace {

namespace fs = std::filesystem;
// Replies keep their keys in the order written.
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr size_t kMaxTextBytes = 64 << 20;

const std::set<std::string> kOfficeExtensions = {
    ".doc", ".docm", ".docx", ".dot", ".dotx", ".fodp", ".fods", ".fodt", ".hwp", ".key",
    ".numbers", ".odp", ".ods", ".odt", ".pages", ".ppt", ".pptm", ".pptx", ".rtf",
    ".xls", ".xlsx"};

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "semsearch-models-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxTextBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  // Grows with what is read: a buffer of the whole limit up front would be cleared (64 MiB) for
  // every small file.
  std::string data;
  char buf[64 * 1024];
  while (data.size() < limit && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  return data;
}

// Float vectors as JSON numbers in their shortest float form (not as widened doubles).
json Vector(const std::vector<float>& v) {
  json arr = json::array();
  char buf[32];
  for (float x : v) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), x);
    *end = '\0';
    arr.push_back(std::strtod(buf, nullptr));
  }
  return arr;
}

void Reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& detail) {
  Reply(res, json{{"detail", detail}}, status);
}

// Parses the request body as a JSON object; answers 400 and returns false when it is not one.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json& out) {
  try {
    out = json::parse(req.body);
  } catch (const json::exception& e) {
    Fail(res, 400, std::string("invalid JSON: ") + e.what());
    return false;
  }
  if (!out.is_object()) {
    Fail(res, 400, "the body must be a JSON object");
    return false;
  }
  return true;
}

std::vector<std::string> StringList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Code point boundaries of a UTF-8 string (byte offsets, plus the end).
std::vector<size_t> CodePointOffsets(const std::string& s) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(s.size());
  return offsets;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// "12.5" for 12.5, "3" for 3.0: up to three decimals, no trailing zeros.
std::string SecondsText(double t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", t);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Timestamp(double t, char fraction_sep) {
  long ms = std::lround(t * 1000);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02ld:%02ld:%02ld%c%03ld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, fraction_sep, ms % 1000);
  return buf;
}

// The words of a file name without its extension ("beach-holiday_2024.mp4" -> "beach holiday 2024").
std::string NameWords(const std::string& path) {
  std::string stem = fs::path(path).stem().string();
  std::string out;
  for (const auto& w : Words(stem)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Texts of a "standin-nul-text" answer carry these: a NUL character and U+0085.
constexpr char kNulTail[] = " \0nul\xC2\x85tail";

std::string WithNul(const std::string& text) { return text + std::string(kNulTail, sizeof(kNulTail) - 1); }

}  // namespace

std::vector<Chunk> SplitText(const std::vector<std::string>& pages, int size, int overlap) {
  std::vector<Chunk> chunks;
  if (size <= 0) size = 1024;
  if (overlap < 0 || overlap >= size) overlap = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    const std::string& text = pages[page];
    std::vector<size_t> cps = CodePointOffsets(text);
    const size_t n = cps.size() - 1;  // code points
    size_t start = 0;
    while (start < n) {
      size_t end = std::min(n, start + static_cast<size_t>(size));
      if (end < n) {
        // Break at the last white space in the second half of the window, if there is one.
        for (size_t k = end; k > start + static_cast<size_t>(size) / 2; --k) {
          if (IsSpace(text[cps[k]])) {
            end = k;
            break;
          }
        }
      }
      std::string piece = Trim(text.substr(cps[start], cps[end] - cps[start]));
      if (!piece.empty()) chunks.push_back({piece, static_cast<int64_t>(page)});
      if (end >= n) break;
      size_t next = end > static_cast<size_t>(overlap) ? end - static_cast<size_t>(overlap) : 0;
      // Start the overlap at a word boundary, and always move forward.
      size_t word_start = next;
      while (word_start < end && word_start > start && !IsSpace(text[cps[word_start - 1]])) {
        ++word_start;
      }
      if (word_start < end) next = word_start;  // text without blanks overlaps mid-word
      start = next > start ? next : end;
    }
  }
  return chunks;
}

std::vector<Cue> ParseSrt(const std::string& srt) {
  std::vector<Cue> cues;
  std::istringstream in(srt);
  std::string line;
  auto parse_time = [](const std::string& s, double& out) {
    int h, m, sec, ms;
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
      if (in_cue && !cue.text.empty()) cues.push_back(cue);
      cue = Cue();
      in_cue = parse_time(Trim(line.substr(0, arrow)), cue.start) &&
               parse_time(Trim(line.substr(arrow + 3)), cue.end);
      continue;
    }
    if (!in_cue) continue;
    if (Trim(line).empty()) {
      if (!cue.text.empty()) cues.push_back(cue);
      cue = Cue();
      in_cue = false;
      continue;
    }
    cue.text += (cue.text.empty() ? "" : " ") + Trim(line);
  }
  if (in_cue && !cue.text.empty()) cues.push_back(cue);
  return cues;
}

std::string ReadSidecarSrt(const std::string& video) {
  fs::path given(video);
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
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[65536];
      ssize_t n;
      while (text.size() < kMaxTextBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    if (S_ISREG(st.st_mode)) return text;
  }
  return "";
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

ModelServer::ModelServer(ModelServerOptions options, const ProcessRunner& runner)
    : options_(std::move(options)), runner_(runner) {}

void ModelServer::Register(httplib::Server& server) {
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

Result<std::vector<std::string>> ModelServer::ExtractText(const std::string& path) const {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Error("no such file: " + path);
  std::string ext = Lower(fs::path(path).extension().string());
  std::string pdf = path;
  TempDir tmp;
  if (kOfficeExtensions.count(ext)) {
    // Office files become a PDF first, so their pages are kept.
    if (tmp.path().empty()) return Error("cannot create a temporary directory");
    ProcessOptions lo;
    lo.argv = {"libreoffice", "-env:UserInstallation=file://" + tmp.path() + "/profile",
               "--headless", "--convert-to", "pdf", "--outdir", tmp.path(), path};
    lo.extra_env = {"HOME=" + tmp.path()};
    lo.timeout = 180s;
    auto run = runner_.Run(lo);
    if (!run.ok()) return Error("libreoffice is not available: " + run.error().message());
    pdf = tmp.path() + "/" + fs::path(path).stem().string() + ".pdf";
    if (!run->Succeeded() || !fs::exists(pdf, ec)) {
      return Error("libreoffice could not convert " + path + ": " + run->err);
    }
    ext = ".pdf";
  }
  if (ext == ".pdf") {
    ProcessOptions p;
    p.argv = {"pdftotext", "-enc", "UTF-8", pdf, "-"};
    p.timeout = 120s;
    p.max_output_bytes = kMaxTextBytes;
    auto run = runner_.Run(p);
    if (!run.ok()) return Error("pdftotext is not available: " + run.error().message());
    if (!run->Succeeded()) return Error("pdftotext failed: " + run->err);
    std::vector<std::string> pages;
    std::string page;
    for (char c : run->out) {
      if (c == '\f') {
        pages.push_back(page);
        page.clear();
      } else {
        page += c;
      }
    }
    if (!Trim(page).empty()) pages.push_back(page);
    return pages;
  }
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return std::vector<std::string>{*text};
}

std::vector<ModelServer::OcrLine> ModelServer::Ocr(const std::string& path) const {
  ProcessOptions p;
  p.argv = {"tesseract", path, "stdout", "tsv"};
  p.timeout = 60s;
  auto run = runner_.Run(p);
  std::vector<OcrLine> lines;
  if (!run.ok() || !run->Succeeded()) return lines;
  // Columns: level page block par line word left top width height conf text.
  std::map<std::tuple<int, int, int, int>, size_t> index;
  std::map<size_t, std::pair<double, int>> conf;  // line -> (sum, words)
  std::istringstream in(run->out);
  std::string row;
  std::getline(in, row);  // header
  while (std::getline(in, row)) {
    std::vector<std::string> cols;
    std::string col;
    std::istringstream r(row);
    while (std::getline(r, col, '\t')) cols.push_back(col);
    if (cols.size() < 12 || cols[0] != "5") continue;
    std::string word = Trim(cols[11]);
    if (word.empty()) continue;
    auto key = std::make_tuple(std::stoi(cols[1]), std::stoi(cols[2]), std::stoi(cols[3]),
                               std::stoi(cols[4]));
    int64_t left = std::stoll(cols[6]), top = std::stoll(cols[7]);
    int64_t right = left + std::stoll(cols[8]), bottom = top + std::stoll(cols[9]);
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, lines.size()).first;
      lines.push_back({word, 0, {left, top, right, bottom}});
    } else {
      OcrLine& line = lines[it->second];
      line.text += " " + word;
      line.box = {std::min(line.box[0], left), std::min(line.box[1], top),
                  std::max(line.box[2], right), std::max(line.box[3], bottom)};
    }
    auto& c = conf[it->second];
    c.first += std::max(0.0, std::stod(cols[10]));
    c.second += 1;
  }
  for (auto& [i, c] : conf) lines[i].confidence = c.first / c.second / 100.0;
  return lines;
}

std::string ModelServer::DescribeImage(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  auto mtime = fs::last_write_time(path, ec);
  std::string stamp = std::to_string(size) + ":" +
                      std::to_string(mtime.time_since_epoch().count());
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = describe_cache_.find(path);
    if (it != describe_cache_.end() && it->second.first == stamp) return it->second.second;
  }
  std::string text = NameWords(path);
  for (const auto& line : Ocr(path)) text += " " + line.text;
  std::lock_guard<std::mutex> lock(mu_);
  describe_cache_[path] = {stamp, text};
  return text;
}

void ModelServer::ProcessText(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string text = StringField(body, "text");
  std::string path = StringField(body, "file_path");
  bool nul_text = false;
  if (Misbehave(path, res, &nul_text)) return;
  int size = body.value("chunk_size", 1024);
  int overlap = body.value("chunk_overlap", 50);
  std::vector<std::string> pages;
  if (!text.empty()) {
    pages = {text};
  } else {
    auto extracted = ExtractText(path);
    if (!extracted.ok()) return Fail(res, 500, extracted.error().message());
    pages = std::move(*extracted);
  }
  json out = json::array();
  int64_t index = 0;
  for (const auto& chunk : SplitText(pages, size, overlap)) {
    ordered_json c;
    c["index"] = index++;
    c["text"] = nul_text ? WithNul(chunk.text) : chunk.text;
    c["embedding"] = Vector(Embed(chunk.text, kTextDims));
    c["metadata"] = {{"page_idx", chunk.page}, {"source", path}};
    out.push_back(c);
  }
  Reply(res, out);
}

void ModelServer::EmbedImages(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  json out = json::object();
  for (const auto& path : StringList(body, "file_paths")) {
    if (Misbehave(path, res)) return;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Fail(res, 500, "no such file: " + path);
    out[path] = Vector(Embed(DescribeImage(path), kImageDims));
  }
  Reply(res, out);
}

void ModelServer::EmbedTexts(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  json out = json::object();
  for (const auto& text : StringList(body, "texts")) out[text] = Vector(Embed(text, kImageDims));
  Reply(res, out);
}

bool ModelServer::Misbehave(const std::string& path, httplib::Response& res, bool* nul_text) const {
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
  if (nul_text != nullptr) *nul_text = name.find("standin-nul-text") != std::string::npos;
  return false;
}

double ModelServer::Duration(const std::string& path) const {
  ProcessOptions p;
  p.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
            "default=noprint_wrappers=1:nokey=1", path};
  p.timeout = 30s;
  auto run = runner_.Run(p);
  if (!run.ok() || !run->Succeeded()) return -1;
  try {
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
  if (!fs::is_regular_file(path, ec)) return Fail(res, 500, "no such file: " + path);

  // Keyframe times: evenly spread, each with a fraction so that it names a second and the
  // milliseconds within it.
  double duration = Duration(path);
  std::vector<double> times;
  if (duration > 0) {
    int n = std::clamp(static_cast<int>(duration / 2), 1, options_.max_keyframes);
    double step = duration / n;
    for (int i = 0; i < n; ++i) {
      double t = std::round((i * step + std::min(0.5, step / 2)) * 1000) / 1000;
      if (std::lround(t * 1000) % 1000 == 0) t += 0.001;
      times.push_back(t);
    }
  } else {
    times.push_back(0.5);
  }

  const std::string dir = (fs::path(options_.frame_cache) / Md5Hex(path)).string();
  fs::create_directories(dir, ec);
  const std::string name = NameWords(path);
  ordered_json keyframes = ordered_json::object();
  ordered_json captions = ordered_json::object();
  for (double t : times) {
    long ms = std::lround(t * 1000);
    std::string frame = dir + "/frame_" + std::to_string(ms / 1000) + "_" +
                        std::to_string(ms % 1000) + ".jpg";
    std::string caption = name + " scene at " + SecondsText(t) + " seconds";
    if (duration > 0) {
      ProcessOptions p;
      p.argv = {"ffmpeg", "-v", "error", "-y", "-ss", SecondsText(t), "-i", path,
                "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", frame};
      p.timeout = 60s;
      auto run = runner_.Run(p);
      if (!run.ok() || !run->Succeeded() || !fs::exists(frame, ec)) continue;
      std::string seen;
      if (options_.frame_ocr) {
        for (const auto& line : Ocr(frame)) seen += (seen.empty() ? "" : " ") + line.text;
      }
      if (!seen.empty()) caption += ", showing " + seen;
    }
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
  res.set_content(out.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  "application/json");
}

void ModelServer::OcrUpload(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_file("file")) return Fail(res, 400, "missing form file \"file\"");
  const auto& file = req.get_file_value("file");
  bool nul_text = false;
  if (Misbehave(file.filename, res, &nul_text)) return;
  TempDir tmp;
  if (tmp.path().empty()) return Fail(res, 500, "cannot create a temporary directory");
  std::string ext = fs::path(file.filename).extension().string();
  std::string path = tmp.path() + "/upload" + (ext.size() <= 8 ? ext : "");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
  }
  json results = json::array();
  auto lines = Ocr(path);
  if (nul_text) lines.push_back({"stand-in line", 0.5, {0, 0, 1, 1}});
  for (const auto& line : lines) {
    results.push_back({{"text", nul_text ? WithNul(line.text) : line.text},
                       {"confidence", line.confidence},
                       {"bbox", json::array({json(line.box)})}});
  }
  Reply(res, json{{"results", results}});
}

void ModelServer::Embeddings(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::vector<std::string> inputs;
  auto input = body.find("input");
  if (input != body.end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else {
    inputs = StringList(body, "input");
  }
  json data = json::array();
  int64_t tokens = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    tokens += static_cast<int64_t>(Words(inputs[i]).size());
    ordered_json d;
    d["object"] = "embedding";
    d["embedding"] = Vector(Embed(inputs[i], kTextDims));
    d["index"] = i;
    data.push_back(d);
  }
  ordered_json out;
  out["object"] = "list";
  out["data"] = data;
  out["model"] = "bge-m3";
  out["usage"] = {{"prompt_tokens", tokens}, {"total_tokens", tokens}};
  res.set_content(out.dump(), "application/json");
}

void ModelServer::Rerank(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string query = StringField(body, "query");
  std::vector<std::string> docs = StringList(body, "documents");
  size_t top_n = docs.size();
  if (auto it = body.find("top_n"); it != body.end() && it->is_number_integer()) {
    top_n = std::min(top_n, static_cast<size_t>(std::max<int64_t>(0, it->get<int64_t>())));
  }
  auto q = Embed(query, kTextDims);
  std::vector<std::pair<float, size_t>> scored;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Above the shared baseline, stretched to [0, 1].
    float cos = Cosine(q, Embed(docs[i], kTextDims));
    float score = std::clamp((cos - kBaseline) / (1 - kBaseline), 0.0f, 1.0f);
    scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json results = json::array();
  for (size_t k = 0; k < top_n; ++k) {
    auto [score, i] = scored[k];
    results.push_back(
        {{"index", i}, {"document", {{"text", docs[i]}}}, {"relevance_score", score}});
  }
  Reply(res, json{{"model", "bge-reranker-v2-m3"}, {"results", results}});
}

void ModelServer::Keyword(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (auto& w : Words(StringField(body, "text"))) {
    if (seen.insert(w).second) words.push_back(w);
  }
  Reply(res, json{{"words", words}});
}

void ModelServer::VideoSubtitle(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string path = StringField(body, "path");
  std::string format = Lower(StringField(body, "format"));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Fail(res, 404, "no such file: " + path);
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
  auto field = [&req](const char* name, const char* fallback) {
    return req.has_file(name) ? req.get_file_value(name).content : std::string(fallback);
  };
  double duration = -1;
  {
    TempDir tmp;
    if (!tmp.path().empty()) {
      std::string path = tmp.path() + "/audio";
      std::ofstream(path, std::ios::binary)
          .write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      duration = Duration(path);
    }
  }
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
  out["temperature"] = field("temperature", "");
  out["response_format"] = field("response_format", "");
  out["vad_filter"] = field("vad_filter", "");
  out["timestamp_granularities"] = field("timestamp_granularities", "");
  if (field("stream", "false") == "true") {
    std::string events = "data: " + segment.dump() + "\n\n" + "data: " + out.dump() + "\n\n" +
                         "data: [DONE]\n\n";
    res.set_content(events, "text/event-stream");
    return;
  }
  res.set_content(out.dump(), "application/json");
}

}  // namespace semsearch::devstack
