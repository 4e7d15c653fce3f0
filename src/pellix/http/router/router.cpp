/*
 * Builds a tree of routers over one shared mux and wraps their handlers with CORS and security
 * headers. New makes the root, and InitRoot then fills the whitelist, builds the policy texts and
 * installs the security layer; this must precede SubRouter, which copies the finished templates. A
 * request passes the mux's middlewares, then the route wrapper, which sets the CORS headers,
 * checks the origin and ends OPTIONS requests, and then the handler. The whitelist is shared by
 * the whole tree under its own mutex.
 */
#include "pellix/http/router/router.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "pellix/metrics/metrics.h"

namespace pellix::http::router {

// BuildPolicies walks this list, so it fixes the order of the generated header. A key of
// feature_policies that is not listed here does not reach the text.
const std::vector<std::string_view> kFeatureNames = {
    "accelerometer", "ambient-light-sensor", "autoplay", "battery", "camera", "display-capture",
    "document-domain", "encrypted-media", "execution-while-not-rendered", "execution-while-out-of-viewport",
    "fullscreen", "gamepad", "geolocation", "gyroscope", "layout-animations", "legacy-image-formats",
    "magnetometer", "microphone", "midi", "navigation-override", "oversized-images", "payment",
    "picture-in-picture", "publickey-credentials-get", "speaker-selection", "sync-xhr", "unoptimized-images",
    "unsized-media", "usb", "screen-wake-lock", "web-share", "xr-spatial-tracking"};

namespace {

// Configured policy values may hold this marker too; it turns the generated policy into a template
// that is filled from the response's allowed origin.
constexpr std::string_view kOriginPlaceholder = "___origin___";
// Longer origins are never matched against the patterns: the standard regex matcher
// recurses once per character and a huge header would exhaust the stack.
constexpr std::size_t kMaxPatternOrigin = 1024;

// Origins allowed so far; shared by a root router and all its sub-routers.
struct Whitelist {
  std::shared_mutex mu;
  std::map<std::string, bool> origins;
};

// `from` must not be empty: find would then succeed at every position and the loop would not end.
// Stepping over the inserted text keeps a replacement that contains `from` from being expanded
// again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

// Options write here in order, so a later one replaces what an earlier one set. reg_patterns keeps
// the source texts because a compiled std::regex cannot be printed in the log.
struct RouterConfig {
  std::map<std::string, std::string> cors_headers;
  std::vector<std::string> whitelist;
  std::vector<std::regex> reg_whitelist;
  std::vector<std::string> reg_patterns;
  // Unset means no security layer at all; a default-constructed value still turns on the generated
  // policies.
  std::optional<SecurityOptions> security;
  logger::LoggerPtr log = logger::Discard();
};

Opt WithCORSHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](RouterConfig& c) {
    if (!headers.empty()) c.cors_headers = headers;
  };
}

Opt WithCORSWhitelist(std::vector<std::string> origins) {
  return [origins = std::move(origins)](RouterConfig& c) { c.whitelist = origins; };
}

Opt WithCORSRegexWhitelist(std::vector<std::string> patterns) {
  // Compilation waits until the option is applied, so a bad pattern throws from New, not from this
  // call. Each sub-router applies the option again and compiles its own copies.
  return [patterns = std::move(patterns)](RouterConfig& c) {
    c.reg_patterns = patterns;
    c.reg_whitelist.clear();
    for (const auto& p : patterns) {
      auto re = CompileRegex(p);
      // A bad pattern is a programming error in the code that configures the router.
      if (!re) throw std::invalid_argument(re.error().message());
      c.reg_whitelist.push_back(std::move(*re));
    }
  };
}

Opt WithSecurityOptions(SecurityOptions options) {
  return [options = std::move(options)](RouterConfig& c) { c.security = options; };
}

Opt WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](RouterConfig& c) { c.log = log; };
}

namespace {

// Builds the policy texts; a text that still holds the origin placeholder is filled per request.
struct Policies {
  // For each policy the text ends up either here or in SecurityOptions. An empty template means
  // that the fixed text, if there is one, is sent by SecurityHeaders.
  std::string feature_template;
  std::string csp_template;
};

// Writes finished fixed texts back into `o`, so it must run before `o` is copied into
// SecurityHeaders. A policy text the caller has already set is left as is and gets no template.
Policies BuildPolicies(SecurityOptions& o) {
  Policies p;
  if (o.feature_policy.empty()) {
    std::vector<std::string> parts;
    bool templated = false;
    for (auto name : kFeatureNames) {
      auto it = o.feature_policies.find(std::string(name));
      if (it == o.feature_policies.end()) {
        parts.push_back(fmt::format("{} 'none'", name));
      } else {
        parts.push_back(fmt::format("{} {}", name, it->second));
        templated |= it->second.find(kOriginPlaceholder) != std::string::npos;
      }
    }
    std::string text = fmt::format("{}", fmt::join(parts, "; "));
    if (templated) {
      p.feature_template = text;
    } else {
      o.feature_policy = text;
    }
  }
  if (o.content_security_policy.empty()) {
    std::vector<std::string> parts;
    bool templated = false;
    for (const auto& [k, v] : o.content_security_policies) {
      parts.push_back(fmt::format("{} {}", k, v));
      templated |= v.find(kOriginPlaceholder) != std::string::npos;
    }
    // Defaults fill only the directives the caller left out, after the caller's own in map order.
    // With just default-src set to 'self', the text is "default-src 'self'; script-src
    // ___origin___; upgrade-insecure-requests", which is a template.
    for (std::string_view d : {"default-src", "script-src", "upgrade-insecure-requests"}) {
      if (o.content_security_policies.contains(std::string(d))) continue;
      if (d == "upgrade-insecure-requests") {
        parts.emplace_back(d);
      } else {
        parts.push_back(fmt::format("{} {}", d, kOriginPlaceholder));
        templated = true;
      }
    }
    std::string text = fmt::format("{}", fmt::join(parts, "; "));
    if (templated) {
      p.csp_template = text;
    } else {
      o.content_security_policy = text;
    }
  }
  return p;
}

// The security-headers layer: host check, then the fixed headers.
Middleware SecurityHeaders(SecurityOptions o) {
  return [o = std::move(o)](Handler next) -> Handler {
    return [o, next = std::move(next)](ResponseWriter& w, Request& r) {
      // The host is compared exactly, and an empty list admits any host. A refused request stops
      // here, before the route wrapper, so it gets no CORS headers either.
      if (!o.allowed_hosts.empty() &&
          std::find(o.allowed_hosts.begin(), o.allowed_hosts.end(), r.host) == o.allowed_hosts.end()) {
        PlainError(w, 500, "Bad Host");
        return;
      }
      // Sent over TLS only, as browsers ignore this header on plain HTTP. With 300 seconds and
      // subdomains the value is "max-age=300; includeSubDomains".
      if (o.sts_seconds > 0 && r.tls) {
        w.Header().Set("Strict-Transport-Security",
                       fmt::format("max-age={}{}", o.sts_seconds, o.sts_include_subdomains ? "; includeSubDomains" : ""));
      }
      if (o.frame_deny) w.Header().Set("X-Frame-Options", "DENY");
      if (o.content_type_nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
      if (o.browser_xss_filter) w.Header().Set("X-XSS-Protection", "1; mode=block");
      if (!o.referrer_policy.empty()) w.Header().Set("Referrer-Policy", o.referrer_policy);
      // Empty here when the policy is a template; CheckOrigin then sets the header later, once the
      // origin is known.
      if (!o.content_security_policy.empty()) w.Header().Set("Content-Security-Policy", o.content_security_policy);
      if (!o.feature_policy.empty()) w.Header().Set("Feature-Policy", o.feature_policy);
      next(w, r);
    };
  };
}

// What the route wrapper needs per request; shared by the routes of one router.
struct CorsPolicy {
  // Filled by the RouterH constructor, InitRoot and SubRouter, then read by concurrent requests
  // without a lock. Only the whitelist behind its pointer is locked.
  std::map<std::string, std::string> headers;
  std::vector<std::regex> patterns;
  std::shared_ptr<Whitelist> whitelist;
  logger::LoggerPtr log;
  bool security = false;
  std::string feature_template;
  std::string csp_template;

  // CORS headers and origin check; true for OPTIONS requests, which end here.
  bool Preflight(ResponseWriter& w, Request& r) const {
    // The fixed headers go first, so an allowed origin replaces a configured
    // Access-Control-Allow-Origin, and CheckOrigin can read back a configured one.
    for (const auto& [k, v] : headers) w.Header().Set(k, v);
    CheckOrigin(w, r);
    return r.method == "OPTIONS";
  }

  void CheckOrigin(ResponseWriter& w, Request& r) const {
    std::string origin = r.headers.Get("Origin");
    bool known;
    {
      // The lock covers the lookup alone; the pattern search and the header writes run without it.
      // Presence of the key decides, not the bool stored with it.
      std::shared_lock lock(whitelist->mu);
      known = whitelist->origins.contains(origin);
    }
    if (known) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
    } else if (origin.size() <= kMaxPatternOrigin) {
      // A pattern admits the origin for this request only: the whitelist keeps just the
      // configured origins, so a flood of matching origins cannot grow it.
      for (const auto& re : patterns) {
        if (!std::regex_search(origin, re)) continue;
        w.Header().Set("Access-Control-Allow-Origin", origin);
        log->Debug("{} match by regular expression", origin);
        break;
      }
    }
    // Read back from the response rather than from `origin`, so a refused origin does not get into
    // the policies. With no header set, the placeholder becomes empty text: "default-src ;
    // script-src ; ...".
    std::string allowed = w.Header().Get("Access-Control-Allow-Origin");
    if (security && !csp_template.empty()) {
      w.Header().Set("Content-Security-Policy", ReplaceAll(csp_template, kOriginPlaceholder, allowed));
    }
    if (!feature_template.empty()) {
      w.Header().Set("Feature-Policy", ReplaceAll(feature_template, kOriginPlaceholder, allowed));
    }
  }
};

// root_ is the whole mux tree and mux_ this router's own level in it. prefix_ is the full path
// from the root, which is why registrations compile prefix_ + path.
class RouterH final : public H, public std::enable_shared_from_this<RouterH> {
 public:
  RouterH(std::shared_ptr<Mux> root, std::shared_ptr<Mux> mux, std::string prefix, std::vector<Opt> options,
          std::shared_ptr<Whitelist> whitelist, Doc doc)
      : root_(std::move(root)),
        mux_(std::move(mux)),
        prefix_(std::move(prefix)),
        options_(std::move(options)),
        whitelist_(std::move(whitelist)),
        doc_(std::move(doc)) {
    // Replaying the options gives a child its parent's settings, but not what InitRoot worked out
    // from them; SubRouter copies those parts.
    for (const auto& o : options_) o(cfg_);
    policy_ = std::make_shared<CorsPolicy>();
    policy_->headers = cfg_.cors_headers;
    policy_->patterns = cfg_.reg_whitelist;
    policy_->whitelist = whitelist_;
    policy_->log = cfg_.log;
    policy_->security = cfg_.security.has_value();
  }

  void InitRoot() {
    auto& log = cfg_.log;
    {
      // The inner scope matters: LogWhitelist locks the same mutex below, and a shared_mutex must
      // not be locked again by the thread that holds it.
      std::unique_lock lock(whitelist_->mu);
      for (const auto& o : cfg_.whitelist) whitelist_->origins[o] = true;
    }
    if (!cfg_.cors_headers.empty()) log->Info("customized cors headers: {}", cfg_.cors_headers);
    log->Info("origin whitelist:");
    LogWhitelist();
    if (!cfg_.reg_patterns.empty()) log->Info("origin reg whitelist: {}", cfg_.reg_patterns);
    if (cfg_.security) {
      // BuildPolicies completes the stored options first, and SecurityHeaders then takes its copy.
      // Being added before the caller can reach Use, the layer is the outermost middleware.
      Policies p = BuildPolicies(*cfg_.security);
      policy_->feature_template = p.feature_template;
      policy_->csp_template = p.csp_template;
      mux_->Use(SecurityHeaders(*cfg_.security));
    }
  }

  H& GET(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("GET", path, std::move(h), ex); }
  H& HEAD(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("HEAD", path, std::move(h), ex); }
  H& POST(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("POST", path, std::move(h), ex); }
  H& PUT(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("PUT", path, std::move(h), ex); }
  H& PATCH(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("PATCH", path, std::move(h), ex); }
  H& DELETE(const std::string& path, HandlerFunc h, std::vector<json::value> ex) override { return Verb("DELETE", path, std::move(h), ex); }

  void PrefixAny(const std::string& prefix, Handler handler) override {
    // The empty method list leaves the methods open. OPTIONS still ends in the wrapper and does
    // not reach `handler`.
    mux_->Handle(Compile(prefix_ + prefix, true), {}, Wrap(std::move(handler)));
  }

  std::shared_ptr<H> SubRouter(const std::string& path) override {
    cfg_.log->Debug("creating sub-router {}", path);
    // Paths add up: "/x" with "/api" gives the full prefix "/x/api". The child skips InitRoot,
    // since the whitelist is already filled and the parent's mux already carries the security
    // layer.
    auto child = std::make_shared<RouterH>(root_, mux_->SubRouter(Compile(prefix_ + path, true)), prefix_ + path,
                                           options_, whitelist_, doc_.Child(path));
    // The child's constructor sees only the raw options, so without these copies its routes would
    // send no policy that depends on the origin.
    child->policy_->feature_template = policy_->feature_template;
    child->policy_->csp_template = policy_->csp_template;
    if (!child->cfg_.cors_headers.empty()) {
      cfg_.log->Debug("sub-router {}, customized cors headers inherit from parent: {}", path, child->cfg_.cors_headers);
    }
    cfg_.log->Debug("sub-router {}, origin whitelist inherit from parent: ", path);
    LogWhitelist();
    if (!child->cfg_.reg_patterns.empty()) {
      cfg_.log->Debug("sub-router {}, origin reg whitelist inherit from parent: {}", path, cfg_.reg_patterns);
    }
    return child;
  }

  void Use(Middleware mw) override { mux_->Use(std::move(mw)); }

  Middleware Cors() override {
    // The middleware holds the policy, not the router, so it keeps working after the router object
    // is gone.
    return [policy = policy_](Handler next) { return WrapWith(policy, std::move(next)); };
  }

  // A sub-router returns the root as well, so serving through any router of the tree serves the
  // whole tree.
  std::shared_ptr<Mux> Router() override { return root_; }

  Doc& GetDoc() override { return doc_; }

  void ConfigureDoc(std::string description, std::string version, std::string title,
                    std::vector<std::pair<std::string, json::value>> examples) override {
    doc_.Configure(std::move(description), std::move(version), std::move(title), examples);
  }

  void HandleProm(const std::string& path) override {
    // Registered without Wrap: there are no CORS headers from this router's policy, and OPTIONS
    // gets the metrics text like any other method.
    mux_->Handle(Compile(prefix_ + path, false), {}, [](ResponseWriter& w, Request& r) {
      const bool openmetrics = r.headers.Get("Accept").find("application/openmetrics-text") != std::string::npos;
      // Headers must be set before WriteHeader, which sends them off with the status.
      w.Header().Set("Content-Type", openmetrics ? metrics::kOpenMetricsContentType : metrics::kPrometheusContentType);
      w.WriteHeader(200);
      (void)w.Write(metrics::Default().Exposition(openmetrics));
    });
  }

  void HandleDoc(const std::string& path) override {
    // A strong pointer would form a cycle, as the router owns the mux and the mux owns this
    // handler. The router must already be held by a shared_ptr, as New and SubRouter ensure.
    std::weak_ptr<RouterH> weak = shared_from_this();
    mux_->Handle(Compile(prefix_ + path, false), {}, [weak](ResponseWriter& w, Request&) {
      // Fails once the router is released while the mux still serves. Otherwise the document is
      // built anew for each request, so routes recorded later show up too.
      auto self = weak.lock();
      if (!self) {
        PlainError(w, 404, "404 page not found");
        return;
      }
      w.WriteHeader(200);
      (void)w.Write(json::serialize(self->doc_.ToJSON()) + "\n");
    });
  }

 private:
  static PathTemplate Compile(const std::string& tmpl, bool prefix) {
    auto t = PathTemplate::Compile(tmpl, prefix);
    // A malformed template is a programming error in the registering code.
    if (!t) throw std::invalid_argument(t.error().message());
    return *t;
  }

  H& Verb(const char* verb, const std::string& path, HandlerFunc h, const std::vector<json::value>& examples) {
    HandlerFunc shared = std::move(h);
    // OPTIONS is registered beside the verb so that a preflight matches the route and reaches
    // Preflight instead of failing on the method.
    mux_->Handle(Compile(prefix_ + path, false), {verb, "OPTIONS"}, Wrap([shared](ResponseWriter& w, Request& r) {
      Context c(r, w);
      shared(c);
    }));
    // Comes after Handle, so a template that fails to compile throws before anything is recorded.
    // The path is relative because doc_ carries the prefix.
    doc_.Record(verb, path, examples);
    return *this;
  }

  Handler Wrap(Handler h) const { return WrapWith(policy_, std::move(h)); }

  static Handler WrapWith(std::shared_ptr<const CorsPolicy> policy, Handler h) {
    // On OPTIONS it returns without writing a status or body, leaving the response to its
    // defaults. Capturing the policy by shared_ptr lets routes outlive the RouterH that registered
    // them.
    return [policy = std::move(policy), h = std::move(h)](ResponseWriter& w, Request& r) {
      if (policy->Preflight(w, r)) return;
      h(w, r);
    };
  }

  void LogWhitelist() {
    std::shared_lock lock(whitelist_->mu);
    for (const auto& [k, v] : whitelist_->origins) cfg_.log->Info("{}={}", k, v);
  }

  std::shared_ptr<Mux> root_;
  std::shared_ptr<Mux> mux_;
  std::string prefix_;
  std::vector<Opt> options_;
  RouterConfig cfg_;
  std::shared_ptr<Whitelist> whitelist_;
  Doc doc_;
  std::shared_ptr<CorsPolicy> policy_;
};

}  // namespace

// Throws std::invalid_argument for a malformed prefix, or for a bad pattern while the options are
// applied. The prefix may be empty.
std::shared_ptr<H> New(const std::string& prefix, std::vector<Opt> options) {
  auto root = std::make_shared<Mux>();
  auto tmpl = PathTemplate::Compile(prefix, true);
  if (!tmpl) throw std::invalid_argument(tmpl.error().message());
  auto mux = root->SubRouter(*tmpl);
  Doc doc;
  // Starts the document at the prefix, so recorded paths are full ones, such as
  // "/x/api/drives/{id}".
  doc = doc.Child(prefix);
  auto r = std::make_shared<RouterH>(root, mux, prefix, std::move(options), std::make_shared<Whitelist>(), doc);
  r->InitRoot();
  return r;
}

}  // namespace pellix::http::router
