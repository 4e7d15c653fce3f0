// Reports to the drive-cloud service.
#include "pkg/drivecloud/drivecloud.h"

#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/restclient.h"

namespace tavix::drivecloud {

namespace json = boost::json;
using pellix::Error;
using pellix::Result;
using pellix::Status;

namespace {

// Counted in bytes of the raw response body, before trimming, so the text kept in a StatusError
// can be shorter.
constexpr std::size_t kErrorBodyLimit = 512;

// Input that is empty or only whitespace gives "", which makes StatusError::Text leave out the
// body part altogether.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// RFC 3339 in UTC with the fraction of a second when there is one (trailing zeros cut).
std::string RFC3339(std::chrono::system_clock::time_point t) {
  // Floor rounds toward the past, so the remainder is never negative, even for times before 1970.
  // A plain cast would round toward zero and lose the fraction of such times.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 250 ms is
    // "250000000" and ends as ".25", while 5 ms is "005000000" and ends as ".005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Builds the object used both for EncodeLastRun and for the "lastRun" key of a report. Status and
// errorCodes are written in every case, the latter as [] when there are no codes. The optional
// fields appear only when set, so a storage usage of 0 is still written.
json::object LastRunObject(const LastRun& r) {
  json::object o;
  o["status"] = r.status;
  // A time point equal to the clock's epoch counts as unset and is left out, just like an absent
  // one.
  if (r.finished_at && r.finished_at->time_since_epoch().count() != 0) o["finishedAt"] = RFC3339(*r.finished_at);
  json::array codes;
  for (const auto& c : r.error_codes) codes.emplace_back(c);
  o["errorCodes"] = std::move(codes);
  if (r.storage_usage) o["storageUsage"] = *r.storage_usage;
  if (r.m365_backup) {
    json::object m;
    m["enabledUsers"] = r.m365_backup->enabled_users;
    json::object c;
    const auto& s = r.m365_backup->xqs_backup_status_count;
    // Zero counts are left out, so a missing key means 0 to the reader. The lambda writes into c
    // by reference and must not be called once c has been moved into m.
    auto put = [&](std::string_view k, std::int64_t v) {
      if (v != 0) c[k] = v;
    };
    put("success", s.success);
    put("inProgress", s.in_progress);
    put("queued", s.queued);
    put("dataDeleting", s.data_deleting);
    put("partialSuccess", s.partial_success);
    put("cancelled", s.cancelled);
    put("noBackupYet", s.no_backup_yet);
    if (!s.failed.empty()) {
      json::object f;
      for (const auto& [k, v] : s.failed) f[k] = v;
      c["failed"] = std::move(f);
    }
    // Written even when each count was zero, as an empty object.
    m["xqsBackupStatusCount"] = std::move(c);
    o["m365backup"] = std::move(m);
  }
  return o;
}

class ApiAuth final : public DeviceAuth {
 public:
  explicit ApiAuth(std::shared_ptr<xqs::CloudAPIClient> api) : api_(std::move(api)) {}
  Result<xqs::DeviceIdentity> DeviceIdentity(const pellix::Context& ctx, bool refresh) override {
    return api_->GetDeviceIdentity(ctx, refresh);
  }

 private:
  std::shared_ptr<xqs::CloudAPIClient> api_;
};

}  // namespace

std::shared_ptr<DeviceAuth> AuthFrom(std::shared_ptr<xqs::CloudAPIClient> api) {
  return std::make_shared<ApiAuth>(std::move(api));
}

// The body is rendered as a JSON string, so quotes and line breaks inside it are escaped and the
// message stays on one line.
std::string StatusError::Text() const {
  if (body.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, json::serialize(json::string(body)));
}

const StatusError* AsStatusError(const pellix::Error& err) { return pellix::DetailOf<StatusError>(err); }

std::string EncodeLastRun(const LastRun& run) { return json::serialize(LastRunObject(run)); }

// Keys are added in a fixed order, and boost::json keeps insertion order when serializing. The
// tests compare the exact text, so moving a block here changes the expected bodies.
Result<std::string> EncodeReportBody(std::string_view task_type, const Report& report) {
  json::object o;
  o["type"] = task_type;
  // Parses the raw text so that it is nested as a JSON value and not as a quoted string. Empty
  // text adds no key, and text that does not parse yields an error naming the key.
  auto embed = [&](std::string_view key, const std::string& raw) -> Status {
    if (raw.empty()) return pellix::Ok();
    boost::system::error_code ec;
    json::value v = json::parse(raw, ec);
    if (ec) return pellix::Failf("{} is not JSON: {}", key, ec.message());
    o[key] = std::move(v);
    return pellix::Ok();
  };
  PX_TRY(embed("taskConfig", report.task_config));
  PX_TRY(embed("latestSnapshotManifest", report.latest_snapshot_manifest));
  if (report.last_run) o["lastRun"] = LastRunObject(*report.last_run);
  if (report.progress) {
    // The object is written even if none of its fields is set, giving "progress":{}. A percent of
    // 0 is sent, but an eta of 0 or less is not.
    json::object p;
    if (report.progress->percent) p["percent"] = *report.progress->percent;
    if (report.progress->eta && *report.progress->eta > 0) p["eta"] = *report.progress->eta;
    if (report.progress->storage_usage) p["storageUsage"] = *report.progress->storage_usage;
    o["progress"] = std::move(p);
  }
  return json::serialize(o);
}

Client::Client(std::shared_ptr<DeviceAuth> auth, std::string task_type, Options options)
    : auth_(std::move(auth)), task_type_(std::move(task_type)), options_(std::move(options)) {
  while (!options_.override_url.empty() && options_.override_url.back() == '/') options_.override_url.pop_back();
  // Reads the timeout from options_, since the parameter has already been moved from. This timeout
  // is per request, while operation_timeout bounds a whole Do call.
  http_ = std::make_unique<pellix::restclient::Client>(pellix::restclient::Options{.timeout = options_.request_timeout});
}

// Defined here because the header only forward-declares the restclient Client, and unique_ptr
// needs the complete type to delete it.
Client::~Client() = default;

// Static with a pointer argument so that a caller without a client can call it unconditionally.
// Size errors and a send error are collected and returned together, so a failed status does not
// mean that nothing was sent.
Status Client::Report(Client* c, const pellix::Context& ctx, std::string_view task_id, const drivecloud::Report& report) {
  if (c == nullptr) return pellix::Ok();
  std::vector<Error> noted;
  // A copy, so that dropping oversized parts leaves the caller's report untouched.
  drivecloud::Report r = report;
  if (r.task_config.size() > kMaxTaskConfigBytes) {
    noted.push_back(pellix::Error(kErrRejected, fmt::format("{}: task config {} bytes exceeds {}", kErrRejected.text(),
                                                           r.task_config.size(), kMaxTaskConfigBytes)));
    r.task_config.clear();
  }
  if (r.latest_snapshot_manifest.size() > kMaxManifestBytes) {
    noted.push_back(pellix::Error(kErrRejected, fmt::format("{}: manifest {} bytes exceeds {}", kErrRejected.text(),
                                                           r.latest_snapshot_manifest.size(), kMaxManifestBytes)));
    r.latest_snapshot_manifest.clear();
  }
  auto joined = [&]() -> Status {
    if (noted.empty()) return pellix::Ok();
    return pellix::Fail(pellix::Join(std::move(noted)));
  };
  // With nothing left to send no request is made. The result is then Ok for a report that was
  // empty from the start, or the size errors if its only parts were dropped.
  if (r.task_config.empty() && r.latest_snapshot_manifest.empty() && !r.last_run && !r.progress) return joined();
  auto body = EncodeReportBody(c->task_type_, r);
  if (!body) return pellix::Fail(pellix::Wrap(std::move(body).error(), "marshal report"));
  if (auto st = c->Do(ctx, "PUT", task_id, *body); !st) noted.push_back(std::move(st).error());
  return joined();
}

Status Client::DeleteTask(Client* c, const pellix::Context& ctx, std::string_view task_id) {
  if (c == nullptr) return pellix::Ok();
  return c->Do(ctx, "DELETE", task_id, std::nullopt);
}

Status Client::Do(const pellix::Context& caller, std::string_view method, std::string_view task_id,
                  const std::optional<std::string>& body) {
  // One deadline covers both attempts, including the identity lookups, so a slow first attempt
  // leaves less time for the retry.
  auto [ctx, cancel] = pellix::WithTimeout(caller, options_.operation_timeout);
  auto st = Send(ctx, method, task_id, body, false);
  if (!st) {
    // A 401 or 403 may mean a stale token, so the request is repeated once with a refreshed
    // identity. The outcome of the second attempt stands, whatever it is.
    if (const auto* se = AsStatusError(st.error()); se != nullptr && (se->status == 401 || se->status == 403)) {
      st = Send(ctx, method, task_id, body, true);
    }
  }
  cancel();
  if (st) return st;
  Error err = pellix::Wrap(std::move(st).error(), fmt::format("{} task {}", method, task_id));
  // These statuses blame the data itself, so the error is also marked kErrRejected. Others, such
  // as 403 or 500, keep only the method and task prefix. The StatusError stays reachable through
  // both wraps.
  if (const auto* se = AsStatusError(err); se != nullptr && (se->status == 400 || se->status == 413 || se->status == 422)) {
    err = pellix::Wrap(std::move(err), kErrRejected, std::string(kErrRejected.text()));
  }
  return pellix::Fail(std::move(err));
}

Status Client::Send(const pellix::Context& ctx, std::string_view method, std::string_view task_id,
                    const std::optional<std::string>& body, bool refresh) {
  auto id = auth_->DeviceIdentity(ctx, refresh);
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "device identity"));
  // A non-empty override wins over the environment. Without it, an environment other than "prd" or
  // "stg" fails here, before a request is made.
  std::string base = options_.override_url;
  if (base.empty()) {
    if (id->env == "prd") base = options_.production;
    else if (id->env == "stg") base = options_.staging;
    else return pellix::Failf("no tavix-drive-cloud endpoint for env \"{}\"", id->env);
  }
  // The task id is escaped so that it stays a single path segment: "a b/c" becomes "a%20b%2Fc".
  pellix::restclient::Request req{
      .method = std::string(method),
      .path = fmt::format("{}/api/v1/cloud-storage/devices/{}/backup-tasks/{}", base, id->device_id,
                          pellix::restclient::EscapeSegment(task_id))};
  req.headers.Set("QX-Device-Token", id->token);
  req.headers.Set("Content-Type", "application/json");
  if (body) req.body = *body;
  req.max_body_bytes = 1 << 20;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return pellix::Fail(std::move(resp).error());
  if (resp->status >= 200 && resp->status < 300) return pellix::Ok();
  // The body is cut before it is trimmed, so whitespace left at the cut is removed too.
  StatusError se{static_cast<int>(resp->status),
                 Trim(std::string_view(resp->body).substr(0, std::min(resp->body.size(), kErrorBodyLimit)))};
  // The text must be taken before se is moved into the error's detail.
  std::string text = se.Text();
  return pellix::Fail(pellix::WithDetail(pellix::Error(std::move(text)), std::move(se)));
}

}  // namespace tavix::drivecloud
