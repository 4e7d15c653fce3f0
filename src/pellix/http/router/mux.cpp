/*
 * Compiles route templates into matchers and dispatches each request to the earliest-registered
 * route that fits its path and method. Registering a route or middleware only appends to a router
 * and bumps a generation counter shared by the whole router tree. The next request that finds its
 * index stale flattens the tree into one list, where a route's position is its precedence, and
 * hangs the positions on a tree of literal segments. Lookup walks that tree along the request path
 * and keeps the lowest matching position. An index borrows templates and method sets from the
 * routers' entries, so it describes them only until the next registration.
 */
#include "pellix/http/router/mux.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace pellix::http::router {

namespace {

// The standard regex matcher recurses once per character matched: a path longer than
// this would exhaust the thread's stack, so it matches no template of the fallback.
constexpr std::size_t kMaxRegexPath = 2048;

std::string RegexEscape(std::string_view s) {
  static const std::string_view special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Splits a template at the "/" that lie outside braces; the leading "/" gives no piece.
Result<std::vector<std::string>> SplitTemplate(std::string_view tmpl) {
  std::vector<std::string> pieces;
  if (tmpl.empty()) return pieces;
  std::string cur;
  // A "/" inside braces belongs to a variable's pattern: "/a/{x:[^/]+}" splits into "a" and
  // "{x:[^/]+}".
  int depth = 0;
  for (std::size_t i = tmpl.front() == '/' ? 1 : 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) return Failf("unbalanced braces in route {}", tmpl);
    if (c == '/' && depth == 0) {
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (depth != 0) return Failf("unbalanced braces in route {}", tmpl);
  // The last piece is kept even when empty, so "/a/" gives "a" and "" and stays distinct from
  // "/a".
  pieces.push_back(std::move(cur));
  return pieces;
}

// Decides by hand what kUUIDPattern describes, so UUID routes need no regex.
bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 19 is the first digit of the fourth group (8+1+4+1+4+1 characters precede it). The digit
  // at 14 gets no check beyond being hexadecimal.
  return s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b';
}

// The segment-wise form of one piece, or nullopt when it needs the regex fallback.
std::optional<PathTemplate::Segment> SegmentOf(const std::string& piece, bool last) {
  using S = PathTemplate::Segment;
  if (piece.find('{') == std::string::npos && piece.find('}') == std::string::npos) return S{S::kLiteral, piece};
  // Text beside the braces, as in "pre{x}", cannot be expressed as one segment kind and goes to
  // the regex.
  if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}') return std::nullopt;
  std::string var = piece.substr(1, piece.size() - 2);
  // "{a}{b}" also arrives here: it begins and ends with a brace, but its inside "a}{b" is no
  // single variable, so it ends in the fallback.
  if (var.find('{') != std::string::npos || var.find('}') != std::string::npos) {
    // A pattern with its own braces ("{8}"): only the UUID pattern is known.
    auto colon = var.find(':');
    if (colon != std::string::npos && colon > 0 && std::string_view(var).substr(colon + 1) == kUUIDPattern) {
      return S{S::kUUID, var.substr(0, colon)};
    }
    return std::nullopt;
  }
  auto colon = var.find(':');
  if (colon == std::string::npos) return var.empty() ? std::nullopt : std::optional<S>(S{S::kOne, var});
  std::string name = var.substr(0, colon);
  std::string_view pattern = std::string_view(var).substr(colon + 1);
  if (name.empty()) return std::nullopt;
  if (pattern == "[^/]+") return S{S::kOne, name};
  // The rest of the path includes any "/", so nothing could be matched segment by segment after
  // it; the same pattern in an earlier piece takes the regex fallback.
  if (pattern == ".*" && last) return S{S::kRest, name};
  if (pattern == ".+" && last) return S{S::kRestNonEmpty, name};
  return std::nullopt;
}

}  // namespace

// Chooses one of three forms: plain text comparison when there is no variable, segments when every
// piece has a known form, and otherwise a regex. A single unknown piece sends the whole template
// to the regex.
Result<PathTemplate> PathTemplate::Compile(std::string tmpl, bool prefix) {
  PathTemplate t;
  t.text_ = tmpl;
  t.prefix_ = prefix;
  PX_ASSIGN_OR_RETURN(auto pieces, SplitTemplate(tmpl));
  t.literal_ = tmpl.find('{') == std::string::npos;
  // Leading literal pieces: complete segments every match begins with. The last piece
  // of a literal prefix matches as a text prefix, so it is no complete segment.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].find('{') != std::string::npos) break;
    // A prefix "/api" also matches "/apiary", so filing it under "api" would hide it from that
    // request. It gets no leading piece and sits at the index root, while "/api/v1" is filed under
    // "api".
    if (prefix && i + 1 == pieces.size()) break;
    t.leading_.push_back(pieces[i]);
  }
  if (t.literal_) return t;
  // An empty template has no "{" and has already returned as a literal, so front() has a character
  // to read.
  bool segmented = tmpl.front() == '/';
  for (std::size_t i = 0; segmented && i < pieces.size(); ++i) {
    auto seg = SegmentOf(pieces[i], i + 1 == pieces.size());
    if (!seg) {
      segmented = false;
      break;
    }
    if (seg->kind == Segment::kLiteral) {
      t.segments_.push_back(std::move(*seg));
    } else {
      // The name is copied before the next statement moves the segment away.
      t.names_.push_back(seg->text);
      t.segments_.push_back(std::move(*seg));
    }
  }
  if (segmented) return t;

  // The fallback: a regular expression over the whole path.
  t.regex_ = true;
  // Pieces before the unknown one may have left entries here. The names must restart empty because
  // their positions are to equal the regex group numbers; the leading literals hold for the regex
  // too and are kept.
  t.segments_.clear();
  t.names_.clear();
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
    // Counting depth lets a pattern contain braces: in "{uid:[0-9a-f]{8}}" the first "}" only
    // returns depth to 1, and the variable ends at the second.
    std::size_t close = open;
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) return Failf("unbalanced braces in route {}", tmpl);
    std::string var = tmpl.substr(open + 1, close - open - 1);
    auto colon = var.find(':');
    // Without a colon, the position is npos and substr yields the whole text as the name.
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
  // Match reads group k+1 for name k, so an extra capture would shift the values: "{b:(x)(y)}"
  // makes three groups for one name and is refused.
  if (compiled->mark_count() != t.names_.size()) return Failf("route {}: use (?:...) for groups in variable patterns", tmpl);
  t.re_ = std::make_shared<const std::regex>(std::move(*compiled));
  return t;
}

// At the top of each round, pos is at the "/" before the next segment or at the end of the path.
// The pairs are views into the path and this template, so both must outlive them. A failed match
// may leave pairs behind, which callers have to discard.
bool PathTemplate::MatchSegments(std::string_view path,
                                 std::vector<std::pair<std::string_view, std::string_view>>* vars) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    if (pos >= path.size() || path[pos] != '/') return false;
    std::size_t start = pos + 1;
    if (s.kind == Segment::kRest || s.kind == Segment::kRestNonEmpty) {
      // The separating "/" is not part of the value: for "/files/{p:.*}", "/files/a/b" gives "a/b"
      // and "/files/" gives an empty value, while "/files" has already failed for lack of a "/".
      std::string_view rest = path.substr(start);
      if (s.kind == Segment::kRestNonEmpty && rest.empty()) return false;
      if (vars) vars->emplace_back(s.text, rest);
      return true;
    }
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    switch (s.kind) {
      case Segment::kLiteral:
        // Only the last literal of a prefix template may match partially: the prefix "/a/{id}/fi"
        // accepts "/a/7/files" but not "/ab/7/files".
        if (prefix_ && i + 1 == segments_.size() ? !seg.starts_with(s.text) : seg != s.text) return false;
        break;
      case Segment::kOne:
        if (seg.empty()) return false;
        if (vars) vars->emplace_back(s.text, seg);
        break;
      case Segment::kUUID:
        if (!IsLowerUUID(seg)) return false;
        if (vars) vars->emplace_back(s.text, seg);
        break;
      default:
        return false;
    }
    pos = end;
  }
  // An exact template must use up the path: "/drives/7/" leaves pos at the final "/" and so does
  // not match "/drives/{id}".
  return prefix_ || pos == path.size();
}

// On failure `vars` is left untouched. On success its other keys stay, and a name used twice in
// the template keeps the later value.
bool PathTemplate::Match(std::string_view path, std::map<std::string, std::string>* vars) const {
  if (literal_) return prefix_ ? path.starts_with(text_) : path == text_;
  if (!regex_) {
    std::vector<std::pair<std::string_view, std::string_view>> found;
    if (!MatchSegments(path, vars ? &found : nullptr)) return false;
    if (vars) {
      for (const auto& [k, v] : found) (*vars)[std::string(k)] = std::string(v);
    }
    return true;
  }
  if (path.size() > kMaxRegexPath) return false;
  std::match_results<std::string_view::const_iterator> m;
  // A prefix may leave text unmatched, which regex_match would refuse, so it is searched for with
  // the match pinned to the start of the path.
  bool ok = prefix_ ? std::regex_search(path.begin(), path.end(), m, *re_, std::regex_constants::match_continuous)
                    : std::regex_match(path.begin(), path.end(), m, *re_);
  if (!ok) return false;
  if (vars) {
    for (std::size_t k = 0; k < names_.size(); ++k) (*vars)[names_[k]] = m[k + 1].str();
  }
  return true;
}

// ---- the index ----

namespace {

// The transparent hash, together with std::equal_to<>, lets Lookup find a child by string_view
// without building a string for each path segment.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// A table that is not modified once Current has published it. The template, method and gate
// pointers refer into the routers' entries; the handler chains are its own.
struct Mux::Index {
  struct Route {
    const PathTemplate* tmpl = nullptr;
    const std::set<std::string>* methods = nullptr;
    // The enclosing sub-routers' prefixes, all of which must match too.
    std::vector<const PathTemplate*> gates;
    // The handler inside every middleware of the routers above it, built once.
    Handler chain;
  };
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> kids;
    // Flatten appends ids in rising order, and Lookup's early exit relies on that.
    std::vector<std::uint32_t> routes;  // by matching order
  };
  std::uint64_t generation = 0;
  std::vector<Route> routes;  // in matching order
  Node root;
};

// The result of a Lookup. The views refer to the request's path and the route's template; for a
// regex route they stay empty, and Apply matches again to get the values.
struct Mux::Found {
  const Index::Route* route = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> vars;
};

Mux::Mux() : Mux(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

Mux::Mux(std::shared_ptr<std::atomic<std::uint64_t>> generation) : generation_(std::move(generation)) {}

Mux::~Mux() = default;

void Mux::Changed() { generation_->fetch_add(1, std::memory_order_acq_rel); }

void Mux::Handle(const PathTemplate& tmpl, std::set<std::string> methods, Handler handler) {
  entries_.push_back(Entry{tmpl, std::move(methods), std::move(handler), nullptr});
  Changed();
}

std::shared_ptr<Mux> Mux::SubRouter(const PathTemplate& prefix) {
  // The constructor is private, out of reach of std::make_shared. Sharing the counter makes a
  // change in the child invalidate the indexes of its ancestors as well.
  auto sub = std::shared_ptr<Mux>(new Mux(generation_));
  // The position of this entry fixes the precedence of the whole child: routes added to it later
  // still come before routes the parent registered after this call.
  entries_.push_back(Entry{prefix, {}, nullptr, sub});
  Changed();
  return sub;
}

void Mux::Use(Middleware mw) {
  middlewares_.push_back(std::move(mw));
  Changed();
}

// Walks the tree depth first in registration order. `gates` and `chain` act as stacks: each call
// leaves them as it found them, and each route copies the gates in force at its place.
void Mux::Flatten(Index& index, std::vector<const PathTemplate*>& gates, std::vector<const Mux*>& chain) const {
  chain.push_back(this);
  for (const Entry& e : entries_) {
    if (e.sub) {
      gates.push_back(&e.tmpl);
      e.sub->Flatten(index, gates, chain);
      gates.pop_back();
      continue;
    }
    Index::Route route;
    route.tmpl = &e.tmpl;
    route.methods = &e.methods;
    route.gates = gates;
    // Innermost router's middlewares first, so the outermost router's run first.
    Handler h = e.handler;
    for (auto m = chain.rbegin(); m != chain.rend(); ++m) {
      // Middlewares are called here, at index build, and may be called again for the same route
      // after a later change; only the handlers they return run per request. With A, B on the root
      // and C on the child, the result is A(B(C(handler))).
      for (auto it = (*m)->middlewares_.rbegin(); it != (*m)->middlewares_.rend(); ++it) h = (*it)(std::move(h));
    }
    route.chain = std::move(h);
    auto id = static_cast<std::uint32_t>(index.routes.size());
    index.routes.push_back(std::move(route));
    Index::Node* node = &index.root;
    for (const auto& lit : e.tmpl.LeadingLiterals()) {
      auto& kid = node->kids[lit];
      if (!kid) kid = std::make_unique<Index::Node>();
      node = kid.get();
    }
    node->routes.push_back(id);
  }
  chain.pop_back();
}

const Mux::Index* Mux::Current() const {
  std::uint64_t gen = generation_->load(std::memory_order_acquire);
  const Index* index = index_.load(std::memory_order_acquire);
  if (index && index->generation == gen) return index;
  std::lock_guard lock(build_mu_);
  // Both values are read again under the lock, since another thread may have finished the rebuild
  // while this one waited.
  gen = generation_->load(std::memory_order_acquire);
  index = index_.load(std::memory_order_acquire);
  if (index && index->generation == gen) return index;
  auto built = std::make_unique<Index>();
  built->generation = gen;
  std::vector<const PathTemplate*> gates;
  std::vector<const Mux*> chain;
  Flatten(*built, gates, chain);
  index = built.get();
  built_.push_back(std::move(built));
  // The release store pairs with the acquire loads above, so a thread that sees the pointer also
  // sees the completed table.
  index_.store(index, std::memory_order_release);
  return index;
}

bool Mux::Lookup(const Index& index, const Request& r, Found& out, bool* method_mismatch) {
  std::string_view path = r.path;
  std::uint32_t best = UINT32_MAX;
  std::vector<std::pair<std::string_view, std::string_view>> vars;
  auto consider = [&](const Index::Node& node) {
    for (std::uint32_t id : node.routes) {
      // Nodes are visited from shallow to deep, not in order of precedence, so a later node can
      // still improve on `best`. With "/api" as route 9, "/api/v1/users/{userId}" as 6 and
      // "/api/v1/users/me" as 7, a GET for "/api/v1/users/me" finds 9 at the root, then 6 under
      // "users", and stops at 7 under "me".
      if (id >= best) break;  // lists are in matching order
      const Index::Route& route = index.routes[id];
      vars.clear();
      const PathTemplate& t = *route.tmpl;
      bool ok;
      if (t.literal_) {
        ok = t.prefix_ ? path.starts_with(t.text_) : path == t.text_;
      } else if (!t.regex_) {
        ok = t.MatchSegments(path, &vars);
      } else {
        // Captures are not collected here; Apply extracts them once, for the winning route.
        ok = t.Match(path, nullptr);
      }
      if (!ok) continue;
      bool gated = std::all_of(route.gates.begin(), route.gates.end(),
                               [&](const PathTemplate* g) { return g->Match(path, nullptr); });
      if (!gated) continue;
      if (!route.methods->empty() && !route.methods->contains(r.method)) {
        *method_mismatch = true;
        continue;
      }
      best = id;
      out.route = &route;
      out.vars = vars;
      break;
    }
  };
  const Index::Node* node = &index.root;
  consider(*node);
  std::size_t pos = 0;
  while (pos < path.size() && path[pos] == '/') {
    std::size_t start = pos + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto it = node->kids.find(path.substr(start, end - start));
    // Routes further down need this literal segment, so none of them can match and the walk ends.
    if (it == node->kids.end()) break;
    node = it->second.get();
    consider(*node);
    pos = end;
  }
  return out.route != nullptr;
}

namespace {

// Puts the matched route's variables into the request.
void Apply(Request& r, const PathTemplate& t, const std::vector<std::pair<std::string_view, std::string_view>>& found,
           bool regex) {
  std::map<std::string, std::string> vars;
  if (regex) {
    (void)t.Match(r.path, &vars);
  } else {
    for (const auto& [k, v] : found) vars[std::string(k)] = std::string(v);
  }
  // The map is replaced, not merged: variables set on the request earlier are dropped.
  r.vars = std::move(vars);
}

}  // namespace

// Returns a copy of the chain without running it. Unlike TryServe, it does not put the route
// template into the context. *method_mismatch is only ever set to true, so the caller must
// initialise it.
std::optional<Handler> Mux::Match(Request& r, bool* method_mismatch) const {
  auto index = Current();
  Found found;
  if (!Lookup(*index, r, found, method_mismatch)) return std::nullopt;
  Apply(r, *found.route->tmpl, found.vars, found.route->tmpl->regex_);
  return found.route->chain;
}

// Checks all routes instead of walking the segment tree, since every match counts here and not
// just the first. A route open to every method has an empty set and adds nothing.
std::set<std::string> Mux::MethodsFor(const Request& r) const {
  std::set<std::string> out;
  for (const auto& route : Current()->routes) {
    if (!route.tmpl->Match(r.path, nullptr)) continue;
    const bool gated = std::all_of(route.gates.begin(), route.gates.end(),
                                   [&](const PathTemplate* g) { return g->Match(r.path, nullptr); });
    if (gated) out.insert(route.methods->begin(), route.methods->end());
  }
  return out;
}

std::vector<std::pair<std::string, std::set<std::string>>> Mux::Routes() const {
  auto index = Current();
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  out.reserve(index->routes.size());
  for (const auto& route : index->routes) out.emplace_back(route.tmpl->text(), *route.methods);
  return out;
}

namespace {

// A rooted path without empty, "." or ".." segments (a trailing "/" aside): CleanPath
// leaves it as it is, so it need not be built again.
bool AlreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    // The empty check comes before the trailing "/" test, so "/a/" passes at segment "a" while
    // "/a//" fails at the empty segment after it.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == path.size() - 1) return true;  // the trailing "/"
    pos = end + 1;
  }
  return true;
}

// Whether a segment of the path is "." or "..": such a path names no resource of its own
// and is refused, never followed to another (a client that climbs a path by hand sees
// the refusal rather than a redirect to some other route).
bool HasDotSegment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    // Whole segments are compared, so names such as "..b" or "..." pass.
    if (seg == "." || seg == "..") return true;
    pos = end + 1;
  }
  return false;
}

// The refusal of such a path, in the shape of the API's other refusals.
void RefuseDotSegments(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(400);
  (void)w.Write(R"({"err":{"msg":"invalid path","code":"ErrBadRequest"}})");
}

}  // namespace

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // This comes before the cleaning, so that a path with both flaws, such as
  // "/api/v1//drives/../../etc", gets the 400 and not a redirect.
  if (HasDotSegment(r.path)) return RefuseDotSegments(w);
  if (!AlreadyClean(r.path)) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = clean;
      // The query is carried over, as the client would otherwise repeat the request without it.
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  if (TryServe(w, r)) return;
  bool mismatch = false;
  Found found;
  (void)Lookup(*Current(), r, found, &mismatch);
  if (mismatch) {
    w.WriteHeader(405);
    return;
  }
  PlainError(w, 404, "404 page not found");
}

bool Mux::TryServe(ResponseWriter& w, Request& r) const {
  auto index = Current();
  bool mismatch = false;
  Found found;
  // Returns before the request is changed, so the caller can offer it to another handler.
  if (!Lookup(*index, r, found, &mismatch)) return false;
  Apply(r, *found.route->tmpl, found.vars, found.route->tmpl->regex_);
  // Variables and template are set before the chain runs, so middlewares can read them as well as
  // the handler.
  r.ctx = pellix::WithValue(r.ctx, kRouteTemplateKey, found.route->tmpl->text());
  found.route->chain(w, r);
  return true;
}

Handler Mux::AsHandler() const {
  // The handler keeps the router alive. The router must already be owned by a shared_ptr, or
  // shared_from_this throws std::bad_weak_ptr; one on the stack can still be used through
  // ServeHTTP.
  auto self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace pellix::http::router
