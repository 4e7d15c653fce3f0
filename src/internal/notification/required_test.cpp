/*
 * Builds dependency sets through the quiet helpers, then checks what the two constructors make of
 * missing members. Two tests take a full set and a table of rows, each pairing a member's reported
 * name with a lambda that nulls that one member, and expect construction to be refused. The test
 * between them covers members that may be absent because the manager fills them in.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "internal/notification/resource.h"
#include "pellix/required.h"
#include "pellix/testing/refused.h"

namespace tavix::notification {
namespace {

using pellix::testing::Drops;
using pellix::testing::ExpectRefused;

// Nested members are named by their full path, such as "notification::Deps.drives.quota", so a
// refusal points at the exact member. A new required member needs its own row here.
TEST(NotificationRequired, AManagerMissingACollaboratorIsRefused) {
  const Deps full = notificationtest::Quiet(Deps{});
  ExpectRefused<Deps>(full,
                      {
                          {"notification::Deps.clients", [](Deps& d) { d.clients = nullptr; }},
                          {"notification::Deps.db", [](Deps& d) { d.db = nullptr; }},
                          {"notification::Deps.group_quota", [](Deps& d) { d.group_quota = nullptr; }},
                          {"notification::Deps.console_owner", [](Deps& d) { d.console_owner = nullptr; }},
                          {"notification::Deps.drives.quota", [](Deps& d) { d.drives.quota = nullptr; }},
                          {"notification::Deps.drives.users", [](Deps& d) { d.drives.users = nullptr; }},
                          {"notification::Deps.drives.shared", [](Deps& d) { d.drives.shared = nullptr; }},
                          {"notification::Deps.drives.groups", [](Deps& d) { d.drives.groups = nullptr; }},
                          {"notification::Deps.drives.folder_quota", [](Deps& d) { d.drives.folder_quota = nullptr; }},
                      },
                      [](Deps d) { Manager m(std::move(d)); });
}

// The drives read through the manager's own logger and database when given none.
TEST(NotificationRequired, TheDrivesTakeTheManagersLoggerAndDatabase) {
  Deps d = notificationtest::Quiet(Deps{});
  d.drives.log = nullptr;
  d.drives.db = nullptr;
  // Passes a copy rather than moving, because d.db is compared with the manager's own pointer
  // afterwards.
  Manager m(d);
  EXPECT_EQ(m.Drives().db, d.db);
  // Just presence is checked for the logger, while the database must be the very same pointer.
  EXPECT_NE(m.Drives().log, nullptr);
}

// The rows mirror the member list in ResourceDeps::Check. The log member has no row because the
// constructor replaces a null logger instead of refusing it.
TEST(NotificationRequired, AResourceNotifierMissingACollaboratorIsRefused) {
  const ResourceDeps full = notificationtest::Quiet(ResourceDeps{});
  ExpectRefused<ResourceDeps>(full,
                              {
                                  {"notification::ResourceDeps.sink", [](ResourceDeps& d) { d.sink = nullptr; }},
                                  {"notification::ResourceDeps.read", [](ResourceDeps& d) { d.read = nullptr; }},
                                  {"notification::ResourceDeps.read_raw", [](ResourceDeps& d) { d.read_raw = nullptr; }},
                                  {"notification::ResourceDeps.drive_id", [](ResourceDeps& d) { d.drive_id = nullptr; }},
                                  {"notification::ResourceDeps.views_of", [](ResourceDeps& d) { d.views_of = nullptr; }},
                                  {"notification::ResourceDeps.worm", [](ResourceDeps& d) { d.worm = nullptr; }},
                              },
                              [](ResourceDeps d) { ResourceNotifier n(std::move(d)); });
}

}  // namespace
}  // namespace tavix::notification
