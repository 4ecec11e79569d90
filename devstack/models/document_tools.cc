// Reading documents and images with the external tools: PDF and office text (pdftotext,
// libreoffice), OCR (tesseract) and image descriptions built from it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "core/strings.h"
#include "core/temp_dir.h"
#include "handler_util.h"
#include "model_server.h"

namespace semsearch::devstack {
namespace {

using namespace std::chrono_literals;
using internal::kMaxTextBytes;

// Matched against the extension after it is lowercased, so ".DOCX" also qualifies.
const std::set<std::string> kOfficeExtensions = {
    ".doc", ".docm", ".docx", ".dot", ".dotx", ".fodp", ".fods", ".fodt", ".hwp", ".key",
    ".numbers", ".odp", ".ods", ".odt", ".pages", ".ppt", ".pptm", ".pptx", ".rtf",
    ".xls", ".xlsx"};

// Reads at most limit bytes and silently drops the rest. Each read takes 64 KiB or whatever
// remains under the limit: with a 100 KiB limit, a large file is read as 64 KiB and then 36 KiB.
Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxTextBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  // Grows with what is read: a buffer of the whole limit up front would be cleared (64 MiB) for
  // every small file.
  std::string data;
  char buf[64 * 1024];
  // The loop stops at end of file, on a read error, or at the limit.
  while (data.size() < limit && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  return data;
}

}  // namespace

namespace fs = std::filesystem;
using namespace internal;

// Returns one string per page for a PDF or a converted office file, and the whole text as a single
// entry for any other file. The temporary directory is created on every call but used only for
// office conversion.
Result<std::vector<std::string>> ModelServer::ExtractText(const std::string& path) const {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Error("no such file: " + path);
  std::string ext = Lower(fs::path(path).extension().string());
  std::string pdf = path;
  TempDir tmp("semsearch-models-");
  if (kOfficeExtensions.count(ext)) {
    // Office files become a PDF first, so their pages are kept.
    if (!tmp.ok()) return Error("cannot create a temporary directory");
    ProcessOptions lo;
    // The profile and HOME both point into the temporary directory, so each conversion uses its
    // own LibreOffice profile.
    lo.argv = {"libreoffice", "-env:UserInstallation=file://" + tmp.path() + "/profile",
               "--headless", "--convert-to", "pdf", "--outdir", tmp.path(), path};
    lo.extra_env = {"HOME=" + tmp.path()};
    lo.timeout = 180s;
    auto run = runner_.Run(lo);
    if (!run.ok()) return Error("libreoffice is not available: " + run.error().message());
    // LibreOffice names its output after the input stem: "report.docx" becomes "TMP/report.pdf".
    pdf = tmp.path() + "/" + fs::path(path).stem().string() + ".pdf";
    // The output file is checked as well as the exit status before pdftotext reads it.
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
    // pdftotext ends each page with a form feed. An empty page still adds an entry, so indexes
    // match page numbers, and trailing text is kept only if it is not blank: "a\fb\f" gives ["a",
    // "b"].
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

// Any tesseract failure yields no lines. Word rows sharing (page, block, paragraph, line) are
// joined with spaces into one line, in order of first appearance, and their boxes are merged into
// one enclosing box. Confidence is the mean word confidence, with negatives counted as 0, divided
// by 100: words at 90 and 70 give 0.8.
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
    // Only level-5 (word) rows with all twelve columns are used.
    if (cols.size() < 12 || cols[0] != "5") continue;
    std::string word = Trim(cols[11]);
    if (word.empty()) continue;
    auto key = std::make_tuple(std::stoi(cols[1]), std::stoi(cols[2]), std::stoi(cols[3]),
                               std::stoi(cols[4]));
    int64_t left = std::stoll(cols[6]), top = std::stoll(cols[7]);
    // Width and height become right and bottom edges: left 10 with width 30 gives right 40.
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

// Cached per path and checked against a "size:mtime" stamp, so a rewritten file is described
// again. The lock is not held while OCR runs; two concurrent misses both run OCR, and the last one
// to finish fills the cache.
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
  // The description is NameWords for the path, followed by each OCR line after a space.
  std::string text = NameWords(path);
  for (const auto& line : Ocr(path)) text += " " + line.text;
  std::lock_guard<std::mutex> lock(mu_);
  describe_cache_[path] = {stamp, text};
  return text;
}

void ModelServer::OcrUpload(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_file("file")) return Fail(res, 400, "missing form file \"file\"");
  const auto& file = req.get_file_value("file");
  bool nul_text = false;
  // Returns at once when Misbehave reports true; otherwise Misbehave may set nul_text.
  if (Misbehave(file.filename, res, &nul_text)) return;
  TempDir tmp("semsearch-models-");
  if (!tmp.ok()) return Fail(res, 500, "cannot create a temporary directory");
  std::string ext = fs::path(file.filename).extension().string();
  // The upload's extension is kept only if it is at most 8 characters long: "scan.png" gives
  // "upload.png", and a longer one leaves "upload" with no extension.
  std::string path = tmp.path() + "/upload" + (ext.size() <= 8 ? ext : "");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
  }
  json results = json::array();
  auto lines = Ocr(path);
  // With nul_text set, one fixed line is added, with confidence 0.5 and box {0, 0, 1, 1}, and
  // every text is passed through WithNul.
  if (nul_text) lines.push_back({"stand-in line", 0.5, {0, 0, 1, 1}});
  for (const auto& line : lines) {
    // bbox is an array holding the single box [left, top, right, bottom].
    results.push_back({{"text", nul_text ? WithNul(line.text) : line.text},
                       {"confidence", line.confidence},
                       {"bbox", json::array({json(line.box)})}});
  }
  Reply(res, json{{"results", results}});
}

}  // namespace semsearch::devstack
