// The path-variable router underneath router::H: routes per method with path
// templates ("/drives/{id}", "/files/{path:.*}"), path prefixes, sub-routers and
// middlewares. Routes are tried in the order they were added: the first that matches
// wins.
//
// Matching works segment by segment: "{x}" takes one segment, "{x:<UUID>}" one segment
// in the lower-case UUID form, and a last "{x:.*}" (or "{x:.+}") the rest of the path,
// "/" included. The routes are indexed by their leading literal segments, so a request
// is compared only with the routes that can match it, and each route's middleware chain
// is built once, before the first request. No path is too long to match: the engine's
// header limit is the only bound. Templates with any other pattern fall back to a
// regular expression over the whole path (which refuses paths above 2 KiB); the
// daemon's route tables use none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pellix/http/http.h"

namespace pellix::http::router {

// The UUID pattern of route variables: lower-case hexadecimal digits, the variant digit
// one of 8, 9, a or b, the version digit free.
inline constexpr std::string_view kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// A compiled path template. Variables are {name} (one segment) or {name:pattern}
// (ECMAScript pattern; use (?:...) for groups inside it).
class PathTemplate {
 public:
  // `prefix` matches every path that begins with the template.
  static Result<PathTemplate> Compile(std::string tmpl, bool prefix);
  // True when the path matches; variables are added to `vars`.
  bool Match(std::string_view path, std::map<std::string, std::string>* vars) const;
  const std::string& text() const { return text_; }
  bool prefix() const { return prefix_; }
  // The literal segments the template begins with (all of them for a literal route):
  // every path it matches begins with these segments.
  const std::vector<std::string>& LeadingLiterals() const { return leading_; }

  // One piece of a segment-wise template.
  struct Segment {
    enum Kind : std::uint8_t { kLiteral, kOne, kUUID, kRest, kRestNonEmpty } kind = kLiteral;
    std::string text;  // the literal, or the variable's name
  };

 private:
  // Matches segment by segment; `vars` receives (name, value) pairs.
  bool MatchSegments(std::string_view path, std::vector<std::pair<std::string_view, std::string_view>>* vars) const;
  friend class Mux;

  std::string text_;
  bool prefix_ = false;
  bool literal_ = true;
  bool regex_ = false;  // the fallback: a regular expression over the whole path
  std::vector<Segment> segments_;
  std::vector<std::string> leading_;
  std::shared_ptr<const std::regex> re_;
  std::vector<std::string> names_;
};

// The template of the route a Mux matched, put into the request's context by ServeHTTP
// before the route's middlewares run (route capture for logs and metrics).
inline const pellix::Key<std::string> kRouteTemplateKey{"pellix.http.router.route"};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Adds a route; `methods` empty means every method. The template is the full path.
  void Handle(const PathTemplate& tmpl, std::set<std::string> methods, Handler handler);
  // A child router for every path that begins with `prefix` (a full template).
  std::shared_ptr<Mux> SubRouter(const PathTemplate& prefix);
  // Middlewares run, in the order added, around any route matched here or below.
  void Use(Middleware mw);

  // Serves a request: refuses a path with a "." or ".." segment (400), cleans the path
  // otherwise (301 to the clean form), matches a route, and answers 405 when only the
  // method differs, 404 when nothing matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;
  // Serves the request when a route matches it and returns true; otherwise writes
  // nothing (no redirect, 404 or 405) and returns false.
  bool TryServe(ResponseWriter& w, Request& r) const;

  // Finds the handler for a request (wrapped in middlewares) and sets the request's
  // variables; sets *method_mismatch when a route matched the path only.
  std::optional<Handler> Match(Request& r, bool* method_mismatch) const;

  // The methods of the routes whose template matches the request's path (empty: none).
  std::set<std::string> MethodsFor(const Request& r) const;

  // Every route below this router in matching order: its template and methods.
  std::vector<std::pair<std::string, std::set<std::string>>> Routes() const;

 private:
  struct Entry {
    PathTemplate tmpl;
    std::set<std::string> methods;
    Handler handler;
    std::shared_ptr<Mux> sub;
  };
  struct Index;
  struct Found;

  explicit Mux(std::shared_ptr<std::atomic<std::uint64_t>> generation);
  void Changed();
  const Index* Current() const;
  void Flatten(Index& index, std::vector<const PathTemplate*>& gates, std::vector<const Mux*>& chain) const;
  static bool Lookup(const Index& index, const Request& r, Found& out, bool* method_mismatch);

  std::vector<Entry> entries_;
  std::vector<Middleware> middlewares_;
  // Bumped by every change anywhere in the tree; a stale index is rebuilt on use.
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  mutable std::mutex build_mu_;
  // The index requests read, without a lock: a plain pointer to an immutable table.
  // Tables are replaced rarely (only after a change), so every table built stays in
  // `built_` (under build_mu_) until the router dies, and a request still reading an
  // older one never sees it freed.
  mutable std::atomic<const Index*> index_{nullptr};
  mutable std::vector<std::unique_ptr<const Index>> built_;
};

}  // namespace pellix::http::router
