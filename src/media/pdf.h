// The media folder owns the media tools: the subtitle and transcription proxies (video.h,
// audio.h) and the text-to-PDF conversion (this file).
//
// POST /v1/tools/generate/pdf: a posted text converted into a PDF by the office suite's command-line
// converter, in a private work area that is removed after every request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/result.h"
#include "http/router.h"
#include "media/conversion_slots.h"

namespace semsearch::media {

struct PdfOptions {
  // The converter, looked up on PATH when it has no slash.
  std::string converter = "libreoffice";
  // Where work areas are made; empty: TMPDIR, else /tmp (read at each request).
  std::string temp_dir;
  // Runs the converter; nullptr: the system runner.
  const ProcessRunner* runner = nullptr;
  // The longest text converted (bytes); a longer one is refused with 400 before anything runs.
  size_t max_text_bytes = 1 << 20;
  // Converters running at once and requests waiting for a turn (nullptr: RegisterGeneratePDF
  // makes 2 running, 8 waiting for up to 60 s). A request that finds no turn gets 503.
  std::shared_ptr<ConversionSlots> slots;
};

// The request body: the longest text with room for JSON escapes.
inline constexpr size_t kMaxPdfBodyBytes = 2 << 20;

// What a conversion runs under: the options and the request's "client went away" test.
struct ConvertContext {
  const PdfOptions* options = nullptr;
  std::function<bool()> cancelled;
};

// The directory work areas are made in: `temp_dir`, else TMPDIR, else /tmp.
std::string WorkAreaParent(const std::string& temp_dir);

// Makes a fresh directory "vark-dir…" (owner access only) in `temp_dir` (see WorkAreaParent),
// calls `fn` with its path and removes it with everything in it on every way out. Returns fn's
// error; when the directory cannot be made, that error without calling `fn`.
Status WithWorkArea(const std::string& temp_dir,
                    const std::function<Status(const std::string& dir)>& fn);

// Writes `text` to dir/generate.txt, runs the converter in `dir` (killed when ctx.cancelled says
// so) and on success calls `fn` with the path of dir/generate.pdf. A converter that cannot start,
// fails or is killed is logged ("Failed to execute libreoffice") and returned as the error.
Status GeneratePDF(std::string_view text, const std::string& dir, const ConvertContext& ctx,
                   const std::function<Status(const std::string& pdf_path)>& fn);

// The route handler.
void GeneratePDFHandler(http::Context& c, const PdfOptions& options);

// Adds POST "/v1/tools/generate/pdf" to `router` (no identity middleware needed), with its body
// capped at kMaxPdfBodyBytes.
void RegisterGeneratePDF(http::Router& router, PdfOptions options = {});

}  // namespace semsearch::media
