// The static-file reply: content type from the extension or the content, byte ranges,
// Last-Modified / ETag with conditional requests, 404 for a missing file, and for a directory a
// redirect to its slash-terminated path, then its index.html or a listing. The file is streamed,
// never read whole into memory.
#pragma once

#include <string>

#include "core/base_path_fs.h"
#include "http/router.h"

namespace semsearch::http {

void ServeFile(Context& c, const std::string& real_path);
// The same for a path resolved through `view`: a directory's index.html is sent only when its
// links stay inside the view (else the directory is listed).
void ServeFile(Context& c, const std::string& real_path, const BasePathFs* view);

// "attachment; filename=\"name\"" for a pure-ASCII name (backslash and quote escaped), else
// "attachment; filename*=UTF-8''" with the name query-escaped (space as "+").
std::string AttachmentDisposition(const std::string& name);

// Query escaping: unreserved characters stay, space becomes "+", everything else "%XX".
std::string QueryEscape(const std::string& text);

// GET /files/*path: the caller's file, through a view confined to the caller's home (links may
// lead into `external_mount_dir`), sent as an attachment.
HandlerFunc FilesHandler(std::string external_mount_dir);

// GET /debug/log: "info", "warn" or "debug" set every named logger; anything else changes
// nothing. Always 200 with an empty body.
void DebugLogHandler(Context& c);

}  // namespace semsearch::http
