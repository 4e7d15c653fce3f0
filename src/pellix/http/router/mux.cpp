#include "pellix/http/router/mux.h"

namespace pellix::http::router {

namespace {

// The standard regex matcher recurses once per character matched: a path longer than
// this would exhaust the thread's stack, so it matches no templated route.
constexpr std::size_t kMaxTemplatedPath = 2048;

std::string RegexEscape(std::string_view s) {
  static const std::string_view special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<PathTemplate> PathTemplate::Compile(std::string tmpl, bool prefix) {
  PathTemplate t;
  t.text_ = tmpl;
  t.prefix_ = prefix;
  if (tmpl.find('{') == std::string::npos) return t;
  t.literal_ = false;
  std::string re = "^";
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t open = tmpl.find('{', i);
    if (open == std::string::npos) {
      re += RegexEscape(std::string_view(tmpl).substr(i));
      break;
    }
    re += RegexEscape(std::string_view(tmpl).substr(i, open - i));
    // The variable ends at the brace that balances the opening one.
    int depth = 0;
    std::size_t close = open;
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) return Failf("unbalanced braces in route {}", tmpl);
    std::string var = tmpl.substr(open + 1, close - open - 1);
    auto colon = var.find(':');
    std::string name = var.substr(0, colon);
    std::string pattern = colon == std::string::npos ? "[^/]+" : var.substr(colon + 1);
    if (name.empty() || pattern.empty()) return Failf("bad variable in route {}", tmpl);
    t.names_.push_back(name);
    re += "(" + pattern + ")";
    i = close + 1;
  }
  if (!prefix) re += "$";
  auto compiled = CompileRegex(re, true);
  if (!compiled) return Fail(Wrapf(compiled.error(), "route {}", tmpl));
  t.re_ = std::move(*compiled);
  if (t.re_.mark_count() != t.names_.size()) return Failf("route {}: use (?:...) for groups in variable patterns", tmpl);
  return t;
}

bool PathTemplate::Match(const std::string& path, std::map<std::string, std::string>* vars) const {
  if (literal_) return prefix_ ? path.starts_with(text_) : path == text_;
  if (path.size() > kMaxTemplatedPath) return false;
  std::smatch m;
  bool ok = prefix_ ? std::regex_search(path, m, re_, std::regex_constants::match_continuous)
                    : std::regex_match(path, m, re_);
  if (!ok) return false;
  if (vars) {
    for (std::size_t k = 0; k < names_.size(); ++k) (*vars)[names_[k]] = m[k + 1].str();
  }
  return true;
}

void Mux::Handle(const PathTemplate& tmpl, std::set<std::string> methods, Handler handler) {
  entries_.push_back(Entry{tmpl, std::move(methods), std::move(handler), nullptr});
}

std::shared_ptr<Mux> Mux::SubRouter(const PathTemplate& prefix) {
  auto sub = std::make_shared<Mux>();
  entries_.push_back(Entry{prefix, {}, nullptr, sub});
  return sub;
}

void Mux::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

std::optional<Handler> Mux::Match(Request& r, bool* method_mismatch) const {
  for (const Entry& e : entries_) {
    std::optional<Handler> found;
    if (e.sub) {
      if (!e.tmpl.Match(r.path, nullptr)) continue;
      found = e.sub->Match(r, method_mismatch);
    } else {
      std::map<std::string, std::string> vars;
      if (!e.tmpl.Match(r.path, &vars)) continue;
      if (!e.methods.empty() && !e.methods.contains(r.method)) {
        *method_mismatch = true;
        continue;
      }
      r.vars = std::move(vars);
      found = e.handler;
    }
    if (!found) continue;
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) found = (*it)(std::move(*found));
    return found;
  }
  return std::nullopt;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = clean;
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  bool mismatch = false;
  if (auto h = Match(r, &mismatch)) {
    (*h)(w, r);
    return;
  }
  if (mismatch) {
    w.WriteHeader(405);
    return;
  }
  PlainError(w, 404, "404 page not found");
}

Handler Mux::AsHandler() const {
  auto self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace pellix::http::router
