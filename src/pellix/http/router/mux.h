// The path-variable router underneath router::H: routes per method with path
// templates ("/drives/{id}", "/files/{path:.*}"), path prefixes, sub-routers and
// middlewares. Routes are tried in the order they were added.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pellix/http/http.h"

namespace pellix::http::router {

// A compiled path template. Variables are {name} (one segment) or {name:pattern}
// (ECMAScript pattern; use (?:...) for groups inside it).
class PathTemplate {
 public:
  // `prefix` matches every path that begins with the template.
  static Result<PathTemplate> Compile(std::string tmpl, bool prefix);
  // True when the path matches; variables are added to `vars`.
  bool Match(const std::string& path, std::map<std::string, std::string>* vars) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool prefix_ = false;
  bool literal_ = true;
  std::regex re_;
  std::vector<std::string> names_;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // Adds a route; `methods` empty means every method. The template is the full path.
  void Handle(const PathTemplate& tmpl, std::set<std::string> methods, Handler handler);
  // A child router for every path that begins with `prefix` (a full template).
  std::shared_ptr<Mux> SubRouter(const PathTemplate& prefix);
  // Middlewares run, in the order added, around any route matched here or below.
  void Use(Middleware mw);

  // Serves a request: cleans the path (301 to the clean form), matches a route, and
  // answers 405 when only the method differs, 404 when nothing matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

  // Finds the handler for a request (wrapped in middlewares); sets *method_mismatch when
  // a route matched the path only.
  std::optional<Handler> Match(Request& r, bool* method_mismatch) const;

 private:
  struct Entry {
    PathTemplate tmpl;
    std::set<std::string> methods;
    Handler handler;
    std::shared_ptr<Mux> sub;
  };
  std::vector<Entry> entries_;
  std::vector<Middleware> middlewares_;
};

}  // namespace pellix::http::router
