// The configuration service's operations, carried out on the sandbox: drives and
// service folders are folders under the pools' folders, quotas and dataset properties
// are kept in the state and reported with live figures, snapshots are copies
// (reflinked where the file system allows), trash and deferred deletion move folders,
// and accounts, groups, shares, exports, mounts and retention marks are recorded in
// the state. Operations whose effect cannot be shown on plain folders answer as the
// service would.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/error.h"
#include "sim/core/host.h"
#include "sim/configsvc/freeing.h"
#include "sim/configsvc/realrsync.h"
#include "sim/configsvc/realsamba.h"
#include "sim/configsvc/usage_tally.h"
#include "sim/core/tree.h"
#include "tavix/drive/tvdc/v1/tvdc.pb.h"

namespace tavsim::configsvc {

namespace v1 = ::tavix::drive::tvdc::v1;

// Failures that answer with a status of their own; other failures answer 500.
inline constexpr pellix::Sentinel kBadRequest{"bad request", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kConflict{"conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kForbidden{"forbidden", pellix::Kind::kPermission};

// A file another process holds open for writing (answered 423).
inline constexpr pellix::Sentinel kFileLocked{"file is open for writing"};
inline pellix::Error Bad(std::string text) { return pellix::Error(kBadRequest, std::move(text)); }
inline pellix::Error Missing(std::string text) { return pellix::Error(pellix::kNotFound, std::move(text)); }
inline pellix::Error Taken(std::string text) { return pellix::Error(kConflict, std::move(text)); }

// The state section this module keeps.
inline constexpr std::string_view kSection = "configsvc";

// The status a failure answers with.
v1::StatusCode StatusFor(const pellix::Error& err);

class Service {
 public:
  explicit Service(core::Host& host);

  // Carries out one request and fills the reply's member; the reply's status is set
  // by the caller from the outcome.
  [[nodiscard]] pellix::Status Handle(const v1::Request& request, v1::Reply& reply);
  // Writes the sandbox's etc/passwd and etc/group from the recorded accounts and groups
  // (also done after every change of the records).
  [[nodiscard]] pellix::Status WriteAccountFiles() const { return WriteAccountFiles(Read()); }
  // Makes the system accounts that a console's own set-up provides (the peer-backup
  // account), when the state does not hold them yet.
  [[nodiscard]] pellix::Status EnsureConsoleAccounts();
  // From now on, accounts, groups and shares are also made with the real tools against
  // the smbd of this smb.conf (see realsamba.h).
  // `mount_ns`, when given, is where the tools run (see realsamba.h).
  void UseRealSamba(std::string conf, std::string mount_ns = {}) {
    samba_ = std::make_unique<RealSamba>(std::move(conf), std::move(mount_ns));
  }
  // Writes every recorded share again (real-Samba mode), so that a server started with
  // an earlier run's files serves what this service writes now.
  [[nodiscard]] pellix::Status ReapplyShares() { return samba_ ? RewriteShares() : pellix::Ok(); }
  // Asks the real server for its domain SID now (real-Samba mode), so that the first
  // request finds it known; a failure leaves it to be asked by that request.
  void LoadMachineSid() {
    if (samba_) (void)MachineSid();
  }
  // From now on, the rsync configuration and accounts are also served by the rsync
  // daemon that reads `served` (see realrsync.h).
  void UseRealRsync(std::string served) { rsync_ = std::make_unique<RealRsync>(std::move(served), samba_.get()); }
  // The background freeing of the datasets destroyed on ZFS pools.
  DatasetFreeing& freeing() { return freeing_; }

 private:
  using Handler = std::function<pellix::Status(const v1::Request&, v1::Reply&)>;
  // A path of a request, confined to the pool whose folder holds it.
  struct Place {
    core::Tree tree;       // the pool's folder
    std::string path;      // cleaned, absolute
    std::string service;   // the service folder that holds it (see ServiceDir)
    bool subvolumes = false;  // an image pool: drives are Btrfs subvolumes (subvolume.h)
    bool zfs = false;         // a pool of the ZFS kind: removals destroy datasets (freeing.h)
  };
  // A record edit on the module's state section, saved when it succeeds.
  using Edit = std::function<pellix::Status(boost::json::object& section)>;

  void AddDriveHandlers();
  void AddAccountHandlers();
  void AddShareHandlers();
  void AddWormHandlers();
  // Lifts the seals whose retention has ended, as the file system's retention would: the
  // file becomes writable and removable again (service_worm.cpp). Runs every few seconds
  // on seal_expiry_, from the first request on.
  void LiftEndedSeals();
  void RunSealExpiry(const std::stop_token& stop);
  // Encrypted folders, bind mounts and drive locks (service_ecryptfs.cpp).
  void AddEcryptfsHandlers();
  [[nodiscard]] pellix::Status MountMoving(const std::string& source, const std::string& point, const std::string& fstype,
                                           const std::string& options, bool bind);
  [[nodiscard]] pellix::Status UnmountMoving(const std::string& point);
  // A folder moved from `from` to `to` takes the mounts inside it along, as the kernel's
  // mount table does: their points (and what they set aside) are found at the new place,
  // and a source that lay inside is read back from there. The source a mount reports
  // stays the one it was mounted with.
  static void FollowMove(boost::json::object& mounts, const std::string& from, const std::string& to);
  [[nodiscard]] pellix::Status CheckPassword(const Place& lower, const std::string& password);
  [[nodiscard]] static pellix::Status MoveChildren(const Place& p, const std::string& from, const std::string& to,
                                                   bool skip_key);
  struct MoveOptions {
    mode_t dir_mode = 0755;  // of the target folder when it is made
    std::string_view keep;   // an entry of this name stays where it is
    // Where entries already in the target under a moving entry's name are kept until the
    // move is through (then removed); empty: such an entry fails the move.
    std::string aside;
  };
  // Moves every entry of folder from into folder to, all or none: on a failure the entries
  // moved so far go back and the replaced ones return (what cannot go back stays where it
  // is and is named in the failure).
  [[nodiscard]] static pellix::Status MoveEntries(const core::Tree& tree, const std::string& from, const std::string& to,
                                                  const MoveOptions& opts);
  // Puts the files of a copied mount's point back into its source.
  [[nodiscard]] static pellix::Status WriteBack(const Place& p, const std::string& point, const std::string& source,
                                                bool skip_key);
  [[nodiscard]] static pellix::Result<mode_t> ModeOf(const Place& p, const std::string& abs);
  [[nodiscard]] static pellix::Status SetMode(const Place& p, const std::string& abs, mode_t mode);
  void AddZfsEncHandlers();  // registered last: takes over some handlers on ZFS pools
  void On(v1::Op op, Handler handler) { handlers_[op] = std::move(handler); }

  [[nodiscard]] pellix::Result<Place> Locate(const std::string& path) const;
  [[nodiscard]] pellix::Status MustExist(const Place& p) const;
  [[nodiscard]] pellix::Status Update(const Edit& edit);
  boost::json::object Read() const;
  // Writes the accounts and groups of the section into the sandbox's etc/passwd and
  // etc/group, where the daemon looks them up as on a console.
  [[nodiscard]] pellix::Status WriteAccountFiles(const boost::json::object& section) const;
  // Moves path into <service>/.deleted/<name> (a fresh name when empty), or removes it
  // (with the subvolumes it holds on an image pool, destroyed on a ZFS pool).
  [[nodiscard]] pellix::Status Discard(const Place& p, bool deferred, const std::string& name);
  // What keeps the folder abs from being removed: the point of a mount inside it, or of a
  // mount elsewhere whose unmount puts files back into it (its source, or the cipher-text
  // folder of the encrypted mount it lay inside); empty when nothing does. Read the
  // mounts under mu_.
  [[nodiscard]] std::string MountHolding(const std::string& abs) const;
  // Removes abs whole: on an image pool the subvolumes it holds are deleted, on a ZFS pool
  // the dataset is destroyed (gone at once, its tree freed afterwards), elsewhere the
  // folder is removed file by file.
  [[nodiscard]] pellix::Status RemoveAll(const Place& p, const std::string& abs);
  // A tree confined to the sandbox as a whole (backups, payloads written there).
  [[nodiscard]] pellix::Result<core::Tree> Sandbox() const;
  [[nodiscard]] pellix::Result<std::string> MachineSid();
  // The admin users of drive shares in the real-Samba mode: the accounts flagged admin.
  std::vector<std::string> SmbAdmins() const;
  // Rewrites every recorded drive share (after a change of the admin users).
  [[nodiscard]] pellix::Status RewriteShares();
  // Reads an SMB share description the daemon wrote for drive uuid.
  [[nodiscard]] pellix::Result<std::string> ReadSharePayload(const std::string& uuid, const std::string& path) const;

  // Bytes below a folder: from the running tally, or by a walk where none could start.
  [[nodiscard]] pellix::Result<std::uint64_t> Usage(const core::Tree& tree, const std::string& abs);

  core::Host& host_;
  std::unique_ptr<UsageTally> usage_;
  std::unique_ptr<RealSamba> samba_;  // null in the recorded mode
  std::unique_ptr<RealRsync> rsync_;  // null unless an rsync daemon serves the configuration
  DatasetFreeing freeing_;
  std::map<v1::Op, Handler> handlers_;
  // Operations that change folders or records run one at a time; reads do not wait.
  std::mutex mu_;
  // The autolock reference points of each data root: files and their change times at
  // the last roll (base) and at the roll before it was applied (next).
  struct RollPoints {
    std::map<std::string, std::int64_t> base;
    std::map<std::string, std::int64_t> next;
    bool has_next = false;
  };
  std::map<std::string, RollPoints> rolls_;
  // Last member: stopped and joined first, while everything it uses still stands.
  std::once_flag seal_expiry_started_;
  std::jthread seal_expiry_;
};

// Redacted JSON of a message (for the journal): secrets become "***".
boost::json::value JournalJson(const google::protobuf::Message& message);

}  // namespace tavsim::configsvc
