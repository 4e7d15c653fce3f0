// The request context of the legacy routes: the request, its response writer and the
// standard answers, each a JSON envelope with a fixed status and message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/system_error.hpp>

#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/http/responses/responses.h"

namespace pellix::http::router {

namespace json = boost::json;

// Request values that put a trace id into answers: the switch (bool) and the id (string).
inline const pellix::Key<bool> kTraceSwitchKey{"pellix.http.router.trace"};
inline const pellix::Key<std::string> kTraceIDKey{"x-qx-trace-id"};

// Largest JSON body BindBody reads into memory.
inline constexpr std::size_t kMaxJSONBody = 8u << 20;

class Context;
using HandlerFunc = std::function<void(Context&)>;

// Replaces InternalError process-wide when set (before serving starts).
void SetInternalErrorHandler(std::function<void(Context&, const Error&)> handler);

class Context {
 public:
  Context(Request& req, ResponseWriter& resp) : Req(req), Resp(resp) {}

  Request& Req;
  ResponseWriter& Resp;

  // Writes the body as compact JSON with Content-Type application/json; a map gets
  // "trace_id" and an envelope its trace id when the request carries a trace.
  void JSON(int status, json::value body);
  void JSON(int status, responses::BaseResponse body);
  void JSON(int status, responses::Collection body);
  void Raw(int status, const Headers& headers, std::string_view bytes);

  void Ok();
  void Created();
  void Accepted();
  void BadRequest(const Error& err);
  void Unauthorized();
  void Forbidden();
  void NotFound(std::string_view message = "");
  void MethodNotAllowed(const Error& err);
  void NotAcceptable(const Error& err);
  void DuplicatedResource(const Error& err);
  void TooManyRequests(const Error& err);
  void InternalError(const Error& err);
  void BadGateway(const Error& err);
  // Answers a failure by its kind (StatusForError): the matching answer above where
  // there is one (404 "Not found", 409 "Duplicated resource", ...), otherwise an
  // envelope with the status's reason phrase. Errors with no kind are internal errors.
  // A handler answers another package's not-found or conflict without naming its
  // sentinels: `if (!r) return c.FailWith(r.error());`
  void FailWith(const Error& err);

  // The request's trace id when the trace switch is on.
  std::optional<std::string> TraceID() const;

  // Reads one JSON value from the body (at most kMaxJSONBody bytes); what follows the
  // first value is ignored.
  [[nodiscard]] Result<json::value> ReadJSON();

  // Decodes the body into `target` (members matched to keys without regard to case,
  // unknown members ignored), then validates it.
  template <typename T>
  [[nodiscard]] Status BindBody(T& target);
  // Applies the body as a JSON merge patch (RFC 7386) to `base`, decodes the result into
  // `target`, then validates it.
  template <typename T>
  [[nodiscard]] Status BindBodyWithPatch(const T& base, T& target);

 private:
  void WriteJSON(int status, const json::value& body);
  void ErrorEnvelope(int status, std::string message, const Error* cause);
};

// RFC 7386 merge patch of `patch` onto `doc`.
json::value MergePatch(json::value doc, const json::value& patch);

// True for a text that is empty or only blanks (the "notblank" rule).
bool IsBlank(std::string_view s);

// Decoding with keys matched without regard to case: a described record is filled member
// by member; anything else goes through boost::json::value_to.
template <typename T>
Status DecodeInto(const json::value& v, T& out);

// Runs target.Validate() when the type declares one; a list validates each element.
template <typename T>
Status Validate(const T& target);

// ---- implementation ----

namespace detail {

const json::value* FindFold(const json::object& o, std::string_view key);

template <typename T>
concept Validatable = requires(const T& t) {
  { t.Validate() } -> std::same_as<Status>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <typename T>
Status DecodeInto(const json::value& v, T& out) {
  try {
    if constexpr (boost::describe::has_describe_members<T>::value) {
      if (!v.is_object()) return Failf("json: cannot decode {} into an object", json::serialize(v));
      const json::object& o = v.as_object();
      Status st = Ok();
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (!st) return;
        if (const json::value* m = detail::FindFold(o, d.name)) st = DecodeInto(*m, out.*d.pointer);
      });
      return st;
    } else if constexpr (detail::IsVector<T>::value) {
      if (!v.is_array()) return Failf("json: cannot decode {} into a list", json::serialize(v));
      T list;
      for (const json::value& e : v.as_array()) {
        typename T::value_type item{};
        PX_TRY(DecodeInto(e, item));
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return Ok();
    } else {
      out = json::value_to<T>(v);
      return Ok();
    }
  } catch (const boost::system::system_error& e) {
    // The library's own errors also carry the source file and line they were raised at,
    // which is no client's business.
    return Failf("json: {}", e.code().message());
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
}

template <typename T>
Status Validate(const T& target) {
  if constexpr (detail::IsVector<T>::value) {
    for (const auto& e : target) PX_TRY(Validate(e));
    return Ok();
  } else if constexpr (detail::Validatable<T>) {
    return target.Validate();
  } else {
    return Ok();
  }
}

template <typename T>
Status Context::BindBody(T& target) {
  PX_ASSIGN_OR_RETURN(json::value v, ReadJSON());
  PX_TRY(DecodeInto(v, target));
  return Validate(target);
}

template <typename T>
Status Context::BindBodyWithPatch(const T& base, T& target) {
  json::value doc;
  try {
    doc = json::value_from(base);
  } catch (const std::exception& e) {
    return Failf("failed to parse json: {}", e.what());
  }
  auto body = Req.ReadAll(kMaxJSONBody);
  if (!body) return Failf("failed to read http body {}", body.error().message());
  json::error_code ec;
  json::value patch = json::parse(*body, ec);
  if (ec) return Failf("failed to patch http body {}", ec.message());
  json::value merged = MergePatch(std::move(doc), patch);
  T out{};
  if (auto st = DecodeInto(merged, out); !st) return Failf("failed to decode json {}", st.error().message());
  target = std::move(out);
  return Validate(target);
}

}  // namespace pellix::http::router
