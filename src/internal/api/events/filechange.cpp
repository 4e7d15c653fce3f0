/*
 * Turns folder watch events into "file.change" messages for the sessions subscribed to those
 * folders. A shared part owns one watcher subscription and lets several sessions listen to the
 * same watch, while each session's manager maps watches to its own subscription ids. A reading
 * thread hands events to the managers, which queue them; a pool task then stats each file and
 * delivers the payload. A second thread asks the viewing rights again, at intervals or when poked.
 * A manager may call the shared part with its own lock held, so the shared part releases its lock
 * before it calls a manager.
 */
#include "internal/api/events/filechange.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "pellix/fileio/beneath.h"
#include "pellix/http/http.h"
#include "pellix/thread/name.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

namespace fsevents = ::tavix::events::fsevents;
namespace fio = pellix::fileio;
namespace json = boost::json;

namespace {

// The path an open descriptor names now.
pellix::Result<std::string> PathOf(int fd) {
  std::array<char, 4096> buf{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target short without an error and adds no terminator. A result that fills
  // the buffer is therefore refused as possibly truncated: 4095 bytes pass, 4096 do not. errno has
  // a meaning only when n is negative.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) {
    return pellix::Fail(pellix::Errorf("resolve folder path failed: {}", std::strerror(n < 0 ? errno : ENAMETOOLONG)));
  }
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

struct Condition {
  std::string drive_id;
  std::string path;
};

// Keys other than the two read here are ignored, and a missing or null key leaves its field empty.
// {"driveId":"d1","path":null} gives drive "d1" with an empty path, while {"driveId":7} and
// {"path":"/a"} are both refused as kInvalid.
pellix::Result<Condition> ParseCondition(std::string_view text) {
  const auto bad = [](std::string_view why) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                      fmt::format("unmarshal file change subscription condition failed: {}", why)));
  };
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return bad(ec.message());
  if (!v.is_object()) return bad("not an object");
  Condition c;
  const auto& o = v.as_object();
  for (auto [key, out] : {std::pair{"driveId", &c.drive_id}, std::pair{"path", &c.path}}) {
    const auto* f = o.if_contains(key);
    if (f && f->is_string()) *out = std::string(f->as_string());
    else if (f && !f->is_null()) return bad(fmt::format("\"{}\" is not a string", key));
  }
  if (c.drive_id.empty()) return bad("no \"driveId\"");
  return c;
}

}  // namespace

class FileChangeManager;

// The shared side: the watcher subscription, the folders watched and who listens to each.
class FileChanges::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(FileChangeDeps deps)
      : d_(std::move(deps)), tasks_(d_.pool ? *d_.pool : pellix::executor::Shared("events")) {}

  void Start() {
    reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
    pellix::thread::SetName(reader_, "file-changes");
    checker_ = std::jthread([this](std::stop_token stop) { Check(stop); });
    pellix::thread::SetName(checker_, "file-rights");
  }

  void Poke() {
    {
      // The flag is set under the lock so that the wake-up cannot fall between the checker's test
      // of it and its wait. It uses check_mu_, not mu_, so a poke does not wait for work on the
      // watch tables.
      std::lock_guard lock(check_mu_);
      poked_ = true;
    }
    check_cv_.notify_all();
  }

  // The order matters. stopped_ makes later Watch calls fail, then both threads are woken and
  // joined, and only then is the task group stopped, since the reading thread is what starts tasks
  // through OnEvent. mu_ is not held across the joins because both threads take it. A second call
  // returns at the first check.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    reader_.request_stop();
    checker_.request_stop();
    // The reading thread may be blocked in Recv, which is given this context and not the stop
    // token, so the stop request alone would not wake it.
    stop_cancel_();
    cv_.notify_all();
    check_cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (checker_.joinable()) checker_.join();
    tasks_.Stop();
    std::lock_guard lock(mu_);
    by_wd_.clear();
    by_path_.clear();
    sub_.reset();
  }

  // Starts `listener` listening to the folder open at `dir`, whose path is `path`.
  pellix::Result<std::uint32_t> Watch(const std::shared_ptr<FileChangeManager>& listener, int dir, const std::string& path);
  // Stops `listener` listening to the watch; the folder is unwatched when nobody listens.
  void Unwatch(const FileChangeManager* listener, std::uint32_t wd);

  std::size_t Watches() const {
    std::lock_guard lock(mu_);
    return by_wd_.size();
  }

  const FileChangeDeps& deps() const { return d_; }
  pellix::executor::TaskGroup& tasks() { return tasks_; }

 private:
  // The raw pointer is an identity to compare with and is not dereferenced; the weak one is used
  // to reach the manager, so listening does not keep a closed session's manager alive.
  struct Listeners {
    std::string path;
    std::vector<std::pair<const FileChangeManager*, std::weak_ptr<FileChangeManager>>> all;
  };

  void Read(std::stop_token stop);
  // Asks every subscription's right again, each recheck_every and when poked.
  void Check(std::stop_token stop);

  const FileChangeDeps d_;
  pellix::executor::TaskGroup tasks_;
  // Declared before stop_cancel_, which refers into this pair and so must be initialised after it.
  const std::pair<pellix::Context, pellix::CancelFunc> stop_ctx_ = pellix::WithCancel(pellix::Context::Background());
  const pellix::CancelFunc& stop_cancel_ = stop_ctx_.second;

  // Guards stopped_, sub_, by_wd_ and by_path_. Lock order: a manager's own mu_ comes first, then
  // this one, as in Subscribe. Calling OnEvent, Fail or Recheck with this held could deadlock.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
  std::shared_ptr<fsevents::Subscription> sub_;
  std::unordered_map<std::uint32_t, Listeners> by_wd_;
  // The reverse of by_wd_, from a folder's resolved path to its watch. Both maps must change
  // together under mu_, or a later Watch could join a watch that no longer exists.
  std::unordered_map<std::string, std::uint32_t> by_path_;
  std::mutex check_mu_;
  std::condition_variable_any check_cv_;
  bool poked_ = false;
  std::jthread reader_;
  std::jthread checker_;
};

// One session's "file.change" subscriptions.
class FileChangeManager final : public Manager, public std::enable_shared_from_this<FileChangeManager> {
 public:
  FileChangeManager(std::shared_ptr<FileChanges::Impl> svc, std::weak_ptr<Session> session)
      : svc_(std::move(svc)), session_(std::move(session)), ns_(tvorm::NewUuid()) {}

  pellix::Result<std::string> Subscribe(std::string_view condition) override;
  pellix::Status Unsubscribe(const std::string& id) override;
  bool HasSubscription(const std::string& id) const override {
    std::lock_guard lock(mu_);
    return by_id_.contains(id);
  }
  std::size_t Subscriptions() const override {
    std::lock_guard lock(mu_);
    return by_id_.size();
  }
  void Close() override;

  // A watcher event of one of this session's watches (on the reading thread).
  void OnEvent(const fsevents::Event& ev);
  // Ends the subscriptions whose user may no longer view their drive.
  void Recheck();
  // The watcher's stream ended: so does this session's.
  void Fail(const pellix::Error& err);

 private:
  // What a subscription needs to work out its events. It is copied into each Pending, so an event
  // can still be described after its subscription has been erased.
  struct Watched {
    std::uint32_t wd = 0;
    drives::Drive drive;
    std::string prefix;  // the drive's data root as the watcher names it
  };
  struct Pending {
    std::string id;
    Watched at;
    fsevents::Event ev;
  };

  // The subscription id of a watch: stable within this manager, different in others.
  std::string IDOf(std::uint32_t wd) const {
    // The watch number is laid out as four bytes, lowest first, so the id does not depend on the
    // machine's byte order: 258 becomes 2, 1, 0, 0. Hashing them within ns_ gives the same id
    // whenever this manager gets the same watch number.
    const std::array<unsigned char, 4> le{static_cast<unsigned char>(wd), static_cast<unsigned char>(wd >> 8),
                                          static_cast<unsigned char>(wd >> 16), static_cast<unsigned char>(wd >> 24)};
    return boost::uuids::to_string(boost::uuids::name_generator_sha1(ns_)(le.data(), le.size()));
  }
  void Drain(const pellix::Context& ctx);
  // Ends one subscription: its watch, its waiting events.
  void Revoke(const std::string& id);
  // The event's payload; none for an event to skip.
  pellix::Result<std::optional<json::object>> Describe(const Pending& p, const std::string& time_format) const;

  const std::shared_ptr<FileChanges::Impl> svc_;
  const std::weak_ptr<Session> session_;
  const boost::uuids::uuid ns_;

  // Guards the members below. It is released before calls into the session, and before file or
  // permission lookups made for existing subscriptions, so slow work there does not hold up the
  // reading thread.
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, Watched> by_id_;
  // The reverse of by_id_: events arrive with a watch number, clients name an id. Entries are
  // added and erased in pairs.
  std::unordered_map<std::uint32_t, std::string> id_of_wd_;
  std::deque<Pending> pending_;
  // Subscriptions ended because their user lost the drive (until the id is given again).
  std::unordered_set<std::string> revoked_;
  // True from the moment a Drain task is accepted until that task finds nothing more to do. It
  // keeps a manager to one Drain at a time, so its events go out in the order they came.
  bool draining_ = false;
};

// ---- the shared side ----------------------------------------------------------------

pellix::Result<std::uint32_t> FileChanges::Impl::Watch(const std::shared_ptr<FileChangeManager>& listener, int dir,
                                                       const std::string& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return pellix::Fail(pellix::Error("subscribe to file change events failed: the watcher is stopped"));
  // The watcher subscription is opened by the first listener, and again by the next one after a
  // failed stream was dropped. The notify wakes Read, which waits while sub_ is null.
  if (!sub_) {
    auto sub = d_.watcher->Subscribe();
    if (!sub) return pellix::Fail(pellix::Wrap(std::move(sub).error(), "subscribe to file change events failed"));
    sub_ = std::move(*sub);
    cv_.notify_all();
  }
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    auto& ls = by_wd_[it->second];
    // One manager may listen to a folder once. Its subscription id is derived from the watch
    // number, so a second entry would get the same id as the first.
    for (const auto& [raw, weak] : ls.all) {
      if (raw == listener.get()) {
        return pellix::Fail(pellix::Wrap(pellix::Error(fsevents::kDuplicatedWatchPath), "subscribe to file change events failed"));
      }
    }
    ls.all.emplace_back(listener.get(), listener);
    return it->second;
  }
  auto wd = sub_->AddFd(dir, path);
  if (!wd) return pellix::Fail(pellix::Wrap(std::move(wd).error(), "subscribe to file change events failed"));
  by_path_[path] = *wd;
  by_wd_[*wd] = Listeners{.path = path, .all = {{listener.get(), listener}}};
  return *wd;
}

void FileChanges::Impl::Unwatch(const FileChangeManager* listener, std::uint32_t wd) {
  std::lock_guard lock(mu_);
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  // Listeners whose manager is already gone are swept out too, so a dead entry does not keep the
  // folder watched.
  std::erase_if(it->second.all, [&](const auto& l) { return l.first == listener || l.second.expired(); });
  if (!it->second.all.empty()) return;
  // The path entry is erased only if it still points at this watch, so that one belonging to
  // another watch of the same path survives.
  if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(it);
  if (sub_) sub_->Remove(wd);
}

void FileChanges::Impl::Read(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<fsevents::Subscription> sub;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return sub_ != nullptr; });
      if (stop.stop_requested()) return;
      // The copy keeps the subscription alive during Recv, which runs without mu_ so that Watch
      // and Unwatch are not blocked while no event arrives.
      sub = sub_;
    }
    auto ev = sub->Recv(stop_ctx_.first);
    if (!ev) {
      if (stop.stop_requested() || stop_ctx_.first.Done()) return;
      // The stream of every session ends; their clients subscribe again on a fresh one.
      d_.log->Error("receive file change event failed: {}", ev.error());
      std::vector<std::shared_ptr<FileChangeManager>> all;
      {
        std::lock_guard lock(mu_);
        // The tables are emptied only if the failed stream is still the current one. Resetting
        // sub_ then sends this thread back to waiting until the next Watch opens a fresh stream.
        if (sub_ != sub) continue;
        for (auto& [wd, ls] : by_wd_) {
          for (auto& [raw, weak] : ls.all) {
            if (auto m = weak.lock()) all.push_back(std::move(m));
          }
        }
        by_wd_.clear();
        by_path_.clear();
        sub_.reset();
      }
      // A manager is collected once for each folder it listens to. Sorting by pointer puts the
      // repeats side by side for unique, so a session with three watched folders is told of the
      // failure once.
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      for (auto& m : all) m->Fail(pellix::Wrap(ev.error(), "receive file change event failed"));
      continue;
    }
    std::vector<std::shared_ptr<FileChangeManager>> to;
    {
      std::lock_guard lock(mu_);
      auto it = by_wd_.find(ev->wd);
      // An event can still arrive for a watch that has just been given up; it is logged and
      // dropped.
      if (it == by_wd_.end()) {
        d_.log->Info("skip unknown event: {} {}", ev->wd, ev->path);
        continue;
      }
      for (auto& [raw, weak] : it->second.all) {
        if (auto m = weak.lock()) to.push_back(std::move(m));
      }
      // The kernel dropped the watch (the folder went away): nobody listens any more.
      if (ev->op == fsevents::Op::kWatchEnded) {
        if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == ev->wd) by_path_.erase(p);
        by_wd_.erase(it);
      }
    }
    // The managers are called after mu_ is released, and the strong pointers in `to` keep them
    // alive until then.
    for (auto& m : to) m->OnEvent(*ev);
  }
}

void FileChanges::Impl::Check(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(check_mu_);
      // Wakes on a poke, a stop request or after recheck_every. Because poked_ is a flag, a poke
      // that comes during a pass makes the next wait return at once, and several pokes before a
      // pass lead to a single one.
      check_cv_.wait_for(lock, stop, d_.recheck_every, [&] { return poked_; });
      if (stop.stop_requested()) return;
      poked_ = false;
    }
    std::vector<std::shared_ptr<FileChangeManager>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [wd, ls] : by_wd_) {
        for (auto& [raw, weak] : ls.all) {
          if (auto m = weak.lock()) all.push_back(std::move(m));
        }
      }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (auto& m : all) {
      if (stop.stop_requested()) return;
      m->Recheck();
    }
  }
}

// ---- one session's manager ----------------------------------------------------------

pellix::Result<std::string> FileChangeManager::Subscribe(std::string_view condition) {
  PX_ASSIGN_OR_RETURN(const Condition cond, ParseCondition(condition));
  auto session = session_.lock();
  if (!session) return pellix::Fail(kSessionEnded);
  const auto& d = svc_->deps();
  const pellix::Context& ctx = session->Context();
  // The right is asked before the drive is looked up or a folder opened, so a refused user's path
  // does not reach the file system.
  auto allowed = d.may_view(ctx, session->User(), cond.drive_id);
  if (!allowed) return pellix::Fail(pellix::Wrap(std::move(allowed).error(), "check user permission failed"));
  if (!*allowed) return pellix::Fail(kPermissionDenied);
  auto drive = d.get_drive(ctx, cond.drive_id);
  if (!drive) return pellix::Fail(pellix::Wrap(std::move(drive).error(), fmt::format("get drive '{}' failed", cond.drive_id)));

  // The folder, beneath the drive's data root: ".." stops at the root, links out are refused.
  const std::string rel = pellix::http::CleanPath(cond.path).substr(1);
  auto root = fio::OpenRoot(drive->OSPath({}, "/"));
  if (!root) return pellix::Fail(pellix::Wrap(std::move(root).error(), "open drive root failed"));
  auto dir = fio::OpenDirBeneath(root->get(), rel.empty() ? "." : rel, fio::Links::kInside);
  if (!dir) {
    const pellix::Error& err = dir.error();
    // Failures that the client's path can cause get a kind of their own: leaving the drive is a
    // permission error, a missing folder is not found, and a file in place of a folder is invalid.
    // Other errors are passed on wrapped.
    if (pellix::Is(err, fio::kOutsideRoot) || pellix::Is(err, fio::kLinkRefused)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kPermission,
                                        fmt::format("subscribe to file change events failed: {}", err.message())));
    }
    if (pellix::Is(err, pellix::kNotFound)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound,
                                        fmt::format("subscribe to file change events failed: {}", err.message())));
    }
    if (pellix::Is(err, fio::kNotDir)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                        fmt::format("subscribe to file change events failed: {}", err.message())));
    }
    return pellix::Fail(pellix::Wrap(std::move(dir).error(), "subscribe to file change events failed"));
  }
  PX_ASSIGN_OR_RETURN(std::string prefix, PathOf(root->get()));
  // Both paths are read back from the open descriptors, not built from the request, so links
  // followed inside the drive are already resolved. Two requests that reach one folder by
  // different routes thus share a by_path_ entry.
  PX_ASSIGN_OR_RETURN(std::string folder, PathOf(dir->get()));
  // With the root "/" the prefix becomes empty, so prefix + "/" is "/" and not "//", which no path
  // would match. The added slash also keeps "/srv/data2" from passing as part of "/srv/data".
  if (prefix == "/") prefix.clear();
  if (folder != prefix && !folder.starts_with(prefix + "/")) {
    return pellix::Fail(pellix::Error(fio::kOutsideRoot, "subscribe to file change events failed: folder outside the drive"));
  }

  // Held across Watch on purpose. The reading thread may get an event for the new watch at once,
  // and its OnEvent must wait here until both maps are filled, or it would drop the event as
  // unknown. It also keeps Close from running between the closed_ check and the new entry.
  std::lock_guard lock(mu_);
  if (closed_) return pellix::Fail(kSessionEnded);
  PX_ASSIGN_OR_RETURN(const std::uint32_t wd, svc_->Watch(shared_from_this(), dir->get(), folder));
  std::string id = IDOf(wd);
  // While another session keeps the folder watched, subscribing again yields the same watch number
  // and so the same id. Without this erase, Drain would go on suppressing its events.
  revoked_.erase(id);
  by_id_[id] = Watched{.wd = wd, .drive = std::move(*drive), .prefix = std::move(prefix)};
  id_of_wd_[wd] = id;
  return id;
}

// A malformed id is an error, but a well-formed one that is not held succeeds, so unsubscribing
// twice, or after the subscription was revoked, does no harm. Events still waiting for the id are
// discarded.
pellix::Status FileChangeManager::Unsubscribe(const std::string& id) {
  if (!tvorm::ParseUuid(id)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid subscription id"));
  std::uint32_t wd;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return pellix::Ok();
    wd = it->second.wd;
    id_of_wd_.erase(wd);
    by_id_.erase(it);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  }
  svc_->Unwatch(this, wd);
  return pellix::Ok();
}

void FileChangeManager::Recheck() {
  auto session = session_.lock();
  if (!session) return;
  std::vector<std::pair<std::string, std::string>> held;  // subscription id, drive id
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The ids are copied out so that the permission lookups run without mu_. A subscription may
    // end in the meantime, which Revoke tolerates by ignoring an id it does not find.
    for (const auto& [id, w] : by_id_) held.emplace_back(id, w.drive.id);
  }
  const auto& d = svc_->deps();
  for (const auto& [id, drive] : held) {
    auto allowed = d.may_view(session->Context(), session->User(), drive);
    if (!allowed) {
      // A failed lookup decides nothing; the next recheck asks again.
      d.log->Warn("recheck file change subscription {} of drive {}: {}", id, drive, allowed.error());
      continue;
    }
    if (*allowed) continue;
    d.log->Info("file change subscription {} ended: user {} may no longer view drive {}", id, session->User().UniqueID, drive);
    Revoke(id);
  }
}

void FileChangeManager::Revoke(const std::string& id) {
  std::uint32_t wd;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    wd = it->second.wd;
    id_of_wd_.erase(wd);
    by_id_.erase(it);
    // Unlike Unsubscribe, this remembers the id. Drain may already have taken an event of it off
    // the queue, where the erase below cannot reach, and it checks this set just before
    // delivering.
    revoked_.insert(id);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  }
  svc_->Unwatch(this, wd);
}

// Once closed_ is set, Subscribe refuses and OnEvent, Recheck and Fail return early, while a
// running Drain stops at its next turn. The watch numbers are copied first because they are given
// up after the maps are cleared and mu_ is released. Closing again does nothing.
void FileChangeManager::Close() {
  std::vector<std::uint32_t> wds;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [wd, id] : id_of_wd_) wds.push_back(wd);
    by_id_.clear();
    id_of_wd_.clear();
    pending_.clear();
  }
  for (auto wd : wds) svc_->Unwatch(this, wd);
}

void FileChangeManager::Fail(const pellix::Error& err) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The stream's failure concerns all of the session's subscriptions, but one id is reported,
    // whichever the map yields first, or an empty one when none is left.
    if (!by_id_.empty()) id = by_id_.begin()->first;
  }
  // Called with mu_ released, so a call back into this manager from the session, such as Close,
  // can take the lock.
  if (auto session = session_.lock()) session->StreamFailed(shared_from_this(), id, std::string(kFileChange), err);
}

void FileChangeManager::OnEvent(const fsevents::Event& ev) {
  bool slow = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = id_of_wd_.find(ev.wd);
    if (it == id_of_wd_.end()) return;
    auto w = by_id_.find(it->second);
    if (w == by_id_.end()) return;
    // A full queue means the session is not keeping up. The event is not queued, and the session
    // is told through DropSlow below, once mu_ is free.
    if (pending_.size() >= kQueueCapacity) {
      slow = true;
    } else {
      pending_.push_back(Pending{.id = it->second, .at = w->second, .ev = ev});
      // The folder itself went away: its subscription ends after this last event.
      if (ev.op == fsevents::Op::kWatchEnded) {
        by_id_.erase(w);
        id_of_wd_.erase(it);
      }
      if (!draining_) {
        // The task holds a strong pointer, so the manager outlives the work. draining_ is set
        // after Go succeeds but under the same lock Drain needs, so Drain cannot clear it before
        // it is set.
        auto go = svc_->tasks().Go([self = shared_from_this()](const pellix::Context& ctx) { self->Drain(ctx); });
        if (go) {
          draining_ = true;
        } else {
          svc_->deps().log->Error("file change events not worked out: {}", go.error());
          // With no task to empty the queue the events would just sit there, so they are dropped
          // and the session is treated as too slow.
          pending_.clear();
          slow = true;
        }
      }
    }
  }
  if (!slow) return;
  if (auto session = session_.lock()) session->DropSlow();
}

void FileChangeManager::Drain(const pellix::Context& ctx) {
  auto session = session_.lock();
  for (;;) {
    Pending p;
    {
      std::lock_guard lock(mu_);
      if (closed_ || pending_.empty() || !session || ctx.Done()) {
        // Cleared under the same lock as the check for an empty queue. An event queued before this
        // point is seen by this loop, and one that arrives after it finds draining_ false and
        // starts a new task; none is left between the two.
        draining_ = false;
        pending_.clear();
        return;
      }
      p = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs without mu_, since it reads the file system and OnEvent must be able to queue
    // meanwhile.
    auto payload = Describe(p, session->TimeFormat());
    if (!payload) {
      Fail(payload.error());
      continue;
    }
    // A subscription whose user lost the drive while its event was worked out delivers
    // nothing more.
    {
      std::lock_guard lock(mu_);
      if (revoked_.contains(p.id)) continue;
    }
    if (*payload && !session->Deliver(p.id, std::string(kFileChange), std::move(**payload))) continue;
  }
}

// The payload tells the file's state now, not the operation the watcher saw: a file created and
// deleted before its turn is reported as "removed". With prefix "/srv/d1", the path
// "/srv/d1/docs/a.txt" becomes "/docs/a.txt", and the root itself becomes "/".
pellix::Result<std::optional<json::object>> FileChangeManager::Describe(const Pending& p,
                                                                        const std::string& time_format) const {
  const auto& log = svc_->deps().log;
  const std::string& prefix = p.at.prefix;
  if (p.ev.path != prefix && !p.ev.path.starts_with(prefix + "/")) {
    log->Info("skip invalid prefix event: {} {}", p.ev.wd, p.ev.path);
    return std::optional<json::object>();
  }
  std::string in_drive = p.ev.path.substr(prefix.size());
  if (in_drive.empty()) in_drive = "/";
  auto info = p.at.drive.StatFile({}, in_drive);
  if (!info && pellix::Is(info.error(), pellix::kNotFound)) {
    return std::optional<json::object>(json::object{{"type", "removed"}, {"path", in_drive}});
  }
  if (!info && (pellix::Is(info.error(), fio::kOutsideRoot) || pellix::Is(info.error(), fio::kLinkRefused))) {
    // A link that leads out of the drive is nothing this drive shows.
    log->Info("skip event of a link out of the drive: {}", p.ev.path);
    return std::optional<json::object>();
  }
  if (!info) return pellix::Fail(pellix::Wrap(std::move(info).error(), fmt::format("stat file '{}' for event failed", p.ev.path)));
  return std::optional<json::object>(
      json::object{{"type", "changed"}, {"path", in_drive}, {"file", svc_->deps().entry(p.at.drive, *info, time_format)}});
}

// ---- FileChanges --------------------------------------------------------------------

FileChanges::FileChanges(FileChangeDeps deps)
    : impl_((pellix::MustHave(deps.Check()), std::make_shared<Impl>(std::move(deps)))) {
  // The threads are started after Impl is fully built, because they use its members through a
  // plain `this`. That pointer stays good because the destructor calls Stop, which joins them.
  impl_->Start();
}

FileChanges::~FileChanges() { Stop(); }

void FileChanges::Stop() { impl_->Stop(); }

std::size_t FileChanges::Watches() const { return impl_->Watches(); }

void FileChanges::AccessChanged() { impl_->Poke(); }

NewManager FileChanges::Factory() const {
  // The returned function shares ownership of impl, as do the managers it makes, so both may
  // outlive FileChanges. After Stop their Subscribe calls fail in Watch.
  return [impl = impl_](const std::shared_ptr<Session>& session) -> pellix::Result<std::shared_ptr<Manager>> {
    return std::shared_ptr<Manager>(std::make_shared<FileChangeManager>(impl, session));
  };
}

}  // namespace tavix::api::events
