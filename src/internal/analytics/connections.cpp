#include "internal/analytics/connections.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/middleware/writer.h"

namespace tavix::analytics {

namespace {

std::chrono::nanoseconds CollectInterval(const pellix::logger::LoggerPtr& log, const std::optional<brevane::application::Config>& report) {
  const std::string text = report ? report->GetString("collectInterval") : "";
  auto d = brevane::application::ParseDuration(text);
  if (!d) {
    log->Error("failed to parse collect interval: {}; use default rule {}", d.error(), "10s");
    return kDefaultCollectInterval;
  }
  // No ticker runs on a period of zero or less.
  if (*d <= std::chrono::nanoseconds::zero()) {
    log->Error("collect interval {} is not positive; use default rule {}", text, "10s");
    return kDefaultCollectInterval;
  }
  return *d;
}

// Counts the body bytes the handler wrote, files sent included.
class TraceResponseWriter final : public api::middleware::WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  pellix::Status Write(std::string_view data) override {
    auto st = WrappedWriter::Write(data);
    if (st) size_ += data.size();
    return st;
  }
  pellix::Status WriteParts(std::span<const std::string_view> parts) override {
    auto st = WrappedWriter::WriteParts(parts);
    if (st) {
      for (const auto& part : parts) size_ += part.size();
    }
    return st;
  }
  pellix::Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    auto st = WrappedWriter::WriteFile(fd, offset, length);
    if (st) size_ += length;
    return st;
  }
  std::uint64_t ResponseSize() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

}  // namespace

ConnectionCollector::ConnectionCollector(ConnCollectorOptions o)
    : log_((pellix::MustHave(o.Check()), o.log ? o.log : pellix::logger::Discard())), db_(std::move(o.db)), interval_(CollectInterval(log_, o.report)),
      now_(o.now ? std::move(o.now) : [] { return std::chrono::system_clock::now(); }) {}

ConnectionCollector::~ConnectionCollector() { flusher_.Stop(); }

ConnectionCollector::Counters& ConnectionCollector::Of(std::string_view conn_type) {
  for (std::size_t i = 0; i < kConnectionTypes.size(); ++i) {
    if (kConnectionTypes[i] == conn_type) return counters_[i];
  }
  return counters_[4];  // "local"
}

void ConnectionCollector::AddData(std::string_view conn_type, std::uint64_t request_size, std::uint64_t response_size,
                                  const httpext::UserAgent& ua) {
  std::shared_lock lock(mu_);
  auto& c = Of(conn_type);
  c.times.fetch_add(1, std::memory_order_relaxed);
  c.request_size.fetch_add(request_size, std::memory_order_relaxed);
  c.response_size.fetch_add(response_size, std::memory_order_relaxed);
  auto& browser = ua.IsChrome() ? c.chrome : ua.IsSafari() ? c.safari : ua.IsEdge() ? c.edge : ua.IsFirefox() ? c.firefox : c.other;
  browser.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionCollector::Start() {
  std::lock_guard run(run_mu_);
  if (flusher_.Armed()) return;
  log_->Info("start collect connection data");
  flusher_.Start({.name = "connection collector",
                  .period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_),
                  .logger = log_},
                 [this](const pellix::Context& ctx) { Flush(ctx); });
}

void ConnectionCollector::Stop() {
  std::lock_guard run(run_mu_);
  log_->Info("stop collect connection data");
  if (flusher_.Armed()) {
    flusher_.Stop();
    log_->Info("connection collector stopped");
  }
  Flush(pellix::Context::Background());
}

void ConnectionCollector::Flush(const pellix::Context& ctx) {
  std::vector<std::string> rows;
  {
    std::unique_lock lock(mu_);
    const auto now = now_();
    for (std::size_t i = 0; i < kConnectionTypes.size(); ++i) {
      auto& c = counters_[i];
      model::ConnectionRecord r;
      r.type = std::string(kConnectionTypes[i]);
      r.times = c.times.exchange(0);
      r.request_size = c.request_size.exchange(0);
      r.response_size = c.response_size.exchange(0);
      r.chrome_times = c.chrome.exchange(0);
      r.safari_times = c.safari.exchange(0);
      r.edge_times = c.edge.exchange(0);
      r.firefox_times = c.firefox.exchange(0);
      r.other_browser_times = c.other.exchange(0);
      if (r.times == 0 && r.request_size == 0 && r.response_size == 0 && r.chrome_times == 0 && r.safari_times == 0 &&
          r.edge_times == 0 && r.firefox_times == 0 && r.other_browser_times == 0) {
        continue;
      }
      r.created_at = std::chrono::time_point_cast<model::Time::duration>(now);
      model::Connection row;
      model::SetRecord(row, r);
      rows.push_back(boost::json::serialize(row.record.value));
    }
  }
  if (rows.empty() || !db_) return;
  std::string sql = "INSERT INTO connections (record) VALUES ";
  std::vector<pellix::database::Param> params;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += fmt::format("{}(${}::jsonb)", i ? ", " : "", i + 1);
    params.emplace_back(std::move(rows[i]));
  }
  auto conn = db_->Acquire(ctx.Done() ? pellix::Context::Background() : ctx);
  pellix::Status st = conn ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Fail(conn.error()));
  if (conn) {
    auto r = conn->Exec(sql, params);
    if (!r) st = pellix::Fail(r.error());
  }
  if (!st) log_->Error("write connections to db err: {}", st.error());
}

pellix::http::Middleware ConnectionTrace(ConnCollector& collector) {
  return [&collector](pellix::http::Handler next) -> pellix::http::Handler {
    return [&collector, next = std::move(next)](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      TraceResponseWriter tw(w);
      next(tw, r);
      const auto ua = httpext::ParseUserAgent(r.headers);
      if (ua.IsZulmGo() || ua.IsTavCore()) return;
      // A body of unknown length counts no bytes.
      collector.AddData(r.headers.Get(kConnectionTypeHeader), r.content_length.value_or(0), tw.ResponseSize(), ua);
    };
  };
}

}  // namespace tavix::analytics
