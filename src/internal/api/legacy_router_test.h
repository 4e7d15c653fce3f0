// The legacy rows of the tests: every row registered as the daemon hands its rows to the
// framework's router, behind the guards it puts in front.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/api/gate.h"
#include "internal/api/register.h"
#include "internal/api/routes/routes.h"
#include "pellix/http/router/router.h"

namespace tavix::api {

// Every legacy row, each answering 200 with its number once its handler runs.
inline std::shared_ptr<pellix::http::router::H> GuardedLegacyRouter(std::shared_ptr<const DriveGate> gate = nullptr) {
  std::vector<brevane::restful::API> apis;
  const auto& rows = routes::LegacyRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    apis.push_back({std::string(rows[i].method), routes::LegacyPath(rows[i]),
                    [i](pellix::http::router::Context& c) { c.JSON(200, boost::json::value(i)); }, rows[i].is_public});
  }
  auto r = pellix::http::router::New("");
  auto api = r->SubRouter("/api");
  auto pub = r->SubRouter("/public/api");
  for (auto& a : GuardLegacyRows(std::move(apis), std::move(gate))) {
    auto& sub = a.is_public ? *pub : *api;
    if (a.method == "GET") sub.GET(a.path, a.handler);
    if (a.method == "HEAD") sub.HEAD(a.path, a.handler);
    if (a.method == "POST") sub.POST(a.path, a.handler);
    if (a.method == "PUT") sub.PUT(a.path, a.handler);
    if (a.method == "PATCH") sub.PATCH(a.path, a.handler);
    if (a.method == "DELETE") sub.DELETE(a.path, a.handler);
  }
  return r;
}

// A target that the row's template matches, each variable given by `value` from its
// text inside the braces ("name" or "name:pattern"), under the row's mount.
inline std::string LegacyTargetOf(const routes::LegacyRow& row,
                                  const std::function<std::string(std::string_view var)>& value) {
  std::string out = row.is_public ? "/public/api" : "/api";
  std::string_view p = row.path;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] != '{') {
      out += p[i++];
      continue;
    }
    const std::size_t end = p.find('}', i);
    out += value(p.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

}  // namespace tavix::api
