// Middlewares: the three global ones every request meets (request logger, recovery, CORS) and
// the identity middleware that turns the platform's user header into the request's user.
#pragma once

#include <cstdio>
#include <string>

#include "http/router.h"

namespace semsearch::http {

// Request context keys.
inline constexpr const char* kUidKey = "_uid_key";
inline constexpr const char* kUserHomeKey = "_user_home_key";
inline constexpr const char* kDontLogKey = "_gin_dont_log_key";
inline constexpr const char* kUserHeader = "X-Zq-User-Id";

// One line per request on `out` (stdout by default), written after the request was handled,
// unless RequestLogSkipped says so. Errors attached to the request follow on the line.
HandlerFunc RequestLogger(std::FILE* out = stdout);

// Any exception out of a later handler becomes status 500 with an empty body; the failure is
// written to standard error and the process keeps serving.
HandlerFunc Recovery();

// The CORS policy: every origin allowed; preflights answered with 204.
HandlerFunc Cors();

// Stores the user id and home directory (home_root joined with the id) in the context. A missing
// or empty id, or one that is not a single safe path element, ends the request with 401.
HandlerFunc AuthMiddleware(std::string home_root);

// Marks the request as not to be logged, then runs the rest of the chain.
void SkipRequestLogMiddleware(Context& c);
bool RequestLogSkipped(const Context& c);

}  // namespace semsearch::http
