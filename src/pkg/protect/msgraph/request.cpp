#include "pkg/protect/msgraph/request.h"

#include <boost/json/parse.hpp>

#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/protect/msgraph/json_read.h"

namespace tavix::msgraph {
namespace detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over a JSON text that is already known to be valid; every step is still
// bounds-checked, so a text that is not fails instead of running past its end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void SkipSpace() {
    while (pos_ < t_.size() && IsSpace(t_[pos_])) ++pos_;
  }
  bool At(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool Eat(char c) {
    SkipSpace();
    if (!At(c)) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == t_.size();
  }

  // The span of one string token, quotes included.
  std::optional<std::string_view> String() {
    SkipSpace();
    if (!At('"')) return std::nullopt;
    const std::size_t start = pos_++;
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return t_.substr(start, pos_ - start);
      }
    }
    return std::nullopt;
  }

  // The span of one value of any kind.
  std::optional<std::string_view> Value() {
    SkipSpace();
    if (pos_ >= t_.size()) return std::nullopt;
    const std::size_t start = pos_;
    const char c = t_[pos_];
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < t_.size()) {
        const char d = t_[pos_];
        if (d == '"') {
          if (!String()) return std::nullopt;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return t_.substr(start, pos_ - start);
        }
      }
      return std::nullopt;
    }
    while (pos_ < t_.size() && !IsSpace(t_[pos_]) && t_[pos_] != ',' && t_[pos_] != '}' && t_[pos_] != ']') ++pos_;
    if (pos_ == start) return std::nullopt;
    return t_.substr(start, pos_ - start);
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
};

pellix::Result<std::string> KeyText(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  boost::system::error_code ec;
  auto v = boost::json::parse(token, ec);
  if (ec || !v.is_string()) return pellix::Failf("invalid JSON: bad member name");
  return std::string(v.as_string());
}

}  // namespace

pellix::Result<boost::json::value> ParseDocument(std::string_view text) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(text, ec);
  if (ec) return pellix::Failf("invalid JSON: {}", ec.message());
  return v;
}

pellix::Result<std::vector<std::string_view>> ArrayElements(std::string_view text, std::string_view key) {
  PX_ASSIGN_OR_RETURN(auto doc, ParseDocument(text));
  if (!doc.is_object()) return pellix::Failf("decode page: expected a JSON object");
  const auto bad = [] { return pellix::Failf("invalid JSON: unexpected structure"); };
  Scanner s(text);
  if (!s.Eat('{')) return bad();
  std::optional<std::string_view> member;
  bool first = true;
  while (!s.Eat('}')) {
    if (!first && !s.Eat(',')) return bad();
    first = false;
    auto token = s.String();
    if (!token) return bad();
    PX_ASSIGN_OR_RETURN(auto name, KeyText(*token));
    if (!s.Eat(':')) return bad();
    auto value = s.Value();
    if (!value) return bad();
    if (name == key) {
      if (member) return pellix::Failf("decode page: member \"{}\" appears twice", key);
      member = value;
    }
  }
  if (!s.AtEnd()) return bad();

  std::vector<std::string_view> out;
  if (!member || *member == "null") return out;
  Scanner a(*member);
  if (!a.Eat('[')) return pellix::Failf("decode page: member \"{}\": expected a list", key);
  first = true;
  while (!a.Eat(']')) {
    if (!first && !a.Eat(',')) return bad();
    first = false;
    auto element = a.Value();
    if (!element) return bad();
    out.push_back(*element);
  }
  return out;
}

pellix::Result<HttpResponse> Run(const pellix::Context& ctx, HttpRequest& request) {
  auto resp = request.Execute(ctx);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "request failed"));
  if (!resp->IsSuccess()) return pellix::Fail(ParseGraphAPIErrorResponse(resp->StatusCode(), resp->Body()));
  return resp;
}

}  // namespace detail

pellix::Status FromJSON(const boost::json::value& v, OData& out) {
  PX_ASSIGN_OR_RETURN(auto o, jsonread::Object::Of(v));
  PX_TRY(o.Str("@odata.context", out.context));
  PX_TRY(o.Str("@odata.nextLink", out.next_link));
  PX_TRY(o.Str("@odata.deltaLink", out.delta_link));
  if (o.Find("@odata.count") != nullptr) {
    std::int64_t n = 0;
    PX_TRY(o.Int("@odata.count", n));
    out.count = n;
  }
  return pellix::Ok();
}

pellix::Status NoContentRequest::Exec(const pellix::Context& ctx) {
  PX_TRY(detail::Run(ctx, request_));
  return pellix::Ok();
}

}  // namespace tavix::msgraph
