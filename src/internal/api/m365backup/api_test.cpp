#include "internal/api/m365backup/api.h"

#include <gtest/gtest.h>

#include "internal/api/apitest/closed_db.h"
#include "internal/api/m365backup/quiet_deps_test.h"
#include "internal/api/routes/routes.h"

namespace tavix::api::m365backup {
namespace {

TEST(Handlers, CoverEveryRowOfTheFamily) {
  auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = apitest::Closed()});
  Deps d{.log = pellix::logger::Discard(), .filters = filters};
  m365test::QuietCollaborators(d);
  auto api = std::make_shared<const M365BackupApi>(std::move(d));
  auto built = Handlers(api);
  int rows = 0;
  for (const auto& row : routes::TreeRows()) {
    const bool ours = row.family == "m365" || (row.family == "cloudstorage" && row.handler == "GetXQSInfo");
    if (!ours) continue;
    ++rows;
    EXPECT_TRUE(built.contains({std::string(row.family), std::string(row.handler)})) << row.method << " " << row.path;
    for (auto label : row.filters) {
      if (label == "manager") continue;
      EXPECT_TRUE(built.contains({"filter", std::string(label)})) << label;
    }
  }
  EXPECT_EQ(rows, 65);
}

}  // namespace
}  // namespace tavix::api::m365backup
