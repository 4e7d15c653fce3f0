#include "brevane/internal/cloudapi/cloudapi.h"

#include <boost/json.hpp>

#include "brevane/internal/tavcore/http_api.h"
#include "brevane/pkg/jsonwire/jsonwire.h"

namespace brevane::cloudapi {
namespace {

namespace json = boost::json;

// The failure of a core-service call as the caller receives it, logged once: a refusal
// with the core's message (texts[0]: "...response code = {}, err: {}"), any other failure
// as it came (texts[1]: "...: {}").
template <typename... Prefix>
pellix::Error Failure(const pellix::logger::Logger& log, tavcore::HTTPError err, std::string_view refused,
                      std::string_view other, const Prefix&... prefix) {
  if (auto* core = std::get_if<tavcore::TavCoreHTTPAPIError>(&err)) {
    std::string message;
    if (auto decoded = ErrorMessage(core->Body)) {
      message = *decoded;
    } else {
      log.Warn("unrecognized tavcore error response, decode error: {}, body: {}", "not an error object", core->Body);
      message = core->Body;
    }
    const int status = static_cast<int>(core->StatusCode);
    log.Error("{}", fmt::format(fmt::runtime(refused), prefix..., status, message));
    CloudError detail{status, message};
    return pellix::WithDetail(pellix::Error(kCloudRefused, detail.Text()), detail);
  }
  auto e = std::get<pellix::Error>(std::move(err));
  log.Error("{}", fmt::format(fmt::runtime(other), prefix..., e.message()));
  return e;
}

// Absent members keep their zero value; a member of the wrong kind fails, naming the key.
void Read(const json::value& v, CloudStatus& s) {
  jsonwire::Reader(v)
      .Get("ssoId", s.ssoId)
      .Get("deviceId", s.deviceId)
      .Get("deviceAuth", s.deviceAuth)
      .Get("enabled", s.enabled)
      .Get("connected", s.connected)
      .Get("deviceDomain", s.deviceDomain)
      .Get("direct_connect_domain", s.direct_connect_domain)
      .Get("env", s.env);
}
void Read(const json::value& v, ConsoleApplication& a) {
  jsonwire::Reader(v)
      .Get("name", a.name)
      .Get("version", a.version)
      .Get("status", a.status)
      .Get("state", a.state)
      .Get("type", a.type)
      .Get("isRunning", a.isRunning)
      .Get("isConfigured", a.isConfigured);
}

pellix::Result<CloudStatus> DecodeStatus(const std::string& body) {
  try {
    CloudStatus s;
    Read(json::parse(body), s);
    return s;
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, e.what()));
  }
}

pellix::Result<std::vector<ConsoleApplication>> DecodeApplications(const std::string& body) {
  try {
    const json::value v = json::parse(body);
    if (!v.is_array()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "not an array"));
    std::vector<ConsoleApplication> out;
    for (const auto& e : v.as_array()) Read(e, out.emplace_back());
    return out;
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, e.what()));
  }
}

}  // namespace

pellix::Result<CloudStatus> Manager::GetCloudStatus(const pellix::Context& ctx) {
  if (http_ == nullptr) return pellix::Fail(kNoCoreService);
  auto body = http_->GetCloudStatus(ctx);
  if (!body) {
    return pellix::Fail(Failure(*log_, std::move(body).error(), "failed to get cloud status, response code = {}, err: {}",
                                "failed to get cloud status: {}"));
  }
  auto status = DecodeStatus(*body);
  if (!status) {
    log_->Error("failed to decode cloud status response: {}", status.error());
    return status;
  }
  log_->Debug("got cloud status successfully");
  return status;
}

pellix::Result<std::vector<ConsoleApplication>> Manager::GetConsoleApplications(const pellix::Context& ctx) {
  if (http_ == nullptr) return pellix::Fail(kNoCoreService);
  auto body = http_->GetApplications(ctx);
  if (!body) {
    return pellix::Fail(Failure(*log_, std::move(body).error(), "failed to get console applications, response code = {}, err: {}",
                                "failed to get console applications: {}"));
  }
  auto apps = DecodeApplications(*body);
  if (!apps) {
    log_->Error("failed to decode console applications response: {}", apps.error());
    return apps;
  }
  log_->Debug("got console applications successfully");
  return apps;
}

pellix::Result<EventResponse> Manager::SendAppEvent(const pellix::Context& ctx, const std::string& event_name,
                                                    const json::value& payload, bool use_http) {
  if (http_ == nullptr) return pellix::Fail(kNoCoreService);
  auto body = http_->SendAppEvent(ctx, event_name, payload, use_http);
  if (!body) {
    return pellix::Fail(Failure(*log_, std::move(body).error(), "failed to send app event {}, response code = {}, err: {}",
                                "failed to send app event {}: {}", event_name));
  }
  return EventResponse{.body = std::move(*body)};
}

pellix::Result<Response> Manager::SendDM(const pellix::Context& ctx, const std::string& device_id,
                                         const std::string& user_sso_id, const json::object& payload) {
  if (http_ == nullptr) return pellix::Fail(kNoCoreService);
  auto result = http_->SendCloudDM(ctx, device_id, user_sso_id, payload);
  if (!result) {
    return pellix::Fail(Failure(*log_, std::move(result).error(), "failed to send cloud DM, response code = {}, err: {}",
                                "failed to send cloud DM: {}"));
  }
  return Response{.result = std::move(*result)};
}

void Manager::RegisterDM(std::shared_ptr<DMListener> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::tuple<int, std::string, std::optional<pellix::Error>> Manager::RequestDM(const pellix::Context& ctx,
                                                                              const std::string& message) {
  std::shared_ptr<DMListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (!listener) return {404, "", pellix::Error(kNoDMListener)};
  return listener->OnCloudDM(ctx, message);
}

}  // namespace brevane::cloudapi
