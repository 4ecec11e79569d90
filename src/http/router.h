// The http folder owns the service's HTTP: the router and its middlewares, error replies, body
// limits, multipart uploads, static files, and the outbound clients the model services are
// called through.
//
// A small router on cpp-httplib: global middlewares, route groups with their own middleware
// chains, ":param" and "*catchall" path parameters, and a per-request context.
//
//   Router router;
//   router.Use(RequestLogger());                       // runs for every request, routed or not
//   auto user = router.Group("/user", {AuthMiddleware(home)});
//   user.GET("/config", [](Context& c) { c.JSON(200, {...}); });
//   router.GET("/files/*path", {AuthMiddleware(home), ServeFiles});
//   router.Listen("0.0.0.0", 8070);
//
// A chain runs like this: each handler either calls Next() to run the rest and then continues,
// or returns and the rest run after it, unless it called Abort().
#pragma once

#include <httplib.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace semsearch::http {

// The query string's pairs in order, each split on its first "=" only and then decoded ("+" is a
// blank, "%XX" a byte; a malformed escape stays as written). A pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Context {
 public:
  Context(const httplib::Request& request, httplib::Response& response,
          const httplib::ContentReader* reader);

  const httplib::Request& request() const { return request_; }
  httplib::Response& response() { return response_; }
  const std::string& method() const { return request_.method; }
  const std::string& path() const { return request_.path; }

  // Path parameter by name (":id" or "*path"); "" when absent. A catch-all keeps its leading "/".
  std::string Param(std::string_view name) const;
  // First query parameter of that name (from the request target's query string); "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Request header, matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;

  // Per-request values. Readers take a value only when it is present and of the expected type.
  void Set(const std::string& key, std::any value);
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;

  // Chain control.
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);

  // Errors attached to the request; the request logger prints them on the request's line.
  void AttachError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // Replies.
  void Status(int status) { response_.status = status; }
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  // A JSON reply whose text is already written.
  void JSONText(int status, std::string text);
  void String(int status, std::string body,
              const char* content_type = "text/plain; charset=utf-8");
  void SetHeader(const std::string& name, const std::string& value);

  // The request body, read whole on first use (for small JSON or form bodies).
  const std::string& Body();
  // For streaming large bodies (uploads): the raw reader, or nullptr for methods without a body.
  // Once a handler uses it, Body() is no longer available.
  const httplib::ContentReader* content_reader();
  bool body_consumed() const { return body_consumed_; }

  // Used by the router.
  void SetChain(const HandlersChain* chain) { chain_ = chain; index_ = -1; }
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

 private:
  static constexpr int kAbortIndex = 1 << 30;
  const httplib::Request& request_;
  httplib::Response& response_;
  const httplib::ContentReader* reader_;
  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  std::map<std::string, std::string> params_;
  std::vector<std::pair<std::string, std::string>> query_;  // parsed from the target at construction
  std::map<std::string, std::any> values_;
  std::vector<std::string> errors_;
  std::string body_;
  bool body_read_ = false;
  bool body_consumed_ = false;
};

class Router;

// A prefix with its own middlewares; routes added through it run them after the global ones.
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, HandlersChain middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  void Handle(const std::string& method, const std::string& path, HandlersChain handlers);
  void GET(const std::string& path, HandlersChain handlers) { Handle("GET", path, std::move(handlers)); }
  void POST(const std::string& path, HandlersChain handlers) { Handle("POST", path, std::move(handlers)); }
  void PUT(const std::string& path, HandlersChain handlers) { Handle("PUT", path, std::move(handlers)); }
  void DELETE(const std::string& path, HandlersChain handlers) { Handle("DELETE", path, std::move(handlers)); }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middlewares_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middlewares, in order; they run for every request, including unrouted ones.
  void Use(HandlerFunc middleware);
  RouteGroup Group(std::string prefix, HandlersChain middlewares = {});
  // Registers method + full path with its chain (route middlewares then the handler).
  void Handle(const std::string& method, const std::string& path, HandlersChain handlers);
  void GET(const std::string& path, HandlersChain handlers) { Handle("GET", path, std::move(handlers)); }
  void POST(const std::string& path, HandlersChain handlers) { Handle("POST", path, std::move(handlers)); }
  void PUT(const std::string& path, HandlersChain handlers) { Handle("PUT", path, std::move(handlers)); }

  // Runs one request through the matching chain (or the global middlewares and a 404).
  void Dispatch(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader) const;

  // Installs this router as the whole request handling of `server`.
  void Mount(httplib::Server& server) const;

  // Binds and serves until the server stops. A bind or listen failure is an error.
  Status Listen(const std::string& host, int port);
  // Binds to a free port (for tests) and returns it; serve with ServeBound() on another thread.
  Result<int> BindToAnyPort(const std::string& host);
  Status ServeBound();
  bool IsRunning() const { return server_ && server_->is_running(); }
  void Stop();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "name", ":param" or "*catchall"
    HandlersChain chain;                // group middlewares + route middlewares + handler
  };
  static bool Match(const Route& route, std::string_view path,
                    std::map<std::string, std::string>* params);

  HandlersChain globals_;
  std::vector<Route> routes_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace semsearch::http
