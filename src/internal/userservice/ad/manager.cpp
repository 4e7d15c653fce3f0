/*
 * Polls the directory for its AD configuration on a worker thread and joins or leaves the Samba
 * domain to match. The worker runs ObserveStart once, then PollOnce after each wait, and PollOnce
 * picks EnableAD, DisableAD or no change. mu_ guards the held probe, configuration, failure
 * counters and flags; methods ending in Locked expect the caller to hold it. Status readers use
 * snapshot_ instead, which is rebuilt after a change, and an event follows if the pair differs.
 * Stop joins the worker and forgets the run, while the setup notice marker stays in the database.
 */
#include <fmt/format.h>

#include <utility>

#include "internal/userservice/ad/ad.h"
#include "pellix/thread/name.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userservice::ad {

namespace {

using drive_config::client::SambaADConfigStatus;
using drive_config::client::SambaADErrorCode;

// EnableAD trusts the held probe for this long before it asks Samba again, so a join or a break
// made elsewhere can take up to this long to show.
constexpr auto kProbeMaxAge = std::chrono::minutes(5);
// With kStopAfter and kSlowRetry this forms the retry gate in EnableAD: failures 1 to 3 may follow
// each other at every poll, failures 4 to 20 are at least 5 minutes apart, and after the 20th no
// join is tried until ResetFailuresLocked runs.
constexpr int kSlowDownAfter = 3;
constexpr int kStopAfter = 20;
constexpr auto kSlowRetry = std::chrono::minutes(5);
constexpr std::string_view kCredentialReason = "ad enabled";

// The probe result in the "%+v" form of the log lines.
std::string Describe(const std::optional<SambaADTestResult>& r) {
  if (!r) return "<none>";
  // A scoped enum has no fmt formatter of its own, so the three config states are logged as their
  // numbers.
  auto cfg = [](SambaADConfigStatus s) { return static_cast<int>(s); };
  return fmt::format(
      "{{WinbindInstalled:{} WinbindActive:{} HostsConfig:{} Krb5Config:{} SambaConfig:{} TestJoin:{} WinbindPing:{} "
      "Domain:{} Workgroup:{}}}",
      r->winbind_installed, r->winbind_active, cfg(r->hosts_config), cfg(r->krb5_config), cfg(r->samba_config),
      r->test_join, r->winbind_ping, r->domain, r->workgroup);
}

// Takes codes that the enum doesn't name as well: the value comes from the service's answer, so a
// code such as 7 leaves the switch and is logged as UNKNOWN.
std::string_view ErrorCodeName(SambaADErrorCode c) {
  switch (c) {
    case SambaADErrorCode::kUnspecified:
      return "UNSPECIFIED";
    case SambaADErrorCode::kNoPermissionToJoin:
      return "NO_PERMISSION_TO_JOIN";
  }
  return "UNKNOWN";
}

// Runs when the scope ends: the snapshot refresh and publication after the lock is gone.
template <typename F>
struct AtExit {
  F f;
  // Destructors are noexcept by default, so an exception that leaves f ends the process. Declare
  // the guard before the lock: locals are destroyed in reverse order, which releases mu_ first,
  // and f can then take it again.
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace

// Derives one status word from a probe, and the order of the checks matters: a missing winbind
// wins even when a domain is set. With a domain, everything must read as joined; without one,
// everything must read as left. Any mix is an error, for example no domain but krb5 still enabled.
// The ping and the workgroup play no part.
std::string_view ProbeStatus(const std::optional<SambaADTestResult>& probe) {
  if (!probe) return kStatusUnknown;
  if (!probe->winbind_installed) return kStatusUnsupported;
  // An unspecified state equals neither wanted value, so a single one turns the result into an
  // error on both branches.
  const auto all = [&](SambaADConfigStatus want) {
    return probe->hosts_config == want && probe->samba_config == want && probe->krb5_config == want;
  };
  if (!probe->domain.empty()) {
    return all(SambaADConfigStatus::kEnabled) && probe->test_join && probe->winbind_active ? kStatusEnabled : kStatusError;
  }
  return all(SambaADConfigStatus::kDisabled) && !probe->test_join && !probe->winbind_active ? kStatusDisabled
                                                                                            : kStatusError;
}

// Check runs on the parameter before it is moved from, and a missing collaborator throws here
// rather than at first use. clock_ is set from deps_, which must therefore be declared ahead of it
// in the class.
Manager::Manager(Deps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))), clock_(deps_.clock != nullptr ? *deps_.clock : pellix::clock::System()) {
  if (!deps_.log) deps_.log = pellix::logger::Discard();
  // Stores a first pair so that Status has something to return before any probe has run.
  snapshot_.store(std::make_shared<const StatusPair>());
}

// The worker captures this, so it has to be joined before the members go away.
Manager::~Manager() { Stop(); }

std::shared_ptr<Manager> New(Deps deps) { return std::make_shared<Manager>(std::move(deps)); }

// ---- status -------------------------------------------------------------------------

std::string Manager::StatusLocked() const {
  // This follows the probe alone and ignores last_error_code_. After a refused join on a machine
  // that has left the domain it still says disabled, while ComputeStatusLocked says error;
  // PollOnce and UpdateAllLogonNames decide on this one.
  if (unsupported_) return std::string(kStatusUnsupported);
  return std::string(ProbeStatus(probe_));
}

// Builds the pair that callers see, in order of precedence: unsupported hides everything, then the
// code of the last failed join hides the probe, then the probe decides. A probe that reads error
// without a failed join gets the unknown code.
StatusPair Manager::ComputeStatusLocked() const {
  if (unsupported_) return {std::string(kStatusUnsupported), std::string(kCodeNone)};
  if (last_error_code_ != kCodeNone) return {std::string(kStatusError), last_error_code_};
  const std::string_view s = ProbeStatus(probe_);
  if (s == kStatusError) return {std::string(kStatusError), std::string(kCodeUnknown)};
  return {std::string(s), std::string(kCodeNone)};
}

// Takes mu_ itself, so call it with the lock released. Each change to probe_, unsupported_ or
// last_error_code_ needs a call afterwards, or Status keeps returning the old pair.
void Manager::RefreshStatusSnapshot() {
  StatusPair pair;
  {
    std::lock_guard lock(mu_);
    pair = ComputeStatusLocked();
  }
  snapshot_.store(std::make_shared<const StatusPair>(std::move(pair)));
}

// Copies the snapshot without mu_, so a caller doesn't wait while EnableAD or DisableAD holds the
// lock across its requests.
StatusPair Manager::Status() const {
  auto snap = snapshot_.load();
  return snap ? *snap : StatusPair{};
}

// Expects old to be taken before the change and the snapshot to be refreshed after it; without the
// refresh both sides are equal and nothing goes out. A failed publish is logged and not repeated,
// because the next change is compared with the new pair.
void Manager::PublishStatusChangeIfChanged(const StatusPair& old) {
  const StatusPair now = Status();
  if (now == old) return;
  deps_.log->Info("AD integration status changed {}/{} -> {}/{}, publish event: {}", old.status, old.error_code, now.status,
                  now.error_code, kStatusEventName);
  if (!deps_.notices) return;
  if (auto st = deps_.notices->PublishStatusChanged(); !st) {
    deps_.log->Error("failed to publish AD integration status updated event: {}", st.error());
  }
}

std::string Manager::Workgroup() const {
  std::lock_guard lock(mu_);
  return probe_ ? probe_->workgroup : std::string();
}

void Manager::AddPostSyncADLogonNamesFns(PostSyncADLogonNamesFn fn) {
  std::lock_guard lock(mu_);
  post_sync_fns_.push_back(std::move(fn));
}

// Returns a copy, so the caller can run the functions without mu_ and they may call back into the
// manager.
std::vector<PostSyncADLogonNamesFn> Manager::PostSyncADLogonNamesFns() const {
  std::lock_guard lock(mu_);
  return post_sync_fns_;
}

// ---- lifecycle ------------------------------------------------------------------------

void Manager::Start() {
  // A second call does nothing while started_ is set. That also holds after the observation has
  // ended by itself, for instance as unsupported: Stop must run before Start can begin again.
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  auto [root, cancel_root] = pellix::WithCancel(pellix::Context::Background());
  cancel_root_ = cancel_root;
  // observe is a child of root: Stop cancels root and thereby both, while CancelObservationLocked
  // ends the polling alone.
  auto [observe, cancel_observe] = pellix::WithCancel(root);
  cancel_observe_ = cancel_observe;
  observing_ = true;
  // The thread keeps its own copy of the context because the locals of Start end first. The stop
  // token is unused, as stopping goes through the context, which also wakes the sleep.
  worker_ = std::jthread([this, observe = observe](std::stop_token) {
    // An exception that escapes a thread function terminates the process, so it is logged here and
    // ends the observation.
    try {
      if (!ObserveStart(observe)) return;
      while (!observe.Done()) {
        PollOnce(observe);
        if (!clock_.Sleep(observe, deps_.poll_interval)) break;
      }
    } catch (const std::exception& e) {
      deps_.log->Error("AD config observation stopped: {}", e.what());
    } catch (...) {
      deps_.log->Error("AD config observation stopped: unknown exception");
    }
  });
  pellix::thread::SetName(worker_, "ad-observe");
}

// Runs in three steps: cancel and take the worker under the lock, join without it, then reset
// under it. It can't be called from the worker, since a thread can't join itself.
void Manager::Stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    cancel_root_();
    worker = std::move(worker_);
  }
  // mu_ must be free here: a cycle that is still finishing takes it several times, and joining
  // with it held would block both threads.
  if (worker.joinable()) worker.join();
  {
    std::lock_guard lock(mu_);
    started_ = false;
    cancel_root_ = {};
    // If the observation ended early, its cancel function has already been called and observing_
    // is false.
    if (observing_) cancel_observe_();
    cancel_observe_ = {};
    observing_ = false;
    first_enable_done_ = false;
    setup_notice_sent_ = false;
    // Everything a new run must find out for itself is dropped here. The marker row in
    // ongoing_alerts is kept, so the next ObserveStart still knows that the notice went out.
    ad_cfg_.reset();
    probe_.reset();
    unsupported_ = false;
    ResetFailuresLocked();
    disabled_temporary_ = false;
    last_import_time_ = 0;
  }
  if (deps_.queries) deps_.queries->DropPendingLogonNames();
  // Refreshed without a publish: the status goes back to unknown on a stop, but no event is sent
  // for it.
  RefreshStatusSnapshot();
}

// Makes the loop in Start end at its next check of the context. The cycle that called it still
// runs to its end, with a cancelled context.
void Manager::CancelObservationLocked() {
  if (!observing_) return;
  cancel_observe_();
  observing_ = false;
}

// Opens the retry gate and lets each failure notice go out again. Called when the probe reads
// enabled in EnableAD or disabled in DisableAD, when a join or leave goes through, and by Stop.
void Manager::ResetFailuresLocked() {
  fatal_enable_fail_ = 0;
  fatal_enable_fail_last_check_ = {};
  err_no_perm_sent_ = false;
  err_dns_sent_ = false;
  last_error_code_ = std::string(kCodeNone);
}

// ---- observation ----------------------------------------------------------------------

std::optional<SambaADTestResult> Manager::Probe(const pellix::Context& ctx, std::string_view failed,
                                                std::string_view empty) {
  // Takes no lock and stores nothing, so it can be called with mu_ held or free. A failed request
  // and an empty answer both come back as nullopt; the caller decides whether that keeps the old
  // probe or counts as no winbind.
  auto got = deps_.samba->SambaADTest(ctx);
  if (!got) {
    deps_.log->Error("{}: {}", failed, got.error());
    return std::nullopt;
  }
  if (!*got) {
    deps_.log->Error("{}", empty);
    return std::nullopt;
  }
  return **got;
}

// Runs once ahead of the polling and returns false when there is nothing to poll for. A first
// probe that fails is treated as a missing winbind, so the status becomes unsupported and the
// worker ends until the next Start.
bool Manager::ObserveStart(const pellix::Context& ctx) {
  // The marker is read before the first cycle, at the start of the task.
  const bool notice_sent = LoadSetupNoticeSent(ctx);
  {
    std::lock_guard lock(mu_);
    setup_notice_sent_ = notice_sent;
  }
  const StatusPair old = Status();
  std::optional<SambaADTestResult> result =
      Probe(ctx, "failed to test Samba AD config", "unexpected Samba AD config test fail: empty result");
  // A failed first probe therefore reads as unsupported: the observation is cancelled, the worker
  // ends without a poll, and Stop and Start are needed to try again.
  if (!result) result = SambaADTestResult{};  // winbind not installed
  std::string status;
  {
    std::lock_guard lock(mu_);
    probe_ = result;
    last_probe_ = clock_.Now();
    status = std::string(ProbeStatus(probe_));
    deps_.log->Info("Samba AD status: {}, {}", status, Describe(probe_));
    if (status == kStatusUnsupported) CancelObservationLocked();
  }
  RefreshStatusSnapshot();
  PublishStatusChangeIfChanged(old);
  return status != kStatusUnsupported;
}

// One cycle: read the configuration, then decide. No usable AD configuration means leave as
// removed, deactivated means leave for now, service on means join, and service off means send the
// setup notice once and leave. Other read errors change nothing, so a short outage doesn't end a
// working join.
void Manager::PollOnce(const pellix::Context& ctx) {
  std::string st;
  {
    std::lock_guard lock(mu_);
    st = StatusLocked();
  }
  const std::string caller = deps_.owner_id ? deps_.owner_id() : std::string();
  auto cfg = deps_.directory->GetADConfig(ctx, caller);
  if (!cfg) {
    const pellix::Error& err = cfg.error();
    if (pellix::Is(err, zulmgo::kDirectoryNotRegistered) || pellix::Is(err, zulmgo::kInvalidLDAPConfig) ||
        pellix::Is(err, zulmgo::kNotAnADConfig)) {
      {
        std::lock_guard lock(mu_);
        // Forgets the notice in memory and in the database, so a directory configured later is
        // announced again.
        setup_notice_sent_ = false;
      }
      ClearSetupNoticeSent(ctx);
      DisableAD(ctx, true);
      return;
    }
    if (err.message().starts_with("HTTP 502")) {
      // This error costs the join just when the probe already reads error. When disabled it is
      // passed over in silence, and when enabled it falls through to the log line and the join
      // stays.
      if (st == kStatusError) {
        deps_.log->Error(
            "failed to get AD config from zulmgo: {}; tavix-directory service unavailable, disabling AD", err);
        DisableAD(ctx, true);
        return;
      }
      if (st == kStatusDisabled) return;
    }
    deps_.log->Error("failed to get AD config from zulmgo: {}", err);
    return;
  }
  if (cfg->status == zulmgo::kADStatusDeactivated) {
    {
      std::lock_guard lock(mu_);
      setup_notice_sent_ = false;
      // Held so that DisableAD can leave with the bind user and name the host in its event. It
      // drops the configuration after use, and the next deactivated cycle stores it again.
      ad_cfg_ = *cfg;
    }
    ClearSetupNoticeSent(ctx);
    DisableAD(ctx, false);
    return;
  }
  auto enabled = deps_.services->ServiceEnabled(ctx, kADIntegrationService);
  if (!enabled) {
    deps_.log->Error("failed to get AD integration service: {}", enabled.error());
    return;
  }
  if (*enabled) {
    auto import = deps_.directory->GetLastADImportRecord(ctx, caller);
    // A failed read of the import record doesn't stop the cycle: new_import stays false and the
    // join is still checked.
    if (!import) deps_.log->Error("failed to get last AD import record: {}", import.error());
    bool new_import = false, force_map = false, was_temporary = false;
    {
      std::lock_guard lock(mu_);
      // A record counts as new while its status is 3 and its created_at differs from
      // last_import_time_. Before the first enable it isn't recorded, so it is handled twice. With
      // created_at 100, the joining cycle reads the names with force_map set, the next cycle
      // stores 100 and reads them again without it, and the third finds nothing new.
      new_import = import && import->status == 3 && last_import_time_ != import->created_at;
      if (new_import) {
        if (first_enable_done_) last_import_time_ = import->created_at;
        force_map = !first_enable_done_;
      }
      // Read before EnableAD, which clears the flag when a join succeeds.
      was_temporary = disabled_temporary_;
    }
    const bool joined = EnableAD(ctx, *cfg);
    if (joined && deps_.queries) deps_.queries->ScheduleUsernameMapRefresh();
    // A full read of the logon names takes the place of the pending ones in this cycle.
    if (new_import) {
      UpdateAllLogonNames(ctx, force_map);
      return;
    }
    // A successful join has already scheduled the refresh above, so this covers a service that was
    // disabled for now and wasn't joined in this call.
    if (was_temporary && !joined && deps_.queries) deps_.queries->ScheduleUsernameMapRefresh();
    if (deps_.queries) deps_.queries->ApplyPendingLogonNames(ctx);
    return;
  }
  bool send_notice = false;
  {
    std::lock_guard lock(mu_);
    if (!setup_notice_sent_) {
      // Set under the lock before anything is sent, so a notice or email that fails isn't repeated
      // at the next poll.
      setup_notice_sent_ = true;
      send_notice = true;
    }
  }
  if (send_notice) {
    MarkSetupNoticeSent(ctx);
    if (deps_.notices) deps_.notices->NotifyAdmins(kNoticeSetup);
    SendSetupEmail(ctx);
  }
  {
    std::lock_guard lock(mu_);
    // Stored ahead of DisableAD, which takes the bind user and the host for its event from here.
    ad_cfg_ = *cfg;
  }
  DisableAD(ctx, true);
}

// Copies the status and configuration under mu_ and calls the queries without it. Reads happen
// only while the probe says enabled; disabled is a normal state and returns without a log line.
void Manager::UpdateAllLogonNames(const pellix::Context& ctx, bool force_map) {
  std::optional<zulmgo::ADConfig> cfg;
  std::string status;
  {
    std::lock_guard lock(mu_);
    status = StatusLocked();
    cfg = ad_cfg_;
  }
  if (status == kStatusEnabled && !cfg) {
    deps_.log->Error("failed to update all AD logon names: empty AD config from tavix-directory");
  } else if (status == kStatusEnabled) {
    if (deps_.queries) deps_.queries->UpdateAllLogonNames(ctx, *cfg, force_map);
  } else if (status == kStatusError) {
    deps_.log->Error("failed to update all AD logon names: Samba AD integration not enabled");
  } else if (status != kStatusDisabled) {
    deps_.log->Error("failed to update all AD logon names: unknown Samba AD integration status");
  }
}

void Manager::RequestUsernameMapRefresh() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  if (deps_.queries) deps_.queries->ScheduleUsernameMapRefresh();
}

std::pair<std::string, std::string> Manager::Joined() const {
  std::lock_guard lock(mu_);
  if (!probe_) return {};
  return {probe_->workgroup, probe_->domain};
}

// ---- enable and leave -----------------------------------------------------------------

bool Manager::EnableAD(const pellix::Context& ctx, const zulmgo::ADConfig& cfg) {
  // Returns true when this call made the join and a new probe confirmed an answer; a join already
  // in place returns false. From the unique_lock on, mu_ is held through the DNS, Samba and
  // database calls, so nothing called there may take it.
  const StatusPair old = Status();
  AtExit publish{[&] {
    RefreshStatusSnapshot();
    PublishStatusChangeIfChanged(old);
  }};
  bool probe_due = false;
  {
    std::lock_guard lock(mu_);
    ad_cfg_ = cfg;
    // last_probe_ means something only while probe_ is set; after Stop has cleared probe_, a new
    // probe is due whatever the time says.
    probe_due = !probe_ || clock_.Now() - last_probe_ >= kProbeMaxAge;
  }
  if (probe_due) {
    auto got = Probe(ctx, "enable AD: failed to test Samba AD config",
                     "enable AD: unexpected Samba AD config test fail: empty result");
    std::lock_guard lock(mu_);
    // The time moves on even if the probe failed, so the next one comes after kProbeMaxAge and the
    // old result stays in use until then.
    last_probe_ = clock_.Now();
    if (got) probe_ = *got;
    if (!probe_) probe_ = SambaADTestResult{};
  }

  // Declared after publish, so it is released first; RefreshStatusSnapshot then finds mu_ free.
  std::unique_lock lock(mu_);
  const std::string_view rule = ProbeStatus(probe_);
  if (rule == kStatusEnabled) {
    // Also set for a join that was found in place, so such a join raises no enabled event and no
    // credential report.
    first_enable_done_ = true;
    ResetFailuresLocked();
    return false;
  }
  if (rule == kStatusUnsupported) {
    CancelObservationLocked();
    return false;
  }
  if (cfg.bind_password.empty()) {
    // Without a bind password no join can be asked for, so the state sticks until Stop and the
    // polling ends.
    unsupported_ = true;
    deps_.log->Warn("enable AD: zulm-go doesn't support getting AD credentials");
    CancelObservationLocked();
    return false;
  }
  const auto now = clock_.Now();
  // Comes after the probe rules, so a join made elsewhere still resets the count, even after the
  // 20th failure. With the third failure at 10:00, a poll at 10:04 returns here and one at 10:05
  // tries again.
  if (fatal_enable_fail_ >= kStopAfter ||
      (fatal_enable_fail_ >= kSlowDownAfter && now - fatal_enable_fail_last_check_ < kSlowRetry)) {
    return false;
  }

  bool fatal = false, no_perm = false, dns_failed = false, joined = false;
  // A lambda, so that each failing step can return early and still reach the shared accounting
  // below. Steps that set fatal count as failures; no_perm and dns_failed just refine the code.
  [&] {
    auto domain = DomainFromDN(cfg.root_dn);
    if (!domain) {
      fatal = true;
      deps_.log->Error("enable AD: failed to parse domain from root dn: {}", domain.error());
      return;
    }
    auto self_ip = deps_.dns->LookupSelfIP(ctx, *domain);
    if (!self_ip) {
      dns_failed = true;
      fatal = true;
      deps_.log->Error("failed to get self IP: {}", self_ip.error());
      return;
    }
    std::string workgroup;
    if (deps_.queries) {
      auto wg = deps_.queries->Workgroup(ctx, *domain, cfg);
      if (wg) {
        // The workgroup is optional: if it can't be found, the join is asked for with an empty
        // one.
        workgroup = *wg;
      } else {
        deps_.log->Warn("failed to get workgroup: {}", wg.error());
      }
    } else {
      deps_.log->Warn("failed to get workgroup: no directory queries");
    }
    deps_.log->Info("enabling Samba AD integration, domain {}, self ip {}, status {}", *domain, *self_ip, Describe(probe_));
    const std::string username = UsernameFromDN(cfg.bind_dn);
    auto answer = deps_.samba->SambaADEnable(ctx, *domain, workgroup, *self_ip, username, cfg.bind_password);
    // The status tells whether the request got through, the result whether the join was accepted;
    // both are checked. A missing result or the unspecified code passes.
    if (!answer.status) {
      fatal = true;
      deps_.log->Error("failed to enable Samba AD integration: {}", answer.status.error());
      return;
    }
    if (answer.result && answer.result->error_code != SambaADErrorCode::kUnspecified) {
      fatal = true;
      no_perm = answer.result->error_code == SambaADErrorCode::kNoPermissionToJoin;
      deps_.log->Error("failed to enable Samba AD integration: code {}, message: {}",
                       ErrorCodeName(answer.result->error_code), answer.result->message);
      return;
    }
    // The join is reported after a fresh probe. If that probe fails, probe_ keeps its former value
    // and joined stays false, but it isn't counted as a fatal failure.
    if (auto probe = Probe(ctx, "failed to enable Samba AD integration: test AD",
                           "failed to enable Samba AD integration: empty test response")) {
      probe_ = *probe;
      disabled_temporary_ = false;
      deps_.log->Info("enabled Samba AD integration, {}", Describe(probe_));
      joined = true;
    }
    // Holds the event and the credential report to one for each enabled period; DisableAD clears
    // the flag after a leave, and Stop clears it too.
    if (!first_enable_done_) {
      first_enable_done_ = true;
      if (deps_.notices) deps_.notices->RaiseEvent(kEventEnabled, cfg.host);
      UpdateUserCredentials(ctx);
    }
  }();

  if (!fatal) {
    ResetFailuresLocked();
    return joined;
  }
  last_error_code_ = std::string(no_perm ? kCodeNoPermissionToJoin : dns_failed ? kCodeDNSLookupFailed : kCodeUnknown);
  ++fatal_enable_fail_;
  fatal_enable_fail_last_check_ = clock_.Now();
  // Compares for equality, so this fires once per run of failures. A DNS failure raises the event
  // but not the authentication notice, and a missing permission raises neither, because both kinds
  // have their own notice below.
  if (fatal_enable_fail_ == kSlowDownAfter) {
    deps_.log->Error("fatal fail count of enable-AD has reached the threshold ({}) - slowing down retry", kSlowDownAfter);
    if (!no_perm && deps_.notices) deps_.notices->RaiseEvent(kEventEnableError, cfg.host);
    if (!no_perm && !dns_failed && deps_.notices) deps_.notices->NotifyAdmins(kNoticeAuthFailed);
  }
  if (fatal_enable_fail_ == kStopAfter) {
    deps_.log->Error("fatal fail count of enable-AD has reached the threshold ({}) - stopping retry", kStopAfter);
  }
  // Sent at the first such failure without waiting for the threshold, then held back until
  // ResetFailuresLocked.
  if (no_perm && !err_no_perm_sent_) {
    err_no_perm_sent_ = true;
    if (deps_.notices) {
      deps_.notices->RaiseEvent(kEventEnableErrorNoPerm, cfg.host);
      deps_.notices->NotifyAdmins(kNoticeNoPermission);
    }
  }
  if (dns_failed && !err_dns_sent_) {
    err_dns_sent_ = true;
    if (deps_.notices) deps_.notices->NotifyAdmins(kNoticeDomainNotFound);
  }
  return false;
}

// Leaves the domain if the probe reads enabled or error. With removed set, the directory is gone
// for good: a removed event is raised and the import time and pending names are dropped. Otherwise
// the leave is marked as temporary, and a later removal can still raise its event without a second
// leave. mu_ is held through the Samba requests.
void Manager::DisableAD(const pellix::Context& ctx, bool removed) {
  const StatusPair old = Status();
  AtExit publish{[&] {
    RefreshStatusSnapshot();
    PublishStatusChangeIfChanged(old);
  }};
  std::unique_lock lock(mu_);
  // Read first, because the configuration may be reset further down while the event still needs
  // the host.
  const std::string host = HostLocked();
  if (!probe_) {
    probe_ = Probe(ctx, "disable AD: failed to test Samba AD config",
                   "disable AD: unexpected Samba AD config test fail: empty result")
                 .value_or(SambaADTestResult{});
  }
  const std::string_view rule = ProbeStatus(probe_);
  if (rule == kStatusDisabled) {
    ResetFailuresLocked();
    if (removed && ad_cfg_) {
      ad_cfg_.reset();
      // Covers a deactivated directory that is then removed: the machine has already left, so just
      // the event is due.
      if (disabled_temporary_) {
        if (deps_.notices) deps_.notices->RaiseEvent(kEventRemoved, host);
        disabled_temporary_ = false;
      }
    }
    return;
  }
  if (rule != kStatusEnabled && rule != kStatusError) return;

  std::string username, password;
  if (ad_cfg_ && !ad_cfg_->bind_dn.empty() && !ad_cfg_->bind_password.empty()) {
    username = UsernameFromDN(ad_cfg_->bind_dn);
    password = ad_cfg_->bind_password;
    deps_.log->Info("disabling Samba AD integration with bind user");
    ad_cfg_.reset();
  } else {
    deps_.log->Info("disabling Samba AD integration without bind user");
  }
  if (auto st = deps_.samba->SambaADDisable(ctx, username, password); !st) {
    deps_.log->Error("failed to disable Samba AD integration: {}", st.error());
    return;
  }
  auto got = Probe(ctx, "failed to disable Samba AD integration: test AD",
                   "failed to disable Samba AD integration: empty test response");
  // No event is raised without a new probe. The held one still reads enabled or error, so the next
  // DisableAD asks for the leave again.
  if (!got) return;
  probe_ = *got;
  deps_.log->Info("disabled Samba AD integration, {}", Describe(probe_));
  first_enable_done_ = false;
  ResetFailuresLocked();
  disabled_temporary_ = true;
  if (removed) {
    disabled_temporary_ = false;
    // Lets the same import record count as new if a directory is set up again.
    last_import_time_ = 0;
    if (deps_.queries) deps_.queries->DropPendingLogonNames();
    if (deps_.notices) deps_.notices->RaiseEvent(kEventRemoved, host);
  } else if (deps_.notices) {
    deps_.notices->RaiseEvent(kEventDisabled, host);
  }
}

// Clears a join left on a machine that isn't set up yet. It works on its own probe and leaves
// probe_, the snapshot and the events alone, so Status doesn't change.
void Manager::PreSetup(const pellix::Context& ctx) {
  if (deps_.is_setup && deps_.is_setup()) return;
  auto got = Probe(ctx, "pre setup: failed to test Samba AD config",
                   "pre setup: unexpected Samba AD config test fail: empty result");
  if (!got) return;
  if (!got->winbind_installed || ProbeStatus(got) == kStatusDisabled) return;
  if (auto st = deps_.samba->SambaADDisable(ctx, "", ""); !st) {
    deps_.log->Error("pre setup: failed to disable Samba AD integration: {}", st.error());
    return;
  }
  deps_.log->Info("disabled winbind service on pre-setup");
}

// ---- notices and rows -----------------------------------------------------------------

void Manager::SendSetupEmail(const pellix::Context& ctx) {
  // The ids are read as text because UsersByID is keyed by text. Group members without a directory
  // entry are passed over silently, those without an SSO ID with a warning.
  auto rows = deps_.db->Query(ctx, "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid",
                              tvorm::ToString(model::kManagerGroupID));
  if (!rows) {
    deps_.log->Error("failed to send AD enabled email to admins: failed to get admin user IDs: {}", rows.error());
    return;
  }
  if (rows->empty()) return;
  auto users = deps_.directory->UsersByID(ctx);
  if (!users) {
    deps_.log->Error("failed to send AD enabled email to admins: failed to get tavos users: {}", users.error());
    return;
  }
  std::vector<std::string> to;
  for (const auto& row : *rows) {
    const std::string id(row[0].Text());
    auto it = users->find(id);
    if (it == users->end()) continue;
    if (it->second.sso_id.empty()) {
      deps_.log->Warn("skipping AD enabled email for admin {}: no SSO ID", id);
      continue;
    }
    to.push_back(it->second.sso_id);
  }
  if (to.empty() || !deps_.notices) return;
  if (auto st = deps_.notices->SendEmail(to, kSetupEmailType); !st) {
    deps_.log->Error("failed to send AD enabled email to admins: {}", st.error());
    return;
  }
  deps_.log->Info("sent AD enabled email to {} admin(s)", to.size());
}

// Reports the ids found in shadow_user_secrets, also when the list is empty. Rows whose id doesn't
// parse are left out. EnableAD calls it with mu_ held, so it must not lock.
void Manager::UpdateUserCredentials(const pellix::Context& ctx) {
  auto rows = deps_.db->Query(ctx, "SELECT user_id::text FROM shadow_user_secrets");
  if (!rows) {
    deps_.log->Error("failed to get shadow users: {}", rows.error());
    return;
  }
  std::vector<model::Uuid> ids;
  for (const auto& row : *rows) {
    if (auto id = tvorm::ParseUuid(row[0].Text())) ids.push_back(*id);
  }
  if (deps_.notices) deps_.notices->UpdateUserCredentials(kCredentialReason, ids);
}

bool Manager::LoadSetupNoticeSent(const pellix::Context& ctx) {
  auto row = deps_.db->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM ongoing_alerts WHERE key = $1)", kSetupNoticeKey);
  if (!row || !*row) {
    deps_.log->Error("failed to load AD SMB setup notification state: {}",
                     row ? pellix::Error("no row") : row.error());
    // A failed read counts as not sent, so the notice may go out again rather than be lost.
    return false;
  }
  // Accepts both the short and the long text form of a boolean.
  return (**row)[0].Text() == "t" || (**row)[0].Text() == "true";
}

void Manager::MarkSetupNoticeSent(const pellix::Context& ctx) {
  // An existing row keeps its first created_at, so marking twice changes nothing.
  auto got = deps_.db->Query(ctx, "INSERT INTO ongoing_alerts (key, created_at) VALUES ($1, now()) ON CONFLICT (key) DO NOTHING",
                             kSetupNoticeKey);
  if (!got) deps_.log->Error("failed to persist AD SMB setup notification state: {}", got.error());
}

void Manager::ClearSetupNoticeSent(const pellix::Context& ctx) {
  // Runs in every deactivated cycle; with no row to delete it has no effect.
  auto got = deps_.db->Query(ctx, "DELETE FROM ongoing_alerts WHERE key = $1", kSetupNoticeKey);
  if (!got) deps_.log->Error("failed to clear AD SMB setup notification state: {}", got.error());
}

}  // namespace tavix::userservice::ad
