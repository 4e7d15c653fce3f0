// The typed request builders every Graph endpoint hands out (one item, a paged
// collection, a request without a useful answer), the envelopes they decode into, and
// paging through "@odata.nextLink" up to the "@odata.deltaLink" of a delta query.
//
//   auto req = client.GetUsersDelta(stored_link);
//   req.WithSelect("id,displayName").WithTop(500);
//   for (;;) {
//     auto page = req.Next(ctx);
//     if (!page && pellix::Is(page.error(), msgraph::kErrEndOfPagination)) break;
//     if (!page) return pellix::Fail(page.error());
//     for (auto& item : page->value) use(item.data, item.JSONString());
//     if (page->HasDeltaLink()) stored_link = page->odata.delta_link;
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/transport.h"

namespace tavix::msgraph {

// Returned by CollectionRequest::Next once no page is left; it ends a loop.
inline constexpr pellix::Sentinel kErrEndOfPagination{"end of pagination"};

// The envelope members of every Graph answer.
struct OData {
  std::string context;     // "@odata.context"
  std::string next_link;   // "@odata.nextLink"
  std::string delta_link;  // "@odata.deltaLink"
  std::optional<std::int64_t> count;  // "@odata.count"

  bool HasNextPage() const { return !next_link.empty(); }
  bool HasDeltaLink() const { return !delta_link.empty(); }
};
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, OData& out);

// A decoded item with the exact bytes of the JSON object it came from.
template <typename T>
struct GraphItem {
  T data{};
  std::string raw_json;

  const std::string& JSONString() const { return raw_json; }
};

template <typename T>
struct ItemResponse {
  OData odata;
  GraphItem<T> item;

  const std::string& JSONString() const { return item.JSONString(); }
  bool HasNextPage() const { return odata.HasNextPage(); }
  bool HasDeltaLink() const { return odata.HasDeltaLink(); }
};

template <typename T>
struct CollectionResponse {
  OData odata;
  std::vector<GraphItem<T>> value;

  bool HasNextPage() const { return odata.HasNextPage(); }
  bool HasDeltaLink() const { return odata.HasDeltaLink(); }
};

namespace detail {

// A JSON document of an answer, nesting bounded; "invalid JSON: ..." otherwise.
[[nodiscard]] pellix::Result<boost::json::value> ParseDocument(std::string_view text);
// The exact bytes of each element of the array member `key` of the JSON object `text`
// (none when the member is absent or null). Fails when the text is not one object, when
// the member is neither an array nor null, or when the object names it twice.
[[nodiscard]] pellix::Result<std::vector<std::string_view>> ArrayElements(std::string_view text,
                                                                          std::string_view key);

template <typename T>
pellix::Status DecodeGraphItem(std::string_view raw, GraphItem<T>& out) {
  PX_ASSIGN_OR_RETURN(auto v, ParseDocument(raw));
  if (!v.is_object()) return pellix::Failf("decode item: expected a JSON object");
  out.raw_json.assign(raw.data(), raw.size());
  return FromJSON(v, out.data);
}

template <typename T>
pellix::Status DecodeItemResponse(std::string_view body, ItemResponse<T>& out) {
  PX_ASSIGN_OR_RETURN(auto v, ParseDocument(body));
  if (!v.is_object()) return pellix::Failf("decode item: expected a JSON object");
  PX_TRY(FromJSON(v, out.odata));
  out.item.raw_json.assign(body.data(), body.size());
  return FromJSON(v, out.item.data);
}

template <typename T>
pellix::Status DecodeCollectionResponse(std::string_view body, CollectionResponse<T>& out) {
  PX_ASSIGN_OR_RETURN(auto v, ParseDocument(body));
  if (!v.is_object()) return pellix::Failf("decode page: expected a JSON object");
  PX_TRY(FromJSON(v, out.odata));
  PX_ASSIGN_OR_RETURN(auto elements, ArrayElements(body, "value"));
  out.value.clear();
  out.value.reserve(elements.size());
  for (std::string_view raw : elements) {
    GraphItem<T> item;
    PX_TRY(DecodeGraphItem(raw, item));
    out.value.push_back(std::move(item));
  }
  return pellix::Ok();
}

// Execute, then "request failed: %w" or the typed error of a failed status.
[[nodiscard]] pellix::Result<HttpResponse> Run(const pellix::Context& ctx, HttpRequest& request);

}  // namespace detail

// A request whose successful answer is one JSON object.
template <typename T>
class ItemRequest {
 public:
  explicit ItemRequest(HttpRequest request) : request_(std::move(request)) {}

  ItemRequest& WithSelect(std::string_view fields) {
    request_.SetQuery("$select", fields);
    return *this;
  }
  ItemRequest& WithPermissions() {
    request_.SetQuery("$expand", "permissions");
    return *this;
  }
  ItemRequest& WithQuery(std::string_view key, std::string_view value) {
    request_.SetQuery(key, value);
    return *this;
  }
  ItemRequest& WithHeader(std::string_view name, std::string_view value) {
    request_.SetHeader(name, value);
    return *this;
  }
  void SetBody(RequestBody body) { request_.SetBody(std::move(body)); }

  // The answer, "request failed: %w", or the typed error of a failed status (unwrapped).
  [[nodiscard]] pellix::Result<ItemResponse<T>> Exec(const pellix::Context& ctx) {
    auto out = std::make_shared<ItemResponse<T>>();
    request_.SetResult([out](std::string_view body) { return detail::DecodeItemResponse(body, *out); });
    PX_TRY(detail::Run(ctx, request_));
    return std::move(*out);
  }

  HttpRequest& request() { return request_; }

 private:
  HttpRequest request_;
};

// A request for a paged list, followed through the server's next links.
template <typename T>
class CollectionRequest {
 public:
  explicit CollectionRequest(HttpRequest request) : request_(std::move(request)) {}

  CollectionRequest& WithFilter(std::string_view filter) { return WithQuery("$filter", filter); }
  CollectionRequest& WithSelect(std::string_view fields) { return WithQuery("$select", fields); }
  CollectionRequest& WithTop(std::int64_t top) { return WithQuery("$top", fmt::format("{}", top)); }
  CollectionRequest& WithOrderBy(std::string_view order) { return WithQuery("$orderby", order); }
  CollectionRequest& WithQuery(std::string_view key, std::string_view value) {
    if (request_) request_->SetQuery(key, value);
    return *this;
  }
  CollectionRequest& WithHeader(std::string_view name, std::string_view value) {
    if (request_) request_->SetHeader(name, value);
    return *this;
  }
  CollectionRequest& WithEventualConsistencyLevel() { return WithHeader("ConsistencyLevel", "eventual"); }
  // The next request goes to `url` (a stored delta or next link, or any path).
  void ReplaceURL(std::string url) {
    if (request_) request_->SetURL(std::move(url));
  }

  // One page; kErrEndOfPagination once none is left. A failure keeps the pending
  // request, so the next call asks for the same page again.
  [[nodiscard]] pellix::Result<CollectionResponse<T>> Next(const pellix::Context& ctx) {
    if (!request_) return pellix::Fail(kErrEndOfPagination);
    auto page = std::make_shared<CollectionResponse<T>>();
    request_->SetResult([page](std::string_view body) { return detail::DecodeCollectionResponse(body, *page); });
    PX_TRY(detail::Run(ctx, *request_));
    if (page->odata.HasNextPage()) {
      request_ = request_->FollowLink(page->odata.next_link);
    } else {
      request_.reset();
    }
    return std::move(*page);
  }

  bool Exhausted() const { return !request_.has_value(); }
  // The pending request (null once exhausted).
  HttpRequest* request() { return request_ ? &*request_ : nullptr; }

 private:
  std::optional<HttpRequest> request_;
};

// A request whose successful answer carries nothing the caller needs.
class NoContentRequest {
 public:
  explicit NoContentRequest(HttpRequest request) : request_(std::move(request)) {}
  void SetBody(RequestBody body) { request_.SetBody(std::move(body)); }
  NoContentRequest& WithHeader(std::string_view name, std::string_view value) {
    request_.SetHeader(name, value);
    return *this;
  }
  [[nodiscard]] pellix::Status Exec(const pellix::Context& ctx);
  HttpRequest& request() { return request_; }

 private:
  HttpRequest request_;
};

}  // namespace tavix::msgraph
