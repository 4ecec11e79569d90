// Facts about one file: its MIME type (by content, then by extension), the time the catalogue
// records for it, the character encoding of a text file and whether a PDF is a scan without a
// text layer. Paths from users or the catalogue reach the file through a BasePathFs.
//
//   catalog::FileInspector inspector(settings.scripts_dir);            // real child processes
//   auto mime = catalog::GetFileMimeFS(bfs, "Documents/a.pdf");         // "application/pdf"
//   std::string enc = inspector.DetectEncodingUnder(bfs, "notes.txt");  // "utf-8", "" on failure
//   auto scanned = inspector.IsScannedPDFUnder(bfs, "scan.pdf");        // Result<bool>
//
// Nothing here keeps state between calls; every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base_path_fs.h"
#include "core/process.h"
#include "core/result.h"

namespace semsearch::catalog {

inline constexpr const char* kOctetStream = "application/octet-stream";
inline constexpr const char* kPdfCheckScript = "check_pdf.py";
inline constexpr const char* kChardetCommand = "chardetect";
inline constexpr const char* kPythonCommand = "python3";
inline constexpr std::chrono::seconds kChardetTimeout{15};
inline constexpr std::chrono::seconds kPdfCheckTimeout{60};

// The MIME type of a file: ".svg" and ".livp" by name alone; otherwise by sniffing at most the
// first 64 bytes, falling back to the extension table when the content says nothing; a ".ai" file
// with PDF content is "application/illustrator". Fails only when the file cannot be opened or read.
Result<std::string> GetFileMimeFS(const BasePathFs& bfs, std::string_view path);

// The two rules that decide by name alone (".svg", ".livp"); nullopt when the content decides.
std::optional<std::string> GetFileMimeByName(std::string_view path);
// The content rules of GetFileMimeFS for a file the caller has opened as `path`.
Result<std::string> GetFileMimeOpened(std::string_view path, int fd);

// The system table's type for the extension of `path` (as written), "application/octet-stream"
// when it has none or the table does not know it.
std::string GetFileMimeByExt(std::string_view path);

// Whether the extension of `path` is ".livp" in any letter case.
bool IsLivePhoto(std::string_view path);

// The time the catalogue stores as a file's modification time: its status-change time (st_ctim),
// which moves with content changes and also with attribute and link changes.
std::chrono::system_clock::time_point GetFileModifyTime(const struct stat& info);
// The same in whole Unix seconds, as stored in the catalogue.
int64_t GetFileModifyTimeUnix(const struct stat& info);

// The answer of the PDF check script.
struct PDFCheckResult {
  std::string Filename;
  int64_t TotalPages = 0;
  int64_t SampledPages = 0;
  int64_t PagesWithText = 0;
  int64_t PagesWithoutText = 0;
  double TextPagePercentage = 0;
  bool IsTextPDF = false;
  std::string AnalysisConfidence;
  bool Error = false;
  std::string Message;
};

// Reads the script's JSON object (keys "filename", "total_pages", ...); absent keys keep their
// zero values, a value of the wrong type or text that is not one JSON object is an error.
Result<PDFCheckResult> ParsePDFCheckResult(std::string_view text);

// The checks that run external commands. The runner and the scripts directory are passed in so
// that tests can run the real commands with a different search path or script location.
class FileInspector {
 public:
  explicit FileInspector(std::string scripts_dir,
                         const ProcessRunner* runner = &SystemProcessRunner::Instance())
      : scripts_dir_(std::move(scripts_dir)), runner_(runner) {}

  // The encoding name that `chardetect --minimal FILE` prints for the real path of `file`;
  // "" (and one error line in the log) when the path is refused or the command fails.
  std::string DetectEncodingUnder(const BasePathFs& bfs, std::string_view file) const;
  // The same for a real path the caller has already confined.
  std::string DetectEncoding(const std::string& file) const;

  // Whether a ".pdf" file (any letter case) is a scan without a text layer, asked of
  // `python3 <scripts dir>/check_pdf.py --checkpdf FILE`. Only a path the view refuses is an
  // error; a script that cannot run or reports an error counts as scanned, output that cannot be
  // read as not scanned.
  Result<bool> IsScannedPDFUnder(const BasePathFs& bfs, std::string_view path) const;
  // The same for a real path the caller has already confined (no refusal, so no error).
  bool IsScannedPDF(const std::string& file_path) const;

  const std::string& scripts_dir() const { return scripts_dir_; }
  const ProcessRunner& runner() const { return *runner_; }

 private:
  std::string scripts_dir_;
  const ProcessRunner* runner_;
};

// Text for a child that could not be started, failed or was killed ("exit status 2",
// "signal: killed"), in the form the log lines use.
std::string ProcessFailureText(const Result<ProcessResult>& result);

}  // namespace semsearch::catalog
