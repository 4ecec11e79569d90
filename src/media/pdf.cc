/*
 * Serves the text-to-PDF route. The handler binds and length-checks the posted text, takes a
 * conversion turn, then, inside a temporary work area, writes the text, runs the office converter
 * and serves the PDF. WithWorkArea owns the directory's lifetime, GeneratePDF the
 * write-then-convert order, and RunConverter turns process outcomes into error texts. The
 * request's peer watch is passed down as the cancellation test, so a departed client stops the
 * converter.
 */
#include "media/pdf.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "core/base_path_fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/settings.h"
#include "core/temp_dir.h"
#include "core/unique_fd.h"
#include "http/errors.h"
#include "http/file_server.h"
#include "http/body_limit.h"
#include "media/json_body.h"
#include "media/peer_watch.h"

namespace semsearch::media {
namespace {

constexpr const char* kTextName = "generate.txt";
constexpr const char* kPdfName = "generate.pdf";

Status WriteTextFile(const std::string& path, std::string_view text) {
  // The permission bits are 0655 before the umask; the work area itself is private.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0655));
  if (!fd.valid()) return Error("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may store only part of the text, so the loop resumes from done; EINTR retries without
    // advancing.
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + path + ": " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Closed explicitly so that a close error, which can mean data was not written, fails the call.
  if (::close(fd.release()) != 0) return Error("close " + path + ": " + ErrnoText(errno));
  return OkStatus();
}

// A file URL for a local path, for the converter's profile location.
std::string FileUrl(const std::string& path) {
  std::string url = "file://";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      url += static_cast<char>(ch);
    } else {
      // Other bytes are percent-encoded in upper-case hex, so a space becomes %20.
      url += fmt::format("%{:02X}", ch);
    }
  }
  return url;
}

std::string SignalText(int sig) {
  std::string text = ::strsignal(sig);
  // Only the first letter is lowered, e.g. "Killed" becomes "signal: killed".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

Status RunConverter(const std::string& dir, const ConvertContext& ctx) {
  const PdfOptions& options = *ctx.options;
  ProcessOptions run;
  // Each conversion gets its own office profile inside the work area, so conversions running at
  // the same time do not share (and lock) one profile, and nothing is left in a home directory.
  run.argv = {options.converter, "-env:UserInstallation=" + FileUrl(dir + "/profile"),
              "--convert-to", "pdf", JoinPath(dir, kTextName)};
  run.working_dir = dir;
  run.cancelled = ctx.cancelled;
  const ProcessRunner& runner =
      options.runner != nullptr ? *options.runner : SystemProcessRunner::Instance();
  auto result = runner.Run(run);
  if (!result.ok()) {
    // A bare command name that cannot be found gets the PATH-lookup message; a name with a slash
    // keeps the runner's own error.
    if (result.error().Is(ErrorKind::kNotFound) &&
        options.converter.find('/') == std::string::npos) {
      return Error("exec: \"" + options.converter + "\": executable file not found in $PATH",
                   ErrorKind::kNotFound);
    }
    return result.error();
  }
  // Checked in this order, so a run flagged both cancelled and signalled reports "context
  // canceled".
  if (result->cancelled) return Error("context canceled");
  if (result->timed_out) return Error("context deadline exceeded", ErrorKind::kTimeout);
  if (result->signal != 0) return Error(SignalText(result->signal));
  if (result->exit_code != 0) return Error("exit status " + std::to_string(result->exit_code));
  return OkStatus();
}

}  // namespace

std::string WorkAreaParent(const std::string& temp_dir) {
  if (!temp_dir.empty()) return temp_dir;
  std::string tmp = Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

Status WithWorkArea(const std::string& temp_dir,
                    const std::function<Status(const std::string& dir)>& fn) {
  TempDir area("vark-dir", WorkAreaParent(temp_dir));
  if (!area.ok()) return area.status();
  // fn's status is returned even when removal fails; a failed removal is only logged.
  Status result = fn(area.path());
  Status removed = area.Remove();
  if (!removed.ok()) {
    logging::Error(logging::Backend(), "remove work area error", "dir", area.path(), "err",
                   removed.error().message());
  }
  return result;
}

Status GeneratePDF(std::string_view text, const std::string& dir, const ConvertContext& ctx,
                   const std::function<Status(const std::string& pdf_path)>& fn) {
  Status written = WriteTextFile(JoinPath(dir, kTextName), text);
  if (!written.ok()) return written;
  Status converted = RunConverter(dir, ctx);
  if (!converted.ok()) {
    logging::Error(logging::Backend(), "Failed to execute libreoffice", "err", converted.error());
    return converted;
  }
  // fn gets dir/generate.pdf only after a clean exit; the file's existence is not checked here.
  return fn(JoinPath(dir, kPdfName));
}

void GeneratePDFHandler(http::Context& c, const PdfOptions& options) {
  std::string text;
  Status bound = BindJson(c.Body(), "Req", {{"text", &text}});
  if (!bound.ok()) {
    http::Err400(c, bound.error());
    return;
  }
  // Checked after decoding, so the limit counts the text's bytes, not its escaped JSON form.
  if (text.size() > options.max_text_bytes) {
    http::Err400(c, Error("text is too long: at most " + std::to_string(options.max_text_bytes) +
                          " bytes"));
    return;
  }
  // The turn lives until the handler returns, so it covers the work area's removal as well as the
  // conversion.
  ConversionSlots::Turn turn = options.slots ? options.slots->Acquire() : ConversionSlots::Turn(nullptr);
  if (options.slots && !turn) {
    c.SetHeader("Retry-After", "10");
    c.JSON(503, nlohmann::json{{"err", "too many conversions at once, try again later"}});
    return;
  }
  const PeerWatch peer = PeerWatch::ForRequest(c.request());
  // peer is captured by reference; it outlives ctx and the conversion, since all of them end
  // within this function.
  ConvertContext ctx{&options, [&peer] { return peer.Gone(); }};
  Status done = WithWorkArea(options.temp_dir, [&](const std::string& dir) {
    return GeneratePDF(text, dir, ctx, [&c](const std::string& pdf_path) {
      // The reply streams from the file opened here, so it outlives the work area's removal.
      http::ServeFile(c, pdf_path);
      return OkStatus();
    });
  });
  // Any failure, from making the work area to the converter, is answered with 400.
  if (!done.ok()) http::Err400(c, done.error());
}

void RegisterGeneratePDF(http::Router& router, PdfOptions options) {
  if (!options.slots) {
    // Made once per registration and captured by the route's lambda, so every request to this
    // route shares these turns.
    options.slots = std::make_shared<ConversionSlots>(2, 8, std::chrono::seconds(60));
  }
  router.POST("/v1/tools/generate/pdf",
              {http::BodyLimit(kMaxPdfBodyBytes),
               [options = std::move(options)](http::Context& c) { GeneratePDFHandler(c, options); }});
}

}  // namespace semsearch::media
