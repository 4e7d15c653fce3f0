// The SMB audit listener. The SMB server's audit component connects as root to a local
// stream socket and writes one JSON envelope per line; the service admits only root peers,
// groups the records by the SMB server process (one session per process id, with its own
// event buffer) and turns them into file activities, access events and ACL-change
// notices. Two threads serve any number of connections and sessions: one reader that
// polls the listener and every connection (and, after a record that filled a session's
// buffer past its mark, drains that buffer down to it), and one drainer that empties the
// sessions' buffers as their events age and when a session ends. An idle session costs
// no thread and no timer. Stop joins both and removes the socket.
//
//   smbaudit::Service audit({.socket = cfg.socket, .log = log, .users = users, ...});
//   audit.SetACLChangeNotifier([&](const std::string& path) { syncer.NotifyACLChanged(path); });
//   audit.Start();
//   ...
//   audit.Stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/smbaudit/buffer.h"
#include "internal/smbaudit/record.h"
#include "internal/smbaudit/sinks.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::smbaudit {

inline constexpr std::string_view kDefaultSocket = "/run/tavix-drive/samba-full-audit.sock";
// The daemon's own SMB service account; its records are ignored.
inline constexpr std::string_view kServiceAccount = "tavix-drive-admin";

// Required: users (Check, when the service is made).
struct Options {
  std::string socket{kDefaultSocket};
  pellix::logger::LoggerPtr log;  // the "sambaAudit" topic; discarded when null
  std::shared_ptr<UserDirectory> users;  // the drive users behind the SMB accounts
  std::shared_ptr<FileActivityClient> activities;  // a logging one when null
  std::shared_ptr<AccessEventSink> access_events;  // a logging one when null
  pellix::clock::Clock* clock = nullptr;           // the system clock when null
  // The birth time of a path, a link itself measured; the kernel's statx when empty.
  std::function<pellix::Result<WallTime>(const std::string& path)> birth_time;
  // The listening back-off: first wait and ceiling.
  pellix::clock::Duration retry_initial = std::chrono::seconds(1);
  pellix::clock::Duration retry_max = std::chrono::seconds(30);
  // How often expired sessions are looked for.
  pellix::clock::Duration session_sweep = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("smbaudit::Options", {PX_MEMBER(users)}); }
};

class Session;

class Service {
 public:
  static constexpr std::size_t kMaxSessions = 256;
  // Connections read at once; one beyond is closed (the server's writer connects again).
  static constexpr std::size_t kMaxConnections = 1024;
  static constexpr pellix::clock::Duration kSessionTTL = std::chrono::minutes(30);
  static constexpr std::size_t kCooldownKeys = 1024;
  static constexpr pellix::clock::Duration kCooldown = std::chrono::seconds(3);

  explicit Service(Options options);
  // Stop().
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set once before Start.
  void SetACLChangeNotifier(std::function<void(const std::string& path)> fn);
  void Start();
  void Stop();

  // Feeds one line as if it came from a connection (the benchmark and tests); dropped
  // unless the service runs.
  void ProcessLine(std::string_view line);
  // Sessions held now.
  [[nodiscard]] std::size_t SessionCount() const { return sessions_.Len(); }
  // Threads the service runs now (the reader and the drainer while it runs).
  [[nodiscard]] std::size_t ThreadCount() {
    std::lock_guard lock(wg_mu_);
    return wg_count_;
  }
  // Ends expired sessions now (also done in the background). A session whose server
  // process still runs with a file it created open (a long put writes without a record)
  // does not expire: its lifetime starts again.
  void ExpireSessions();

 private:
  friend class Session;

  // A key passes once and is refused until 3 s after that.
  bool Allow(const std::string& key) { return cooldown_.PutIfAbsent(key, true); }
  // The address an account last signed in from, whichever session's records carried it
  // (the server writes its authentication records without the process they belong to, so
  // they may reach another session than the connection's own); "" when none.
  void NoteSignIn(const std::string& account, const std::string& address);
  [[nodiscard]] std::string SignedInFrom(const std::string& account);
  pellix::Result<SambaUser> LookupUserByUID(const std::string& uid);
  std::shared_ptr<Session> SessionFor(const pellix::Context& ctx, std::int64_t pid);
  void RemoveSession(std::int64_t pid) { sessions_.Remove(std::to_string(pid)); }
  void KeepWhileOpen();

  void ProcessLine(const pellix::Context& ctx, std::string_view line);
  void Run(const pellix::Context& ctx);
  // Accepts and reads every connection on this one thread until ctx ends.
  void ServeLoop(const pellix::Context& ctx, int listener);
  // Empties the sessions' buffers on this one thread until ctx ends, then all of them.
  void DrainLoop(const pellix::Context& ctx);
  // A session left the table: its buffer is emptied and it is forgotten.
  void EndSession(std::shared_ptr<Session> session);
  // Runs fn on a thread counted until it returns; Stop waits for all of them.
  void Go(std::function<void()> fn);

  Options opt_;
  pellix::clock::Clock& clock_;
  pellix::cache::ExpiringLRU<bool> cooldown_;
  pellix::cache::ExpiringLRU<std::shared_ptr<Session>> sessions_;
  std::mutex sessions_mu_;  // makes a missed lookup and the new session's insert one step
  std::function<void(const std::string&)> acl_notify_;
  // Account in lower case -> address; as many as the sessions, the least recently heard
  // going first, kept however long ago.
  pellix::cache::ExpiringLRU<std::string> sign_ins_;
  pellix::CancelFunc cancel_;
  pellix::Context run_ctx_ = pellix::Context::Background();  // with sessions_mu_
  std::atomic<bool> started_{false};

  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::size_t wg_count_ = 0;

  // The drainer's work, with drain_mu_.
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  std::vector<std::shared_ptr<Session>> ended_;
  std::map<std::int64_t, std::weak_ptr<Session>> live_;  // every session, for the aged drains
  // Ends expired sessions every session_sweep, on the shared timer (no thread of its own).
  pellix::executor::Ticker sweeper_;
};

// Whether the connected Unix socket's peer runs as root; the error names its credentials.
[[nodiscard]] pellix::Status RequireRootPeer(int conn);

}  // namespace tavix::smbaudit
