// The ACL service's views of the daemon's own services: the SID mapper, the group
// service and the shadow accounts as the service's narrow collaborators, and the
// settings the "acl" entry reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/acl/interfaces.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::acl::sidmap {
class SidManager;
}
namespace tavix::acl {
class CoreService;
}
namespace tavix::drives {
struct Drive;
}
namespace tavix::fileops {
struct PlanEntry;
}
namespace tavix::group {
class Service;
}
namespace tavix::shadowuser {
class Lookup;
}

namespace tavix::cmd::subsystems {

// Where the ACL tool reads the service account's credentials (under hostRoot).
inline constexpr std::string_view kDefaultACLCredentialsFile = "/data/tavix-drive/assets/secret/smb-admin.creds";

// The "acl" section.
struct ACLSettings {
  bool trash_owner_baseline = true;
  std::string credentials_file;  // host path
  std::string smb_address = "127.0.0.1:445";
  std::string smbcacls = "/usr/bin/smbcacls";
  bool sudo = true;
  // Each descriptor cache's bounds: the memory it may take, in MiB (1 to 1024), and a
  // count of entries (0: none, the memory decides).
  std::size_t descriptor_cache_mib = 32;
  std::size_t descriptor_cache_entries = 0;
  static ACLSettings From(const brevane::application::Config& root);
};

// SIDs cross by their text; an unknown principal is "ACL_NOT_FOUND", every other failure
// of the mapper (passdb, winbind, the database) "ACL_INTERNAL".
class SidMapperAdapter final : public acl::Mapper {
 public:
  explicit SidMapperAdapter(std::shared_ptr<acl::sidmap::SidManager> m);
  pellix::Result<acl::ForeignIdentity> ForeignIdentityOf(const pellix::Context& ctx, const acl::ntacl::SID& sid) override;
  acl::ntacl::SID MachineSID() override;
  void OnUserChanged(std::string_view user_id) override;
  void PreLocalUserDelete(std::uint32_t uid) override;
  pellix::Result<bool> RefreshMachineSID() override;
  pellix::Result<std::uint32_t> SIDToUID(const pellix::Context& ctx, const acl::ntacl::SID& sid) override;
  pellix::Result<acl::ntacl::SID> UIDToSID(const pellix::Context& ctx, std::uint32_t uid) override;

 private:
  std::shared_ptr<acl::sidmap::SidManager> m_;
};

class GroupServiceAdapter final : public acl::GroupService {
 public:
  explicit GroupServiceAdapter(std::shared_ptr<group::Service> s);
  pellix::Result<GidAndMembers> EnsureGroupGid(const pellix::Context& ctx, const acl::Uuid& group_id) override;
  pellix::Result<std::vector<acl::Uuid>> GetGroupIDsByUserID(const pellix::Context& ctx, const acl::Uuid& user_id) override;
  std::optional<std::string> GroupNameByID(const pellix::Context& ctx, const acl::Uuid& group_id) override;
  pellix::Status ReplaceDriveGroupMembers(const pellix::Context& ctx, const acl::Uuid& drive_id,
                                          const std::map<acl::Uuid, std::string>& groups) override;

 private:
  std::shared_ptr<group::Service> s_;
};

// A user's shadow SID: the account the shadow-account records give to that user, found
// in the system's accounts and mapped by the mapper; anything else is no shadow SID.
class ShadowAccountLookup final : public acl::ShadowLookup {
 public:
  ShadowAccountLookup(std::shared_ptr<const shadowuser::Lookup> shadows, std::shared_ptr<acl::LocalAccounts> accounts,
                      std::shared_ptr<acl::Mapper> mapper);
  std::optional<acl::ntacl::SID> ShadowSID(const pellix::Context& ctx, const acl::Uuid& user_id) override;

 private:
  std::shared_ptr<const shadowuser::Lookup> shadows_;
  std::shared_ptr<acl::LocalAccounts> accounts_;
  std::shared_ptr<acl::Mapper> mapper_;
};

// Items made, copied or moved on a shared drive under advanced ACLs get the entries of
// their place: a moved item keeps its explicit entries and inherits anew (rebase), a new
// one keeps only what it inherits (reset). Failures are logged; the operation stands.
// Other drives are left alone. (api.cpp)
void ACLFollowUp(const std::shared_ptr<acl::CoreService>& svc, const pellix::logger::LoggerPtr& log,
                 const pellix::Context& ctx, const drives::Drive& drive, const std::vector<fileops::PlanEntry>& plan);

}  // namespace tavix::cmd::subsystems
