// One SMB server process as the audit listener sees it: the user it authenticated, the
// types of paths it created, and its event buffer with the drainer that empties it. Every
// handler and every drain runs under the session's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/smbaudit/buffer.h"
#include "internal/smbaudit/record.h"
#include "internal/smbaudit/service.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/context.h"

namespace tavix::smbaudit {

class Session {
 public:
  Session(Service& svc, const pellix::Context& parent, std::int64_t pid);

  void Cancel() { cancel_(); }
  // Drains on every signal and tick until the session ends, then drains everything.
  void RunDrainer();
  void ProcessEnvelope(const Envelope& envelope, std::string_view line);

 private:
  void ProcessFullAudit(const Envelope& envelope, std::string_view line);
  void ProcessAuthAudit(const Envelope& envelope, std::string_view line);
  void ProcessSmbdAuditText(const Envelope& envelope, std::string_view line);
  // Whether a handler exists, and its outcome.
  std::pair<bool, pellix::Status> HandleVFSEvent(const Event& event);

  pellix::Status HandleConnect(const Event& event, AccessEventKind kind, bool disconnect);
  pellix::Status HandleCreateFile(const Event& event);
  pellix::Status HandleCreateFileDenied(const Event& event);
  pellix::Status HandleRenameAt(const Event& event);
  pellix::Status HandleUnlinkAt(const Event& event);
  pellix::Status HandleSetNtAcl(const Event& event);
  pellix::Status HandleSetNtAclDenied(const Event& event);
  pellix::Status HandleFchown(const Event& event);
  void HandleAuthAudit(const AuthEvent& event);
  void HandleShareDenied(const ShareDeniedEvent& event);

  // With mu_ held.
  pellix::Result<SambaUser> LookupUser(const std::string& name);
  std::pair<std::string, std::optional<std::string>> ResolveOrFallback(const std::string& name);
  pellix::Result<SambaUser> ResolveOrError(const std::string& name);
  bool OpenIfCreated(const std::string& path, WallTime t);
  void Push(BufferedEvent event) { buf_.Push(std::move(event)); }
  void EmitBufferedEvent(const BufferedEvent& event);
  std::optional<std::string> TakePathType(const std::string& path);

  Service& svc_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // the drain signal, with mu_
  bool signalled_ = false;
  const std::int64_t pid_;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  std::string authed_user_;
  std::string ip_;
  std::optional<SambaUser> resolved_user_;
  pellix::cache::ExpiringLRU<std::string> path_types_;
  pellix::logger::LoggerPtr log_;
  EventBuffer buf_;
};

}  // namespace tavix::smbaudit
