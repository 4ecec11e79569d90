/*
 * Tests the PDF route that RegisterGeneratePDF installs by posting JSON to it through a
 * TestServer, and also tests WithWorkArea and WorkAreaParent directly. Where libreoffice and
 * pdftotext are installed, the real converter runs and its output is read back as text. Otherwise
 * shell scripts in scripts_ stand in for the converter, and they talk to the test through files:
 * logs they append to and gate files they poll for. PdfRouteTest::Serve must be called before
 * Post, and it points the route's work areas at work_parent_. That lets nearly every test end by
 * checking that no work area was left behind.
 */
#include "media/pdf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/temp_dir.h"
#include "http/router.h"
#include "http/testing/test_server.h"

namespace semsearch::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of the entries of a directory.
std::vector<std::string> Entries(const TempDir& dir) {
  // The order of the listing is unspecified, so callers only look at its size or emptiness.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  return names;
}

// Reads the whole file in binary mode, so bytes such as "\r" or a missing final newline come back
// unchanged for exact comparisons.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes an executable shell script standing in for the converter.
std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  // The body is appended as given after the shebang line, so each caller ends its script lines
  // with "\n" itself.
  std::string path = dir + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before chmod makes it runnable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The text that pdftotext reads back from a PDF held in memory.
std::string PdfText(const std::string& pdf, const std::string& scratch_dir) {
  // One fixed name is reused because each test reads its PDFs back one after another, and the file
  // is removed after each run.
  std::string path = scratch_dir + "/readback.pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  ProcessOptions run;
  // "-" as the output file makes pdftotext write the text to standard output, which the runner
  // hands back in out.
  run.argv = {"pdftotext", "-enc", "UTF-8", path, "-"};
  auto result = SystemProcessRunner::Instance().Run(run);
  fs::remove(path);
  // The marker contains none of the words the tests look for, so a failed readback fails their
  // find checks and is printed with them.
  if (!result.ok() || result->exit_code != 0) return "<pdftotext failed>";
  return result->out;
}

bool HaveProgram(const char* name) {
  ProcessOptions run;
  // `command -v` exits with 0 only when the name resolves to a command.
  run.argv = {"sh", "-c", std::string("command -v ") + name};
  auto result = SystemProcessRunner::Instance().Run(run);
  return result.ok() && result->exit_code == 0;
}

class PdfRouteTest : public ::testing::Test {
 protected:
  // Each call replaces both the router and the server, so a test can call Serve several times with
  // different options.
  void Serve(PdfOptions options) {
    options.temp_dir = work_parent_.path();
    // The old server is built on *router_, so it is destroyed before the next line destroys the
    // router it refers to.
    server_.reset();
    router_ = std::make_unique<http::Router>();
    RegisterGeneratePDF(*router_, std::move(options));
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }
  httplib::Result Post(const std::string& body, const httplib::Headers& headers = {}) {
    auto client = server_->Client();
    // The long read timeout leaves room for a real libreoffice start-up, which can take many
    // seconds.
    client.set_read_timeout(180, 0);
    return client.Post("/v1/tools/generate/pdf", headers, body, "application/json");
  }

  // Members are destroyed in reverse order: server_, then router_, then scripts_, then
  // work_parent_. The server therefore stops before the directories it uses are removed.
  TempDir work_parent_{"media-test-"};  // where the work areas are made
  TempDir scripts_{"media-test-"};
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(PdfRouteTest, RealConverterTurnsTextIntoAPdf) {
  if (!HaveProgram("libreoffice") || !HaveProgram("pdftotext")) GTEST_SKIP() << "no libreoffice";
  Serve({});
  struct Case {
    std::string body;
    std::string want;  // words pdftotext must read back
  };
  // The "{}" case has no text field and must yield a blank PDF. The second case mixes Latin, Greek
  // and Cyrillic to check that UTF-8 survives the conversion.
  const Case cases[] = {
      {"{}", ""},
      {R"({"text":"Grüße aus Köln\nΚαλημέρα κόσμε\nПривет, мир\n"})",
       "Grüße aus Köln"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body);
    ASSERT_TRUE(res) << c.body;
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    EXPECT_FALSE(res->get_header_value("Last-Modified").empty());
    ASSERT_TRUE(res->body.starts_with("%PDF-")) << res->body.substr(0, 40);
    std::string text = PdfText(res->body, scripts_.path());
    if (c.want.empty()) {
      // A blank page reads back as nothing but whitespace and form feeds, since pdftotext ends
      // each page with "\f".
      EXPECT_EQ(text.find_first_not_of(" \n\f"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      EXPECT_NE(text.find("Καλημέρα κόσμε"), std::string::npos) << text;
      EXPECT_NE(text.find("Привет, мир"), std::string::npos) << text;
    }
    // Checked after every case: once the reply has been read, the request's work area must already
    // be gone.
    EXPECT_TRUE(Entries(work_parent_).empty());
  }
}

// Two conversions run at once with different words, and each PDF must contain only its own word.
// This would catch two requests sharing a work area or file names.
TEST_F(PdfRouteTest, ConcurrentRequestsEachGetTheirOwnPdf) {
  if (!HaveProgram("libreoffice") || !HaveProgram("pdftotext")) GTEST_SKIP() << "no libreoffice";
  Serve({});
  auto post = [this](const std::string& word) {
    return std::async(std::launch::async, [this, word] {
      auto res = Post(R"({"text":")" + word + R"("})");
      // Status 0 marks a request that got no reply at all.
      return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    });
  };
  auto first = post("alphaquadrant");
  auto second = post("betaquadrant");
  auto a = first.get();
  auto b = second.get();
  ASSERT_EQ(a.first, 200);
  ASSERT_EQ(b.first, 200);
  std::string text_a = PdfText(a.second, scripts_.path());
  std::string text_b = PdfText(b.second, scripts_.path());
  EXPECT_NE(text_a.find("alphaquadrant"), std::string::npos) << text_a;
  EXPECT_EQ(text_a.find("betaquadrant"), std::string::npos) << text_a;
  EXPECT_NE(text_b.find("betaquadrant"), std::string::npos) << text_b;
  EXPECT_EQ(text_b.find("alphaquadrant"), std::string::npos) << text_b;
  EXPECT_TRUE(Entries(work_parent_).empty());
}

TEST_F(PdfRouteTest, TwoAtOnceUseTwoWorkAreas) {
  // The stand-in converter records its working directory and waits until both have started.
  const std::string log = scripts_.path() + "/dirs";
  // Each converter logs its directory and then polls until the log holds two lines (at most 100 ×
  // 0.05 s = 5 s), so both are running at the same time. It writes the PDF only after that. "%%"
  // is printf's escape for a literal "%", so the output is "%PDF-1.4 " followed by the request
  // text.
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
      "pwd >> '" + log + "'\n"
      "i=0; while [ $(wc -l < '" + log + "') -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
      "printf '%%PDF-1.4 %s\\n' \"$(cat generate.txt)\" > generate.pdf\n");
  Serve({.converter = converter});
  auto post = [this](const std::string& text) {
    return std::async(std::launch::async, [this, text] {
      auto res = Post(R"({"text":")" + text + R"("})");
      return res ? res->body : std::string("<no reply>");
    });
  };
  auto a = post("one");
  auto b = post("two");
  EXPECT_EQ(a.get(), "%PDF-1.4 one\n");
  EXPECT_EQ(b.get(), "%PDF-1.4 two\n");
  std::istringstream dirs(ReadFile(log));
  std::string d1, d2;
  std::getline(dirs, d1);
  std::getline(dirs, d2);
  // Two converters running at the same moment must have been started in different directories.
  EXPECT_NE(d1, d2);
  EXPECT_TRUE(fs::path(d1).filename().string().starts_with("vark-dir")) << d1;
  // The work area is a directory directly under the configured temp_dir.
  EXPECT_EQ(fs::path(d1).parent_path(), fs::path(work_parent_.path()));
  EXPECT_TRUE(Entries(work_parent_).empty());
}

TEST_F(PdfRouteTest, AtMostTwoConvertersRunAndTheQueueIsBounded) {
  // The stand-in converter notes its start and holds its turn until the test lets it go.
  const std::string log = scripts_.path() + "/starts";
  const std::string gate = scripts_.path() + "/go";
  // Each converter logs one line when it starts. It then holds until the gate file exists, waiting
  // at most 2400 × 0.05 s = 120 s, which only guards against a hang.
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
      "echo started >> '" + log + "'\n"
      "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
      "printf '%%PDF-1.4 %s\\n' \"$(cat generate.txt)\" > generate.pdf\n");
  // As this test checks, two conversions may run and one request may wait, for up to 60 s.
  auto slots = std::make_shared<ConversionSlots>(2, 1, 60s);
  Serve({.converter = converter, .slots = slots});
  auto post = [this](const std::string& text) {
    return std::async(std::launch::async, [this, text] {
      auto res = Post(R"({"text":")" + text + R"("})");
      return res ? std::to_string(res->status) + " " + res->body : std::string("<no reply>");
    });
  };
  // Counts the newline characters in the log, that is, how many converters have started.
  const auto lines = [&] {
    std::istringstream in(ReadFile(log));
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  auto a = post("a");
  auto b = post("b");
  // (The limits of these waits only guard against a hang.)
  for (int i = 0; i < 6000 && lines() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines(), 2);
  auto c = post("c");
  // c cannot start and must be queued. The lines() check after d confirms that only two converters
  // have started.
  for (int i = 0; i < 6000 && slots->waiting() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slots->waiting(), 1u);
  // Two running, one waiting: the next one is turned away at once.
  auto d = Post(R"({"text":"d"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 503);
  EXPECT_EQ(d->body, R"({"err":"too many conversions at once, try again later"})");
  EXPECT_EQ(lines(), 2);
  // Both running scripts poll for this file, so creating it lets a and b finish. That frees a slot
  // for c.
  std::ofstream(gate) << "go";
  EXPECT_EQ(a.get(), "200 %PDF-1.4 a\n");
  EXPECT_EQ(b.get(), "200 %PDF-1.4 b\n");
  EXPECT_EQ(c.get(), "200 %PDF-1.4 c\n");
  // Three starts in total: a, b and c ran, and the refused d never did.
  EXPECT_EQ(lines(), 3);
  // Every slot is given back once the replies are done.
  EXPECT_EQ(slots->running(), 0u);
}

TEST_F(PdfRouteTest, AWaitingRequestGivesUpAfterTheWaitLimit) {
  const std::string gate = scripts_.path() + "/go";
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
      "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
      "echo '%PDF-1.4' > generate.pdf\n");
  // One conversion may run and four may wait, but a waiter gives up after 200 ms. The second
  // request is therefore refused with 503 while the first is still held by the gate.
  auto slots = std::make_shared<ConversionSlots>(1, 4, 200ms);
  Serve({.converter = converter, .slots = slots});
  auto first = std::async(std::launch::async, [this] { return Post(R"({"text":"a"})"); });
  // (The limit only guards against a hang.)
  for (int i = 0; i < 6000 && slots->running() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slots->running(), 1u);
  auto second = Post(R"({"text":"b"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  // Releases the held converter so the first request can still succeed after the second one gave
  // up.
  std::ofstream(gate) << "go";
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

TEST_F(PdfRouteTest, OversizedTextAndBodiesAreRefusedBeforeAnyConverterRuns) {
  const std::string log = scripts_.path() + "/starts";
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
      "echo started >> '" + log + "'\necho '%PDF-1.4' > generate.pdf\n");
  // Text is limited to 1000 bytes. The three posts check one byte over the limit (400), a body
  // over the whole-body cap (413), and exactly the limit (200).
  Serve({.converter = converter, .max_text_bytes = 1000});
  auto res = Post(R"({"text":")" + std::string(1001, 't') + R"("})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"err":"text is too long: at most 1000 bytes"})");
  // The JSON wrapper adds 11 bytes, so the body is larger than kMaxPdfBodyBytes. The 413 shows
  // that the body cap is checked before the text is looked at.
  res = Post(R"({"text":")" + std::string(kMaxPdfBodyBytes, 't') + R"("})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // No log file means the converter never started for either refused request.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(Entries(work_parent_).empty());
  res = Post(R"({"text":")" + std::string(1000, 't') + R"("})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(PdfRouteTest, ConverterSeesTheWorkAreaAsItShould) {
  const std::string log = scripts_.path() + "/seen";
  // The script records its working directory, the modes of that directory and of generate.txt, and
  // then each argument on its own line: 3 lines plus 4 arguments gives the 7 lines checked below.
  // Copying the text file as the "PDF" makes the reply show exactly the bytes the route wrote.
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
      "{ pwd; stat -c '%a' .; stat -c '%a' generate.txt; for a in \"$@\"; do echo \"$a\"; done; } > '" +
          log + "'\n"
      // The server's connections are not inherited by the converter.
      "ls -l /proc/$$/fd | grep -c socket > '" + log + ".sockets'\n"
      "cp generate.txt generate.pdf\n");
  Serve({.converter = converter});
  auto res = Post(R"({"text":"exact bytes \u00e9"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "exact bytes \xc3\xa9");
  std::istringstream seen(ReadFile(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(seen, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << ReadFile(log);
  const std::string dir = lines[0];
  // umask cannot be read without setting it, so it is set to 0 and immediately restored to learn
  // the current mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(lines[1], "700");
  char want_mode[8];
  // generate.txt is expected with mode 0655 filtered by the umask. For example, a umask of 022
  // gives "655" and a umask of 077 gives "600".
  std::snprintf(want_mode, sizeof want_mode, "%o", 0655 & ~mask);
  EXPECT_EQ(lines[2], want_mode);
  // Each converter is given a user profile inside its own work area, passed as the first argument.
  EXPECT_EQ(lines[3], "-env:UserInstallation=file://" + dir + "/profile");
  EXPECT_EQ(lines[4], "--convert-to");
  EXPECT_EQ(lines[5], "pdf");
  EXPECT_EQ(lines[6], dir + "/generate.txt");
  // grep -c prints 0 when no descriptor of the converter is a socket.
  EXPECT_EQ(ReadFile(log + ".sockets"), "0\n");
  EXPECT_TRUE(Entries(work_parent_).empty());
}

TEST_F(PdfRouteTest, RangesAndConditionalRequestsAreHonoured) {
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
                                      "printf '%%PDF-1.4 0123456789' > generate.pdf\n");
  Serve({.converter = converter});
  // bytes=0-3 asks for the first four bytes, which are "%PDF".
  auto ranged = Post("{}", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "%PDF");
  auto whole = Post("{}");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  // Sends back the ETag of the previous reply, so the server may answer 304 for an unchanged file.
  auto again = Post("{}", {{"If-None-Match", whole->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  // Each conversion writes a new file; with the same size and second it is the same ETag.
  EXPECT_TRUE(again->status == 304 || again->status == 200) << again->status;
  EXPECT_TRUE(Entries(work_parent_).empty());
}

// Each case rebuilds the server with its own script. The "started" file shows whether the
// converter ran at all.
TEST_F(PdfRouteTest, FailuresAreRepliedAndLeaveNoWorkArea) {
  const std::string started = scripts_.path() + "/started";
  struct Case {
    std::string name;
    std::string script;  // "" = converter missing
    std::string body;
    int want_status;
    std::string want_body;
    bool want_started;
  };
  // Malformed requests are refused before any converter starts. A converter that exits non-zero or
  // is killed gives 400 with its exit reason. A converter that exits cleanly without writing
  // generate.pdf gives the router's plain 404.
  const Case cases[] = {
      {"bad json", "touch '" + started + "'\n", "{not json", 400,
       R"({"err":"invalid character 'o' at offset 2"})", false},
      {"empty body", "touch '" + started + "'\n", "", 400, R"({"err":"EOF"})", false},
      {"text not a string", "touch '" + started + "'\n", R"({"text":5})", 400,
       R"({"err":"json: cannot unmarshal number into Go struct field Req.text of type string"})",
       false},
      {"converter fails", "touch '" + started + "'\nexit 3\n", "{}", 400,
       R"({"err":"exit status 3"})", true},
      {"converter killed", "touch '" + started + "'\nkill -9 $$\n", "{}", 400,
       R"({"err":"signal: killed"})", true},
      {"no pdf made", "touch '" + started + "'\n", "{}", 404, "404 page not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so each case's want_started is judged on that case alone.
    fs::remove(started);
    std::string converter = WriteScript(scripts_.path(), "conv", c.script);
    Serve({.converter = converter});
    auto res = Post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, c.want_body);
    EXPECT_EQ(fs::exists(started), c.want_started);
    EXPECT_TRUE(Entries(work_parent_).empty());
  }
}

TEST_F(PdfRouteTest, MissingConverterGives400AndNoWorkArea) {
  // A bare name with no slash is looked up on PATH, and here nothing is found. The route must
  // answer before any work area is kept.
  Serve({.converter = "semsearch-no-such-converter"});
  auto res = Post(R"({"text":"x"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body,
            R"({"err":"exec: \"semsearch-no-such-converter\": executable file not found in $PATH"})");
  EXPECT_TRUE(Entries(work_parent_).empty());
}

TEST_F(PdfRouteTest, ConverterIsKilledWhenTheClientGoesAway) {
  const std::string pid_file = scripts_.path() + "/pid";
  // The pid goes to a temporary file that is then renamed, so the test never reads a half-written
  // pid. exec keeps the same pid ($$) for the sleep.
  std::string converter = WriteScript(scripts_.path(), "libreoffice",
                                      "echo $$ > '" + pid_file + ".tmp'\n"
                                      "mv '" + pid_file + ".tmp' '" + pid_file + "'\n"
                                      "exec sleep 60\n");
  Serve({.converter = converter});

  // Close-on-exec, so the converter started meanwhile does not keep the connection open.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"text":"slow"})";
  // Written by hand so the test owns the connection and can close it while the request is still in
  // progress.
  const std::string request = "POST /v1/tools/generate/pdf HTTP/1.1\r\nHost: x\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  pid_t pid = 0;
  // Polls every 10 ms for up to 60 s until the converter has written its pid.
  for (int i = 0; i < 6000 && pid == 0; ++i) {  // a guard against a hang
    std::this_thread::sleep_for(10ms);
    if (fs::exists(pid_file)) pid = std::stoi(ReadFile(pid_file));
  }
  ASSERT_GT(pid, 0) << "converter did not start";
  // Signal 0 only checks that the process exists; nothing is sent to it.
  EXPECT_EQ(::kill(pid, 0), 0);
  // While the converter runs, its request has exactly one work area.
  EXPECT_EQ(Entries(work_parent_).size(), 1u);
  const auto left_at = std::chrono::steady_clock::now();
  ::close(sock);

  bool gone = false;
  // Left alone, the converter would run for a minute.
  while (!gone && std::chrono::steady_clock::now() - left_at < 40s) {
    std::this_thread::sleep_for(20ms);
    // Done only when the process has exited and its work area has been removed.
    gone = ::kill(pid, 0) != 0 && Entries(work_parent_).empty();
  }
  EXPECT_TRUE(gone) << "converter still running or work area left";
  // Well under the 60 s the sleep would otherwise last, so the converter must have been killed.
  EXPECT_LT(std::chrono::steady_clock::now() - left_at, 20s);
}

TEST(WorkAreaTest, RemovedOnEveryWayOutAndErrorsPassThrough) {
  TempDir parent("media-test-");
  std::string seen;
  // The callback fills the work area with a nested directory and then fails. The error must come
  // back unchanged, and everything it wrote must be removed.
  Status st = WithWorkArea(parent.path(), [&](const std::string& dir) -> Status {
    seen = dir;
    std::ofstream(dir + "/a.txt") << "x";
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/b.txt") << "y";
    return Error("inner failure");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "inner failure");
  EXPECT_TRUE(fs::path(seen).filename().string().starts_with("vark-dir"));
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(Entries(parent).empty());

  bool called = false;
  // When the parent directory does not exist, creating the work area fails and the callback is
  // never called.
  st = WithWorkArea(parent.path() + "/missing", [&](const std::string&) {
    called = true;
    return OkStatus();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(st.error().message(),
            "mkdirtemp " + parent.path() + "/missing/vark-dir*: no such file or directory");
}

TEST(WorkAreaTest, DefaultsToTmpdir) {
  TempDir parent("media-test-");
  std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  ::setenv("TMPDIR", parent.path().c_str(), 1);
  // An empty argument falls back to TMPDIR, and to /tmp when TMPDIR is unset. A non-empty argument
  // is returned as is.
  EXPECT_EQ(WorkAreaParent(""), parent.path());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(WorkAreaParent(""), "/tmp");
  EXPECT_EQ(WorkAreaParent("/x"), "/x");
  // An empty or unset TMPDIR was in effect before, and it is left unset.
  if (!old.empty()) ::setenv("TMPDIR", old.c_str(), 1);
}

}  // namespace
}  // namespace semsearch::media
