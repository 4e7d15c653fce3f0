// The usage alerter: bands of a subject's usage, the episode keys in ongoing_alerts, and
// the legacy and catalogue forms of each alert.
#include "internal/storage/usage/usage.h"

#include <array>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/codec.h"
#include "storage_storagePool.pb.h"

namespace tavix::storage::usage {
namespace {

namespace pb = ::tavix::drive::sysevent;
using systemevent::IDTextParam;
using systemevent::NewSysEvent;
using systemevent::TextParam;

// Builds the ongoing_alerts key. Subject "p1" with kPoolReached gives
// "storagePoolUsageLimitReached:p1", so each subject has its own episode.
std::string Key(std::string_view name, const std::string& subject) {
  return subject.empty() ? std::string(name) : fmt::format("{}:{}", name, subject);
}

// What ShouldFire tells a check: whether to raise, which alert, and the keys Raise stores
// afterwards. The keys may be filled in while fire is false, so callers test fire first.
struct Decision {
  std::string alert;  // empty: nothing fires
  std::vector<std::string> keys_to_store;
  bool fire = false;
};

// Keeps no alert state in memory: ongoing_alerts alone says which alerts are already out. Each
// check measures a subject, asks ShouldFire, builds the legacy event and the catalogue message for
// the same alert, and passes both to Raise.
class Impl final : public UsageManager {
 public:
  // The comma operator runs Check on the options before they are moved into o_; the other way
  // round it would test emptied members.
  explicit Impl(Options o) : o_((pellix::MustHave(o.Check()), std::move(o))) {
    // With the fallback logger in place the methods can log without testing for null.
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  void CheckPoolUsage(std::int64_t pool_number, const std::string& pool_id, std::int64_t usage,
                      std::int64_t capacity) override {
    // ShouldFire also deletes the keys of episodes that have ended, so it has to run for readings
    // that raise nothing as well.
    auto d = ShouldFire(pool_id, kPoolApproaching, kPoolReached, UsagePercent(usage, capacity));
    if (!d.fire) return;
    const std::string pool = fmt::format("Storage Pool {}", pool_number);
    const std::string limit = systemevent::GetHumanReadableSizeForLimit(capacity);
    // Both forms of the alert branch on this flag: the used amount goes only into the approaching
    // alert, while the reached alert carries just the limit.
    const bool approaching = d.alert == kPoolApproaching;
    auto legacy = NewSysEvent(d.alert, {{"pool", IDTextParam(pool_id, pool)},
                                        {"used", approaching ? std::optional(TextParam(UsedText(usage))) : std::nullopt},
                                        {"limit", TextParam(limit)},
                                        {"action", TextParam("Manage Storage")}});
    std::unique_ptr<google::protobuf::Message> msg;
    if (approaching) {
      auto m = std::make_unique<pb::StoragePoolAlmostFullV1>();
      m->mutable_data()->set_storagepool(pool);
      m->mutable_data()->set_used(UsedText(usage));
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
      msg = std::move(m);
    } else {
      auto m = std::make_unique<pb::StoragePoolFullV1>();
      m->mutable_data()->set_storagepool(pool);
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
      msg = std::move(m);
    }
    Raise(std::move(legacy), std::move(msg), d);
  }

  void CheckAllDrivesUsage() override {
    auto ctx = pellix::Context::Background();
    // The inner join leaves out users without an applied, enabled policy. The coalesce turns a
    // missing pool id into an empty string, so the path builder below always gets text.
    auto users = o_.db->Query(ctx,
                              "SELECT u.id::text, u.username, p.id::text, coalesce(p.storage_pool_id, '') FROM users u "
                              "INNER JOIN policies p ON u.applied_policy_id = p.id AND p.enable = true "
                              "ORDER BY u.created_at, u.id");
    if (!users) {
      // A failed user query is only logged, so the shared drives below are still checked in this
      // run.
      o_.log->Warn("find users from db err: {}", users.error().message());
    } else {
      for (const auto& row : *users) {
        CheckMyDrive(ctx, std::string(row[0].Text()), std::string(row[1].Text()), std::string(row[2].Text()),
                     std::string(row[3].Text()));
      }
    }
    auto drives = o_.db->Query(ctx,
                               "SELECT id::text, coalesce(name, ''), coalesce(on_disk_name, ''), "
                               "coalesce(storage_pool_id, '') FROM shared_drives ORDER BY created_at, id");
    if (!drives) {
      o_.log->Warn("find shared drives from db err: {}", drives.error().message());
      return;
    }
    for (const auto& row : *drives) {
      CheckSharedDrive(ctx, std::string(row[0].Text()), std::string(row[1].Text()), std::string(row[2].Text()),
                       std::string(row[3].Text()));
    }
  }

 private:
  // A drive whose quota or owner can't be fetched is logged and skipped, and the caller goes on
  // with the next row.
  void CheckMyDrive(const pellix::Context& ctx, const std::string& user_id, const std::string& username,
                    const std::string& profile_id, const std::string& pool_id) {
    const auto path = tvpath::NewPersonalDrivePath(pool_id, username)->String();
    auto q = o_.quota->DriveQuotaGet(ctx, path, true);
    if (!q) {
      o_.log->Warn("failed to get my drive {} quota info: {}", username, q.error().message());
      return;
    }
    if (!o_.identity_user) return;
    auto user = o_.identity_user(user_id);
    if (!user) {
      o_.log->Error("get user from zulm-go err: {}", user.error().message());
      return;
    }
    // Runs only after the quota and the owner are known. A failed lookup therefore leaves the
    // stored keys untouched, and a later run can still raise the alert.
    auto d = ShouldFire(user_id, kMyDriveApproaching, kMyDriveReached, UsagePercent(q->usage, q->limit));
    if (!d.fire) return;
    const bool approaching = d.alert == kMyDriveApproaching;
    const std::string limit = systemevent::GetHumanReadableSizeForLimit(q->limit);
    // Two ids are in play: the episode key and the "action" parameter use the local user id, while
    // the alert names the owner by the identity-service id.
    const std::string identity_id = tvorm::ToString(user->id);
    auto legacy =
        NewSysEvent(d.alert, {{"user", IDTextParam(identity_id, user->Name())},
                              {"used", approaching ? std::optional(TextParam(UsedText(q->usage))) : std::nullopt},
                              {"limit", TextParam(limit)},
                              {"action", IDTextParam(user_id, "Manage Drive")}});
    std::unique_ptr<google::protobuf::Message> msg;
    if (approaching) {
      auto m = std::make_unique<pb::PersonalDriveAlmostFullV1>();
      m->mutable_data()->set_user(user->Name());
      m->mutable_data()->set_used(UsedText(q->usage));
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_targetuser()->set_id(identity_id);
      m->mutable_panel_data()->mutable_personaldrive()->set_id(profile_id);
      msg = std::move(m);
    } else {
      auto m = std::make_unique<pb::PersonalDriveFullV1>();
      m->mutable_data()->set_user(user->Name());
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_targetuser()->set_id(identity_id);
      m->mutable_panel_data()->mutable_personaldrive()->set_id(profile_id);
      msg = std::move(m);
    }
    Raise(std::move(legacy), std::move(msg), d);
  }

  void CheckSharedDrive(const pellix::Context& ctx, const std::string& id, const std::string& name,
                        const std::string& on_disk_name, const std::string& pool_id) {
    // The folder on disk can differ from the display name, so the path prefers on_disk_name and
    // falls back to name when it is empty. The alert itself shows name.
    const auto path = tvpath::NewSharedDrivePath(pool_id, on_disk_name.empty() ? name : on_disk_name)->String();
    auto q = o_.quota->DriveQuotaGet(ctx, path, true);
    if (!q) {
      o_.log->Warn("failed to get shared drive {} quota info: {}", name, q.error().message());
      return;
    }
    auto d = ShouldFire(id, kSharedDriveApproaching, kSharedDriveReached, UsagePercent(q->usage, q->limit));
    if (!d.fire) return;
    const bool approaching = d.alert == kSharedDriveApproaching;
    const std::string limit = systemevent::GetHumanReadableSizeForLimit(q->limit);
    auto legacy =
        NewSysEvent(d.alert, {{"sharedDrive", IDTextParam(id, name)},
                              {"used", approaching ? std::optional(TextParam(UsedText(q->usage))) : std::nullopt},
                              {"limit", TextParam(limit)},
                              {"action", IDTextParam(id, "Manage Drive")}});
    std::unique_ptr<google::protobuf::Message> msg;
    if (approaching) {
      auto m = std::make_unique<pb::SharedDriveAlmostFullV1>();
      m->mutable_data()->set_shareddrive(name);
      m->mutable_data()->set_used(UsedText(q->usage));
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_shareddrive()->set_id(id);
      msg = std::move(m);
    } else {
      auto m = std::make_unique<pb::SharedDriveFullV1>();
      m->mutable_data()->set_shareddrive(name);
      m->mutable_data()->set_total(limit);
      m->mutable_panel_data()->mutable_shareddrive()->set_id(id);
      msg = std::move(m);
    }
    Raise(std::move(legacy), std::move(msg), d);
  }

  // Hands the alert over, then remembers its episode.
  void Raise(model::SysEvent legacy, std::unique_ptr<google::protobuf::Message> msg, const Decision& d) {
    // Reporting comes before storing: if the insert fails or the process ends in between, the next
    // check raises the alert again instead of losing it.
    if (o_.report) o_.report(std::move(legacy), std::move(msg));
    auto ctx = pellix::Context::Background();
    // A reached alert stores both keys, and the approaching one is often there already. DO NOTHING
    // lets the insert pass and keeps that row's first created_at.
    auto st = o_.db->Query(ctx,
                           "INSERT INTO ongoing_alerts (key, created_at) SELECT unnest($1::text[]), now() "
                           "ON CONFLICT (key) DO NOTHING",
                           d.keys_to_store);
    if (!st) o_.log->Error("Put alert keys failed: {}", st.error().message());
  }

  // Picks the alert for the band, fires it only if its key isn't stored yet, and deletes the keys
  // of bands the subject has left. Example: 95 percent fires approaching; 99.95 fires reached;
  // back at 95 the reached key goes but the approaching key keeps it silent; at 80 both go, and
  // the next rise starts a new episode.
  Decision ShouldFire(const std::string& subject, std::string_view approaching, std::string_view reached,
                      float percent) {
    const std::string a = Key(approaching, subject), r = Key(reached, subject);
    Decision d;
    std::vector<std::string> resolve;
    std::string check;
    switch (BandOf(percent)) {
      case Band::kReached:
        d.alert = std::string(reached);
        // Storing the approaching key too keeps a subject that jumped straight past 99.9 percent
        // from raising "approaching" on its way down.
        d.keys_to_store = {a, r};
        check = r;
        break;
      case Band::kApproaching:
        d.alert = std::string(approaching);
        d.keys_to_store = {a};
        // Dropping the reached key lets a second climb past 99.9 percent raise that alert again,
        // even if usage never fell back to normal.
        resolve = {r};
        check = a;
        break;
      case Band::kNormal:
        resolve = {a, r};
        break;
    }
    auto ctx = pellix::Context::Background();
    if (!check.empty()) {
      auto row = o_.db->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM ongoing_alerts WHERE key = $1)", check);
      // The outer test catches a failed query, the inner one a result without a row.
      if (!row || !*row) {
        o_.log->Error("Check ongoing alert '{}' failed: {}", check,
                      row ? std::string("no row") : row.error().message());
        // Without a sure answer nothing fires and nothing gets stored, so the question is asked
        // afresh at the next check.
        d = Decision{};
      } else {
        const auto v = (**row)[0].Text();
        // The boolean is read as text, and both spellings of true are accepted. A stored key means
        // the alert is already out.
        d.fire = !(v == "t" || v == "true");
        if (!d.fire) d.alert.clear();
      }
    }
    // Independent of the lookup above: keys of left bands are deleted even when that query failed.
    // If the delete fails, the old key stays and suppresses its alert until a later check removes
    // it.
    if (!resolve.empty()) {
      auto st = o_.db->Query(ctx, "DELETE FROM ongoing_alerts WHERE key = ANY($1::text[])", resolve);
      if (!st) o_.log->Error("Resolve alerts failed: {}", st.error().message());
    }
    return d;
  }

  Options o_;
};

}  // namespace

// The added 1 keeps a limit of 0 from dividing by zero. Example: 950 used of 999 gives 95000 /
// 1000 = 95. The division is done in double and narrowed to float only at the end.
float UsagePercent(std::int64_t used, std::int64_t limit) {
  const std::int64_t scaled = used * 100;
  const std::int64_t divisor = limit + 1;
  return static_cast<float>(static_cast<double>(scaled) / static_cast<double>(divisor));
}

// Both bounds are exclusive: 900 used of 999 gives exactly 90 and is still normal. The higher
// bound has to be tested first, since a value above it also passes the lower one.
Band BandOf(float percent) {
  if (percent > 99.9f) return Band::kReached;
  if (percent > 90.0f) return Band::kApproaching;
  return Band::kNormal;
}

std::string UsedText(std::int64_t bytes) {
  static constexpr std::array<const char*, 9> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Steps are of 1000, not 1024, and stop at the last unit. Example: 1234567 is divided twice and
  // prints as "1.23 MB"; 1000 prints as "1 KB", because %g drops trailing zeros.
  while (v >= 1000 && unit + 1 < kUnits.size()) {
    v /= 1000;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g %s", v, kUnits[unit]);
  return buf;
}

std::shared_ptr<UsageManager> NewUsageManager(Options options) { return std::make_shared<Impl>(std::move(options)); }

// Measures afresh on each call and neither reads nor writes ongoing_alerts, so the answer doesn't
// depend on alerts already raised.
pellix::Result<bool> IsStoragePoolFull(tvdc::quota::Source& quota, const std::string& pool_id) {
  const std::string dir = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  auto q = quota.DriveQuotaGroupGet(pellix::Context::Background(), dir, tvdc::quota::Group::kGlobal, true);
  // An error stays distinct from false, so a caller can tell "not full" from "unknown".
  if (!q) return pellix::Fail(q.error());
  // Same formula and bound as Band::kReached; change them together, or the alert and this test
  // will disagree about a full pool.
  return UsagePercent(q->usage, q->limit) > 99.9f;
}

}  // namespace tavix::storage::usage
