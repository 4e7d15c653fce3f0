/*
 * Builds the response envelopes and turns them into JSON. An item goes through its view, then the
 * optional transform, then into an envelope; the first failure on the way is returned instead.
 * Serializing is a separate step, so a caller can still set paging, an error or a trace id in
 * between.
 */
#include "pellix/http/responses/responses.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace pellix::http::responses {

namespace {

Result<json::value> SelectView(const DataTransfer& item, std::string_view view) {
  if (view == kBrief) return item.ToBrief();
  if (view == kDetail) return item.ToDetail();
  return Failf("dataType {} not supported", view);
}

Result<json::value> Present(const DataTransfer& item, std::string_view view, const Transform& transform) {
  PX_ASSIGN_OR_RETURN(json::value v, SelectView(item, view));
  // An empty std::function throws when called, hence the test.
  if (transform) return transform(std::move(v));
  return v;
}

}  // namespace

Result<Single> NewSingleResponse(const DataTransfer& item, std::string_view view, Transform transform) {
  PX_ASSIGN_OR_RETURN(json::value v, Present(item, view, transform));
  return NewSingleArbitraryResponse(std::move(v));
}

Result<Collection> NewCollectionResponse(const std::vector<const DataTransfer*>& items, std::string_view view,
                                         Transform transform) {
  json::array out;
  out.reserve(items.size());
  for (const DataTransfer* item : items) {
    // One failing item fails the whole collection, and the items after it aren't converted.
    PX_ASSIGN_OR_RETURN(json::value v, Present(*item, view, transform));
    out.push_back(std::move(v));
  }
  return NewCollectionArbitraryResponse(std::move(out));
}

Error NewError(std::string message, std::optional<json::object> metadata) {
  return Error{std::move(message), {}, std::move(metadata)};
}

Single NewSingleArbitraryResponse(json::value data) {
  Single s;
  s.type = kSingle;
  s.data = std::move(data);
  return s;
}

Collection NewCollectionArbitraryResponse(json::array data) {
  Collection c;
  c.type = kCollection;
  // Counted before the move, after which `data` no longer holds the items.
  c.total = static_cast<std::uint32_t>(data.size());
  c.data = std::move(data);
  return c;
}

json::value ToJSON(const Error& e) {
  json::object o;
  o["msg"] = e.message;
  o["data"] = e.data;
  if (e.metadata) {
    o["metadata"] = *e.metadata;
  } else {
    o["metadata"] = nullptr;
  }
  return o;
}

json::object ToJSON(const BaseResponse& r) {
  json::object o;
  if (r.err) {
    o["err"] = ToJSON(*r.err);
  } else {
    o["err"] = nullptr;
  }
  o["type"] = r.type;
  o["data"] = r.data;
  if (!r.trace_id.empty()) o["trace_id"] = r.trace_id;
  return o;
}

json::object ToJSON(const Collection& r) {
  // The cast picks the base overload; without it this function would call itself forever. The base
  // members go in first, so the paging keys follow "trace_id".
  json::object o = ToJSON(static_cast<const BaseResponse&>(r));
  o["offset"] = r.offset;
  o["limit"] = r.limit;
  o["total"] = r.total;
  return o;
}

}  // namespace pellix::http::responses
