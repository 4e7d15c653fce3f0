/*
 * Builds one tree of path segments per HTTP method and serves requests by walking the tree of the
 * request's method. Registration goes from a group to AddRoute, which joins the engine, group and
 * route filters with the handler into one chain stored at the route's leaf. Serving goes the other
 * way: Find splits the path, Walk picks the leaf and its parameter values, and a Context runs the
 * chain through Next. A request without a leaf gets a trailing-slash redirect, a 405 or a 404. The
 * trees are written and read without a lock, so routes are registered before requests are served.
 */
#include "internal/api/tree/tree.h"

#include <map>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/httpext/httpext.h"

namespace tavix::api::tree {

using pellix::http::Request;
using pellix::http::ResponseWriter;

// Gives FullPath() something to return a reference to when no route matched.
const std::string Context::kNoPath;

// The first match wins if a template repeats a name. Walk never binds an empty segment to a
// ":name", so an empty result means the parameter is absent.
std::string_view Context::ParamView(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::ClientIP() const { return httpext::ClientAddress(Req); }

// The position lives in the context, not in the loop, so a filter may call Next itself: the inner
// call runs the rest and leaves index_ at the end, and the outer loop then stops instead of
// running handlers twice. Abort works the same way, by moving index_ far past any chain size.
void Context::Next() {
  for (++index_; chain_ && index_ < chain_->size(); ++index_) (*chain_)[index_](*this);
}

// Leaves the chain running; a filter that answers and wants to stop uses AbortWithStatusJSON.
void Context::JSON(int status, const boost::json::value& body) {
  Resp.Header().Set("Content-Type", "application/json; charset=utf-8");
  Resp.WriteHeader(status);
  (void)Resp.Write(boost::json::serialize(body));
}

// ---- groups ----

namespace {

// Joins with exactly one "/" at the seam: "/api" or "/api/" with "/v2" or "v2" gives "/api/v2". An
// empty path returns the base unchanged, which lets a group register a route on its own path.
std::string Join(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  std::string out(base);
  if (out.ends_with('/') && path.starts_with('/')) out.pop_back();
  if (!out.ends_with('/') && !path.starts_with('/')) out += '/';
  out += path;
  return out;
}

// Calls `each(segment, offset)` for the segments of a path that begins with "/", each
// with the offset of the "/" before it.
template <typename Each>
void ForEachSegment(std::string_view path, Each&& each) {
  // A trailing "/" yields a last, empty segment: "/a/b/" gives "a" at 0, "b" at 2 and "" at 4.
  // That is what keeps "/a/b" and "/a/b/" apart as routes.
  std::size_t pos = 0;
  while (pos < path.size() && path[pos] == '/') {
    std::size_t start = pos + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    each(path.substr(start, end - start), pos);
    pos = end;
  }
}

void Split(std::string_view path, std::vector<std::string_view>& segs, std::vector<std::size_t>& offsets) {
  ForEachSegment(path, [&](std::string_view seg, std::size_t offset) {
    segs.push_back(seg);
    offsets.push_back(offset);
  });
}

}  // namespace

// The child takes a copy of the filters as they are now, parent's first.
Group Group::Sub(std::string_view path, std::vector<Filter> filters) const {
  std::vector<Filter> all = filters_;
  for (auto& f : filters) all.push_back(std::move(f));
  return Group(engine_, Join(path_, path), std::move(all));
}

void Group::Handle(std::string_view method, std::string_view path, std::vector<Filter> filters,
                   HandlerFunc handler) const {
  std::vector<Filter> all = filters_;
  for (auto& f : filters) all.push_back(std::move(f));
  engine_->AddRoute(method, Join(path_, path), all, std::move(handler));
}

// ---- the engine ----

struct Engine::Leaf {
  // Complete and in running order; contexts point at it, so it must not change once requests are
  // served.
  std::vector<HandlerFunc> chain;
  std::string full_path;
  // Kept per leaf because routes with different parameter names share the same param nodes.
  std::vector<std::string> names;  // parameter names in path order
};

struct Engine::Node {
  // The transparent comparator allows lookups by string_view without building a string for each
  // segment.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One child for every parameter name: "/x/:a" and "/x/:b/y" both pass through it, and "/x/:a"
  // and "/x/:b" count as the same route.
  std::unique_ptr<Node> param;
  std::unique_ptr<Leaf> catch_all;
  std::unique_ptr<Leaf> leaf;
};

// Defined here, where Node is complete, because the unique_ptrs in trees_ need the full type to
// destroy it.
Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::Use(Filter f) {
  // Chains are built at registration, so a filter added later would miss the routes already there.
  if (!routes_.empty()) throw std::logic_error("engine filters are added before the routes");
  global_.push_back(std::move(f));
}

void Engine::NoRoute(HandlerFunc h) { no_route_ = std::move(h); }

void Engine::MethodNotAllowed(HandlerFunc h) { method_not_allowed_ = std::move(h); }

void Engine::OtherRoutes(std::function<std::set<std::string>(const pellix::http::Request&)> methods) {
  other_routes_ = std::move(methods);
}

std::set<std::string> Engine::MethodsFor(std::string_view path) const {
  std::set<std::string> out;
  std::vector<std::string_view> ignored;
  for (const auto& [method, root] : trees_) {
    const Leaf* leaf = nullptr;
    // Find appends to the list, so values from the previous method's match are dropped first.
    ignored.clear();
    if (Find(method, path, &leaf, &ignored)) out.insert(method);
  }
  return out;
}

// The group keeps a plain pointer to this engine, which must outlive any use of the group for
// registering.
Group Engine::NewGroup(std::string_view path, std::vector<Filter> filters) {
  return Group(this, std::string(path), std::move(filters));
}

void Engine::AddRoute(std::string_view method, std::string path, const std::vector<Filter>& filters,
                      HandlerFunc handler) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument(fmt::format("route {} must begin with /", path));
  Node* root = nullptr;
  for (auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (!root) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  std::vector<std::string_view> segs;
  std::vector<std::size_t> offsets;
  Split(path, segs, offsets);
  auto leaf = std::make_unique<Leaf>();
  // Copied, not moved: segs holds views into path for the whole loop below.
  leaf->full_path = path;
  Node* node = root;
  std::unique_ptr<Leaf>* slot = nullptr;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.starts_with('*')) {
      // A catch-all takes the rest of the path, so it must be the last segment and have a name
      // after the "*".
      if (i + 1 != segs.size() || s.size() < 2) throw std::invalid_argument(fmt::format("route {}: bad catch-all", path));
      leaf->names.emplace_back(s.substr(1));
      slot = &node->catch_all;
      break;
    }
    if (s.starts_with(':')) {
      if (s.size() < 2) throw std::invalid_argument(fmt::format("route {}: empty parameter name", path));
      leaf->names.emplace_back(s.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(s);
    if (it == node->statics.end()) it = node->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (!slot) slot = &node->leaf;
  // The slot is taken even if the earlier route used other parameter names.
  if (*slot) throw std::invalid_argument(fmt::format("route {} {} registered twice", method, path));
  RouteInfo info{std::string(method), path, {}};
  for (const auto& f : global_) leaf->chain.push_back(f.fn);
  for (const auto& f : filters) {
    leaf->chain.push_back(f.fn);
    // Only group and route filters are listed; the engine's own run on every route and stay out of
    // the table.
    info.filters.push_back(f.name);
  }
  leaf->chain.push_back(std::move(handler));
  *slot = std::move(leaf);
  // Recorded last, so a refused route never shows up in Routes() or closes Use().
  routes_.push_back(std::move(info));
}

// One search of a method's tree: the path's segments (each with the offset of the "/"
// before it), where the leaf goes and the parameter values met on the way.
struct Engine::Search {
  std::string_view path;
  const std::string_view* segs;
  const std::size_t* offsets;
  std::size_t n;
  const Leaf** out;
  std::vector<std::string_view>* values;
};

// Static before parameter before catch-all, backtracking when a branch dead-ends.
bool Engine::Walk(Search& s, const Node* node, std::size_t i) {
  // All segments are used up, but a node may exist only as a step towards longer routes; without a
  // leaf it is no match.
  if (i == s.n) {
    if (!node->leaf) return false;
    *s.out = node->leaf.get();
    return true;
  }
  if (auto it = node->statics.find(s.segs[i]); it != node->statics.end() && Walk(s, it->second.get(), i + 1)) return true;
  // An empty segment does not fill a parameter, so "/drives/" does not match "/drives/:driveId".
  if (node->param && !s.segs[i].empty()) {
    s.values->push_back(s.segs[i]);
    if (Walk(s, node->param.get(), i + 1)) return true;
    s.values->pop_back();
  }
  if (node->catch_all) {
    s.values->push_back(s.path.substr(s.offsets[i]));
    *s.out = node->catch_all.get();
    return true;
  }
  return false;
}

bool Engine::Find(std::string_view method, std::string_view path, const Leaf** out,
                  std::vector<std::string_view>* values) const {
  const Node* root = nullptr;
  for (const auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (!root || path.empty() || path.front() != '/') return false;
  // The segments of a usual path stay on the stack; a longer one takes vectors.
  constexpr std::size_t kInline = 24;
  std::string_view segs[kInline];
  std::size_t offsets[kInline];
  std::size_t n = 0;
  std::vector<std::string_view> more_segs;
  std::vector<std::size_t> more_offsets;
  ForEachSegment(path, [&](std::string_view seg, std::size_t offset) {
    if (n < kInline) {
      segs[n] = seg;
      offsets[n] = offset;
    } else {
      // The 25th segment moves the first 24 into the vectors, so the search sees one contiguous
      // list either way.
      if (n == kInline) {
        more_segs.assign(segs, segs + kInline);
        more_offsets.assign(offsets, offsets + kInline);
      }
      more_segs.push_back(seg);
      more_offsets.push_back(offset);
    }
    ++n;
  });
  Search s{path, n <= kInline ? segs : more_segs.data(), n <= kInline ? offsets : more_offsets.data(), n, out, values};
  return Walk(s, root, 0);
}

// The methods of every route, here or in the other router, that serve the request's path.
std::set<std::string> Engine::AllowedMethods(const Request& r) const {
  std::set<std::string> allowed = MethodsFor(r.path);
  if (other_routes_) allowed.merge(other_routes_(r));
  // The other router may list the request's own method; it does not belong in an answer that
  // refuses that method.
  allowed.erase(r.method);
  return allowed;
}

void Engine::ServeHTTP(ResponseWriter& w, Request& r) const {
  Context c(w, r);
  const Leaf* leaf = nullptr;
  // The values are copied into the context before any filter runs, so one list per
  // thread serves every search (a handler may serve another request on this thread).
  thread_local std::vector<std::string_view> values;
  values.clear();
  if (Find(r.method, r.path, &leaf, &values)) {
    // From here FullPath() names the template; on the fallback paths below it stays empty.
    c.full_path_ = &leaf->full_path;
    const std::size_t n = std::min(values.size(), leaf->names.size());
    c.params_.reserve(n);
    // Names remain views into the leaf, while values become strings because the thread's list is
    // reused by the next search.
    for (std::size_t i = 0; i < n; ++i) c.params_.emplace_back(leaf->names[i], std::string(values[i]));
    // A client's path of many segments leaves this thread no large list.
    if (values.capacity() > 64) std::vector<std::string_view>().swap(values);
    c.chain_ = &leaf->chain;
    // Next increments before it runs anything, so the largest size_t wraps to 0 and the first
    // filter runs.
    c.index_ = static_cast<std::size_t>(-1);
    c.Next();
    return;
  }
  if (values.capacity() > 64) std::vector<std::string_view>().swap(values);
  // A route that differs only by a trailing slash: redirect to it.
  std::string_view path = r.path;
  std::string other;
  // The size check keeps "/" from being cut to an empty path.
  if (path.size() > 1 && path.ends_with('/')) {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  const Leaf* alt = nullptr;
  std::vector<std::string_view> ignored;
  // The redirect is answered directly, without running the engine's filters.
  if (Find(r.method, other, &alt, &ignored)) {
    if (!r.raw_query.empty()) other += "?" + r.raw_query;
    w.Header().Set("Location", other);
    // 307 makes the client repeat the same method and body, which a 301 does not guarantee for
    // anything but GET.
    w.WriteHeader(r.method == "GET" ? 301 : 307);
    return;
  }
  // Built per request and local to this call; the context's pointer to it is good until Next
  // returns below.
  std::vector<HandlerFunc> chain;
  for (const auto& f : global_) chain.push_back(f.fn);
  if (std::set<std::string> allowed = AllowedMethods(r); !allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    // Set before the chain runs, so a custom handler finds it in place. The set is sorted, giving
    // for example "DELETE, GET".
    w.Header().Set("Allow", allow);
    if (method_not_allowed_) {
      chain.push_back(method_not_allowed_);
    } else {
      chain.push_back([](Context& ctx) { pellix::http::PlainError(ctx.Resp, 405, "405 method not allowed"); });
    }
  } else if (no_route_) {
    chain.push_back(no_route_);
  } else {
    chain.push_back([](Context& ctx) { pellix::http::PlainError(ctx.Resp, 404, "404 page not found"); });
  }
  c.chain_ = &chain;
  c.index_ = static_cast<std::size_t>(-1);
  c.Next();
}

pellix::http::Handler Engine::AsHandler() const {
  // Throws std::bad_weak_ptr if no shared_ptr owns the engine. The captured copy keeps the routes
  // alive as long as the handler.
  auto self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

// An unreadable or oversized body and a parse error all give nullopt, so the caller cannot tell
// them apart. Nothing is written to the response.
std::optional<boost::json::value> ReadJSONBody(Context& c, std::size_t max_bytes) {
  auto text = c.Req.ReadAll(max_bytes);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = pellix::jsonlimit::Parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace tavix::api::tree
