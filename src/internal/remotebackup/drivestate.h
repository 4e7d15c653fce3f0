// What a peer console reports about its drives when a backup to it is checked or run:
// the access-control state, the encryption status and the write-once mode, each part
// only when the peer reported it, and the interface through which the peer is asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::remotebackup {

struct RemoteDriveACL {
  std::string state;   // "acl" or "rbac"
  std::string status;  // "migrating" while the drive moves to advanced ACLs, ...
};
struct RemoteDriveEncryption {
  std::string status;  // "encrypted", "encrypting", "decrypting", ...
};
struct RemoteDriveWorm {
  std::string mode;
};
struct RemoteDriveState {
  std::optional<RemoteDriveACL> acl;
  std::optional<RemoteDriveEncryption> encryption;
  std::optional<RemoteDriveWorm> worm;
};

// The aspects a peer can be asked about.
inline constexpr std::string_view kDriveStateACL = "acl";
inline constexpr std::string_view kDriveStateEncryption = "encryption";
inline constexpr std::string_view kDriveStateWorm = "worm";

// Asks a peer console, on behalf of a user, about its drives.
class DriveStateProber {
 public:
  virtual ~DriveStateProber() = default;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, RemoteDriveState>> GetRemoteDriveStates(
      const pellix::Context& ctx, std::string_view device_id, std::string_view sso_id,
      const std::vector<std::string>& drive_names, const std::vector<std::string>& aspects) = 0;
};

}  // namespace tavix::remotebackup
