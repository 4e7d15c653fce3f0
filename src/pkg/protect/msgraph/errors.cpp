/*
 * Turns the status and body of a failed answer into one of three value types and carries it as the
 * detail of a pellix::Error. The two parse functions read the JSON all or nothing: a body that
 * does not fit becomes an UnexpectedAPIError holding its raw leading bytes. Each MakeError builds
 * the text from the value's Message and then attaches the value. The predicates go the other way:
 * they fetch the value back through the As functions and compare its status or codes.
 */
#include "pkg/protect/msgraph/errors.h"

#include <algorithm>

#include <fmt/format.h>

#include "pellix/logger/redact/redact.h"
#include "pkg/protect/msgraph/json_read.h"
#include "pkg/protect/msgraph/request.h"

namespace tavix::msgraph {
namespace {

// Compares byte for byte, so case matters, and an empty list matches nothing. A code absent from
// the JSON is stored as "", which a list holding "" would match.
bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Inner chains and details nest as deep as the document does; the document's own
// depth limit bounds the recursion.
pellix::Status ReadInner(const boost::json::value& v, GraphInnerError& out) {
  PX_ASSIGN_OR_RETURN(auto o, jsonread::Object::Of(v));
  PX_TRY(o.Str("code", out.code));
  if (const auto* inner = o.Find("innererror")) {
    // Filled while still mutable, then stored as a pointer to const, so copies of the outer value
    // can share the chain without one changing it for another.
    auto next = std::make_shared<GraphInnerError>();
    PX_TRY(ReadInner(*inner, *next));
    out.inner_error = std::move(next);
  }
  return pellix::Ok();
}

// A wrong type in a field read here, at any depth, fails the whole read, while absent fields keep
// their empty defaults: {"code":"d1"} is a complete detail. After a failure out may be partly
// filled, so callers drop it.
pellix::Status ReadError(const boost::json::value& v, GraphAPIError& out) {
  PX_ASSIGN_OR_RETURN(auto o, jsonread::Object::Of(v));
  PX_TRY(o.Str("code", out.code));
  PX_TRY(o.Str("message", out.message));
  PX_TRY(o.Str("target", out.target));
  if (const auto* details = o.Find("details")) {
    if (!details->is_array()) return jsonread::Object::Mismatch("details", "a list");
    for (const auto& d : details->as_array()) {
      GraphAPIError detail;
      PX_TRY(ReadError(d, detail));
      out.details.push_back(std::move(detail));
    }
  }
  if (const auto* inner = o.Find("innererror")) {
    auto next = std::make_shared<GraphInnerError>();
    PX_TRY(ReadInner(*inner, *next));
    out.inner_error = std::move(next);
  }
  return pellix::Ok();
}

}  // namespace

std::string GraphInnerError::Message() const {
  if (code.empty()) return "";
  // The text stops at the first empty code: the chain "one", "", "three" gives just "one".
  if (!inner_error || inner_error->code.empty()) return code;
  return fmt::format("{} -> {}", code, inner_error->Message());
}

bool GraphInnerError::HasCode(std::initializer_list<std::string_view> codes) const {
  // Unlike Message, the walk goes on past empty codes, so a code left out of the text can still
  // match.
  for (const GraphInnerError* e = this; e != nullptr; e = e->inner_error.get()) {
    if (OneOf(e->code, codes)) return true;
  }
  return false;
}

std::string GraphAPIError::Message() const {
  std::string out = fmt::format("[{}] {}", code, message);
  if (!target.empty()) out += fmt::format(" (target: {})", target);
  if (!details.empty()) {
    out += ", details: [";
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i > 0) out += "; ";
      // Details use this same layout, nested details included, hence the doubled brackets in
      // "details: [[a] first; [b] second]".
      out += details[i].Message();
    }
    out += "]";
  }
  if (inner_error) {
    // The inner message is "" when its first code is empty; testing it avoids a dangling ", inner:
    // ".
    std::string inner = inner_error->Message();
    if (!inner.empty()) out += ", inner: " + inner;
  }
  return out;
}

bool GraphAPIError::HasCode(std::initializer_list<std::string_view> codes) const {
  if (OneOf(code, codes)) return true;
  for (const auto& d : details) {
    if (d.HasCode(codes)) return true;
  }
  return inner_error && inner_error->HasCode(codes);
}

std::string GraphAPIErrorResponse::Message() const {
  return fmt::format("GraphAPIError({}): {}", status_code, error.Message());
}

std::string LoginErrorResponse::Message() const {
  if (!error_description.empty()) return fmt::format("LoginError({}): {} - {}", status_code, error, error_description);
  return fmt::format("LoginError({}): {}", status_code, error);
}

bool LoginErrorResponse::HasCode(std::initializer_list<std::string_view> codes) const { return OneOf(error, codes); }

std::string ShownErrorBody(std::string_view body) {
  std::string_view shown = body;
  // Cutting comes first, so blanking and redaction handle at most kMaxShownErrorBody bytes however
  // long the body is.
  const bool cut = shown.size() > kMaxShownErrorBody;
  if (cut) shown = shown.substr(0, kMaxShownErrorBody);
  std::string text;
  text.reserve(shown.size());
  for (char c : shown) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; without
    // the cast, non-ASCII text would be blanked.
    const auto u = static_cast<unsigned char>(c);
    text += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  // Besides the usual names: the token request's assertion and the query credentials of
  // pre-authenticated addresses.
  text = pellix::logger::redact::Text(
      text, {pellix::logger::redact::WithExtraFilters({"client_assertion", "assertion", "tempauth", "sig"})});
  // The counts refer to the body passed in, not to the redacted text, whose length may differ.
  if (cut) text += fmt::format("... ({} of {} bytes shown)", kMaxShownErrorBody, body.size());
  return text;
}

std::string UnexpectedAPIError::Message() const {
  return fmt::format("UnexpectedAPIError({}): {}", status_code, ShownErrorBody(body));
}

pellix::Error MakeError(GraphAPIErrorResponse value) {
  // The text has to be built before the return, which moves the value and may leave its strings
  // empty.
  std::string text = value.Message();
  return pellix::WithDetail(pellix::Error(std::move(text)), std::move(value));
}
pellix::Error MakeError(LoginErrorResponse value) {
  std::string text = value.Message();
  return pellix::WithDetail(pellix::Error(std::move(text)), std::move(value));
}
pellix::Error MakeError(UnexpectedAPIError value) {
  // Trimmed before the text is built, so the total in a cut message counts kept bytes: a
  // 100013-byte page reads "(512 of 4096 bytes shown)".
  if (value.body.size() > kMaxKeptErrorBody) value.body.resize(kMaxKeptErrorBody);
  std::string text = value.Message();
  return pellix::WithDetail(pellix::Error(std::move(text)), std::move(value));
}

pellix::Error ParseGraphAPIErrorResponse(int status, std::string_view body) {
  // Copies the body, so the returned error does not depend on the caller's buffer.
  auto unexpected = [&] { return MakeError(UnexpectedAPIError{status, std::string(body)}); };
  auto doc = detail::ParseDocument(body);
  if (!doc || !doc->is_object()) return unexpected();
  const auto& o = doc->as_object();
  auto it = o.find("error");
  if (it == o.end() || it->value().is_null()) return unexpected();
  GraphAPIErrorResponse out;
  out.status_code = status;
  if (!ReadError(it->value(), out.error)) return unexpected();
  return MakeError(std::move(out));
}

pellix::Error ParseLoginErrorResponse(int status, std::string_view body) {
  auto unexpected = [&] { return MakeError(UnexpectedAPIError{status, std::string(body)}); };
  auto doc = detail::ParseDocument(body);
  if (!doc) return unexpected();
  auto o = jsonread::Object::Of(*doc);
  if (!o) return unexpected();
  LoginErrorResponse out;
  out.status_code = status;
  if (!o->Str("error", out.error) || !o->Str("error_description", out.error_description)) return unexpected();
  // Catches both "error":"" and a missing "error", which leaves the default empty string.
  if (out.error.empty()) return unexpected();
  return MakeError(std::move(out));
}

const GraphAPIErrorResponse* AsGraphAPIError(const pellix::Error& err) {
  return pellix::DetailOf<GraphAPIErrorResponse>(err);
}
const LoginErrorResponse* AsLoginError(const pellix::Error& err) { return pellix::DetailOf<LoginErrorResponse>(err); }
const UnexpectedAPIError* AsUnexpectedAPIError(const pellix::Error& err) {
  return pellix::DetailOf<UnexpectedAPIError>(err);
}

bool HasErrorCode(const pellix::Error& err, std::initializer_list<std::string_view> codes) {
  const auto* g = AsGraphAPIError(err);
  return g != nullptr && g->error.HasCode(codes);
}

// The first kind present decides alone; the status of a later kind is not looked at. An error
// without a typed value returns false early, so the initial 0 is never compared.
bool HasStatusCode(const pellix::Error& err, std::initializer_list<int> statuses) {
  int status = 0;
  if (const auto* g = AsGraphAPIError(err)) {
    status = g->status_code;
  } else if (const auto* l = AsLoginError(err)) {
    status = l->status_code;
  } else if (const auto* u = AsUnexpectedAPIError(err)) {
    status = u->status_code;
  } else {
    return false;
  }
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

bool HasLoginError(const pellix::Error& err, std::initializer_list<std::string_view> codes) {
  const auto* l = AsLoginError(err);
  return l != nullptr && l->HasCode(codes);
}

// Goes by the status alone: a 409 whose body could not be parsed counts as well.
bool IsConflictError(const pellix::Error& err) { return HasStatusCode(err, {409}); }

}  // namespace tavix::msgraph
