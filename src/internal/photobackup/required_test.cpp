#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/photobackup/index.h"
#include "internal/photobackup/photobackup.h"
#include "internal/photobackup/photobackuptest.h"
#include "pellix/required.h"
#include "pellix/testing/refused.h"

namespace tavix::photobackup {
namespace {

using pellix::testing::Drops;
using pellix::testing::ExpectRefused;

TEST(PhotoBackupRequired, AManagerMissingACollaboratorIsRefused) {
  const Options full = testing::Quiet(Options{.quota = std::make_shared<testing::FakeQuota>(),
                                              .pool_provisioned = [](const std::string&) { return true; }});
  ExpectRefused<Options>(full,
                         {
                             {"photobackup::Options.db", [](Options& o) { o.db = nullptr; }},
                             {"photobackup::Options.quota", [](Options& o) { o.quota = nullptr; }},
                             {"photobackup::Options.pool_provisioned", [](Options& o) { o.pool_provisioned = nullptr; }},
                             {"photobackup::Options.drive_locked", [](Options& o) { o.drive_locked = nullptr; }},
                             {"photobackup::Options.notify", [](Options& o) { o.notify = nullptr; }},
                             {"photobackup::Options.report_general_error",
                              [](Options& o) { o.report_general_error = nullptr; }},
                         },
                         [](Options o) { New(std::move(o))->Teardown(); });
}

TEST(PhotoBackupRequired, IndexDatabasesWithoutTheFreeSpaceOrThePoolStateAreRefused) {
  const IndexDB::Deps full{.quota = std::make_shared<testing::FakeQuota>(),
                           .pool_provisioned = [](const std::string&) { return true; }};
  ExpectRefused<IndexDB::Deps>(
      full,
      {
          {"photobackup::IndexDB::Deps.quota", [](IndexDB::Deps& d) { d.quota = nullptr; }},
          {"photobackup::IndexDB::Deps.pool_provisioned", [](IndexDB::Deps& d) { d.pool_provisioned = nullptr; }},
      },
      [](IndexDB::Deps d) { IndexDB db(std::move(d)); });
}

}  // namespace
}  // namespace tavix::photobackup
