/*
 * Tests the file facts against a temporary directory seen through a BasePathFs. The MIME tests
 * cover detection by name, content and extension, the 64-byte read limit, refused and unreadable
 * paths, and cached answers. The time test shows that the status-change time, not the content
 * time, is used. The encoding and PDF tests record argv and timeouts through a RecordingRunner
 * while the real commands run, then break the commands by emptying PATH or swapping the scripts
 * directory. JSON parsing of the script's answer is tested last.
 */
#include "catalog/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "catalog/testing/sample_pdf.h"
#include "catalog/testing/test_util.h"
#include "core/log.h"

namespace semsearch::catalog {
namespace {

using testing::MakePdf;
using testing::PdfPage;
using testing::RecordingRunner;
using testing::ScopedEnv;
using testing::TempTree;

// A one-page PDF with text, stored under several names below.
const std::string kPdfContent = MakePdf({PdfPage::kText});

class InspectTest : public ::testing::Test {
 protected:
  // Each call builds a fresh view over the temporary directory.
  BasePathFs View() const { return BasePathFs::NewBasePathFs(dir_.path(), {}).value(); }
  TempTree dir_;
};

TEST_F(InspectTest, MimeByContentAndName) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: the file does not exist
    std::string want;
  };
  // "notes.txt" shows content winning over the extension; "blob.qqzz" and "blob.json" hold the
  // same unrecognized bytes, so only the extension table separates their answers.
  const std::vector<Case> cases = {
      // Decided by the name alone: the file is never opened, so it need not exist.
      {"photo.SVG", std::nullopt, "image/svg+xml"},
      {"IMG_1.LIVP", std::nullopt, "image/x-livp"},
      {"img.livp", std::nullopt, "image/x-livp"},
      {"short.txt", std::string("hi\n"), "text/plain"},
      {"empty.txt", std::string(""), "text/plain"},
      {"empty.unknownext", std::string(""), kOctetStream},
      {"drawing.ai", kPdfContent, "application/illustrator"},
      {"drawing.pdf", kPdfContent, "application/pdf"},
      {"Report.PDF", kPdfContent, "application/pdf"},
      // PDF content under another name is still PDF.
      {"notes.txt", kPdfContent, "application/pdf"},
      {"blob.qqzz", std::string("\x01\x02\x03\x04\x05\x06\xfe\xfd\x00\x00\x07", 11), kOctetStream},
      // Unknown content: the extension table decides.
      {"blob.json", std::string("\x01\x02\x03\x04\x05\x06\xfe\xfd\x00\x00\x07", 11),
       "application/json"},
      {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29),
       "image/png"},
  };
  for (const auto& c : cases) {
    // Cases without content are never written, so a success for them proves the name rules answer
    // without opening anything.
    if (c.content) dir_.Write(c.name, *c.content);
  }
  // The second round answers from remembered content (the same bytes under other names too).
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto got = GetFileMimeFS(View(), c.name);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name << " round " << round;
    }
  }
}

TEST_F(InspectTest, MimeReadsOnlyTheStartOfLongFiles) {
  // PDF signature first, then a megabyte of text: the answer comes from the first 64 bytes.
  dir_.Write("big.bin", kPdfContent.substr(0, 20) + std::string(1 << 20, 'a'));
  EXPECT_EQ(GetFileMimeFS(View(), "big.bin").value(), "application/pdf");
}

TEST_F(InspectTest, MimeErrors) {
  auto missing = GetFileMimeFS(View(), "nothing-here.txt");
  ASSERT_FALSE(missing.ok());
  // Opening a missing file reports the system's error text.
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("no such file"));

  auto outside = GetFileMimeFS(View(), "../escape.txt");
  ASSERT_FALSE(outside.ok());
  // A path leaving the view's base is refused with this message, before any open.
  EXPECT_THAT(outside.error().message(), ::testing::HasSubstr("file does not exist"));

  ::mkdir((dir_ / "adir").c_str(), 0755);
  EXPECT_FALSE(GetFileMimeFS(View(), "adir").ok());  // reading a directory fails
}

TEST(MimeByExtTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/report.pdf", "application/pdf"},
      {"a/b/Report.PDF", "application/pdf"},
      {"song.mp3", "audio/mpeg"},
      {"README", kOctetStream},
      {"archive.qqzzunknown", kOctetStream},
      {"dir.d/noext", kOctetStream},
  };
  // "dir.d/noext" shows the extension comes from the last path component only.
  for (const auto& [path, want] : cases) EXPECT_EQ(GetFileMimeByExt(path), want) << path;
  EXPECT_TRUE(IsLivePhoto("x/IMG.LiVp"));
  EXPECT_FALSE(IsLivePhoto("x/IMG.livp.jpg"));
}

TEST_F(InspectTest, ModifyTimeIsStatusChangeTime) {
  std::string file = dir_.Write("a.txt", "x");
  // Content-modification time far in the past; the status-change time stays "now".
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_sec, 1000000000);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(GetFileModifyTimeUnix(st), st.st_ctim.tv_sec);
  // "Now" (the status change above), with room for a machine that stalls the test; the
  // content-modification time is years away.
  EXPECT_NEAR(static_cast<double>(GetFileModifyTimeUnix(st)), static_cast<double>(now), 60.0);
  auto tp = GetFileModifyTime(st);
  // The time point keeps full nanosecond precision: seconds times 10^9 plus the nanosecond part.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(),
            int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
}

TEST_F(InspectTest, DetectEncodingRunsChardetect) {
  dir_.Write("ascii.txt", "plain ascii text, nothing else\n");
  // Forty ASCII spaces followed by non-ASCII UTF-8 bytes, which chardetect reports as "utf-8".
  dir_.Write("utf8.txt", std::string(40, ' ') + "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96"
                         "\xe7\x95\x8c\xe3\x80\x82\xe8\xbf\x99\xe6\x98\xaf\xe4\xb8\x80\xe4\xb8\xaa"
                         "\xe6\xb5\x8b\xe8\xaf\x95\xe6\x96\x87\xe4\xbb\xb6\xe3\x80\x82\n");
  dir_.Write("name with 'quotes' and spaces.txt", "hello there\n");
  RecordingRunner runner;
  // The scripts directory is never used for chardetect, so a path that does not exist will do.
  FileInspector inspector("/nonexistent-scripts", &runner);
  EXPECT_EQ(inspector.DetectEncodingUnder(View(), "ascii.txt"), "ascii");
  EXPECT_EQ(inspector.DetectEncodingUnder(View(), "utf8.txt"), "utf-8");
  EXPECT_EQ(inspector.DetectEncodingUnder(View(), "name with 'quotes' and spaces.txt"), "ascii");

  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The third argument is the real absolute path under the temporary directory, not the relative
  // name passed in.
  EXPECT_THAT(calls[0].argv,
              ::testing::ElementsAre("chardetect", "--minimal", dir_ / "ascii.txt"));
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(15000));
}

TEST_F(InspectTest, DetectEncodingFailuresGiveEmptyText) {
  dir_.Write("a.txt", "hello\n");
  logging::Capture capture;
  // The default runner starts real child processes.
  FileInspector inspector("/nonexistent-scripts");
  // Refused by the view: nothing runs, one error line.
  EXPECT_EQ(inspector.DetectEncodingUnder(View(), "../../etc/passwd"), "");
  // The refusal is logged once and no command runs.
  EXPECT_EQ(capture.Count("file does not exist"), 1);
  // chardetect fails on a missing file (exit status 2).
  EXPECT_EQ(inspector.DetectEncoding("/nonexistent/file.txt"), "");
  EXPECT_EQ(capture.Count("Error running script: exit status 2"), 1);
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("file=/nonexistent/file.txt"));
  {
    // chardetect not on the search path.
    TempTree empty_bin;
    // With PATH set to an empty directory, chardetect cannot be found; the count of 2 below covers
    // this failure and the exit-status one.
    ScopedEnv path("PATH", empty_bin.path());
    EXPECT_EQ(inspector.DetectEncodingUnder(View(), "a.txt"), "");
  }
  EXPECT_EQ(capture.Count("Error running script: "), 2);
}

TEST_F(InspectTest, ScannedPdfAnswers) {
  dir_.Write("text.pdf", MakePdf({PdfPage::kText, PdfPage::kText}));
  dir_.Write("scan.pdf", MakePdf({PdfPage::kImageOnly, PdfPage::kImageOnly, PdfPage::kImageOnly}));
  dir_.Write("Report.PDF", MakePdf({PdfPage::kImageOnly}));
  dir_.Write("broken.pdf", "this is not a pdf at all");
  dir_.Write("report.pdf.txt", "text");
  dir_.Write("scan.docx", MakePdf({PdfPage::kImageOnly}));

  RecordingRunner runner;
  // The real scripts directory, so the script's answers for the sample PDFs are the ones checked.
  FileInspector inspector(SEMSEARCH_APP_SCRIPTS_DIR, &runner);
  struct Case {
    std::string path;
    bool scanned;
    bool runs;  // whether the script is asked
  };
  // "broken.pdf" still runs the script and comes back scanned; "scan.docx" has PDF content but is
  // skipped by its extension.
  const std::vector<Case> cases = {
      {"text.pdf", false, true},   {"scan.pdf", true, true},       {"Report.PDF", true, true},
      {"broken.pdf", true, true},  {"report.pdf.txt", false, false}, {"scan.docx", false, false},
  };
  for (const auto& c : cases) {
    size_t before = runner.calls().size();
    auto got = inspector.IsScannedPDFUnder(View(), c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.scanned) << c.path;
    EXPECT_EQ(runner.calls().size() - before, c.runs ? 1u : 0u) << c.path;
  }
  // The first recorded call belongs to "text.pdf", the first case.
  auto first = runner.calls().front();
  EXPECT_THAT(first.argv, ::testing::ElementsAre("python3",
                                                 std::string(SEMSEARCH_APP_SCRIPTS_DIR) + "/check_pdf.py",
                                                 "--checkpdf", dir_ / "text.pdf"));
  EXPECT_EQ(first.timeout, std::chrono::milliseconds(60000));

  auto refused = inspector.IsScannedPDFUnder(View(), "../other/x.pdf");
  ASSERT_FALSE(refused.ok());
  // The view's refusal is the only path that returns an error from IsScannedPDFUnder.
  EXPECT_EQ(refused.error().message(), "file does not exist");
}

TEST_F(InspectTest, ScannedPdfWhenTheScriptCannotHelp) {
  std::string pdf = dir_.Write("text.pdf", MakePdf({PdfPage::kText}));
  logging::Capture capture;
  {
    // No python3 on the search path: every PDF counts as scanned.
    TempTree empty_bin;
    ScopedEnv path("PATH", empty_bin.path());
    EXPECT_TRUE(FileInspector(SEMSEARCH_APP_SCRIPTS_DIR).IsScannedPDF(pdf));
  }
  EXPECT_EQ(capture.Count("Failed to execute PDF check script: "), 1);
  // No script in the scripts directory: python3 fails, scanned.
  TempTree no_scripts;
  // python3 runs but finds no script and exits with status 2.
  EXPECT_TRUE(FileInspector(no_scripts.path()).IsScannedPDF(pdf));
  EXPECT_EQ(capture.Count("Failed to execute PDF check script: exit status 2"), 1);

  // A script whose output is not JSON: not scanned.
  TempTree odd_scripts;
  odd_scripts.Write("check_pdf.py", "print('no json here')\n");
  // The script ran, but its output is not JSON, so the file counts as not scanned.
  EXPECT_FALSE(FileInspector(odd_scripts.path()).IsScannedPDF(pdf));
  EXPECT_EQ(capture.Count("Failed to parse PDF check result: "), 1);
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("output: no json here"));

  // A script that reports an error: scanned, with its message in the warning.
  TempTree error_scripts;
  error_scripts.Write("check_pdf.py",
                      "import json\nprint(json.dumps({'error': True, 'message': 'encrypted'}))\n");
  // The error flag wins regardless of the other fields, and the message appears in the warning.
  EXPECT_TRUE(FileInspector(error_scripts.path()).IsScannedPDF(pdf));
  EXPECT_EQ(capture.Count("PDF check script error: encrypted"), 1);
}

TEST(PdfCheckResultTest, Parse) {
  auto r = ParsePDFCheckResult(
      R"({"filename":"/a.pdf","total_pages":12,"sampled_pages":10,"pages_with_text":9,)"
      R"("pages_without_text":1,"text_page_percentage":90.0,"is_text_pdf":true,)"
      R"("analysis_confidence":"high"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Filename, "/a.pdf");
  EXPECT_EQ(r->TotalPages, 12);
  EXPECT_EQ(r->SampledPages, 10);
  EXPECT_EQ(r->PagesWithText, 9);
  EXPECT_EQ(r->PagesWithoutText, 1);
  EXPECT_DOUBLE_EQ(r->TextPagePercentage, 90.0);
  EXPECT_TRUE(r->IsTextPDF);
  EXPECT_EQ(r->AnalysisConfidence, "high");
  EXPECT_FALSE(r->Error);
  EXPECT_EQ(r->Message, "");

  // Empty text, a JSON array, a string where a bool is expected, and trailing text after the
  // object are all rejected.
  for (const char* bad : {"", "[]", "{\"is_text_pdf\": \"yes\"}", "{\"total_pages\": 1} trailing"}) {
    EXPECT_FALSE(ParsePDFCheckResult(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace semsearch::catalog
