/*
 * Turns text blocks into request/answer cases, serves each one through a handler in memory and
 * reports mismatches as strings. Load reads a folder and gives each file to Parse, which
 * substitutes variables, splits the text into blocks and has ParseBlock read them. Run then builds
 * a request from a case, lets a hook prepare it, calls the handler and passes the answer's JSON to
 * Diff. An empty string from Run or Diff means a match, so callers collect the non-empty ones. No
 * state is kept between calls.
 */
#include "internal/api/apitest/apitest.h"

#include "brevane/pkg/auth/auth.h"

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "pellix/http/httptest/httptest.h"

namespace tavix::api::apitest {

namespace json = boost::json;

namespace {

// Variables are applied one after another in key order, so a value holding the placeholder of a
// later key is expanded too. A placeholder without a variable stays in the text as written.
std::string Substitute(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    std::string key = "{{" + k + "}}";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot loop forever. With v = "7", "A: {{v}}" becomes "A: 7" and the search goes on at
    // offset 4.
    for (std::size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos; pos += v.size()) text.replace(pos, key.size(), v);
  }
  return text;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Reads the block in one forward pass. Each stage leaves i on the first line it did not take, so
// the stages depend on their order. Errors cite first_line, where the block starts, rather than
// the offending line.
pellix::Result<Case> ParseBlock(const std::string& file, int first_line, const std::vector<std::string>& lines) {
  Case c;
  c.file = file;
  c.line = first_line;
  auto fail = [&](std::string_view why) { return pellix::Failf("{}:{}: {}", file, first_line, why); };
  std::size_t i = 0;
  while (i < lines.size() && (lines[i].starts_with('#') || Trim(lines[i]).empty())) {
    if (lines[i].starts_with('#')) c.comment += Trim(std::string_view(lines[i]).substr(1)) + " ";
    ++i;
  }
  if (i == lines.size()) return fail("no request line");
  // Extraction splits at whitespace, so a target cannot hold a raw space and anything after the
  // second word is dropped.
  std::istringstream req(lines[i++]);
  req >> c.method >> c.target;
  if (c.method.empty() || c.target.empty()) return fail("request line is not METHOD TARGET");
  // Headers end at a blank line or directly at "---", so a request without a body needs no blank
  // line.
  for (; i < lines.size() && !Trim(lines[i]).empty() && lines[i] != "---"; ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) return fail(fmt::format("header without a colon: {}", lines[i]));
    // The first colon splits the line, so a value may hold more of them: "X-Time: 10:30" gives
    // "X-Time" and "10:30".
    c.headers.emplace_back(Trim(std::string_view(lines[i]).substr(0, colon)), Trim(std::string_view(lines[i]).substr(colon + 1)));
  }
  std::string body;
  // The blank line that ended the headers is still at i and is collected here; the trim below
  // removes it, along with whitespace at either end of the body.
  for (; i < lines.size() && lines[i] != "---"; ++i) body += lines[i] + "\n";
  c.body = Trim(body);
  if (i == lines.size()) return fail("no \"---\" before the expected answer");
  ++i;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return fail("no expected status");
  try {
    // std::stoi throws for text without a leading number and for a number out of range, and both
    // end in the message below. Text behind the digits is ignored, so "200 OK" gives 200.
    c.status = std::stoi(Trim(lines[i++]));
  } catch (const std::exception&) {
    return fail("the expected status is no number");
  }
  std::string want;
  for (; i < lines.size(); ++i) want += lines[i] + "\n";
  if (!Trim(want).empty()) {
    json::error_code ec;
    auto v = json::parse(want, ec);
    if (ec) return fail(fmt::format("expected JSON: {}", ec.message()));
    c.json = std::move(v);
  }
  return c;
}

}  // namespace

// Substitution comes before the split into lines, so a value with line breaks adds lines, and line
// numbers count the substituted text.
pellix::Result<std::vector<Case>> Parse(const std::string& file, std::string_view text,
                                        const std::map<std::string, std::string>& vars) {
  auto all = vars;
  // emplace leaves an existing entry alone: an "unresolved" already in vars keeps the caller's
  // value.
  all.emplace("unresolved", std::string(kUnresolvedUser));
  std::istringstream in(Substitute(std::string(text), all));
  std::vector<Case> out;
  std::vector<std::string> block;
  int line_no = 0, block_start = 1;
  // A block of nothing but blank lines and comments is dropped without an error, so a file may end
  // with "===".
  auto flush = [&]() -> pellix::Status {
    bool empty = std::all_of(block.begin(), block.end(), [](const std::string& l) { return Trim(l).empty() || l.starts_with('#'); });
    if (!empty) {
      PX_ASSIGN_OR_RETURN(auto c, ParseBlock(file, block_start, block));
      out.push_back(std::move(c));
    }
    block.clear();
    return pellix::Ok();
  };
  for (std::string l; std::getline(in, l);) {
    ++line_no;
    if (l == "===") {
      PX_TRY(flush());
      block_start = line_no + 1;
      continue;
    }
    block.push_back(l);
  }
  // No "===" follows the last block, so it is parsed here.
  PX_TRY(flush());
  return out;
}

pellix::Result<std::vector<Case>> Load(const std::filesystem::path& folder, const std::map<std::string, std::string>& vars) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With ec passed in, a folder that cannot be opened gives an empty loop instead of an exception,
  // hence the check after it.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".txt") files.push_back(e.path());
  }
  if (ec) return pellix::Failf("{}: {}", folder.string(), ec.message());
  std::sort(files.begin(), files.end());
  std::vector<Case> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    // The first file that fails to parse ends the whole load.
    PX_ASSIGN_OR_RETURN(auto cases, Parse(f.filename().string(), text.str(), vars));
    for (auto& c : cases) out.push_back(std::move(c));
  }
  return out;
}

// Walks both values depth first and stops at the first difference, extending the path on the way
// down: {"a":[1,2]} against {"a":[1,3]} gives "$.a[1]: got 2, want 3".
std::string Diff(const json::value& got, const json::value& want, const std::string& at) {
  // Past this check both sides have the same kind, which the as_object and as_array calls on got
  // rely on.
  if (got.kind() != want.kind()) {
    // Numbers compare by value whatever their storage (1 and 1.0 are one number to a client).
    if ((got.is_number() && want.is_number()) && got.to_number<double>() == want.to_number<double>()) return {};
    return fmt::format("{}: got {}, want {}", at, json::serialize(got), json::serialize(want));
  }
  if (want.is_object()) {
    const auto& g = got.as_object();
    const auto& w = want.as_object();
    for (const auto& [k, v] : w) {
      auto key = at + "." + std::string(k);
      if (!g.contains(k)) return fmt::format("{}: absent, want {}", key, json::serialize(v));
      if (auto d = Diff(g.at(k), v, key); !d.empty()) return d;
    }
    for (const auto& [k, v] : g) {
      if (!w.contains(k)) return fmt::format("{}.{}: got {}, want it absent", at, std::string(k), json::serialize(v));
    }
    return {};
  }
  if (want.is_array()) {
    const auto& g = got.as_array();
    const auto& w = want.as_array();
    if (g.size() != w.size()) return fmt::format("{}: got {} elements, want {}", at, g.size(), w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (auto d = Diff(g[i], w[i], fmt::format("{}[{}]", at, i)); !d.empty()) return d;
    }
    return {};
  }
  if (got != want) return fmt::format("{}: got {}, want {}", at, json::serialize(got), json::serialize(want));
  return {};
}

std::string Run(const Case& c, const pellix::http::Handler& handler,
                const std::function<void(pellix::http::Request&)>& prepare) {
  auto req = pellix::http::httptest::NewRequest(c.method, c.target, c.body);
  for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
  // The case's headers are already on the request here, so a hook such as SignInFromHeader can
  // read them.
  if (prepare) prepare(req);
  pellix::http::httptest::ResponseRecorder w;
  handler(w, req);
  std::string where = fmt::format("{}:{} {} {} ({})", c.file, c.line, c.method, c.target, Trim(c.comment));
  if (w.code() != c.status) return fmt::format("{}: status {}, want {}; body {}", where, w.code(), c.status, w.body());
  if (!c.json) return {};
  json::error_code ec;
  auto got = json::parse(w.body(), ec);
  if (ec) return fmt::format("{}: body is no JSON: {}", where, w.body());
  if (auto d = Diff(got, *c.json); !d.empty()) return where + ": " + d;
  return {};
}

void SignInFromHeader(pellix::http::Request& r) {
  r.remote_ip = "127.0.0.1";
  // As the console's authentication does: every request carries a record, the empty one
  // without the header or for an id the console resolves to no user.
  brevane::auth::User u;
  const std::string id = r.headers.Get("X-UserId");
  if (!id.empty() && id != kUnresolvedUser) u.UniqueID = id;
  r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
}

void AsTheServer(pellix::http::Request& r) {
  SignInFromHeader(r);
  // A target the server would refuse is left as written.
  if (auto pct = boost::urls::make_pct_string_view(r.raw_path)) r.path = pct->decode();
}

std::vector<std::string> RunFileOf(const std::filesystem::path& folder, const std::string& file_name,
                                   const std::map<std::string, std::string>& vars, const pellix::http::Handler& handler,
                                   const std::function<void(pellix::http::Request&)>& prepare) {
  // The whole folder is parsed, so a broken block in another .txt file fails this run too.
  auto cases = Load(folder, vars);
  if (!cases) return {cases.error().message()};
  std::vector<std::string> failures;
  int ran = 0;
  for (const auto& c : *cases) {
    if (std::filesystem::path(c.file).filename() != file_name) continue;
    ++ran;
    if (auto f = Run(c, handler, prepare); !f.empty()) failures.push_back(std::move(f));
  }
  // Without this, a misspelt file name would pass as a run without failures.
  if (ran == 0) failures.push_back("no case in " + file_name);
  return failures;
}

}  // namespace tavix::api::apitest
