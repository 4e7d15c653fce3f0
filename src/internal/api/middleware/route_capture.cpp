#include "internal/api/middleware/route_capture.h"

#include <unordered_map>

#include "internal/api/middleware/writer.h"
#include "pellix/http/router/mux.h"

namespace tavix::api::middleware {

using pellix::http::Handler;
using pellix::http::Request;
using pellix::http::ResponseWriter;

std::vector<std::string_view> SplitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto pos = path.find('/');
    auto seg = path.substr(0, pos);
    if (!seg.empty()) out.push_back(seg);
    if (pos == std::string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return out;
}

namespace {

std::string Join(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

// A leading "/api" is dropped from templates longer than it ("/public/api" keeps it).
std::string_view StripAPI(std::string_view tmpl) {
  if (tmpl.size() > 3 && tmpl.starts_with("/api")) tmpl.remove_prefix(4);
  return tmpl;
}

// The record Metrics put into the request's context, or null. It was made as a
// modifiable object (the context moved it into its own storage), so filling it in is sound.
CapturedRoute* RecordOf(const pellix::Context& ctx) {
  return const_cast<CapturedRoute*>(ctx.Value(kCapturedRouteKey));  // NOLINT: see above
}

// The normalised form of route templates a thread met lately, by `normalize` (the
// routers have a few hundred; past kKept the thread starts again).
template <std::string (*normalize)(std::string_view)>
const std::string& Normalized(const std::string& tmpl) {
  static constexpr std::size_t kKept = 2048;
  thread_local const auto kept = std::make_unique<std::unordered_map<std::string, std::string>>();
  if (auto it = kept->find(tmpl); it != kept->end()) return it->second;
  if (kept->size() >= kKept) kept->clear();
  return kept->emplace(tmpl, normalize(StripAPI(tmpl))).first->second;
}

// Fills the record from the framework router's matched template, when there is one.
void CaptureMux(const Request& r, CapturedRoute& rec) {
  const std::string* tmpl = r.ctx.Value(pellix::http::router::kRouteTemplateKey);
  if (!tmpl || tmpl->empty()) return;
  rec.route = Normalized<NormalizeRestfulPath>(*tmpl);
  rec.matched = true;
}

// Records the last status written.
class StatusRecorder final : public WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  void WriteHeader(int status) override {
    status_ = status;
    WrappedWriter::WriteHeader(status);
  }
  int status() const { return status_; }

 private:
  int status_ = 200;
};

}  // namespace

std::string NormalizeRestfulPath(std::string_view tmpl) {
  std::vector<std::string> out;
  for (auto seg : SplitPath(tmpl)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto colon = seg.find(':');
      bool rest = colon != std::string_view::npos && colon + 1 < seg.size() - 1 && seg[colon + 1] == '.';
      out.emplace_back(rest ? "{path}" : "{id}");
    } else {
      out.emplace_back(seg);
    }
  }
  return Join(out);
}

std::string NormalizeGinPath(std::string_view tmpl) {
  std::vector<std::string> out;
  for (auto seg : SplitPath(tmpl)) {
    if (seg.starts_with('*')) {
      out.emplace_back("{path}");
    } else if (seg.starts_with(':')) {
      out.emplace_back("{id}");
    } else {
      out.emplace_back(seg);
    }
  }
  return Join(out);
}

pellix::metrics::Histogram& RequestDuration() {
  static pellix::metrics::Histogram& h = pellix::metrics::Default().NewHistogram(
      "http.server.request.duration", "s", "Duration of HTTP server requests.",
      {0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90}, std::string(kMetricsScope));
  return h;
}

namespace {

// The attribute sets of the request durations a thread recorded lately, so that a
// request of a route, method and status seen before builds none. Bounded: past kKept
// sets the thread starts again.
class DurationAttributes {
 public:
  const pellix::metrics::Attributes& For(bool matched, std::string_view method, int status, std::string_view route) {
    key_.clear();
    key_ += matched ? '1' : '0';
    key_ += method;
    key_ += ' ';
    key_ += std::to_string(status);
    key_ += ' ';
    key_ += route;
    if (auto it = kept_.find(key_); it != kept_.end()) return it->second;
    if (kept_.size() >= kKept) kept_.clear();
    pellix::metrics::Attributes attrs{{"drive.route.matched", matched},
                                      {"http.request.method", std::string(method)},
                                      {"http.response.status_code", std::int64_t{status}},
                                      {"http.route", std::string(route)}};
    return kept_.emplace(key_, std::move(attrs)).first->second;
  }

 private:
  static constexpr std::size_t kKept = 1024;
  std::string key_;
  std::unordered_map<std::string, pellix::metrics::Attributes> kept_;
};

}  // namespace

pellix::http::Middleware Metrics(pellix::metrics::Histogram& histogram) {
  return [&histogram](Handler next) -> Handler {
    return [&histogram, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      CapturedRoute fresh;
      CaptureMux(r, fresh);
      // Kept here as well: the record lives as long as this context, whatever the handlers
      // below put in r.ctx.
      const pellix::Context held = pellix::WithValue(r.ctx, kCapturedRouteKey, std::move(fresh));
      CapturedRoute* rec = RecordOf(held);
      r.ctx = held;
      StatusRecorder sr(w);
      next(sr, r);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // On the heap: only threads that serve requests pay for it.
      thread_local const auto kept = std::make_unique<DurationAttributes>();
      histogram.Record(static_cast<double>(ms.count()) / 1000.0,
                       kept->For(rec->matched, r.method, sr.status(), rec->route));
    };
  };
}

Handler CaptureMuxRoute(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (auto* rec = RecordOf(r.ctx)) CaptureMux(r, *rec);
    next(w, r);
  };
}

tree::Filter CaptureGinRoute() {
  return {"capture", [](tree::Context& c) {
            CapturedRoute* held = RecordOf(c.Req.ctx);
            if (held == nullptr) return;
            CapturedRoute& rec = *held;
            rec.route.clear();
            rec.matched = false;
            if (!c.FullPath().empty()) {
              rec.route = Normalized<NormalizeGinPath>(c.FullPath());
              rec.matched = true;
            }
          }};
}

}  // namespace tavix::api::middleware
