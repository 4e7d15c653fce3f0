// The Linux and NT identities of groups: a stable gid (group_gids) and RID (group_rids)
// per group from the database's sequences, a Linux group "group_<gid>" holding the
// members' logins (the next free "_<n>" suffix when a name is taken), and an NT group
// mapping under the group's display name. The configuration service makes, maps, unmaps
// and removes the groups (the Provisioner); the service's flows provision only while
// advanced ACLs are on, while EnsureGroupGid provisions in any case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::group {

// The configuration service's group calls. A name already used by another Linux group
// fails with an error whose text holds "STATUS_CODE_CONFLICT".
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  [[nodiscard]] virtual pellix::Status GroupProvision(const pellix::Context& ctx, std::uint32_t gid,
                                                      const std::string& name,
                                                      const std::vector<std::string>& members) = 0;
  [[nodiscard]] virtual pellix::Status GroupMap(const pellix::Context& ctx, std::uint32_t gid,
                                                const std::string& nt_name, std::uint32_t rid) = 0;
  [[nodiscard]] virtual pellix::Status GroupUnmap(const pellix::Context& ctx, std::uint32_t gid) = 0;
  [[nodiscard]] virtual pellix::Status GroupDeprovision(const pellix::Context& ctx, std::uint32_t gid,
                                                        const std::string& name) = 0;
  struct Reconciled {
    std::uint32_t removed = 0, failed = 0;
  };
  // Removes the NT mappings whose RID is not among the live ones.
  [[nodiscard]] virtual pellix::Result<Reconciled> GroupMapReconcile(const pellix::Context& ctx,
                                                                      const std::vector<std::uint32_t>& live_rids) = 0;
};

// A group's gid and its members' logins.
struct GroupIdentity {
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

// Linux group names that no group ever gets (compared in lower case).
[[nodiscard]] bool IsReservedLinuxName(std::string_view name);
// The base when it is free, else the first free "<base cut>_<n>" (n = 1, 2, …): at most
// 32 bytes, never splitting a UTF-8 character, trailing "_" of the cut base removed.
[[nodiscard]] std::string FirstFreeName(std::string_view base, const std::function<bool(std::string_view)>& taken);
// Whether FirstFreeName could have made the name from the base.
[[nodiscard]] bool DerivesFromBase(std::string_view name, std::string_view base);
[[nodiscard]] bool IsUniqueViolation(const pellix::Error& e);
[[nodiscard]] bool IsNameInUse(const pellix::Error& e);

// One lock per group id, kept only while some task holds or waits for it.
class GroupLocks {
 public:
  // Blocks until the group's lock is held; the returned function releases it.
  [[nodiscard]] std::function<void()> Lock(const std::string& group_id);
  [[nodiscard]] std::size_t Entries() const;

 private:
  struct Entry {
    std::mutex mu;
    int refs = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> locks_;
};

}  // namespace tavix::group
