/*
 * Turns change events into closings and carries them out one at a time on a worker thread. Drive
 * events go through ClosingsOf and user events are judged in OnUserChanged; both end in Enqueue,
 * which feeds a queue guarded by mu_. Run takes each closing off, lets StillLacking drop the
 * members who have their rights back, and hands the rest to Close with the lock released. An empty
 * list in a closing means "all", for shares as for accounts, so code that filters a list must not
 * let it run empty by accident.
 */
#include "internal/samba/revoke.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/user.h"
#include "pkg/tvorm/orm.h"

namespace tavix::samba {
namespace {

namespace event = shareddrive::event;

// Every role text but "viewer" counts as writing, an empty or unknown one included.
bool Writes(std::string_view role) { return role != "viewer"; }

// Built from the id and not the name, so a rename leaves the trash share's name as it was.
std::string TrashShareOf(const model::SharedDrive& d) { return ".trash-" + tvorm::ToString(d.id); }

}  // namespace

// The shadow name comes from the id alone, so the list is never empty, even for a user whose name
// is unknown.
std::vector<std::string> AccountsOf(const std::string& username, const model::Uuid& id) {
  std::vector<std::string> out;
  if (!username.empty()) out.push_back(username);
  out.push_back(model::GenPrefixedUsername("qxshd-", id));
  return out;
}

std::vector<Closing> ClosingsOf(const event::Event& e, const std::map<model::Uuid, std::string>& usernames) {
  const auto& d = e.shared_drive;
  if (d.name.empty()) return {};
  const std::vector<std::string> shares = {d.name, TrashShareOf(d)};
  if (e.action == event::kDelete) return {{shares, {}}};
  const auto* x = e.GetUpdateExtras();
  if (x == nullptr) return {};
  std::vector<Closing> out;
  // Sessions still hang on the old name, so that is the share to close, along with the trash
  // share.
  if (x->update_name && !x->update_name->original_name.empty() && x->update_name->original_name != d.name) {
    out.push_back({{x->update_name->original_name, TrashShareOf(d)}, {}});
  }
  // A status change carries the status the drive has now; a drive that no longer serves
  // ends every session on it.
  if (x->update_status && !d.IsActive()) {
    // Every session on the drive ends here, so the member changes of the same event need no
    // closing of their own.
    out.push_back({shares, {}});
    return out;
  }
  if (x->update_members && d.members) {
    std::map<model::Uuid, std::string> now;
    for (const auto& m : *d.members) now[m.user.id] = m.role;
    Closing c{.shares = shares, .drive = d.id};
    for (const auto& m : x->update_members->original_members) {
      // A former "editor" who is now "viewer" is a loss, and so is a former "viewer" who is gone,
      // with wrote false. A "viewer" made "editor" is skipped.
      auto it = now.find(m.user.id);
      // Gone, or left to read only: either way the session's write right is lost.
      if (it != now.end() && (!Writes(m.role) || Writes(it->second))) continue;
      auto name = usernames.find(m.user.id);
      const std::string username = name != usernames.end() ? name->second : m.user.username;
      Loss loss{.user = m.user.id, .wrote = Writes(m.role), .accounts = AccountsOf(username, m.user.id)};
      c.accounts.insert(c.accounts.end(), loss.accounts.begin(), loss.accounts.end());
      c.losses.push_back(std::move(loss));
    }
    // Without this check an event in which nobody lost anything would yield a closing with no
    // accounts, which closes the share for everyone.
    if (!c.accounts.empty()) out.push_back(std::move(c));
  }
  return out;
}

// The comma runs the check before the options are moved from. The worker starts last, once the log
// and the gate it may need are set.
Revoker::Revoker(Options o) : o_((pellix::MustHave(o.Check()), std::move(o))) {
  if (!o_.log) o_.log = pellix::logger::Discard();
  gate_->self = this;
  worker_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Revoker::~Revoker() {
  // Events are cut off first, by unregistering and by clearing the gate, and only then is the
  // worker stopped, so nothing is queued from the drive events after it has drained the queue.
  if (followed_ != nullptr && sub_) followed_->Unregister(sub_);
  {
    // An event being delivered finishes first; later ones find no revoker.
    std::lock_guard lock(gate_->mu);
    gate_->self = nullptr;
  }
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// The subscriber holds the gate and not the revoker, so it may outlive it. The observable is kept
// as a plain pointer and must live until the revoker is destroyed.
void Revoker::Follow(pellix::observer::subject::Observable<event::Event>& changes) {
  sub_ = pellix::observer::subscriber::New<event::Event>([gate = gate_](const event::Event& e) {
    std::lock_guard lock(gate->mu);
    if (gate->self != nullptr) gate->self->OnSharedDriveChanged(e);
  });
  followed_ = &changes;
  changes.Register(sub_);
}

// Names are looked up on the notifying thread, only when members changed. If the lookup fails,
// ClosingsOf falls back to the names the event carries.
void Revoker::OnSharedDriveChanged(const event::Event& e) {
  std::map<model::Uuid, std::string> names;
  if (const auto* x = e.GetUpdateExtras(); x != nullptr && x->update_members && o_.usernames) {
    std::vector<model::Uuid> ids;
    for (const auto& m : x->update_members->original_members) ids.push_back(m.user.id);
    if (auto got = o_.usernames(ids)) {
      names = std::move(*got);
    } else {
      o_.log->Warn("smb sessions of drive {}: user names: {}", e.shared_drive.name, got.error());
    }
  }
  Enqueue(ClosingsOf(e, names));
}

void Revoker::OnUserChanged(std::string_view action, const model::Uuid& id, const boost::json::object& user) {
  if (id.is_nil()) return;
  const auto* status = user.if_contains("status");
  const bool deactivated = status != nullptr && status->is_string() && status->as_string() == model::kUserStatusDeactivated;
  if (action != "delete" && !deactivated) return;
  std::string username;
  if (o_.usernames) {
    if (auto got = o_.usernames({id}); got && got->contains(id)) username = got->at(id);
  }
  // A deleted user may no longer be found by id, so the name in the record is the second choice;
  // with neither, the shadow account is still closed.
  if (username.empty()) {
    if (const auto* n = user.if_contains("username"); n != nullptr && n->is_string()) username = std::string(n->as_string());
  }
  // Every share the user's sessions hold: no share list names them all.
  Enqueue({Closing{{}, AccountsOf(username, id)}});
}

void Revoker::Enqueue(std::vector<Closing> work) {
  if (work.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& c : work) queue_.push_back(std::move(c));
  queued_ += work.size();
  // The worker and Flush wait on the same condition variable, so waking just one could wake the
  // wrong one.
  cv_.notify_all();
}

void Revoker::Flush() {
  std::unique_lock lock(mu_);
  // With 5 queued and 3 done this waits for done_ to reach 5; work queued meanwhile does not
  // lengthen the wait. Failed and skipped closings count as done too.
  const auto target = queued_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void Revoker::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    // After a stop request the wait returns at once, but the loop goes on while the queue holds
    // work and leaves only when it is empty.
    cv_.wait(lock, st, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    Closing c = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (!StillLacking(c)) {
      o_.log->Info("smb sessions on [{}] left open: their users have the share again", fmt::join(c.shares, " "));
    } else if (auto s = Close(c); !s) {
      o_.log->Warn("close smb sessions of [{}] on [{}]: {}", fmt::join(c.accounts, " "), fmt::join(c.shares, " "), s.error());
    } else {
      o_.log->Info("closed smb sessions of [{}] on [{}]", fmt::join(c.accounts, " "), fmt::join(c.shares, " "));
    }
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

bool Revoker::StillLacking(Closing& c) const {
  if (c.losses.empty()) return true;
  std::vector<Loss> kept;
  for (auto& loss : c.losses) {
    // A failed query keeps the loss. An editor who returned as "viewer" is kept too, since the old
    // session could write; a viewer who returned as "viewer" is dropped.
    auto role = o_.role_of(c.drive, loss.user);
    if (!role) {
      o_.log->Warn("smb sessions of drive {}: role of {}: {}", tvorm::ToString(c.drive), tvorm::ToString(loss.user),
                   role.error());
    } else if (*role && (Writes(**role) || !loss.wrote)) {
      continue;  // holds again all that the session held
    }
    kept.push_back(std::move(loss));
  }
  // The accounts are rebuilt from the losses that remain. When none do, the result is false and
  // the closing must not run, as its empty list would mean every session.
  c.losses = std::move(kept);
  c.accounts.clear();
  for (const auto& loss : c.losses) c.accounts.insert(c.accounts.end(), loss.accounts.begin(), loss.accounts.end());
  return !c.accounts.empty();
}

pellix::Status Revoker::Close(const Closing& c) {
  if (o_.close) return o_.close(c);
  // The 30 seconds cover the whole closing, not each share. A share that fails does not stop the
  // next; the messages are joined into one error.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
  if (c.shares.empty()) return CloseUserShares(ctx, o_.tools, c.accounts);
  std::vector<std::string> failures;
  for (const auto& share : c.shares) {
    auto st = c.accounts.empty() ? CloseShare(ctx, o_.tools, share) : CloseUserShare(ctx, o_.tools, share, c.accounts);
    if (!st) failures.push_back(st.error().message());
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Error(fmt::format("{}", fmt::join(failures, "\n"))));
}

}  // namespace tavix::samba
