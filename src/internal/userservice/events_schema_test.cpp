// Every catalogue event the user service builds fits its catalogue schema: the event
// log builds the message from these JSON forms and drops what does not fit.
#include <gtest/gtest.h>

#include "internal/sysevent/registry.h"
#include "internal/userservice/events.h"

namespace tavix::userservice {
namespace {

model::User U(std::int64_t quota, std::string status = "active") {
  model::User u;
  u.id = model::FixedUuid("00000000-0000-4000-8000-0000000000b2");
  u.first_name = "Bob";
  u.status = std::move(status);
  model::Policy p;
  p.id = model::FixedUuid("00000000-0000-4000-8000-0000000000d4");
  p.quota = quota;
  u.applied_policy = p;
  return u;
}

void ExpectFits(const CatalogueEvent& c) {
  auto msg = sysevent::BuildEvent(c.message, c.data, c.panel_data);
  EXPECT_TRUE(msg) << c.message << ": " << (msg ? "" : msg.error().message());
}

TEST(EventSchemas, EveryUserEventFitsItsSchema) {
  const auto log = pellix::logger::Discard();
  const model::User actor = U(0);
  model::TavosUser created;
  created.first_name = "Bob";
  for (std::int64_t quota : {0, 500, -1}) {
    for (const model::User* who : {&actor, static_cast<const model::User*>(nullptr)}) {
      for (bool admin : {false, true}) {
        ExpectFits(UserAddedEvents(who, created, U(quota), admin).second);
        ExpectFits(UserDeletedEvents(who, U(quota), admin, *log).second);
        auto off = UserStatusEvents(who, U(quota, "deactivated"), admin, "active", *log);
        ASSERT_TRUE(off);
        ExpectFits(off->second);
        auto on = UserStatusEvents(who, U(quota, "active"), admin, "deactivated", *log);
        ASSERT_TRUE(on);
        ExpectFits(on->second);
      }
    }
  }
}

}  // namespace
}  // namespace tavix::userservice
