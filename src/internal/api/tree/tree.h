// The daemon's own router under "/api": nested groups with filter lists, ":name" (one
// segment) and "*name" (the rest of the path) parameters, static segments before
// parameters before catch-alls, abort, a not-found handler, and redirects between a
// path and its trailing-slash form. A path with a route for another method only is not
// found (no 405). Each route's chain (engine filters, group filters, route filters,
// handler) is built once at registration.
//
//   tree::Engine e;
//   e.Use({"capture", Capture});
//   e.NoRoute(NotFound);
//   auto drives = e.Group("/api/v2/drives/:driveId");
//   drives.Handle("GET", "", {}, GetDrive);
//   server.RegisterInternalHTTPHandler("/api", e.AsHandler());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/http/http.h"

namespace tavix::api::tree {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// A filter with the name the route table lists it under ("manager", "pool-write", ...).
struct Filter {
  std::string name;
  HandlerFunc fn;
};

class Context {
 public:
  Context(pellix::http::ResponseWriter& w, pellix::http::Request& r) : Resp(w), Req(r) {}

  pellix::http::ResponseWriter& Resp;
  pellix::http::Request& Req;

  // A path parameter; a catch-all value begins with "/". Empty when absent.
  std::string Param(std::string_view name) const { return std::string(ParamView(name)); }
  // The same without a copy; valid while the context lives.
  std::string_view ParamView(std::string_view name) const;
  // The caller's address: the forwarded one only from the console's proxy on loopback,
  // otherwise the socket's peer.
  std::string ClientIP() const;
  // The matched route's template ("/api/v2/drives/:driveId"), empty when none matched.
  const std::string& FullPath() const { return full_path_ ? *full_path_ : kNoPath; }

  // Runs the rest of the chain now (a filter that must act after the handler).
  void Next();
  // Stops the chain: no later filter or handler runs.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  // Writes `body` as compact JSON with "application/json; charset=utf-8".
  void JSON(int status, const boost::json::value& body);
  void AbortWithStatusJSON(int status, const boost::json::value& body) {
    Abort();
    JSON(status, body);
  }

 private:
  friend class Engine;
  static constexpr std::size_t kAborted = static_cast<std::size_t>(1) << 30;
  static const std::string kNoPath;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  std::size_t index_ = 0;
  // The matched route's template and parameter names belong to the engine's route, which
  // outlives every request it serves.
  const std::string* full_path_ = nullptr;
  std::vector<std::pair<std::string_view, std::string>> params_;
};

struct RouteInfo {
  std::string method;
  std::string path;
  std::vector<std::string> filters;  // group and route filters, in the order they run
};

class Engine;

// A group of routes under a path, with the filters its routes run first.
class Group {
 public:
  // A child group; filters added to this group later do not reach it.
  Group Sub(std::string_view path, std::vector<Filter> filters = {}) const;
  // Adds filters for the routes registered on this group from now on.
  void Use(Filter f) { filters_.push_back(std::move(f)); }
  void Handle(std::string_view method, std::string_view path, std::vector<Filter> filters, HandlerFunc handler) const;
  const std::string& path() const { return path_; }

 private:
  friend class Engine;
  Group(Engine* e, std::string path, std::vector<Filter> filters)
      : engine_(e), path_(std::move(path)), filters_(std::move(filters)) {}
  Engine* engine_;
  std::string path_;
  std::vector<Filter> filters_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide filters: first on every route and before the not-found handler. Add
  // them before any route.
  void Use(Filter f);
  void NoRoute(HandlerFunc h);
  // A path that routes of other methods serve (here, or in the router `OtherRoutes`
  // names) gets this handler instead of the not-found one, with the "Allow" header set.
  void MethodNotAllowed(HandlerFunc h);
  // The methods another router serving the same paths has for a request's path.
  void OtherRoutes(std::function<std::set<std::string>(const pellix::http::Request&)> methods);
  // The methods of the routes here whose path matches `path` (empty: none).
  std::set<std::string> MethodsFor(std::string_view path) const;
  Group NewGroup(std::string_view path, std::vector<Filter> filters = {});

  // Registers one route; a malformed or duplicate path is a programming error and throws.
  void AddRoute(std::string_view method, std::string path, const std::vector<Filter>& filters, HandlerFunc handler);

  void ServeHTTP(pellix::http::ResponseWriter& w, pellix::http::Request& r) const;
  // A handler that keeps the engine alive (the engine must be held by a shared_ptr).
  pellix::http::Handler AsHandler() const;

  // Every route in registration order.
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  struct Node;
  struct Leaf;
  struct Search;
  bool Find(std::string_view method, std::string_view path, const Leaf** leaf,
            std::vector<std::string_view>* values) const;
  static bool Walk(Search& s, const Node* node, std::size_t i);
  std::set<std::string> AllowedMethods(const pellix::http::Request& r) const;

  std::vector<Filter> global_;
  HandlerFunc no_route_;
  HandlerFunc method_not_allowed_;
  std::function<std::set<std::string>(const pellix::http::Request&)> other_routes_;
  std::vector<HandlerFunc> no_route_chain_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // per method
  std::vector<RouteInfo> routes_;
};

// The request body parsed as JSON under the toolkit's depth limit; nullopt for a body
// that is larger than max_bytes, cannot be read or is not JSON.
std::optional<boost::json::value> ReadJSONBody(Context& c, std::size_t max_bytes = 1 << 20);

}  // namespace tavix::api::tree
