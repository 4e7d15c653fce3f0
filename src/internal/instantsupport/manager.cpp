/*
 * Runs a set of registered detectors in the background and keeps one database row per issue key
 * with its parameters and its notified and submitted flags. Start() gives each detector its own
 * thread, which retries with growing delays until the detector runs, turns out not to be needed,
 * or the manager stops. The row decides later behaviour: a submitted issue is neither started nor
 * listed, and a notified one sends no further mail. Stop() is final, since stopped_ is never
 * reset, and mu_ orders it against detector starts still in flight.
 */
#include <algorithm>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/instantsupport/instantsupport.h"

namespace tavix::instantsupport {

namespace json = boost::json;

// Hook that json::value_from finds by argument-dependent lookup; only these two fields reach the
// JSON.
void tag_invoke(const json::value_from_tag&, json::value& v, const IssueDTO& x) {
  v = json::object{{"key", x.key}, {"parameters", x.parameters}};
}

namespace {

// Reads columns by position, so the indexes must follow the order in kColumns. Parameters that
// fail to parse become an empty object and a null flag counts as false, so one odd row does not
// fail a whole listing.
IssueRecord ParseRow(const pellix::database::Row& row) {
  IssueRecord r;
  r.key = std::string(row[0].Text());
  json::error_code ec;
  r.parameters = json::parse(row[1].Text(), ec);
  if (ec) r.parameters = json::object();
  r.notified = row[2].Bool().value_or(false);
  r.submitted = row[3].Bool().value_or(false);
  return r;
}

constexpr std::string_view kColumns = "issue_key, parameters::text, notified, submitted";

// "30s", "1m0s", "30m0s": the delay as the retry warning prints it.
std::string DelayText(pellix::clock::Duration d) {
  // Fractions of a second are dropped; 90 s falls in the second case and gives "1m30s".
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

// Three outcomes: an error when the query fails, an empty optional when no row has the key,
// otherwise the record.
pellix::Result<std::optional<IssueRecord>> Store::Get(const pellix::Context& ctx, const std::string& key) const {
  auto row = db_->QueryRow(ctx, fmt::format("SELECT {} FROM instant_support_issues WHERE issue_key = $1", kColumns), key);
  if (!row) return pellix::Fail(pellix::Wrapf(row.error(), "instantsupport: get {}", key));
  if (!row->has_value()) return std::optional<IssueRecord>();
  return std::optional<IssueRecord>(ParseRow(**row));
}

// Upsert: a new key starts with both flags false, while an existing row changes only parameters
// and updated_at. Saving again therefore neither reopens a submitted issue nor re-arms its mail,
// and created_at keeps its place in the ListActive() order.
pellix::Status Store::SaveParameters(const pellix::Context& ctx, const std::string& key, const json::value& parameters) const {
  if (key.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "instantsupport: SaveParameters requires non-empty key"));
  const std::string text = json::serialize(parameters);
  auto r = db_->Query(ctx,
                      "INSERT INTO instant_support_issues (issue_key, parameters, notified, submitted, created_at, updated_at) "
                      "VALUES ($1, $2::jsonb, false, false, now(), now()) "
                      "ON CONFLICT (issue_key) DO UPDATE SET parameters = EXCLUDED.parameters, updated_at = EXCLUDED.updated_at",
                      key, text);
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "instantsupport: save parameters {}", key));
  return pellix::Ok();
}

// A key without a row updates nothing and still returns Ok.
pellix::Status Store::MarkNotified(const pellix::Context& ctx, const std::string& key) const {
  auto r = db_->Query(ctx, "UPDATE instant_support_issues SET notified = true, updated_at = now() WHERE issue_key = $1", key);
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "instantsupport: mark notified {}", key));
  return pellix::Ok();
}

pellix::Status Store::MarkSubmitted(const pellix::Context& ctx, const std::string& key) const {
  auto r = db_->Query(ctx, "UPDATE instant_support_issues SET submitted = true, updated_at = now() WHERE issue_key = $1", key);
  if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "instantsupport: mark submitted {}", key));
  return pellix::Ok();
}

pellix::Result<std::vector<IssueRecord>> Store::ListActive(const pellix::Context& ctx) const {
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM instant_support_issues WHERE NOT submitted ORDER BY created_at, issue_key",
                                          kColumns));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "instantsupport: list active"));
  std::vector<IssueRecord> out;
  for (const auto& row : *rows) out.push_back(ParseRow(row));
  return out;
}

// Doubles from 30 s per earlier failure: 0 gives 30 s, 1 gives 1 min, 5 gives 16 min, and 6 would
// give 32 min but is cut to 30. The loop ends once the cap is reached, so a large count cannot
// overflow the duration.
pellix::clock::Duration RetryDelay(int failed_attempts) {
  const pellix::clock::Duration cap = std::chrono::minutes(30);
  pellix::clock::Duration d = std::chrono::seconds(30);
  for (int i = 0; i < failed_attempts && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

// The comma expression checks the options before they are moved. The other initializers read opt_
// because options is moved-from by then, which requires opt_ to be declared before them in the
// class.
Manager::Manager(ManagerOptions options)
    : opt_((pellix::MustHave(options.Check()), std::move(options))),
      clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()),
      store_(opt_.db) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
}

Manager::~Manager() { Stop(); }

// Registering a key again replaces its detector. The map is changed without taking mu_, so
// register everything before Start(), which creates tasks just for the keys present at that
// moment.
void Manager::Register(std::string key, std::shared_ptr<Detector> detector) { detectors_[std::move(key)] = std::move(detector); }

void Manager::Start() {
  std::lock_guard lock(mu_);
  if (cancel_ || stopped_) return;
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = cancel;
  for (auto& [key, detector] : detectors_) {
    // Key and detector pointer are captured by value, so the task holds its own share of the
    // detector. An exception leaving a thread function would terminate the process, hence the
    // catch blocks; a throw also ends the retries for that detector.
    tasks_.emplace_back([this, ctx = ctx, key = key, d = detector](std::stop_token) {
      try {
        StartDetector(ctx, key, *d);
      } catch (const std::exception& e) {
        opt_.log->Error("instant-support: detector {} start stopped: {}", key, e.what());
      } catch (...) {
        opt_.log->Error("instant-support: detector {} start stopped: unknown exception", key);
      }
    });
  }
}

void Manager::Stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (cancel_) (*cancel_)();
    // Threads are moved out so that the join happens without mu_; TryStart() locks it, and joining
    // while holding it could deadlock.
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
  // Runs after the join, when no task can start a detector any more. It also reaches detectors
  // that never started or that MarkSubmitted() already stopped, so their Stop() has to accept
  // that.
  for (auto& [key, detector] : detectors_) detector->Stop();
}

void Manager::StartDetector(const pellix::Context& ctx, const std::string& key, Detector& detector) {
  // n counts earlier failures, so the first retry waits RetryDelay(0), 30 s.
  for (int n = 0; !ctx.Done(); ++n) {
    auto st = TryStart(ctx, key, detector);
    if (st) return;
    const auto delay = RetryDelay(n);
    opt_.log->Warn("instant-support: detector {} startup failed (retry in {}): {}", key, DelayText(delay), st.error());
    if (!clock_.Sleep(ctx, delay)) return;
  }
}

// Ok means that no further attempt is needed, not that the detector runs: ineligible, submitted
// and stopped all return it. Just an error makes StartDetector() retry.
pellix::Status Manager::TryStart(const pellix::Context& ctx, const std::string& key, Detector& detector) {
  auto eligible = detector.IsEligible(ctx);
  if (!eligible) return pellix::Fail(pellix::Wrap(eligible.error(), "eligibility check"));
  if (!*eligible) {
    opt_.log->Info("instant-support: detector {} not eligible, skipping", key);
    return pellix::Ok();
  }
  auto row = store_.Get(ctx, key);
  if (!row) return pellix::Fail(pellix::Wrap(row.error(), "load issue row"));
  if (*row && (*row)->submitted) {
    opt_.log->Info("instant-support: detector {} already submitted, skipping", key);
    return pellix::Ok();
  }
  {
    // A stop that came while the row was read wins: the detector is not started.
    std::lock_guard lock(mu_);
    if (stopped_ || ctx.Done()) return pellix::Ok();
    detector.Start();
  }
  opt_.log->Info("instant-support: detector {} started", key);
  return pellix::Ok();
}

// Only a failed query fails the call. Orphan rows and failed enrichments are logged and left out,
// and an empty result from Enrich() hides the issue without a log entry.
pellix::Result<std::vector<IssueDTO>> Manager::ListIssues(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto rows, store_.ListActive(ctx));
  std::vector<IssueDTO> out;
  for (const auto& row : rows) {
    auto it = detectors_.find(row.key);
    if (it == detectors_.end()) {
      opt_.log->Error("instant-support: no detector registered for issue_key {:?} (orphan row), skipping", row.key);
      continue;
    }
    auto dto = it->second->Enrich(ctx, row);
    if (!dto) {
      opt_.log->Error("instant-support: enrich {} failed: {}", row.key, dto.error());
      continue;
    }
    if (*dto) out.push_back(std::move(**dto));
  }
  return out;
}

pellix::Status Manager::MarkSubmitted(const pellix::Context& ctx, const std::string& key) {
  if (key.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "instantsupport: MarkSubmitted requires non-empty key"));
  // The row is written first; if that fails, the detector keeps running.
  PX_TRY(store_.MarkSubmitted(ctx, key));
  if (auto it = detectors_.find(key); it != detectors_.end()) it->second->Stop();
  return pellix::Ok();
}

pellix::Result<std::optional<IssueRecord>> Manager::LoadIssue(const pellix::Context& ctx, const std::string& key) {
  return store_.Get(ctx, key);
}

pellix::Status Manager::SaveParameters(const pellix::Context& ctx, const std::string& key, const json::value& parameters) {
  return store_.SaveParameters(ctx, key, parameters);
}

pellix::Status Manager::SendAdminEmailOnce(const pellix::Context& ctx, const std::string& key, const std::string& message_type,
                                           const std::map<std::string, std::string>& parameters) {
  auto row = store_.Get(ctx, key);
  if (!row) return pellix::Fail(pellix::Wrap(row.error(), "load issue row"));
  if (!*row) return pellix::Fail(pellix::Errorf("issue row {} not found", key));
  if ((*row)->notified || (*row)->submitted) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto recipients, AdminSSOIDs());
  // Nothing is marked here, so a later call can still send once an admin exists.
  if (recipients.empty()) return pellix::Ok();
  if (!opt_.send_email) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no mail sender"));
  PX_TRY(opt_.send_email(ctx, recipients, message_type, parameters));
  // Set after the send succeeds, so a failed send leaves the flag false and the next call tries
  // again.
  return store_.MarkNotified(ctx, key);
}

// Without a user source the list is empty, which SendAdminEmailOnce() treats as nothing to do.
// Admins with IDs "a", "", "a" yield just "a", in order of first appearance.
pellix::Result<std::vector<std::string>> Manager::AdminSSOIDs() const {
  if (!opt_.users) return std::vector<std::string>{};
  PX_ASSIGN_OR_RETURN(auto users, opt_.users());
  std::vector<std::string> out;
  for (const auto& u : users) {
    if (std::find(u.scopes.begin(), u.scopes.end(), kAdminScope) == u.scopes.end()) continue;
    if (u.sso_id.empty() || std::find(out.begin(), out.end(), u.sso_id) != out.end()) continue;
    out.push_back(u.sso_id);
  }
  return out;
}

}  // namespace tavix::instantsupport
