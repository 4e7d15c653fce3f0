// One SMB server process as the audit listener sees it: the user it authenticated, the
// types of paths it created, and its event buffer, which the service's drainer empties.
// Every handler and every drain runs under the session's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/smbaudit/buffer.h"
#include "internal/smbaudit/record.h"
#include "internal/smbaudit/service.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/context.h"

namespace tavix::smbaudit {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Service& svc, std::int64_t pid);

  std::int64_t pid() const { return pid_; }
  // The drains the service's drainer runs: the events old enough at a tick, everything
  // when the session ends.
  void DrainAged();
  void DrainAll();
  // Whether a file it created is still open (its upload waits for the close).
  bool HoldsOpenPuts();
  // Handles one record; a buffer it filled past its mark is then drained down to it.
  void ProcessEnvelope(const Envelope& envelope, std::string_view line);

 private:
  void Dispatch(const Envelope& envelope, std::string_view line);
  void ProcessFullAudit(const Envelope& envelope, std::string_view line);
  void ProcessAuthAudit(const Envelope& envelope, std::string_view line);
  void ProcessSmbdAuditText(const Envelope& envelope, std::string_view line);
  // Whether a handler exists, and its outcome.
  std::pair<bool, pellix::Status> HandleVFSEvent(const Event& event);

  pellix::Status HandleConnect(const Event& event, AccessEventKind kind, bool disconnect);
  pellix::Status HandleCreateFile(const Event& event);
  pellix::Status HandleCreateFileDenied(const Event& event);
  pellix::Status HandleWriteRefused(const Event& event);
  pellix::Status HandleClose(const Event& event);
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
  const std::int64_t pid_;
  std::string authed_user_;
  std::string ip_;
  std::optional<SambaUser> resolved_user_;
  pellix::cache::ExpiringLRU<std::string> path_types_;
  pellix::logger::LoggerPtr log_;
  EventBuffer buf_;
  std::atomic<bool> drain_due_{false};  // set with mu_ held when the buffer passed its mark
};

}  // namespace tavix::smbaudit
