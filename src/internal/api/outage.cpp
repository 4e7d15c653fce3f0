#include "internal/api/outage.h"

#include <utility>

#include <boost/json/object.hpp>

#include "pellix/http/responses/responses.h"

namespace tavix::api {
namespace {

std::function<bool()>& Probe() {
  static std::function<bool()> probe;
  return probe;
}

}  // namespace

void SetServiceAway(std::function<bool()> away) { Probe() = std::move(away); }

bool ServiceAway() { return Probe() && Probe()(); }

int OutageStatus(int status, const pellix::Error* cause) {
  if (status != 500) return status;
  if (cause != nullptr && pellix::KindOf(*cause) == pellix::Kind::kUnavailable) return 503;
  return ServiceAway() ? 503 : status;
}

void LegacyInternalError(pellix::http::router::Context& c, const pellix::Error& err) {
  // The router itself answers a cause of the unavailable kind 503 before it comes here;
  // only the probe is left to ask.
  if (ServiceAway()) return c.FailWith(pellix::Error(pellix::Kind::kUnavailable, "service unavailable"));
  pellix::http::responses::BaseResponse r;
  r.type = pellix::http::responses::kSingle;
  r.err = pellix::http::responses::NewError("Internal Server Error", boost::json::object{{"error", err.message()}});
  c.JSON(500, std::move(r));
}

}  // namespace tavix::api
