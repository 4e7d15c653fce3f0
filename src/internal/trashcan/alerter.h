// Trash growth alerts: on every sweep each watched trash folder (shared drives with their
// recycle bin on, personal drives while the personal switch is on; active drives only) is
// sampled, samples are kept 48 hours, and a drive whose trash grew by more than 30 GB
// (10^9 bytes) within 24 hours and now takes more than a fifth of the drive's used space
// is flagged. Flagged drives are mailed to the administrators at most once per scope
// ("shared", "personal") every 72 hours; drives flagged during the pause wait as pending
// rows and go out with the first sweep after it. All alert state lives in the database.
//
//   trashcan::UsageAlerter alerter({.log = log, .trash = trash, .store = store, ...});
//   alerter.RunOnce(ctx);                       // "@every 4h"
//   PX_TRY(alerter.PostSnapshotRestore(ctx, root));
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/tavos_user.h"
#include "internal/trashcan/trashcan.h"
#include "pellix/database/database.h"
#include "pellix/required.h"

namespace tavix::trashcan {

inline constexpr std::chrono::hours kGrowthWindow{24};
inline constexpr std::int64_t kGrowthThreshold = 30'000'000'000;
inline constexpr double kShareOfUsed = 0.2;
inline constexpr std::chrono::hours kMailPause{72};
inline constexpr std::chrono::hours kSampleRetention{48};
inline constexpr std::chrono::hours kSampleMaxAge{2};

inline constexpr std::string_view kScopeShared = "shared";
inline constexpr std::string_view kScopePersonal = "personal";
inline constexpr std::string_view kMailShared = "drive-app-smb-trash-growth-shared-drives";
inline constexpr std::string_view kMailPersonal = "drive-app-smb-trash-growth-personal-drives";

struct UsageSample {
  std::string root;
  std::chrono::system_clock::time_point measured_at{};
  std::int64_t on_disk_bytes = 0;
};

// The three alert tables.
class UsageAlertStore {
 public:
  explicit UsageAlertStore(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  [[nodiscard]] pellix::Status AddPending(const pellix::Context& ctx, std::string_view scope,
                                          const std::vector<std::string>& roots, std::chrono::system_clock::time_point t);
  [[nodiscard]] pellix::Status AddSample(const pellix::Context& ctx, const std::string& root,
                                         std::chrono::system_clock::time_point t, std::int64_t bytes);
  [[nodiscard]] pellix::Status ClearPending(const pellix::Context& ctx, std::string_view scope);
  // Zero when the scope has no pause.
  [[nodiscard]] pellix::Result<std::chrono::system_clock::time_point> CooldownUntil(const pellix::Context& ctx,
                                                                                    std::string_view scope);
  [[nodiscard]] pellix::Status DeleteSamplesByRoot(const pellix::Context& ctx, const std::string& root);
  // Oldest flag first.
  [[nodiscard]] pellix::Result<std::vector<std::string>> ListPending(const pellix::Context& ctx, std::string_view scope);
  [[nodiscard]] pellix::Result<std::int64_t> PruneSamples(const pellix::Context& ctx, std::chrono::system_clock::time_point before);
  // Oldest first.
  [[nodiscard]] pellix::Result<std::vector<UsageSample>> SamplesSince(const pellix::Context& ctx,
                                                                      std::chrono::system_clock::time_point since);
  [[nodiscard]] pellix::Status SetCooldown(const pellix::Context& ctx, std::string_view scope,
                                           std::chrono::system_clock::time_point until);

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// Required: trash, drives, used, personal_enabled, store, users, mail, locked (Check, when the alerter is made).
struct AlerterDeps {
  pellix::logger::LoggerPtr log;  // topic "trashUsageAlerter"
  std::shared_ptr<Manager> trash;
  DriveLister drives;
  // The used bytes of the drive at a drive folder.
  std::function<pellix::Result<std::int64_t>(const std::string& drive_dir)> used;
  // The personal-drive recycle switch.
  std::function<pellix::Result<bool>(const pellix::Context&)> personal_enabled;
  std::shared_ptr<UsageAlertStore> store;
  // All console users (cached by the identity client).
  std::function<pellix::Result<std::vector<model::TavosUser>>()> users;
  // One mail of a template to single-sign-on ids.
  std::function<pellix::Status(const pellix::Context&, const std::vector<std::string>&, std::string_view,
                               const std::map<std::string, std::string>&)>
      mail;
  // Whether a drive is locked; null: no drive is.
  std::function<pellix::Result<bool>(const drives::Drive&)> locked;
  std::function<std::chrono::system_clock::time_point()> now;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("trashcan::AlerterDeps",
                                  {PX_MEMBER(trash), PX_MEMBER(drives), PX_MEMBER(used), PX_MEMBER(personal_enabled),
                                   PX_MEMBER(store), PX_MEMBER(users), PX_MEMBER(mail), PX_MEMBER(locked)});
  }
};

class UsageAlerter {
 public:
  explicit UsageAlerter(AlerterDeps d);

  // One sweep; errors are logged. A sweep that finds the previous one still running is
  // skipped.
  void RunOnce(const pellix::Context& ctx);
  // Forgets the growth history of a trash root (after a snapshot restore).
  [[nodiscard]] pellix::Status PostSnapshotRestore(const pellix::Context& ctx, const std::string& root);

 private:
  struct Candidate {
    std::string scope;
    std::string name;
    model::Uuid drive_id{};
    drives::Drive drive;
    std::string trash_root;
    std::string drive_dir;
  };
  [[nodiscard]] pellix::Result<std::vector<Candidate>> Candidates(const pellix::Context& ctx);
  int Measure(const pellix::Context& ctx, const std::vector<Candidate>& list);
  [[nodiscard]] pellix::Result<std::map<std::string, std::vector<std::string>>> Evaluate(
      const pellix::Context& ctx, const std::vector<Candidate>& list, std::chrono::system_clock::time_point now);
  [[nodiscard]] pellix::Status Notify(const pellix::Context& ctx, std::string_view scope,
                                      const std::vector<std::string>& roots,
                                      const std::map<std::string, const Candidate*>& by_root,
                                      std::chrono::system_clock::time_point now);
  [[nodiscard]] pellix::Status SendAlert(const pellix::Context& ctx, std::string_view scope, std::vector<std::string> names);
  [[nodiscard]] pellix::Result<std::vector<std::string>> AdminSSOIDs();

  AlerterDeps d_;
  std::atomic<bool> running_{false};
};

}  // namespace tavix::trashcan
