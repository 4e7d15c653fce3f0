// The success answers the remote backup routes share: one item, a collection of items
// without paging, and a bare JSON body.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/json.hpp>

#include "pellix/http/responses/responses.h"
#include "pellix/http/router/context.h"

namespace tavix::api::remotebackup {

inline void SingleData(pellix::http::router::Context& c, boost::json::value data) {
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(std::move(data)));
}

inline void CollectionData(pellix::http::router::Context& c, boost::json::array items) {
  auto body = pellix::http::responses::NewCollectionArbitraryResponse(std::move(items));
  const auto n = static_cast<std::uint32_t>(body.data.as_array().size());
  body.SetPaging(0, 0, n);
  c.JSON(200, std::move(body));
}

}  // namespace tavix::api::remotebackup
