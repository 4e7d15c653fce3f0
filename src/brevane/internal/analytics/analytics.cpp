/*
 * Builds usage traces and crash reports and sends each with a single HTTP request. A send reads
 * the system facts once, stops if diagnostics are turned off, describes the console from that same
 * snapshot, picks the base address for the release environment and lets the status code decide the
 * result. Traces also have their payload and meta searched for numbers JSON cannot hold before
 * anything goes out. Settings and sources are fixed by the constructor; the flags that limit the
 * missing-address warning are atomic and change later.
 */
#include "brevane/internal/analytics/analytics.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <ctime>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "brevane/pkg/hardware/hardware.h"

namespace brevane::analytics {

namespace json = boost::json;
namespace rc = pellix::restclient;

namespace {

constexpr std::string_view kDevEnv = "dev";
// Compared exactly, so a different value lets reports go out, and so does the empty string found
// before the first facts arrive.
constexpr std::string_view kNoDiagnostics = "none";

// A value the JSON encoder refuses: numbers that are not finite have no JSON form.
std::optional<std::string> Unencodable(const json::value& v) {
  // Walks depth first and names the first bad number it meets: {"figures": [1, NaN]} passes over
  // the integer 1 and returns "NaN". nullopt means none was found.
  switch (v.kind()) {
    case json::kind::double_: {
      const double d = v.get_double();
      if (std::isfinite(d)) return std::nullopt;
      return std::isnan(d) ? std::string("NaN") : std::string(d > 0 ? "+Inf" : "-Inf");
    }
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto bad = Unencodable(e)) return bad;
      }
      return std::nullopt;
    case json::kind::object:
      for (const auto& m : v.get_object()) {
        if (auto bad = Unencodable(m.value())) return bad;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// json::serialize returns a string either way, so a number without a JSON form has to be found
// beforehand to become an error.
pellix::Result<std::string> Encode(const json::value& v) {
  if (auto bad = Unencodable(v)) return pellix::Failf("json: unsupported value: {}", *bad);
  return json::serialize(v);
}

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(Options o)
      : log_(std::move(o.log)),
        release_(std::move(o.release)),
        src_(std::move(o.sources)),
        http_(rc::Options{.timeout = kRequestTimeout,
                          .connect_timeout = kRequestTimeout,
                          .ca_file = std::move(o.ca_file),
                          .proxy = std::nullopt,
                          .transport = std::move(o.transport)}) {
    // local_time is not among the members Options::Check demands; filling it in here lets
    // SendCrashReport call it without a test.
    if (!src_.local_time) src_.local_time = LocalRFC3339Now;
  }

  pellix::Status SendTrace(std::string_view ns, std::string_view type, const std::optional<json::value>& meta,
                           const json::value& payload) override {
    const auto facts = Facts();
    // Tested before encoding and address lookup, so the caller gets kDisabled even when the
    // payload is bad or no address is set.
    if (facts.send_diagnostics == kNoDiagnostics) return pellix::Fail(kDisabled);
    auto data = Encode(payload);
    if (!data) return pellix::Fail(pellix::Wrap(pellix::Wrap(data.error(), "marshal trace err"), "generate trace err"));
    std::string body;
    if (meta) {
      // Only the success of this encoding matters and its text is dropped: EncodeTraceRequest
      // takes meta as a value, but the payload as text already encoded.
      if (auto enc = Encode(*meta); !enc) return pellix::Fail(pellix::Wrap(enc.error(), "marshal trace req err"));
    }
    body = EncodeTraceRequest(ns, type, Describe(facts, Get(src_.application_id), Get(src_.app_version)), meta, *data);
    PX_ASSIGN_OR_RETURN(std::string url, Address(release_.trace_url, release_.dev_trace_url, kTracePath, warned_trace_));
    rc::Request req{.method = "PUT", .path = std::move(url), .body = std::move(body)};
    req.headers.Set("Content-Type", "application/json");
    auto resp = http_.Do(pellix::Context::Background(), std::move(req));
    if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), "send http request err"));
    // Exactly 202 counts as accepted, so a 200 is a failure here; SendCrashReport has it the other
    // way round.
    if (resp->status != 202) return pellix::Failf("sent trace was not accepted, status code: {}", resp->status);
    return pellix::Ok();
  }

  pellix::Status SendCrashReport(std::string_view log) override {
    const auto facts = Facts();
    if (facts.send_diagnostics == kNoDiagnostics) return pellix::Fail(kDisabled);
    const Metainfo info = Describe(facts, Get(src_.application_id), Get(src_.app_version));
    // The Metainfo fields are laid out flat in the report. An app name of "drive" gives the
    // product line "drive_application".
    CrashReport r{.product_line = fmt::format("{}_application", Get(src_.app_name)),
                  .type = "app_crash",
                  .console_model = info.console_model,
                  .console_firmware_version = info.console_firmware_version,
                  .anonymous_console_id = info.anonymous_console_id,
                  .anonymous_application_id = info.anonymous_application_id,
                  .version = info.application_version,
                  .is_internal = info.is_internal,
                  .system_time = src_.local_time(),
                  .crash_log = std::string(log)};
    PX_ASSIGN_OR_RETURN(std::string url, Address(release_.crash_url, release_.dev_crash_url, kCrashPath, warned_crash_));
    rc::Request req{.method = "POST", .path = std::move(url), .body = EncodeCrashReport(r)};
    req.headers.Set("Content-Type", "application/json");
    auto resp = http_.Do(pellix::Context::Background(), std::move(req));
    if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), "send crash report err"));
    if (resp->status != 200) return pellix::Failf("sent crash report was not accepted, status code: {}", resp->status);
    return pellix::Ok();
  }

 private:
  // Calling an empty std::function throws, hence the fallback to default values here and in Get.
  tavcore::system::Info Facts() const { return src_.facts ? src_.facts() : tavcore::system::Info{}; }
  static std::string Get(const std::function<std::string()>& f) { return f ? f() : std::string(); }

  // The chosen base URL joined with the path; an absent one fails and is logged once.
  pellix::Result<std::string> Address(const std::string& prod, const std::string& dev, std::string_view path,
                                      std::atomic<bool>& warned) {
    const bool is_dev = release_.env == kDevEnv;
    std::string base = is_dev ? dev : prod;
    if (base.empty()) {
      // The path also selects the wording: whatever is not kTracePath is described as the
      // crash-report address, so a third path would need its own branch.
      auto err = pellix::Error(kNoAddress, fmt::format("no {} address for the release environment \"{}\" (section release, key {})",
                                                       path == kTracePath ? "trace" : "crash-report", release_.env,
                                                       path == kTracePath ? (is_dev ? "devTraceURL" : "traceURL")
                                                                          : (is_dev ? "devCrashURL" : "crashURL")));
      // exchange returns the old value, so of several concurrent callers just one sees false and
      // logs. The error is returned on every call.
      if (!warned.exchange(true) && log_) log_->Warn("{}", err.message());
      return pellix::Fail(std::move(err));
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now and the path brings its own, so a base ending in "//" still
    // joins with a single slash.
    return base + std::string(path);
  }

  pellix::logger::LoggerPtr log_;
  ReleaseSettings release_;
  Sources src_;
  rc::Client http_;
  std::atomic<bool> warned_trace_{false}, warned_crash_{false};
};

}  // namespace

Metainfo Describe(const tavcore::system::Info& facts, std::string application_id, std::string version) {
  Metainfo m;
  // Hardware facts that do not decode leave model and firmware empty; the other fields are still
  // filled in.
  if (auto hw = hardware::Decode(facts.hardware)) {
    m.console_model = hw->ShortName;
    m.console_firmware_version = hw->FWVersion;
  }
  m.anonymous_console_id = facts.anonymous_device_id;
  m.anonymous_application_id = std::move(application_id);
  m.application_version = std::move(version);
  m.is_internal = facts.is_internal_user;
  return m;
}

std::string LocalRFC3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off so the divisions work on a positive number: an offset of -12600 seconds
  // gives 3 hours and 1800 / 60 = 30 minutes, printed as "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::unique_ptr<Manager> NewManager(Options options) {
  // Has to precede the move below, which empties options.
  pellix::MustHave(options.Check());
  return std::make_unique<ManagerImpl>(std::move(options));
}

}  // namespace brevane::analytics
