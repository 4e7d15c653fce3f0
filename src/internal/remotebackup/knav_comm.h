// The channel to peer consoles as the destination managers and the task engine see it:
// the SMB credential a peer hands out to a user who may manage its drives, the state of
// its drives, and the reachability test that finds the first of the peer's addresses
// where an SMB logon with that credential works. The channel itself (requests over the
// cloud's direct messages, both sides) is built in internal/remotebackup/knav.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/remotebackup/drivestate.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::clouddm {
class Registrator;
}

namespace tavix::remotebackup {

// The personal drive a peer path points into cannot be placed.
inline constexpr pellix::Sentinel kErrPersonalDriveUnavailable{"personal drive unavailable", pellix::Kind::kUnavailable};

// The name of the shared backup account of consoles, and the folder its share shows.
inline constexpr std::string_view kDriveMagicUser = "tavix-drive-backup";
inline constexpr std::string_view kDriveMagicHome = "tavix-drive-backup-only";

// Speeds travel as texts: "FE", "GbE", "2.5 GbE", ...
struct DriveMagicNetworkInterface {
  std::string max_speed;
  std::string link_speed;
  std::string address;
  bool operator==(const DriveMagicNetworkInterface&) const = default;
};

// A peer's SMB credential: the user's own shadow account there, or the shared legacy
// backup account (then with the user's id and name on the peer).
struct DriveMagicSMBCredential {
  std::vector<DriveMagicNetworkInterface> network_interfaces;
  int port = 0;
  std::string user;
  std::string password;
  bool is_shadow_user = false;
  model::Uuid remote_user_id{};
  std::string remote_username;
  bool operator==(const DriveMagicSMBCredential&) const = default;
};

// The detail of a refused or failed credential request: the peer's message and one of
// "E_INTERNAL", "E_FORBIDDEN", "E_SMB_DISABLED". The error's text is the message; the
// underlying failure, when there is one, is its cause.
struct SMBCredentialError {
  std::string msg;
  std::string code;
};
[[nodiscard]] pellix::Error NewSMBCredentialError(std::string msg, std::string code, std::optional<pellix::Error> raw = std::nullopt);

// The peer-console channel.
class KNAVCommManager : public DriveStateProber {
 public:
  // Asks for the shadow credential; a peer answering with the legacy one is accepted.
  [[nodiscard]] virtual pellix::Result<DriveMagicSMBCredential> GetSMBCredential(const pellix::Context& ctx,
                                                                                 std::string_view device_id,
                                                                                 std::string_view sso_id) = 0;
  // Accepts only the shadow credential.
  [[nodiscard]] virtual pellix::Result<DriveMagicSMBCredential> GetShadowUserSMBCredential(const pellix::Context& ctx,
                                                                                           std::string_view device_id,
                                                                                           std::string_view sso_id) = 0;
  // Sets the shared backup account's password from the stored secret (replacing a
  // missing or damaged one); once per process, after the console is set up.
  virtual void InitDriveMagicUsers() = 0;
  // Registers the requests this console answers.
  virtual void RegisterDM(clouddm::Registrator& registrator) = 0;
};

// Megabits per second of a speed text; 0 for one that is not known.
[[nodiscard]] int SpeedRating(std::string_view speed);

// The server a reachability test found: the address that answered first, the
// credential's user, plain password and port, and the peer's facts about the user.
struct ReachedSMBServer {
  std::string host;
  std::string user;
  std::string pass;
  int port = 0;
  std::string tavix_device_id;
  std::string remote_username;
  model::Uuid remote_user_id{};
  bool is_shadow_user = false;
};

// One logon test against one address, under its own deadline.
using SMBConnectTest = std::function<pellix::Status(const pellix::Context& ctx, const std::string& address,
                                                    const std::string& user, const std::string& password, int port)>;

// The peer's addresses tried at once at most (the fastest first).
inline constexpr std::size_t kMaxReachabilityCandidates = 16;

// Fetches the user's credential from the peer and tests every interface that has a
// known speed at once, fastest first; the first to succeed wins and the others are
// cancelled (and waited for: no test outlives the call). "empty sso id" without a user; "get smb credential: %w" when the peer gives
// none; the last failure when every address failed; "internal error" without candidates.
[[nodiscard]] pellix::Result<ReachedSMBServer> TryConnectKNAVSMBWith(const pellix::Context& ctx, KNAVCommManager& comm,
                                                                     const SMBConnectTest& test, std::string_view device_id,
                                                                     std::string_view sso_id);

}  // namespace tavix::remotebackup
