// Request body limits. Context::Body() reads at most the request's limit (kDefaultBodyLimit
// unless a middleware set another); a longer body is not kept: Body() is then empty,
// BodyTooLarge() is true and the connection is closed after the reply.
#pragma once

#include <cstddef>

#include "http/router.h"

namespace semsearch::http {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;
// Context keys: the limit (size_t) and the too-large mark (bool).
inline constexpr const char* kBodyLimitKey = "_body_limit";
inline constexpr const char* kBodyTooLargeKey = "_body_too_large";

void SetBodyLimit(Context& c, size_t bytes);
size_t BodyLimitOf(const Context& c);
bool BodyTooLarge(const Context& c);

// Caps the request body of the rest of the chain at `bytes`. A declared length beyond it is
// refused at once with 413 {"err":"request body too large: limit N bytes"}; other bodies, except
// multipart ones (which their handler streams), are read now, so that a longer chunked body is
// refused the same way before any handler runs.
HandlerFunc BodyLimit(size_t bytes);

}  // namespace semsearch::http
