// The console's notify action as the notify route hands it over: an envelope of events
// and receivers, each event a catalogue mail, custom content or a legacy event. Whatever
// the body, a mail that is sent names only drive administrators' sign-on ids and carries
// no empty variable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/alarm/alarm.h"
#include "internal/alarm/testing/quiet_options.h"
#include "internal/model/tavos_user.h"
#include "pkg/tvorm/codec.h"

namespace json = boost::json;
namespace alarms = tavix::alarm;

namespace {

class Mails final : public brevane::email::Manager {
 public:
  pellix::Status SendEmail(const pellix::Context&, const std::string&, const json::value& payload) override {
    const auto& m = payload.at("message").as_object();
    for (const auto& to : m.at("to").as_array()) {
      if (!to.is_string() || to.as_string() != "sso-admin") __builtin_trap();
    }
    for (const auto& [k, v] : m.at("vars").as_object()) {
      if (!v.is_string()) __builtin_trap();
    }
    return pellix::Ok();
  }
};

class Users final : public tavix::zulmgo::helper::UsersGetter {
 public:
  Users() {
    tavix::model::TavosUser admin;
    admin.id = *tavix::tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
    admin.sso_id = "sso-admin";
    admin.scopes = {std::string(tavix::model::kScopeManageDrive)};
    tavix::model::TavosUser member;
    member.id = *tavix::tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
    member.sso_id = "sso-member";
    list_ = std::make_shared<const std::vector<tavix::model::TavosUser>>(std::vector{admin, member});
  }
  pellix::Result<tavix::zulmgo::helper::UserList> GetAllUsersWithCache() const override { return list_; }
  pellix::Result<tavix::zulmgo::helper::UserList> GetUsers(std::string_view) const override { return list_; }

 private:
  tavix::zulmgo::helper::UserList list_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Mails mails;
  static alarms::Manager manager(alarms::alarmtest::QuietCollaborators({.log = pellix::logger::Discard(),
                                 .email = &mails,
                                 .remote_access_enabled = [] { return true; },
                                 .console_name = [] { return std::string("Office"); },
                                 .device_id = [] { return std::string("dev-1"); },
                                 .hardware = [] { return std::optional(std::pair<std::int64_t, std::string>{61712, "SIM-1"}); },
                                 .users = std::make_shared<Users>()}));
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)manager.HandleAction(pellix::Context::Background(), body);
  // The legacy reader alone, on the same bytes as an event's data.
  const alarms::MailVars base{{"console_name", "Office"}, {"device_id", "dev-1"}, {"device_type", "t"}};
  auto mail = alarms::EventMail("storage.drive.at.risk", "", body, "", base, *pellix::logger::Discard());
  if (mail) {
    if (!alarms::CheckVars(mail->vars)) __builtin_trap();
    if (mail->message_type.empty()) __builtin_trap();
  }
  return 0;
}
