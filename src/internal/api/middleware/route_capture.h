// Route capture and the request duration histogram: the outer Metrics layer puts an empty
// CapturedRoute into the request's context; the framework router's named middleware
// "route" (CaptureMuxRoute) and the daemon router's first filter (CaptureGinRoute) fill
// it with the matched template, normalised; Metrics records the duration under it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/tree/tree.h"
#include "pellix/context.h"
#include "pellix/http/http.h"
#include "pellix/metrics/metrics.h"

namespace tavix::api::middleware {

struct CapturedRoute {
  std::string route;  // the normalised template; empty while no router matched
  bool matched = false;
};
// Held in the context itself (no allocation of its own); Metrics's layer and the capture
// filters below it fill it in place.
inline const pellix::Key<CapturedRoute> kCapturedRouteKey{"capturedRoute"};

// The non-empty segments of a path.
std::vector<std::string_view> SplitPath(std::string_view path);
// "{x:.*}"-like variables become "{path}", every other variable "{id}".
std::string NormalizeRestfulPath(std::string_view tmpl);
// "*x" becomes "{path}", ":x" becomes "{id}".
std::string NormalizeGinPath(std::string_view tmpl);

// The meter that makes the request-duration histogram.
inline constexpr std::string_view kMetricsScope = "tessarin/tavix-drive/internal/api/middleware";
// The histogram "http.server.request.duration" of the process's registry.
pellix::metrics::Histogram& RequestDuration();

// Records every request's duration (whole milliseconds, in seconds) with its route,
// method, last status and whether a router matched.
pellix::http::Middleware Metrics(pellix::metrics::Histogram& histogram = RequestDuration());
// The framework router's named middleware "route".
pellix::http::Handler CaptureMuxRoute(pellix::http::Handler next);
// The daemon router's engine-wide first filter.
tree::Filter CaptureGinRoute();

}  // namespace tavix::api::middleware
