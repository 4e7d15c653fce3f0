// The OpenAPI 3.1 document of the daemon's HTTP API, made from the route tables (the
// legacy rows, the daemon's own router, the framework's console rows), the request
// records the handlers bind (their members, types and rules, see
// pellix/http/router/schema.h) and the walk-through of the first steps, whose requests
// are the document's examples and whose answers are its response schemas.
//
//   tavix-openapi --facts <(scripts/api-doc --facts) > docs/openapi.json
//
// What the source of a hand-written handler shows (the body keys it reads, a manager
// check of its own, the record it binds) comes from scripts/api-doc --facts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "pellix/error.h"

namespace tavix::api::openapi {

// What scripts/api-doc reads from a row's handler source.
struct RowFacts {
  std::vector<std::string> keys;     // body keys read by hand
  bool manager = false;              // the handler checks for a manager itself
  std::vector<std::string> records;  // described records it binds
  std::string dir;                   // the package folder of its handler ("src/internal/api/acl")
};
// Keyed "METHOD /full/path" as api-doc writes the row.
using Facts = std::map<std::string, RowFacts>;
[[nodiscard]] pellix::Result<Facts> ParseFacts(std::string_view text);

// Who sends a request of the walk-through.
enum class Caller { kNone, kManager, kUser, kOwner, kConsole };
// The console users the walk-through names (their ids are the examples' X-UserId).
inline constexpr std::string_view kManagerId = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";  // "mona"
inline constexpr std::string_view kUserId = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";     // "una"
inline constexpr std::string_view kOwnerId = "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11";    // "olga"
// The pool the walk-through's drives are made on.
inline constexpr std::string_view kPoolId = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";

// One request of the walk-through and the answer it gets on a fresh console.
struct Step {
  std::string_view method;
  std::string_view row;   // the row's path as the document writes it ("{name}" parameters)
  std::string_view path;  // the request's path and query
  Caller caller = Caller::kNone;
  std::string_view body;  // JSON text; empty: none
  int status = 200;
  std::string_view schema;  // the answer's JSON Schema (text); empty: the error body of the row's kind
  std::string_view about;   // what the step shows, or for a refusal which fields or conditions cause it
  // A body schema for a row whose handler reads its keys by hand (empty: from its record
  // or its keys).
  std::string_view body_schema = {};
  // Members a request of this row must carry beyond what its record says.
  std::vector<std::string_view> required = {};
  // Values of the answer that later steps use: the place in the answer and the example
  // value that stands for it in the steps after this one. The place is a JSON pointer,
  // where a segment "[name=value]" is the first element of a list whose "name" is
  // "value", or "header:<name>" for a header of the answer.
  std::vector<std::pair<std::string_view, std::string_view>> capture = {};
  // Request headers beyond X-UserId (name, value).
  std::vector<std::pair<std::string_view, std::string_view>> headers = {};
  // A body that is not JSON (its type in `headers`' Content-Type).
  std::string_view raw = {};
  // An answer that is not JSON: its media type and its exact text (empty: no body).
  std::string_view media = {};
  std::string_view text = {};
  // Headers the answer carries, with their exact values.
  std::vector<std::pair<std::string_view, std::string_view>> answer_headers = {};
  // What the step reads follows the steps before a moment later (a snapshot taken in the
  // background, a restore): a client asks again until the answer is the documented one.
  bool retry = false;
  // The console the step needs beyond a fresh one: "" any; "worm" one whose model makes
  // WORM drives (a ZFS console), with the pool kWormPoolId and the owner a manager too.
  std::string_view console = {};
};
// The ZFS pool of the WORM console's steps.
inline constexpr std::string_view kWormPoolId = "d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76";
// The folder the console's configuration exports go beneath, as the examples write it.
inline constexpr std::string_view kExchangeRoot = "/srv/.tavix-drive/exchange";
const std::vector<Step>& Walkthrough();

[[nodiscard]] boost::json::object Document(const Facts& facts);

// The operations that take a body and whose body the document does not describe: those
// with no body schema at all and those whose schema is only the key names found in the
// handler's source. Sorted by the package folder of their handler, then method and path.
struct UndocumentedBody {
  std::string dir;  // from the facts; empty when they do not say
  std::string method, path, operation_id;
  bool keys_only = false;
};
[[nodiscard]] std::vector<UndocumentedBody> UndocumentedBodies(const boost::json::object& doc, const Facts& facts);
// The operations whose success the document gives as JSON of any shape (their handlers do
// not write an answer record yet), sorted as UndocumentedBodies.
[[nodiscard]] std::vector<UndocumentedBody> UntypedAnswers(const boost::json::object& doc, const Facts& facts);

// The document's text: two-space indentation, keys in the order they were made.
[[nodiscard]] std::string Pretty(const boost::json::value& v);

// Checks `v` against `schema`, the subset of JSON Schema the document uses (type, enum,
// properties, required, items, additionalProperties, allOf, anyOf, oneOf, const, $ref into `doc`).
// The failure names the first place that does not fit.
[[nodiscard]] pellix::Status Validate(const boost::json::value& schema, const boost::json::value& v,
                                      const boost::json::object& doc);

}  // namespace tavix::api::openapi
