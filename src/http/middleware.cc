/*
 * Supplies handlers for the router's chain; each wraps the rest of the chain through c.Next() or
 * stops it with AbortWithStatus. RequestLogger times what runs inside its Next call and writes one
 * line plus any attached errors, unless SkipRequestLogMiddleware marked the context. Recovery
 * turns exceptions from later handlers into a bare 500, AuthMiddleware stores the user id and its
 * home path under context keys, and Cors answers cross-origin preflights.
 */
#include "http/middleware.h"

#include <chrono>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "core/log.h"
#include "core/path.h"

namespace semsearch::http {
namespace {

// A user id becomes a path element under the home root: it must be exactly one element.
bool IsSafePathElement(const std::string& id) {
  // Rejecting "", "." and "..", and any '/' or NUL, keeps JoinPath(home_root, uid) exactly one
  // level below home_root; "../x" fails on its slash.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  double us = static_cast<double>(elapsed.count()) / 1000.0;
  // The unit follows the size: 1,500,000 ns is 1500 µs and prints "1.500ms", while 2,500,000,000
  // ns prints "2.500s".
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1e6) return fmt::format("{:.3f}ms", us / 1000.0);
  return fmt::format("{:.3f}s", us / 1e6);
}

// Drops whatever the failed handler had written, keeping headers set before it ran (CORS).
void ClearResponse(httplib::Response& res) {
  res.body.clear();
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Disposition");
}

}  // namespace

HandlerFunc RequestLogger(std::FILE* out) {
  return [out](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    // The check follows Next so that a flag set further down the chain by SkipRequestLogMiddleware
    // is seen.
    if (RequestLogSkipped(c)) return;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
    // A streamed file reply leaves the status to the server: 200, or 206 for byte ranges.
    int status = c.response().status;
    if (status == -1) status = c.request().ranges.empty() ? 200 : 206;
    std::string line = fmt::format("[GIN] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", stamp,
                                   status, FormatDuration(elapsed),
                                   c.request().remote_addr, c.method(), c.request().path);
    for (size_t i = 0; i < c.errors().size(); ++i) {
      line += fmt::format("Error #{:02d}: {}\n", i + 1, c.errors()[i]);
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      logging::Std(fmt::format("[Recovery] panic recovered: {} {} {}", c.method(), c.path(), e.what()));
      ClearResponse(c.response());
      c.AbortWithStatus(500);
    } catch (...) {
      logging::Std(fmt::format("[Recovery] panic recovered: {} {} unknown failure", c.method(), c.path()));
      ClearResponse(c.response());
      c.AbortWithStatus(500);
    }
  };
}

HandlerFunc Cors() {
  return [](Context& c) {
    const std::string origin = c.Header("Origin");
    if (origin.empty()) return;
    const std::string host = c.Header("Host");
    // Same-origin requests, whose Origin is the Host under either scheme, get no CORS headers.
    if (origin == "http://" + host || origin == "https://" + host) return;
    if (c.method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Credentials", "true");
      c.SetHeader("Access-Control-Allow-Methods", "*");
      c.SetHeader("Access-Control-Allow-Headers", "*");
      c.SetHeader("Access-Control-Allow-Origin", "*");
      // A preflight is answered 204 at once and never reaches the route handlers.
      c.AbortWithStatus(204);
      return;
    }
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Origin", "*");
  };
}

HandlerFunc AuthMiddleware(std::string home_root) {
  return [home_root = std::move(home_root)](Context& c) {
    std::string uid = c.Header(kUserHeader);
    if (!IsSafePathElement(uid)) {
      // The rejected id appears in the error text only when it holds no NUL byte.
      c.AttachError("auth failed. with uid: " + (uid.find('\0') == std::string::npos ? uid : ""));
      c.AbortWithStatus(401);
      return;
    }
    // Both keys are set only after the id passed the check, so later handlers can rely on them.
    c.Set(kUidKey, uid);
    c.Set(kUserHomeKey, JoinPath(home_root, uid));
    c.Next();
  };
}

void SkipRequestLogMiddleware(Context& c) {
  c.Set(kDontLogKey, true);
  c.Next();
}

bool RequestLogSkipped(const Context& c) { return c.GetBool(kDontLogKey); }

}  // namespace semsearch::http
