/*
 * Routes cpp-httplib requests through handler chains. Router stores each route as a method,
 * pattern segments and a chain. Mount registers catch-all handlers that call Dispatch. Dispatch
 * builds a Context and picks the first route whose method and pattern match. It then runs the
 * global middlewares followed by that route's chain, or a 404 handler, and afterwards deals with
 * any body left unread on the connection. Context carries the parsed query, path parameters,
 * per-request values and the lazily read body, and writes the reply. Listen, or BindToAnyPort
 * followed by ServeBound, serves through a LimitedServer until Stop.
 */
#include "http/router.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "http/body_limit.h"
#include "http/limited_server.h"
#include "http/server_limits.h"

namespace semsearch::http {
namespace {

// Empty segments are dropped, so "/user//whoami/" gives {"user", "whoami"}. Match relies on every
// segment being non-empty.
std::vector<std::string> SplitPattern(std::string_view path) {
  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(pos, end - pos));
    pos = end;
  }
  return segments;
}

// Appended to the chain after the global middlewares when no route matches, so CORS and logging
// still run for unknown paths.
void NotFound(Context& c) { c.String(404, "404 page not found"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and a valid %XX escape becomes its byte. A '%' not followed
// by two hex digits is kept as is, so "a%2Bb+c%G1" gives "a+b c%G1".
std::string DecodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query string of a request target ("/path?query#fragment"): "" when there is none.
std::string_view TargetQuery(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // Any fragment is cut off, so "/p?a=1#x" gives "a=1".
  return query.substr(0, query.find('#'));
}

// A body declared longer than this is not read at all when it is refused; a shorter one is read
// and dropped, so that the connection stays usable.
constexpr size_t kMaxDrainBytes = 4 << 20;

unsigned long long DeclaredLength(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  // A missing header counts as 0, and so does text strtoull cannot read. Such a body is drained
  // while reading, not refused up front.
  return length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
}

// Reads the rest of the body into `receiver`. A multipart body must be read through the
// multipart form of the reader (the parts' contents are handed on, their headers dropped).
bool ReadRest(const httplib::ContentReader& reader, const httplib::Request& request,
              const httplib::ContentReceiver& receiver) {
  if (request.is_multipart_form_data()) {
    // The part callback accepts every part, so the reader goes on to hand over their contents.
    return reader([](const httplib::MultipartFormData&) { return true; }, receiver);
  }
  return reader(receiver);
}

// Reads and drops what is left of the body, up to kMaxDrainBytes; false when some is left.
bool DrainBody(const httplib::ContentReader& reader, const httplib::Request& request) {
  // For a body declared longer than the drain limit, nothing is read and false is returned. For
  // example, a declared 6 MiB body fails at once.
  if (DeclaredLength(request) > kMaxDrainBytes) return false;
  size_t dropped = 0;
  bool complete = ReadRest(reader, request, [&dropped](const char*, size_t n) {
    dropped += n;
    // Returning false stops the reader once more than kMaxDrainBytes have arrived, so a body with
    // no declared length is bounded too.
    return dropped <= kMaxDrainBytes;
  });
  return complete && dropped <= kMaxDrainBytes;
}

// cpp-httplib keeps a connection open whatever the reply's Connection header says; only a failed
// write ends it. The reply body is therefore sent by a provider that reports failure once it has
// written everything, so the connection is closed right after the complete reply.
void CloseAfterReply(httplib::Response& response) {
  if (response.content_provider_) return;  // a streamed reply (file) ends its own way
  // The body moves into shared ownership so that the provider, which is called later with offsets,
  // still holds it.
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  std::string type = response.get_header_value("Content-Type");
  // Without a Content-Type, the provider's type defaults to UTF-8 text.
  if (type.empty()) type = "text/plain; charset=utf-8";
  response.set_content_provider(body->size(), type,
                                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                  sink.write(body->data() + offset, length);
                                  return false;
                                });
}

std::unique_ptr<httplib::Server> MakeLimitedServer() {
  // Every server made here is a LimitedServer, which the casts in Listen and BindToAnyPort depend
  // on.
  return std::make_unique<LimitedServer>(ServerLimits{});
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The loop runs up to pos == size so a final pair after the last '&' is read, and the empty
  // pairs from "&&" are skipped. For example, "a=1&&b=x%3Dy=z&c" gives ("a","1"), ("b","x=y=z"),
  // ("c","").
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      // Only the first "=" separates: any later one belongs to the value.
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      // A key without '=' gets an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(DecodeQueryComponent(key), DecodeQueryComponent(value));
    }
    pos = amp + 1;
  }
  return out;
}

Context::Context(const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader* reader)
    : request_(request),
      response_(response),
      reader_(reader),
      query_(ParseQueryString(TargetQuery(request.target))) {}

std::string Context::Param(std::string_view name) const {
  // An absent parameter and an empty wildcard capture both read as "".
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name) const {
  // When a key repeats, the first occurrence wins. HasQuery tells "?q" apart from an absent key.
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return {};
}

bool Context::HasQuery(std::string_view name) const {
  for (const auto& entry : query_) {
    if (entry.first == name) return true;
  }
  return false;
}

std::string Context::Header(std::string_view name) const {
  // httplib keeps headers in a case-insensitive multimap.
  return request_.get_header_value(std::string(name).c_str());
}

void Context::Set(const std::string& key, std::any value) { values_[key] = std::move(value); }

std::string Context::GetString(const std::string& key) const {
  // A missing key and a key holding another type both give "".
  const auto* value = Get<std::string>(key);
  return value == nullptr ? std::string() : *value;
}

bool Context::GetBool(const std::string& key) const {
  const auto* value = Get<bool>(key);
  return value != nullptr && *value;
}

// Runs handlers in order, starting after the current position. A middleware that calls Next runs
// the rest of the chain inside its own call. When it returns, index_ is already at the end, so the
// outer loop runs nothing twice. Abort moves index_ to kAbortIndex, and that is how an error reply
// stops the handlers after it.
void Context::Next() {
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  response_.status = status;
  Abort();
}

void Context::JSON(int status, const nlohmann::json& body) {
  // The output is compact with non-ASCII kept, and invalid UTF-8 is replaced so that dump does not
  // throw.
  JSONText(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  JSONText(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::JSONText(int status, std::string text) {
  String(status, std::move(text), "application/json; charset=utf-8");
}

void Context::String(int status, std::string body, const char* content_type) {
  response_.status = status;
  // As set_content(), but the body is moved in rather than copied.
  response_.body = std::move(body);
  // Headers form a multimap and set_header adds an entry, so the old Content-Type is erased first
  // to leave exactly one.
  response_.headers.erase("Content-Type");
  response_.set_header("Content-Type", content_type);
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  response_.set_header(name.c_str(), value);
}

// Reads the body once and caches it. With a streaming reader it enforces BodyLimitOf: a body over
// the limit leaves body_ empty and sets kBodyTooLargeKey, and the connection is closed when the
// rest could not be drained. Without a reader, the body httplib has already read is copied. After
// content_reader() has been taken, the body reads as empty.
const std::string& Context::Body() {
  if (!body_read_) {
    body_read_ = true;
    if (reader_ != nullptr && !body_consumed_) {
      body_consumed_ = true;
      const size_t limit = BodyLimitOf(*this);
      bool too_large = false;
      // The declared length decides up front. With a 1 MiB limit, a declared 2 MiB body is drained
      // and the connection kept, while a declared 6 MiB body exceeds kMaxDrainBytes and the
      // connection is closed.
      if (DeclaredLength(request_) > limit) {
        too_large = true;
        Set(kBodyTooLargeKey, true);
        if (!DrainBody(*reader_, request_)) response_.set_header("Connection", "close");
      } else {
        // One pass: past the limit the rest is dropped (up to kMaxDrainBytes), since the reader
        // cannot be called again once a receiver has stopped it.
        size_t seen = 0;
        const bool complete =
            ReadRest(*reader_, request_, [this, limit, &seen, &too_large](const char* data, size_t n) {
              seen += n;
              if (seen > limit) {
                too_large = true;
                body_.clear();
                // Past the limit the collected bytes are dropped, and reading continues up to
                // kMaxDrainBytes beyond the limit. This path serves bodies whose length was
                // undeclared or understated.
                return seen - limit <= kMaxDrainBytes;
              }
              body_.append(data, n);
              return true;
            });
        if (too_large) {
          // Releases the capacity that grew before the limit was crossed.
          body_.shrink_to_fit();
          Set(kBodyTooLargeKey, true);
          if (!complete) response_.set_header("Connection", "close");
        }
      }
    } else if (reader_ == nullptr) {
      body_ = request_.body;
    }
  }
  return body_;
}

const httplib::ContentReader* Context::content_reader() {
  // The caller now owns reading. Marking the body consumed stops Body() and Dispatch from reading
  // it as well.
  body_consumed_ = true;
  return reader_;
}

void RouteGroup::Handle(const std::string& method, const std::string& path, HandlersChain handlers) {
  // Group middlewares run before the route's own handlers, and the group prefix is prepended, as
  // in "/user" + "/whoami".
  HandlersChain chain = middlewares_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  router_->Handle(method, prefix_ + path, std::move(chain));
}

Router::Router() = default;

void Router::Use(HandlerFunc middleware) { globals_.push_back(std::move(middleware)); }

RouteGroup Router::Group(std::string prefix, HandlersChain middlewares) {
  return RouteGroup(this, std::move(prefix), std::move(middlewares));
}

void Router::Handle(const std::string& method, const std::string& path, HandlersChain handlers) {
  routes_.push_back(Route{method, SplitPattern(path), std::move(handlers)});
}

bool Router::Match(const Route& route, std::string_view path,
                   std::map<std::string, std::string>* params) {
  // pos walks the request path. Route "/user/:id" on "/user/alice/" ends with pos 11 of 12, and
  // that trailing slash is tolerated; on "/user/alice/x" it leaves "/x" and fails.
  size_t pos = 0;
  for (const auto& segment : route.segments) {
    if (segment[0] == '*') {
      (*params)[segment.substr(1)] = std::string(path.substr(pos));
      return true;
    }
    // Every literal or ":name" segment must start at a '/'. Consecutive slashes in the request
    // give an empty part, which fails both kinds of segment.
    if (pos >= path.size() || path[pos] != '/') return false;
    ++pos;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (segment[0] == ':') {
      if (part.empty()) return false;
      (*params)[segment.substr(1)] = std::string(part);
    } else if (part != segment) {
      return false;
    }
    pos = end;
  }
  // A trailing slash is tolerated; anything else left over is a mismatch.
  return pos == path.size() || (pos + 1 == path.size() && path[pos] == '/');
}

void Router::Dispatch(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader* reader) const {
  Context context(request, response, reader);
  HandlersChain chain = globals_;
  bool matched = false;
  // Routes are tried in registration order, and the first match wins.
  for (const auto& route : routes_) {
    // A HEAD request matches GET routes.
    std::string method = request.method == "HEAD" ? "GET" : request.method;
    if (route.method != method) continue;
    std::map<std::string, std::string> params;
    if (Match(route, request.path, &params)) {
      chain.insert(chain.end(), route.chain.begin(), route.chain.end());
      context.SetParams(std::move(params));
      matched = true;
      break;
    }
  }
  if (!matched) chain.push_back(NotFound);
  // chain is a local; the context points at it only while Next runs here.
  context.SetChain(&chain);
  context.Next();
  // A body nobody read is still on the connection: dropped when small, else the connection is
  // not reused for another request.
  if (reader != nullptr && !context.body_consumed() && !DrainBody(*reader, request)) {
    response.set_header("Connection", "close");
  }
  // Only a reply marked for closing gets the provider that forces the connection shut.
  if (response.get_header_value("Connection") == "close") CloseAfterReply(response);
}

void Router::Mount(httplib::Server& server) const {
  // Requests that take no body are served with httplib's buffered body. Methods that may carry one
  // get a ContentReader, so Body() can stream the body and bound it.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  // One catch-all pattern per method; Router's own matching chooses the route.
  const std::string any = ".*";
  server.Get(any, plain);
  server.Options(any, plain);
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);
}

Status Router::Listen(const std::string& host, int port) {
  server_ = MakeLimitedServer();
  Mount(*server_);
  // Binding and listening are separate steps so the backlog can be raised on the bound socket
  // before serving starts.
  if (!server_->bind_to_port(host.c_str(), port)) {
    return Error("listen tcp " + host + ":" + std::to_string(port) + ": bind failed");
  }
  static_cast<LimitedServer&>(*server_).RaiseBacklog(ServerLimits{}.listen_backlog);
  // listen_after_bind keeps serving until the server stops.
  if (!server_->listen_after_bind()) return Error("serving stopped");
  return OkStatus();
}

Result<int> Router::BindToAnyPort(const std::string& host) {
  server_ = MakeLimitedServer();
  Mount(*server_);
  // The chosen port is returned, but serving starts only with ServeBound.
  int port = server_->bind_to_any_port(host.c_str());
  if (port <= 0) return Error("bind failed");
  static_cast<LimitedServer&>(*server_).RaiseBacklog(ServerLimits{}.listen_backlog);
  return port;
}

Status Router::ServeBound() {
  // Fails when no server has been made by BindToAnyPort or Listen.
  if (!server_ || !server_->listen_after_bind()) return Error("serving stopped");
  return OkStatus();
}

void Router::Stop() {
  if (server_) server_->stop();
}

}  // namespace semsearch::http
