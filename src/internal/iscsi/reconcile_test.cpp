// The pieces of the start-up reconciliation the found-pool teardown uses: which pool a
// backing file belongs to.
#include <gtest/gtest.h>

#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {
namespace {

// Both lists are empty and the lookup fails, so the "p1" expected below can come only from the
// path splitter the test wires in, never from the pool source.
class NoPools final : public PoolSource {
 public:
  pellix::Result<PoolInfo> GetStoragePool(const std::string&) const override { return pellix::Fail(kErrUnknownPool); }
  pellix::Result<std::vector<PoolInfo>> GetAllStoragePools() const override { return std::vector<PoolInfo>{}; }
  std::vector<std::string> ProvisionedPoolIDs() const override { return {}; }
};

TEST(LunBackstorePoolID, OnlyTheBackingFileOfALunFolderBelongsToAPool) {
  ServiceDeps d;
  d.logger = pellix::logger::Discard();
  d.pools = std::make_shared<NoPools>();
  const std::string srv = "/volume/p1/.srv/.tavix-drive";
  d.split_service_path = [srv](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
    // The remainder keeps its leading slash: srv + "/.iSCSI/.lun/D/lun" splits into "p1" and
    // "/.iSCSI/.lun/D/lun".
    if (path.starts_with(srv + "/")) return std::pair<std::string, std::string>{"p1", path.substr(srv.size())};
    // 13 is the length of "/volume/empty", so this remainder starts with a slash too. The split
    // succeeds but names no pool, which the last case expects to count as no owner.
    if (path.starts_with("/volume/empty/")) return std::pair<std::string, std::string>{"", path.substr(13)};
    return std::nullopt;
  };
  Service svc(std::move(d));
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Each refused case departs from the accepted path in one respect: the file name, the depth
  // below .lun (one folder too many or too few), the .lun folder itself, the prefix, or the empty
  // pool ID.
  for (const auto& c : std::vector<Case>{{srv + "/.iSCSI/.lun/D/lun", "p1"},
                                         {srv + "/.iSCSI/.lun/D/other", std::nullopt},
                                         {srv + "/.iSCSI/.lun/D/x/lun", std::nullopt},
                                         {srv + "/.iSCSI/.lun/lun", std::nullopt},
                                         {srv + "/.iSCSI/other/D/lun", std::nullopt},
                                         {"/elsewhere/.iSCSI/.lun/D/lun", std::nullopt},
                                         {"/volume/empty/.iSCSI/.lun/D/lun", std::nullopt}}) {
    EXPECT_EQ(svc.LunBackstorePoolID(c.path), c.want) << c.path;
  }
}

// The path has the shape that yields "p1" in the test above; here split_service_path stays unset,
// and the expected answer is nullopt rather than a crash on an empty std::function.
TEST(LunBackstorePoolID, WithoutAPathSplitterNothingBelongsToAPool) {
  ServiceDeps d;
  d.logger = pellix::logger::Discard();
  d.pools = std::make_shared<NoPools>();
  Service svc(std::move(d));
  EXPECT_EQ(svc.LunBackstorePoolID("/volume/p1/.srv/.tavix-drive/.iSCSI/.lun/D/lun"), std::nullopt);
}

}  // namespace
}  // namespace tavix::iscsi
