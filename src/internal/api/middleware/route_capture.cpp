#include "internal/api/middleware/route_capture.h"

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

std::shared_ptr<CapturedRoute> RecordOf(const Request& r) {
  const auto* rec = r.ctx.Value(kCapturedRouteKey);
  return rec ? *rec : nullptr;
}

// Fills the record from the framework router's matched template, when there is one.
void CaptureMux(const Request& r, CapturedRoute& rec) {
  const std::string* tmpl = r.ctx.Value(pellix::http::router::kRouteTemplateKey);
  if (!tmpl || tmpl->empty()) return;
  rec.route = NormalizeRestfulPath(StripAPI(*tmpl));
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

pellix::http::Middleware Metrics(pellix::metrics::Histogram& histogram) {
  return [&histogram](Handler next) -> Handler {
    return [&histogram, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      auto rec = std::make_shared<CapturedRoute>();
      CaptureMux(r, *rec);
      r.ctx = pellix::WithValue(r.ctx, kCapturedRouteKey, rec);
      StatusRecorder sr(w);
      next(sr, r);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      histogram.Record(static_cast<double>(ms.count()) / 1000.0,
                       {{"drive.route.matched", rec->matched},
                        {"http.request.method", r.method},
                        {"http.response.status_code", std::int64_t{sr.status()}},
                        {"http.route", rec->route}});
    };
  };
}

Handler CaptureMuxRoute(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (auto rec = RecordOf(r)) CaptureMux(r, *rec);
    next(w, r);
  };
}

tree::Filter CaptureGinRoute() {
  return {"capture", [](tree::Context& c) {
            auto rec = RecordOf(c.Req);
            if (!rec) return;
            rec->route.clear();
            rec->matched = false;
            if (!c.FullPath().empty()) {
              rec->route = NormalizeGinPath(StripAPI(c.FullPath()));
              rec->matched = true;
            }
          }};
}

}  // namespace tavix::api::middleware
