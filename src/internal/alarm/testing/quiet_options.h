// The required collaborators of the alarm manager that a test does not look at, each a
// stand-in that does nothing: a database out of reach (every statement fails at once), an
// e-mail service that sends nothing, a console alarm manager that takes every call, no
// users, no per-user alarms to keep, and a console without remote access, name, device id
// or hardware facts. Members the test set stay as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/alarm/alarm.h"
#include "pellix/testing/closed_database.h"

namespace tavix::alarm::alarmtest {

using ClosedDatabase = pellix::testing::ClosedDatabase;

struct NoMail final : brevane::email::Manager {
  pellix::Status SendEmail(const pellix::Context&, const std::string&, const boost::json::value&) override {
    return pellix::Ok();
  }
};
struct NoConsoleAlarms final : brevane::alarm::Manager {
  pellix::Status ResetAlarms(const pellix::Context&, const boost::json::value&) override { return pellix::Ok(); }
  pellix::Status SendEvent(const pellix::Context&, const boost::json::value&) override { return pellix::Ok(); }
  pellix::Status UpdateManifest(const pellix::Context&, std::string) override { return pellix::Ok(); }
};
struct NoUsers final : zulmgo::helper::UsersGetter {
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override {
    return std::make_shared<const std::vector<model::TavosUser>>();
  }
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override { return GetAllUsersWithCache(); }
};
struct NoUserAlarms final : UserAlarms {
  pellix::Status PatchNewEventsEmailSetting(const std::string&) override { return pellix::Ok(); }
  pellix::Status DeleteUnsupportedEvents(const std::string&) override { return pellix::Ok(); }
  pellix::Status ReplaceDeleteWithRemove(const std::vector<std::string>&) override { return pellix::Ok(); }
};

inline Options QuietCollaborators(Options o) {
  static NoMail mail;
  static NoConsoleAlarms console;
  if (!o.log) o.log = pellix::logger::Discard();
  if (!o.db) o.db = std::make_shared<ClosedDatabase>();
  if (o.client == nullptr) o.client = &console;
  if (o.email == nullptr) o.email = &mail;
  if (!o.users) o.users = std::make_shared<NoUsers>();
  if (!o.user_alarms) o.user_alarms = std::make_shared<NoUserAlarms>();
  if (!o.remote_access_enabled) o.remote_access_enabled = [] { return false; };
  if (!o.console_name) o.console_name = [] { return std::string(); };
  if (!o.device_id) o.device_id = [] { return std::string(); };
  if (!o.hardware) o.hardware = []() -> std::optional<std::pair<std::int64_t, std::string>> { return std::nullopt; };
  return o;
}

}  // namespace tavix::alarm::alarmtest
