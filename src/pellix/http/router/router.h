// The in-house router of the legacy routes: routes per method with path variables,
// sub-routers under a path prefix, middlewares, fixed CORS headers with an origin
// whitelist, optional security headers, and an API document of the registered routes.
//
//   auto r = router::New("");
//   auto api = r->SubRouter("/api");
//   api->GET("/drives/{id}", [](router::Context& c) { c.Ok(); });
//   server.Serve(r->Router()->AsHandler());
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pellix/http/http.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/doc.h"
#include "pellix/http/router/mux.h"
#include "pellix/logger/logger.h"

namespace pellix::http::router {

// The 32 features of the generated feature policy, in order.
extern const std::vector<std::string_view> kFeatureNames;

// Settings of the security-headers layer and the policies it sends.
// Required: none (tuning values, each with its default).
struct SecurityOptions {
  std::vector<std::string> allowed_hosts;  // empty: any host
  bool frame_deny = false;
  bool content_type_nosniff = false;
  bool browser_xss_filter = false;
  std::string referrer_policy;
  std::int64_t sts_seconds = 0;
  bool sts_include_subdomains = false;
  std::string content_security_policy;  // used as is when set
  std::string feature_policy;           // used as is when set
  std::map<std::string, std::string> content_security_policies;  // directive -> value
  std::map<std::string, std::string> feature_policies;           // feature -> allow-list
};

struct RouterConfig;
using Opt = std::function<void(RouterConfig&)>;

Opt WithCORSHeaders(std::map<std::string, std::string> headers);
Opt WithCORSWhitelist(std::vector<std::string> origins);
Opt WithCORSRegexWhitelist(std::vector<std::string> patterns);
Opt WithSecurityOptions(SecurityOptions options);
Opt WithLogger(logger::LoggerPtr log);

class H {
 public:
  virtual ~H() = default;

  // Registers `handler` for the template `path` (relative to this router's prefix) for
  // the verb and for OPTIONS, and records a document operation for the verb.
  virtual H& GET(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  virtual H& HEAD(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  virtual H& POST(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  virtual H& PUT(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  virtual H& PATCH(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  virtual H& DELETE(const std::string& path, HandlerFunc handler, std::vector<json::value> examples = {}) = 0;
  // Serves every method and every path under `prefix` (relative to this router's prefix).
  virtual void PrefixAny(const std::string& prefix, Handler handler) = 0;
  // A child router under this router's prefix followed by `path`.
  virtual std::shared_ptr<H> SubRouter(const std::string& path) = 0;
  // Adds a middleware around every route matched in this router or below.
  virtual void Use(Middleware mw) = 0;
  // CORS headers, origin check and OPTIONS short-cut for any handler.
  virtual Middleware Cors() = 0;
  // The router to serve.
  virtual std::shared_ptr<Mux> Router() = 0;

  // The API document (see doc.h). Calls after a verb registration describe its operation.
  virtual Doc& GetDoc() = 0;
  virtual void ConfigureDoc(std::string description, std::string version, std::string title,
                            std::vector<std::pair<std::string, json::value>> examples = {}) = 0;
  virtual void HandleDoc(const std::string& path) = 0;
  // Serves the process's metrics registry at `path` for every method, as a plain handler
  // (no route context): the Prometheus text exposition, or OpenMetrics text when the
  // client's Accept names "application/openmetrics-text".
  virtual void HandleProm(const std::string& path) = 0;
  H& Tag(std::vector<std::string> tags) { GetDoc().Tag(std::move(tags)); return *this; }
  H& Summary(std::string text) { GetDoc().Summary(std::move(text)); return *this; }
  H& Description(std::string text) { GetDoc().Description(std::move(text)); return *this; }
};

std::shared_ptr<H> New(const std::string& prefix, std::vector<Opt> options = {});

}  // namespace pellix::http::router
