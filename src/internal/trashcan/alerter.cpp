/*
 * Runs the periodic check for fast-growing trash folders and keeps its state in three database
 * tables. RunOnce drives a sweep in a fixed order: pick the drives, measure them, prune old
 * samples, judge growth from the stored samples, then notify per scope. Because Evaluate reads
 * back what Measure stored, growth history and flagged drives carry over from one sweep to the
 * next. Notify writes flags as pending rows before it thinks of mailing, so a pause or a failed
 * mail leaves them for a later sweep.
 */
#include "internal/trashcan/alerter.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/tvorm/codec.h"

namespace tavix::trashcan {
namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Casts down to the resolution of model::Time. Written values and query bounds both go through
// here, so a stored time and a bound made from the same instant compare equal.
model::Time Micro(TimePoint t) { return std::chrono::time_point_cast<model::Time::duration>(t); }

pellix::Result<TimePoint> DecodeTime(const pellix::database::Field& f) {
  model::Time t{};
  PX_TRY(tvorm::Codec<model::Time>::Decode(f, t));
  return TimePoint(t);
}

}  // namespace

// --- store ------------------------------------------------------------------------------

pellix::Status UsageAlertStore::AddPending(const pellix::Context& ctx, std::string_view scope,
                                           const std::vector<std::string>& roots, TimePoint t) {
  // Notify calls this for both scopes on each sweep, often with nothing flagged; leaving early
  // spares an empty transaction.
  if (roots.empty()) return pellix::Ok();
  // One transaction for the whole list: if an insert fails, none of the roots is recorded.
  auto st = db_->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    for (const auto& root : roots) {
      // DO NOTHING keeps the first flagged_at when a root is flagged again while still pending, so
      // its place in ListPending does not move.
      PX_TRY(tx.Query("INSERT INTO trash_alert_pending (scope, root, flagged_at) VALUES ($1, $2, $3) "
                      "ON CONFLICT (scope, root) DO NOTHING",
                      std::string(scope), root, tvorm::Bind(Micro(t))));
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "add pending trash usage alert for scope {}", scope));
  return pellix::Ok();
}

pellix::Status UsageAlertStore::AddSample(const pellix::Context& ctx, const std::string& root, TimePoint t,
                                          std::int64_t bytes) {
  // The key is root plus measurement time. Storing the same measurement twice leaves one row, so a
  // repeated reading cannot pass for the second sample that Evaluate asks for.
  auto r = db_->Query(ctx,
                      "INSERT INTO trash_usage_samples (root, measured_at, on_disk_bytes) VALUES ($1, $2, $3) "
                      "ON CONFLICT (root, measured_at) DO UPDATE SET on_disk_bytes = EXCLUDED.on_disk_bytes",
                      root, tvorm::Bind(Micro(t)), bytes);
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "add trash usage sample for {}", root));
  return pellix::Ok();
}

pellix::Status UsageAlertStore::ClearPending(const pellix::Context& ctx, std::string_view scope) {
  auto r = db_->Query(ctx, "DELETE FROM trash_alert_pending WHERE scope = $1", std::string(scope));
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "clear pending trash usage alerts for scope {}", scope));
  return pellix::Ok();
}

pellix::Result<TimePoint> UsageAlertStore::CooldownUntil(const pellix::Context& ctx, std::string_view scope) {
  auto row = db_->QueryRow(ctx, "SELECT until FROM trash_alert_cooldowns WHERE scope = $1", std::string(scope));
  if (!row) return pellix::Fail(pellix::Wrapf(row.error(), "read trash usage alert cooldown for scope {}", scope));
  // No row means no pause. The epoch lies before any real sweep time, so the test now < until in
  // Notify lets the mail through.
  if (!*row) return TimePoint{};
  auto t = DecodeTime((**row)[0]);
  if (!t) return pellix::Fail(pellix::Wrapf(t.error(), "read trash usage alert cooldown for scope {}", scope));
  return t;
}

pellix::Status UsageAlertStore::DeleteSamplesByRoot(const pellix::Context& ctx, const std::string& root) {
  auto r = db_->Query(ctx, "DELETE FROM trash_usage_samples WHERE root = $1", root);
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "delete trash usage samples for {}", root));
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> UsageAlertStore::ListPending(const pellix::Context& ctx, std::string_view scope) {
  // Roots flagged in the same sweep share one flagged_at; root as the second sort key keeps their
  // order stable.
  auto rows = db_->Query(ctx, "SELECT root FROM trash_alert_pending WHERE scope = $1 ORDER BY flagged_at, root",
                         std::string(scope));
  if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "list pending trash usage alerts for scope {}", scope));
  std::vector<std::string> out;
  for (const auto& r : *rows) out.emplace_back(r[0].Text());
  return out;
}

// Deletes strictly older samples, keeping one taken exactly at the bound, and returns how many
// rows went.
pellix::Result<std::int64_t> UsageAlertStore::PruneSamples(const pellix::Context& ctx, TimePoint before) {
  auto r = db_->Query(ctx, "DELETE FROM trash_usage_samples WHERE measured_at < $1", tvorm::Bind(Micro(before)));
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "prune trash usage samples"));
  return r->affected();
}

// The bound is inclusive. A single row that cannot be decoded fails the whole read, so growth is
// not judged on a partial history.
pellix::Result<std::vector<UsageSample>> UsageAlertStore::SamplesSince(const pellix::Context& ctx, TimePoint since) {
  auto rows = db_->Query(ctx,
                         "SELECT root, measured_at, on_disk_bytes FROM trash_usage_samples WHERE measured_at >= $1 "
                         "ORDER BY measured_at, root",
                         tvorm::Bind(Micro(since)));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "list trash usage samples"));
  std::vector<UsageSample> out;
  for (const auto& r : *rows) {
    auto t = DecodeTime(r[1]);
    auto b = r[2].Int();
    if (!t || !b) return pellix::Fail(pellix::Wrap(t ? b.error() : t.error(), "list trash usage samples"));
    out.push_back({std::string(r[0].Text()), *t, *b});
  }
  return out;
}

// Holds one row per scope; a later pause replaces the earlier one, even if it ends sooner.
pellix::Status UsageAlertStore::SetCooldown(const pellix::Context& ctx, std::string_view scope, TimePoint until) {
  auto r = db_->Query(ctx,
                      "INSERT INTO trash_alert_cooldowns (scope, until) VALUES ($1, $2) "
                      "ON CONFLICT (scope) DO UPDATE SET until = EXCLUDED.until",
                      std::string(scope), tvorm::Bind(Micro(until)));
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "set trash usage alert cooldown for scope {}", scope));
  return pellix::Ok();
}

// --- alerter ----------------------------------------------------------------------------

UsageAlerter::UsageAlerter(AlerterDeps d) : d_((pellix::MustHave(d.Check()), std::move(d))) {
  if (!d_.log) d_.log = pellix::logger::Discard();
  if (!d_.now) d_.now = [] { return Clock::now(); };
}

void UsageAlerter::RunOnce(const pellix::Context& ctx) {
  // exchange sets the flag and returns its old value in one atomic step, so of two overlapping
  // calls just one goes on. This return must stay above Done, whose destructor would otherwise
  // clear the flag of the sweep still running.
  if (running_.exchange(true)) {
    d_.log->Warn("skipping trash growth sweep: the previous one is still running");
    return;
  }
  // Resets the flag on each way out below, including the early error returns.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{running_};

  // Taken once, so pruning, the growth window, the flag time and the pause all count from the same
  // instant, however long the measuring takes.
  const auto now = d_.now();
  auto list = Candidates(ctx);
  if (!list) {
    d_.log->Error("failed to list drives for trash usage alert check: {}", list.error());
    return;
  }
  d_.log->Info("starting trash growth sweep for {} drives", list->size());
  int measured = Measure(ctx, *list);
  d_.log->Info("trash growth sweep completed: measured {} of {} drives, took {}", measured, list->size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(d_.now() - now));
  // A failed prune is only logged: Evaluate sets its own 24-hour bound, so leftover rows do not
  // affect the result. Retention must stay at least as long as kGrowthWindow, or this would delete
  // samples that Evaluate needs.
  if (auto pruned = d_.store->PruneSamples(ctx, now - kSampleRetention); !pruned) {
    d_.log->Error("failed to prune trash usage samples: {}", pruned.error());
  }
  auto flagged = Evaluate(ctx, *list, now);
  if (!flagged) {
    d_.log->Error("failed to evaluate trash usage: {}", flagged.error());
    return;
  }
  // The pointers refer to elements of *list, which must not be changed or destroyed while Notify
  // uses the map.
  std::map<std::string, const Candidate*> by_root;
  for (const auto& c : *list) by_root[c.trash_root] = &c;
  // Both scopes are notified even with no new flag, since rows held back by a pause or a failed
  // mail may be due now. An error in one scope does not stop the other.
  for (std::string_view scope : {kScopeShared, kScopePersonal}) {
    auto it = flagged->find(std::string(scope));
    static const std::vector<std::string> kNone;
    if (auto st = Notify(ctx, scope, it == flagged->end() ? kNone : it->second, by_root, now); !st) {
      d_.log->Error("failed to alert on trash usage for {} drives: {}", scope, st.error());
    }
  }
}

// The stored samples go first; if that fails, the error returns with the cached measurement
// untouched. Both must go: a cached value from before the restore could otherwise be stored again
// as the new baseline. Pending rows and pauses are left as they are.
pellix::Status UsageAlerter::PostSnapshotRestore(const pellix::Context& ctx, const std::string& root) {
  PX_TRY(d_.store->DeleteSamplesByRoot(ctx, root));
  d_.trash->ForgetTrashUsage(root);
  d_.log->Info("reset trash usage baseline after snapshot restore: {}", root);
  return pellix::Ok();
}

// Failing to list the drives or to read the personal switch fails the whole call and so ends the
// sweep, while a drive with an unparsable id is logged and skipped alone.
pellix::Result<std::vector<UsageAlerter::Candidate>> UsageAlerter::Candidates(const pellix::Context& ctx) {
  auto all = d_.drives(ctx);
  if (!all) return pellix::Fail(pellix::Wrap(all.error(), "list drives"));
  auto personal = d_.personal_enabled ? d_.personal_enabled(ctx) : pellix::Result<bool>(false);
  if (!personal) return pellix::Fail(pellix::Wrap(personal.error(), "read personal drive recycle toggle"));
  std::vector<Candidate> out;
  for (const auto& drive : *all) {
    if (drive.type != drives::kDriveTypeShared && drive.type != drives::kDriveTypePersonal) continue;
    if (drive.status != "active" || drive.volume_uuid.empty()) continue;
    if (drive.IsSharedDrive() && !drive.samba_recycle_enabled) continue;
    if (drive.IsPersonalDrive() && !*personal) continue;
    auto id = tvorm::ParseUuid(drive.id);
    if (!id) {
      d_.log->Warn("skip trash usage alert check, bad drive id {:?}: {}", drive.id, id.error());
      continue;
    }
    auto path = drive.DrivePath();
    // The drive type doubles as the scope. RunOnce looks flags up by kScopeShared and
    // kScopePersonal, so these strings have to match the drive types.
    out.push_back(Candidate{.scope = drive.type,
                            .name = drive.name,
                            .drive_id = *id,
                            .drive = drive,
                            .trash_root = path->GetTrashPath("").RootDir(),
                            .drive_dir = path->String()});
  }
  return out;
}

// Returns the number of drives that gave a measurement, which includes those whose sample could
// not be stored. Skipped drives stay in the list, so Evaluate still judges them on samples from
// earlier sweeps.
int UsageAlerter::Measure(const pellix::Context& ctx, const std::vector<Candidate>& list) {
  int measured = 0;
  for (const auto& c : list) {
    if (d_.locked) {
      auto locked = d_.locked(c.drive);
      // An unknown lock state is treated like a locked drive, but with a warning; a drive known to
      // be locked is passed over silently.
      if (!locked) {
        d_.log->Warn("skip trash usage sample for {}, drive state unavailable: {}", c.name, locked.error());
        continue;
      }
      if (*locked) continue;
    }
    auto sample = d_.trash->SampleTrashUsage(c.trash_root, kSampleMaxAge, c.drive_id);
    if (!sample) continue;
    if (auto st = d_.store->AddSample(ctx, c.trash_root, sample->measured_at, sample->on_disk_bytes); !st) {
      d_.log->Error("failed to record trash usage sample: {}", st.error());
    }
    ++measured;
  }
  return measured;
}

// Returns trash roots grouped by scope; a scope without flagged drives has no entry.
pellix::Result<std::map<std::string, std::vector<std::string>>> UsageAlerter::Evaluate(
    const pellix::Context& ctx, const std::vector<Candidate>& list, TimePoint now) {
  PX_ASSIGN_OR_RETURN(auto samples, d_.store->SamplesSince(ctx, now - kGrowthWindow));
  std::map<std::string, std::vector<UsageSample>> by_root;
  for (auto& s : samples) by_root[s.root].push_back(std::move(s));
  std::map<std::string, std::vector<std::string>> flagged;
  for (const auto& c : list) {
    auto it = by_root.find(c.trash_root);
    // Growth needs two points. A new drive, or one just reset by PostSnapshotRestore, waits here
    // for its second sample.
    if (it == by_root.end() || it->second.size() < 2) continue;
    auto& s = it->second;
    std::sort(s.begin(), s.end(), [](const UsageSample& a, const UsageSample& b) { return a.measured_at < b.measured_at; });
    // Compares only the newest sample with the oldest in the window. With 0, 50 and 10 GB the
    // growth is 10 GB, so a peak that has already been emptied does not count.
    const std::int64_t growth = s.back().on_disk_bytes - s.front().on_disk_bytes;
    const auto span = s.back().measured_at - s.front().measured_at;
    // Growth of exactly 30 GB is not enough. This runs before the used-space lookup, which is
    // therefore made only for drives that grew enough.
    if (growth <= kGrowthThreshold) continue;
    auto used = d_.used ? d_.used(c.drive_dir) : pellix::Result<std::int64_t>(pellix::Failf("no quota reader"));
    if (!used) {
      d_.log->Warn("skip trash usage alert check for {}, used space unavailable: {}", c.name, used.error());
      continue;
    }
    // With zero or less used space the comparison below would hold for trash of any size, so such
    // a reading is skipped rather than flagged.
    if (*used <= 0) {
      d_.log->Warn("skip trash usage alert check for {}, used space reported as {}", c.name, *used);
      continue;
    }
    // Strictly more than a fifth: with 200 GB used the limit is 40 GB, and trash of exactly 40 GB
    // is not flagged.
    if (static_cast<double>(s.back().on_disk_bytes) > kShareOfUsed * static_cast<double>(*used)) {
      d_.log->Info("trash filling fast on {} drive {}: grew {} bytes over {}, now {} bytes of {} used", c.scope, c.name,
                   growth, std::chrono::duration_cast<std::chrono::seconds>(span), s.back().on_disk_bytes, *used);
      flagged[c.scope].push_back(c.trash_root);
    }
  }
  return flagged;
}

pellix::Status UsageAlerter::Notify(const pellix::Context& ctx, std::string_view scope,
                                    const std::vector<std::string>& roots,
                                    const std::map<std::string, const Candidate*>& by_root, TimePoint now) {
  // Storing comes first, so the list read next holds both the new flags and those waiting from
  // earlier sweeps.
  PX_TRY(d_.store->AddPending(ctx, scope, roots, now));
  PX_ASSIGN_OR_RETURN(auto pending, d_.store->ListPending(ctx, scope));
  if (pending.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto until, d_.store->CooldownUntil(ctx, scope));
  // A sweep at exactly the end of the pause already mails.
  if (now < until) {
    d_.log->Info("holding trash usage alerts for {} {} drives until {}", pending.size(), scope,
                 model::FormatRFC3339(Micro(until)));
    return pellix::Ok();
  }
  std::vector<std::string> names;
  // Pending rows hold only roots; names come from this sweep's candidates. A root that is no
  // longer watched finds no match and is left out of the mail.
  for (const auto& root : pending) {
    auto it = by_root.find(root);
    if (it != by_root.end() && it->second->scope == scope) names.push_back(it->second->name);
  }
  // Nothing left to report, so the rows are dropped without a mail and without starting a pause
  // that would delay the next real alert.
  if (names.empty()) return d_.store->ClearPending(ctx, scope);
  // The order matters: a failed mail returns here with the pending rows intact and no pause set,
  // so the next sweep tries again. ClearPending then removes the whole scope, including roots left
  // out above.
  PX_TRY(SendAlert(ctx, scope, std::move(names)));
  PX_TRY(d_.store->ClearPending(ctx, scope));
  return d_.store->SetCooldown(ctx, scope, now + kMailPause);
}

pellix::Status UsageAlerter::SendAlert(const pellix::Context& ctx, std::string_view scope, std::vector<std::string> names) {
  PX_ASSIGN_OR_RETURN(auto ids, AdminSSOIDs());
  // Having no recipient is an error rather than a quiet success; otherwise Notify would clear the
  // pending drives though nobody was told.
  if (ids.empty()) return pellix::Failf("no admin has an sso id to mail");
  std::string_view type = scope == kScopePersonal ? kMailPersonal : kMailShared;
  // Plain byte order, which puts uppercase before lowercase: "Alpha", "beta", "zeta", but also
  // "Zeta" before "alpha".
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> params{{"drive_names", fmt::format("{}", fmt::join(names, "\n"))}};
  if (!d_.mail) return pellix::Failf("send {} trash usage alert mail: no mail sender", scope);
  if (auto st = d_.mail(ctx, ids, type, params); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "send {} trash usage alert mail", scope));
  }
  d_.log->Info("sent trash usage alert for {} {} drives to {} admins", names.size(), scope, ids.size());
  return pellix::Ok();
}

// An administrator here is a user whose scopes contain this exact string. Those without a
// single-sign-on id are left out, since the mail is addressed by that id.
pellix::Result<std::vector<std::string>> UsageAlerter::AdminSSOIDs() {
  if (!d_.users) return pellix::Fail(pellix::Error("list admins: no identity service"));
  auto users = d_.users();
  if (!users) return pellix::Fail(pellix::Wrap(users.error(), "list admins"));
  std::vector<std::string> out;
  for (const auto& u : *users) {
    if (u.sso_id.empty()) continue;
    if (std::find(u.scopes.begin(), u.scopes.end(), "manage:controller:drive") != u.scopes.end()) out.push_back(u.sso_id);
  }
  return out;
}

}  // namespace tavix::trashcan
