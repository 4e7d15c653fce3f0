// Download archives built in the background: each one in a folder of its own under the
// archive store ("<store>/<id>/<name>", with ".metadata" beside it naming the folder it
// was packed from), owned by whoever asked for it, fetched or deleted later by its
// archive path "<id>/<name>".
//
// The store is emptied the first time it is set up after a start and made again
// whenever it has gone missing, so archives never outlive the daemon; the data-retention
// clean-up removes, through HouseKeeper, the folders older than the retention age. While an archive is built its progress
// (speed, remaining time, percent) can be read; the owner's callbacks hear the progress
// every few seconds and the outcome once.
//
//   archive::Manager m({.dir = "/srv/.tavix-drive/.archives", .log = log});
//   PX_ASSIGN_OR_RETURN(auto path, m.Create(std::move(build)));   // returns at once
//   auto state = m.Check("user:42", path);                        // building, ready, failed
//   m.Remove("user:42", path);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/cleanup/housekeeper/housekeeper.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::archive {

// An archive with that id exists already.
inline constexpr pellix::Sentinel kArchiveExists{"archive already exists", pellix::Kind::kConflict};
// An archive path that is not "<uuid>/<name>".
inline constexpr pellix::Sentinel kInvalidResourcePath{"invalid resource path", pellix::Kind::kInvalid};
// No such archive for this owner (another owner's archive is not told apart from none).
inline constexpr pellix::Sentinel kArchiveUnavailable{"archive unavailable", pellix::Kind::kNotFound};
// The store could not be set up (see the log); no archive is built until it is.
inline constexpr pellix::Sentinel kStoreUnavailable{"archive store unavailable", pellix::Kind::kUnavailable};
// Too many archives are being built; the caller asks again later.
inline constexpr pellix::Sentinel kArchiveBusy{"too many archives are being built", pellix::Kind::kTooMany};

// Where one built archive lives: "<dir>/<id>/<name>".
struct ArchivePath {
  std::string id;    // UUID text
  std::string name;  // the archive's file name
  // "<id>/<name>": what clients present.
  [[nodiscard]] std::string Key() const { return id + "/" + name; }
};

// "<uuid>/<name>", with or without a leading "/", cleaned first (so "id/../id2/x" names
// id2): exactly two parts, the first a UUID, the second a plain file name. Anything else
// is kInvalidResourcePath. The disk is not looked at.
[[nodiscard]] pellix::Result<ArchivePath> VerifyArchivePath(std::string_view text);

struct Progress {
  double eta_seconds = 0;  // time left at the current speed
  double speed = 0;        // bytes read per second
  double percent = 0;      // of the files' summed size
};

struct Build {
  std::string owner;       // who may fetch, poll and delete it ("user:<id>")
  std::string id;          // UUID text; empty: a random one
  std::string name;        // the archive's file name (one plain segment)
  Format format = Format::kZip;
  pellix::fileio::UniqueFd root;  // the tree's root folder, held until the build ends
  Selection selection;            // its root is set from `root`
  std::string source;             // the folder packed, recorded in ".metadata"
  std::function<void(const Progress&, const std::string& id)> on_progress;
  // The outcome: nullopt when the archive is complete.
  std::function<void(const ArchivePath&, const std::optional<pellix::Error>&, const std::string& id)> on_complete;
};

enum class State { kBuilding, kReady, kFailed };

struct Readiness {
  State state = State::kBuilding;
  std::optional<Progress> progress;  // while building, once the speed is known
  std::optional<pellix::Error> err;  // why it failed
};

// How the store is kept encrypted at rest, under a random password that lives only in
// the manager's memory and is drawn anew every time the store is made, so nothing built
// under an earlier one can be read again.
struct StoreEncryption {
  enum class Kind {
    kNone,     // a plain private folder
    kFolder,   // an encrypted folder mounted on the store (the console's directory encryptor)
    kDataset,  // an encrypted dataset that the store resolves to
  };
  Kind kind = Kind::kNone;
  // kFolder: the store's encrypted form, emptied and mounted on the store each time it is
  // made; `mount` mounts an encrypted folder on a mount point under a password, `unmount`
  // locks a mount point again.
  std::string encrypted_dir;
  std::function<pellix::Status(const std::string& password, const std::string& encrypted_dir,
                               const std::string& mount_point)>
      mount;
  std::function<pellix::Status(const std::string& mount_point)> unmount;
  // kDataset: the service root (resolved through links, retried while it is not there
  // yet), the dataset's name below it, and the configuration service's removal (deferred)
  // and creation of an encrypted dataset at a path under a password.
  std::string service_root;
  std::string dataset_name = ".archives";
  std::function<pellix::Status(const std::string& path)> drop_dataset;
  std::function<pellix::Status(const std::string& path, const std::string& password)> make_dataset;
  std::chrono::steady_clock::duration resolve_for = std::chrono::seconds(15);
  std::chrono::steady_clock::duration resolve_first_wait = std::chrono::seconds(1);
};

// A password of `n` letters and digits, each drawn uniformly from the system's
// cryptographic random source.
[[nodiscard]] pellix::Result<std::string> RandomPassword(std::size_t n);

// Required: store_pool (Check, when the manager is made).
struct ManagerOptions {
  std::string dir;  // the store: an absolute folder, emptied at the first set-up
  StoreEncryption encryption;  // kNone by default: a plain private folder
  pellix::logger::LoggerPtr log;  // null: nothing is logged
  // Builds stop when it ends (as they do at Stop); what they wrote is removed.
  pellix::Context context = pellix::Context::Background();
  std::size_t workers = 2;      // archives built at once
  std::size_t max_queued = 64;  // archives waiting for a worker
  std::chrono::hours retention{72};
  // The storage pool the store lies on: every archive counts towards it. While it cannot
  // be told the retention list fails, so nothing is removed by age.
  std::function<pellix::Result<std::string>()> store_pool;
  // Progress reports: none before `progress_delay`, then at most one every `progress_every`.
  std::chrono::steady_clock::duration progress_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration progress_every = std::chrono::seconds(2);
  // The clock of the speed samples and progress reports (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("archive::ManagerOptions", {PX_MEMBER(store_pool)}); }
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  // Stop().
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets the store up when it is not (the first call after a start empties it; later
  // calls find it in place and do nothing, or make it again, empty, when it has gone).
  // Failures are logged; the next call tries again.
  void EnsureStore();

  // Makes the archive's folder, its empty file and ".metadata", queues the build and
  // returns. kArchiveExists when the id is taken, kArchiveBusy when the queue is full.
  [[nodiscard]] pellix::Result<ArchivePath> Create(Build b);

  // Where the archive is, for its owner only: kArchiveUnavailable when it does not
  // exist, belongs to someone else, has another name or was removed from the disk.
  [[nodiscard]] pellix::Result<Readiness> Check(const std::string& owner, const ArchivePath& p) const;
  // The archive file on disk ("<dir>/<id>/<name>").
  [[nodiscard]] std::string FullPath(const ArchivePath& p) const;

  // Removes the archive's folder (a build still running is stopped). kArchiveUnavailable
  // as Check.
  [[nodiscard]] pellix::Status Remove(const std::string& owner, const ArchivePath& p);

  // The store's entries under the store's pool, each with its size (everything below it,
  // links not followed): a folder changed within the retention age before `now` is
  // retained, an older one and every entry that is not a folder are due for removal. A
  // store whose pool is unknown or that cannot be read fails the listing.
  [[nodiscard]] pellix::Result<std::map<std::string, cleanup::housekeeper::ItemMap>> RetentionList(
      std::chrono::system_clock::time_point now) const;
  // Removes one entry of the store by its name (a build still running is stopped).
  [[nodiscard]] pellix::Status RemoveRetained(const cleanup::housekeeper::Item& item);
  // The housekeeper "archive" of the data-retention clean-up; the pools are not used.
  [[nodiscard]] std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(const std::vector<std::string>& pools);

  // Stops the running builds (their folders are removed).
  void Stop();

  const std::string& dir() const { return opts_.dir; }

 private:
  struct Task;
  void Run(const std::shared_ptr<Task>& t, const pellix::Context& ctx);
  std::shared_ptr<Task> Find(const std::string& owner, const ArchivePath& p) const;

  // The store made afresh (store_mu_ held): true when it is ready for builds.
  bool MakePlainStore();
  bool MakeEncryptedFolder();
  bool MakeEncryptedDataset();
  // Forgets the builds of a store that went away.
  void DropTasks();

  ManagerOptions opts_;
  std::mutex store_mu_;
  bool store_ready_ = false;
  // The encrypted form the store was made on (folder or dataset); empty before.
  std::string encrypted_real_path_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;  // by id
  // The pools outlive the groups that run on them; the groups are stopped first.
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup builds_;
};

}  // namespace tavix::archive
