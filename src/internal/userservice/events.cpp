#include "internal/userservice/events.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "internal/systemevent/builders.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userservice {

namespace json = boost::json;
using model::Uuid;

void RecordingEventCenter::ProcessAndReportNewEvent(LegacyEvent legacy, CatalogueEvent catalogue) {
  if (log_) {
    log_->Info("event {} ({}): {} {}", catalogue.message, legacy.type, json::serialize(catalogue.data),
               json::serialize(catalogue.panel_data));
  }
  if (!keep_) return;
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(legacy), std::move(catalogue)});
}

void RecordingEventCenter::ReportNewEventOnly(CatalogueEvent catalogue) {
  if (log_) {
    log_->Info("event {}: {} {}", catalogue.message, json::serialize(catalogue.data), json::serialize(catalogue.panel_data));
  }
  if (!keep_) return;
  std::lock_guard lock(mu_);
  entries_.push_back({std::nullopt, std::move(catalogue)});
}

std::vector<RecordingEventCenter::Entry> RecordingEventCenter::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

LegacyEvent FromSysEvent(const model::SysEvent& e) { return LegacyEvent{e.type, systemevent::DataObject(e)}; }

std::string StorageSizeText(std::int64_t quota_gb) {
  if (quota_gb <= 0) return "the same size as the console";
  const double bytes = static_cast<double>(quota_gb) * 1e9;
  const bool tera = bytes >= 1e12;
  std::string number = fmt::format("{:.2f}", tera ? bytes / 1e12 : bytes / 1e9);
  if (number.ends_with(".00")) number.resize(number.size() - 3);
  return number + (tera ? " TB" : " GB");
}

json::object LegacyUser(const model::User& user) {
  // The identity form without its password: events are stored and shown.
  return json::object{{"unique_id", tvorm::ToString(user.id)},
                      {"username", user.username},
                      {"first_name", user.first_name},
                      {"last_name", user.last_name},
                      {"email", user.email},
                      {"employee_number", user.employee_number},
                      {"onboard_time", user.onboard_time}};
}

namespace {

json::object Ref(const Uuid& id) { return json::object{{"id", tvorm::ToString(id)}}; }

std::string AdminName(const model::User* actor) {
  std::string name = actor != nullptr ? actor->Name() : "";
  return name.empty() ? std::string(kHostAdmin) : name;
}

// The quota of a user's personal drive, when it has one.
std::optional<std::int64_t> DriveQuota(const model::User& user, const pellix::logger::Logger* log) {
  auto has = user.HasPersonalDrive();
  if (!has) {
    if (log != nullptr) log->Error("check user ({}) drive err: {}", tvorm::ToString(user.id), has.error());
    return std::nullopt;
  }
  if (!*has) return std::nullopt;
  return user.applied_policy->quota;
}

// The acting user of a legacy event: the nil id (written "Host Admin") when absent.
systemevent::ConsoleUser Actor(const model::User* actor) {
  return actor != nullptr ? systemevent::ConsoleUser(*actor) : systemevent::ConsoleUser();
}

}  // namespace

std::pair<LegacyEvent, CatalogueEvent> UserAddedEvents(const model::User* actor, const model::TavosUser& created,
                                                       const model::User& user, bool is_admin) {
  const auto quota = DriveQuota(user, nullptr);
  CatalogueEvent c;
  if (is_admin) {
    c.message = quota ? "AdminAddedWithStorageV1" : "AdminAddedV1";
    c.data["admin"] = created.Name();
  } else {
    c.message = quota ? "UserAddedWithStorageV1" : "UserAddedV1";
    c.data["admin"] = AdminName(actor);
    c.data["user"] = created.Name();
    if (actor != nullptr) c.panel_data["performedBy"] = Ref(actor->id);
  }
  c.panel_data["targetUser"] = Ref(user.id);
  if (quota) {
    c.data["storageSize"] = StorageSizeText(*quota);
    c.panel_data["personalDrive"] = Ref(user.applied_policy_id);
  }
  // The legacy admin event names the new admin only.
  LegacyEvent legacy = FromSysEvent(is_admin ? systemevent::GenAdminSysEvent("adminAdded", quota, user)
                                             : systemevent::GenUserSysEvent("userAdded", quota, Actor(actor), user));
  return {std::move(legacy), std::move(c)};
}

std::pair<LegacyEvent, CatalogueEvent> UserDeletedEvents(const model::User* actor, const model::User& user,
                                                         bool is_manager, const pellix::logger::Logger& log) {
  const auto quota = DriveQuota(user, &log);
  CatalogueEvent c;
  c.data["admin"] = AdminName(actor);
  c.panel_data["performedBy"] = Ref(actor != nullptr ? actor->id : Uuid{});
  c.panel_data["targetUser"] = Ref(user.id);
  if (is_manager) {
    c.message = quota ? "AdminRemovedWithDriveV1" : "AdminRemovedV1";
    c.data["deletedAdmin"] = user.Name();
    if (quota) c.panel_data["personalDrive"] = Ref(user.applied_policy_id);
  } else {
    c.message = quota ? "UserDeletedWithDriveV1" : "UserDeletedV1";
    c.data["user"] = user.Name();
  }
  LegacyEvent legacy = FromSysEvent(is_manager ? systemevent::GenAdminSysEvent("adminDeleted", quota, user)
                                               : systemevent::GenUserSysEvent("userDeleted", quota, Actor(actor), user));
  return {std::move(legacy), std::move(c)};
}

std::optional<StatusEvents> UserStatusEvents(const model::User* actor, const model::User& user, bool is_manager,
                                             std::string_view old_status, const pellix::logger::Logger& log) {
  const bool deactivated = user.status == model::kUserStatusDeactivated;
  if (!deactivated && old_status != model::kUserStatusDeactivated) return std::nullopt;
  const auto quota = DriveQuota(user, &log);
  StatusEvents out;
  CatalogueEvent& c = out.second;
  c.data["admin"] = AdminName(actor);
  c.panel_data["performedBy"] = Ref(actor != nullptr ? actor->id : Uuid{});
  c.panel_data["targetUser"] = Ref(user.id);
  if (quota) c.panel_data["personalDrive"] = Ref(user.applied_policy_id);
  const std::string direction = deactivated ? "Deactivated" : "Reactivated";
  if (is_manager) {
    c.message = "Admin" + direction + (quota ? "WithDriveV1" : "V1");
    c.data["deactivatedAdmin"] = user.Name();
    if (quota) {
      out.first = FromSysEvent(systemevent::GenAdminSysEvent(
          deactivated ? "adminDeactivatedWithPersonalDrive" : "adminActivatedWithPersonalDrive", quota, user));
    }
  } else {
    c.message = "User" + direction + (quota ? "WithDriveV1" : "V1");
    c.data["user"] = user.Name();
    out.first = FromSysEvent(
        systemevent::GenUserSysEvent(deactivated ? "userDeactivated" : "userActivated", quota, Actor(actor), user));
  }
  if (quota && !deactivated) c.data["storageSize"] = StorageSizeText(*quota);
  return out;
}

}  // namespace tavix::userservice
