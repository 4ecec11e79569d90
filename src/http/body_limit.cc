/*
 * Keeps the request body limit in the Context and provides the middleware that enforces it before
 * any handler runs. Context::Body() reads the limit under kBodyLimitKey and sets the mark under
 * kBodyTooLargeKey, which BodyTooLarge reads back.
 */
#include "http/body_limit.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace semsearch::http {

void SetBodyLimit(Context& c, size_t bytes) { c.Set(kBodyLimitKey, bytes); }

size_t BodyLimitOf(const Context& c) {
  const size_t* limit = c.Get<size_t>(kBodyLimitKey);
  // When no middleware set a limit, the default of 1 << 20 = 1048576 bytes applies.
  return limit == nullptr ? kDefaultBodyLimit : *limit;
}

bool BodyTooLarge(const Context& c) { return c.GetBool(kBodyTooLargeKey); }

HandlerFunc BodyLimit(size_t bytes) {
  return [bytes](Context& c) {
    SetBodyLimit(c, bytes);
    std::string type = c.Header("Content-Type");
    // Lowercased so that "Multipart/Form-Data" also counts as multipart.
    for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool multipart = type.find("multipart/") != std::string::npos;
    const std::string length = c.Header("Content-Length");
    const bool declared_too_large =
        !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > bytes;
    // A multipart body with an acceptable declared length stays unread so that its handler can
    // stream it.
    if (!declared_too_large && multipart) return;
    // Body() drops a refused body or marks the connection to be closed after the reply.
    c.Body();
    if (BodyTooLarge(c)) {
      c.JSON(413, nlohmann::json{{"err", fmt::format("request body too large: limit {} bytes", bytes)}});
      c.Abort();
    }
  };
}

}  // namespace semsearch::http
