// The NFS feature's reports as the event center takes them: a legacy event (type and data)
// with its catalogue message, or the catalogue message alone for the squash change.
#include "internal/service/nfs/events.h"

#include "pkg/tvorm/codec.h"

namespace tavix::service::nfs {
namespace {

namespace json = boost::json;
using userservice::CatalogueEvent;
using userservice::LegacyEvent;

class CenterEvents final : public Events {
 public:
  CenterEvents(std::shared_ptr<userservice::EventCenter> center, pellix::logger::LoggerPtr log,
               std::function<void()> notify_enabled)
      : center_(std::move(center)),
        log_(log ? std::move(log) : pellix::logger::Discard()),
        notify_enabled_(std::move(notify_enabled)) {}

  void ConnectivityEnabled(const model::TavosUser& user) override {
    Report("nfsConnectivityEnabled", "NFSConnectivityEnabledV1", user, {}, {});
  }
  void ConnectivityDisabled(const model::TavosUser& user) override {
    Report("nfsConnectivityDisabled", "NFSConnectivityDisabledV1", user, {}, {});
  }
  void ConnectionsAdded(const model::TavosUser& user, const std::string& clients) override {
    Report("nfsConnectionsAdded", "NFSConnectionsAddedV1", user, {{"clients", Text(clients)}}, {{"clients", clients}});
  }
  void ConnectionRemoved(const model::TavosUser& user, const std::string& client) override {
    Report("nfsConnectionRemoved", "NFSConnectionRemovedV1", user, {{"client", Text(client)}}, {{"client", client}});
  }
  void SquashChanged(const model::TavosUser& user, const std::string& drive) override {
    CatalogueEvent c{.message = "NFSSharedDriveSquashOptionChangedV1",
                     .data = {{"user", user.Name()}, {"drive", drive}},
                     .panel_data = {{"performedBy", Ref(user)}},
                     .mail_data = {{"adminName", user.Name()}, {"driveName", drive}}};
    center_->ReportNewEventOnly(std::move(c));
  }
  void HostnamesUnresolved(const std::vector<std::string>& names) override {
    if (names.empty()) return;
    LegacyEvent legacy;
    CatalogueEvent c;
    if (names.size() == 1) {
      legacy = {.type = "nfsResolveHostnameFailed", .data = {{"hostname", Client(names.front())}}};
      c.message = "InvalidNFSHostnameV1";
      c.data = {{"hostname", names.front()}};
    } else {
      json::array subs;
      for (const auto& n : names) subs.push_back(Client(n));
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? ", and " : ", ") + names[i];
      }
      legacy = {.type = "nfsResolveHostnamesFailed", .data = {{"hostnames", json::object{{"text", text}, {"subTextIds", std::move(subs)}}}}};
      c.message = "InvalidNFSHostnameMultipleV1";
      c.data = {{"hostnames", FormatList(names)}};
    }
    center_->ProcessAndReportNewEvent(std::move(legacy), std::move(c));
  }
  void NotifyEnabled() override {
    if (notify_enabled_) return notify_enabled_();
    log_->Info("notify administrators: NFS_CONNECTIVITY_ENABLED");
  }

 private:
  static json::object Text(const std::string& text) { return {{"text", text}}; }
  static json::object Client(const std::string& name) { return {{"id", name}, {"text", name}, {"type", "nfsClient"}}; }
  static json::object Ref(const model::TavosUser& user) { return {{"id", tvorm::ToString(user.id)}}; }
  void Report(std::string type, std::string message, const model::TavosUser& user, json::object legacy_data,
              json::object data) {
    legacy_data["admin"] = json::object{{"id", tvorm::ToString(user.id)}, {"text", user.Name()}};
    data["user"] = user.Name();
    center_->ProcessAndReportNewEvent(
        LegacyEvent{.type = std::move(type), .data = std::move(legacy_data)},
        CatalogueEvent{.message = std::move(message), .data = std::move(data), .panel_data = {{"performedBy", Ref(user)}}});
  }

  std::shared_ptr<userservice::EventCenter> center_;
  pellix::logger::LoggerPtr log_;
  std::function<void()> notify_enabled_;
};

}  // namespace

std::string FormatList(const std::vector<std::string>& names) {
  if (names.size() <= 1) return names.empty() ? std::string() : names.front();
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  return out + " and " + names.back();
}

std::shared_ptr<Events> NewCenterEvents(std::shared_ptr<userservice::EventCenter> center, pellix::logger::LoggerPtr log,
                                        std::function<void()> notify_enabled) {
  return std::make_shared<CenterEvents>(std::move(center), std::move(log), std::move(notify_enabled));
}

}  // namespace tavix::service::nfs
