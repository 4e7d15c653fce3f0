/*
 * Turns a handler's outcome into an HTTP answer and a request body into a JSON value. Error
 * envelopes are built in ErrorEnvelope and pass through JSON, where the trace id is added, to
 * WriteJSONText, which sets header, status and body in that order. Raw sends bytes without an
 * envelope. FailWith picks the answer from the error's status, and InternalError may hand over to
 * a process-wide handler. MergePatch and FindFold serve the binding templates in the header.
 */
#include "pellix/http/router/context.h"

#include <mutex>

#include "pellix/jsonlimit/jsonlimit.h"

namespace pellix::http::router {

namespace {

// InternalError reads this function without a lock, so it has to be set before requests are
// served. An empty function counts as not set and leaves the plain 500 envelope in place.
std::function<void(Context&, const Error&)>& InternalErrorOverride() {
  static std::function<void(Context&, const Error&)> handler;
  return handler;
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// The serialized single answer carrying `data` (no trace id), built once: the common
// answers (Ok, Accepted) cost no JSON tree per request.
std::string SerializedSingle(const char* data) {
  return json::serialize(responses::ToJSON(responses::BaseResponse(responses::NewSingleArbitraryResponse(data))));
}

}  // namespace

void SetInternalErrorHandler(std::function<void(Context&, const Error&)> handler) {
  InternalErrorOverride() = std::move(handler);
}

std::optional<std::string> Context::TraceID() const {
  const bool* on = Req.ctx.Value(kTraceSwitchKey);
  const std::string* id = Req.ctx.Value(kTraceIDKey);
  if (!on || !*on || !id) return std::nullopt;
  return *id;
}

void Context::JSON(int status, json::value body) {
  // A trace_id already in the body is overwritten; an array or plain value has no place for one
  // and goes out unchanged.
  if (auto id = TraceID(); id && body.is_object()) body.as_object()["trace_id"] = *id;
  WriteJSON(status, body);
}

void Context::JSON(int status, responses::BaseResponse body) {
  if (auto id = TraceID()) body.trace_id = *id;
  WriteJSON(status, responses::ToJSON(body));
}

void Context::JSON(int status, responses::Collection body) {
  if (auto id = TraceID()) body.trace_id = *id;
  WriteJSON(status, responses::ToJSON(body));
}

void Context::WriteJSON(int status, const json::value& body) { WriteJSONText(Resp, status, json::serialize(body)); }

void Context::Raw(int status, const Headers& headers, std::string_view bytes) {
  for (const auto& [name, values] : headers.Grouped()) {
    // Del makes the given values replace those set earlier under this name, while Add keeps
    // several values of one name.
    Resp.Header().Del(name);
    for (const auto& v : values) Resp.Header().Add(name, v);
  }
  Resp.WriteHeader(status);
  if (auto st = Resp.Write(bytes); !st) InternalError(Wrap(st.error(), "failed to write raw response"));
}

void Context::ErrorEnvelope(int status, std::string message, const Error* cause) {
  responses::BaseResponse r;
  r.type = responses::kSingle;
  std::optional<json::object> meta;
  // Without a cause the envelope shows "metadata":null; with one, the error's text reaches the
  // client.
  if (cause) meta = json::object{{"error", cause->message()}};
  r.err = responses::NewError(std::move(message), std::move(meta));
  JSON(status, std::move(r));
}

void Context::Ok() {
  static const std::string kBody = SerializedSingle("OK");
  // The shared text cannot hold an id that differs per request, so a traced request builds its own
  // envelope.
  if (TraceID()) return JSON(200, responses::BaseResponse(responses::NewSingleArbitraryResponse("OK")));
  WriteJSONText(Resp, 200, kBody);
}

void Context::Created() { Resp.WriteHeader(201); }

void Context::Accepted() {
  static const std::string kBody = SerializedSingle("Accepted");
  if (TraceID()) return JSON(202, responses::BaseResponse(responses::NewSingleArbitraryResponse("Accepted")));
  WriteJSONText(Resp, 202, kBody);
}

void Context::BadRequest(const Error& err) { ErrorEnvelope(400, "Bad Request", &err); }
void Context::Unauthorized() { ErrorEnvelope(401, "Unauthorized", nullptr); }
void Context::Forbidden() { ErrorEnvelope(403, "Forbidden", nullptr); }
void Context::NotFound(std::string_view message) {
  ErrorEnvelope(404, message.empty() ? "Not found" : std::string(message), nullptr);
}
void Context::MethodNotAllowed(const Error& err) { ErrorEnvelope(405, "Method Not Allowed", &err); }
void Context::NotAcceptable(const Error& err) { ErrorEnvelope(406, "Request Not Acceptable", &err); }
void Context::DuplicatedResource(const Error& err) { ErrorEnvelope(409, "Duplicated resource", &err); }
void Context::TooManyRequests(const Error& err) { ErrorEnvelope(429, "TooManyRequests", &err); }
void Context::BadGateway(const Error& err) { ErrorEnvelope(502, "Upstream Error", &err); }

void Context::InternalError(const Error& err) {
  // A service that is away (the database, say) is no fault a client could read as final:
  // it is told as unavailable, and the client tries again.
  if (KindOf(err) == Kind::kUnavailable) return ErrorEnvelope(503, "Service Unavailable", &err);
  // Errors of kind kUnavailable have returned above and never reach the handler. The handler must
  // not pass its error back to InternalError, or the two would call each other without end.
  if (const auto& h = InternalErrorOverride()) {
    h(*this, err);
    return;
  }
  ErrorEnvelope(500, "Internal Server Error", &err);
}

// 401, 403 and 404 drop the error's text, and 500 goes through InternalError so that the override
// can run. A status without a case, such as 504, gets its reason phrase and the error under
// metadata.
void Context::FailWith(const Error& err) {
  switch (int status = StatusForError(err)) {
    case 400: return BadRequest(err);
    case 401: return Unauthorized();
    case 403: return Forbidden();
    case 404: return NotFound();
    case 409: return DuplicatedResource(err);
    case 429: return TooManyRequests(err);
    case 500: return InternalError(err);
    default: return ErrorEnvelope(status, std::string(StatusText(status).empty() ? "Error" : StatusText(status)), &err);
  }
}

Result<json::value> Context::ReadJSON() {
  json::stream_parser p({}, jsonlimit::Options());
  char buf[16384];
  std::size_t total = 0;
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, Req.Body().Read(buf, sizeof buf));
    if (n == 0) break;
    // Counted before parsing: 8388608 bytes still pass, and one more byte read fails.
    total += n;
    if (total > kMaxJSONBody) return Fail(kBodyTooLarge);
    json::error_code ec;
    std::size_t used = p.write_some(buf, n, ec);
    if (ec) return Failf("json: {}", ec.message());
    if (p.done() && used <= n) return p.release();  // anything after the first value is not read
  }
  json::error_code ec;
  // A top-level number such as 12 could go on in the next chunk, so only the end of the body
  // completes it. An empty or cut-off body fails here.
  p.finish(ec);
  if (ec) return Failf("json: {}", ec.message());
  return p.release();
}

json::value MergePatch(json::value doc, const json::value& patch) {
  if (!patch.is_object()) return patch;
  // A missing or non-object doc becomes an empty object first, so {"a":{"b":null}} merged onto {}
  // gives {"a":{}} and the null is not stored.
  if (!doc.is_object()) doc = json::object{};
  json::object& target = doc.as_object();
  for (const auto& [k, v] : patch.as_object()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      json::value* cur = target.if_contains(k);
      target[k] = MergePatch(cur ? std::move(*cur) : json::value(nullptr), v);
    }
  }
  return doc;
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

namespace detail {

// An exact key wins over its other spellings: with "NAME" and "name" both present, "name" finds
// the second. Otherwise the first match in member order is taken. The pointer refers into o.
const json::value* FindFold(const json::object& o, std::string_view key) {
  if (const json::value* v = o.if_contains(key)) return v;
  for (const auto& [k, v] : o) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace pellix::http::router
