// The console's file-service daemon as the daemon follows it: two gRPC server streams,
// one of SMB events (connects, disconnects, removals) and one of snapshots of the open
// SMB sessions, kept open for the life of the process and reopened after every end; and
// the NFS clients, read from the system's socket table (`ss`) because the file service
// reports none. Events and session lists are published on observable values, in the
// order they arrived, from the stream's own thread.
//
//   auto files = fileservice::NewManager(log, fileservice::SettingsFrom(config));
//   files->Connect();
//   files->SubscribeSambaEvent([](const fileservice::SambaEvent& e) { ... });
//   auto sessions = files->SambaSessionList();
//   files->Disconnect();  // both streams joined
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "brevane/pkg/util/rfc3339.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/process/process.h"

namespace tavix::fileservice {

// What the file service reports of an SMB operation; `operation` is the schema's number
// (0 unspecified, 1 connect, 2 disconnect, 3 unlink).
struct SambaEvent {
  brevane::util::Time timestamp{};
  std::string user;
  std::string hostname;
  std::string ip;
  int operation = 0;
  bool succeeded = false;
  std::string path;
  bool operator==(const SambaEvent&) const = default;
};

struct SambaSession {
  std::string user;
  std::string group;
  std::string machine;
  std::string protocol_version;
  std::string encryption;
  std::string signing;
  bool operator==(const SambaSession&) const = default;
};

struct SambaSessionList {
  std::vector<SambaSession> sessions;
  bool operator==(const SambaSessionList&) const = default;
};

// Section "fileservice".
struct Settings {
  std::string address;  // "address": the file service's gRPC address ("host:port", "unix:/path")
  // "retryInterval": the pause before a stream that ended is reopened; at least a second.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(1)};
  // How `ss` is run; tests point it elsewhere.
  pellix::process::Command ss{.name = "ss", .args = {"-nt", "sport", "=", ":2049"}, .output_limit = 4u << 20};
};
Settings SettingsFrom(const brevane::application::Config& root);

// The current SMB sessions.
class SambaSessionService {
 public:
  virtual ~SambaSessionService() = default;
  virtual fileservice::SambaSessionList SambaSessionList() const = 0;
};

// The client addresses of the NFS connections, one entry per connection.
class NFSConnectionService {
 public:
  virtual ~NFSConnectionService() = default;
  virtual std::vector<std::string> NFSConnections() const = 0;
};

class Manager : public SambaSessionService, public NFSConnectionService {
 public:
  // Opens the connection and starts both stream watchers; a connection that cannot be
  // made is logged ("failed to create connection with tavgrpcd: ...") and nothing runs,
  // as without an address.
  virtual void Connect() = 0;
  // Ends both streams and joins their watchers; at once when none runs.
  virtual void Disconnect() = 0;
  // Called with every new SMB event, on the event stream's thread.
  virtual void SubscribeSambaEvent(std::function<void(const SambaEvent&)> callback) = 0;
  // Subscribers of the SMB session list (empty until the first snapshot).
  virtual pellix::observer::subject::Observable<fileservice::SambaSessionList>& SambaSessions() = 0;
};

std::unique_ptr<Manager> NewManager(pellix::logger::LoggerPtr log, Settings settings);

// An address and port as `ss` prints them, with an unbracketed IPv6 address bracketed:
// "fe80::1:2049" → "[fe80::1]:2049"; a text with fewer than two ":" or that begins with
// "[" is returned unchanged.
std::string NormalizeAddress(std::string_view text);
// The client host of one line of `ss -nt` output: the fifth blank-separated field's
// host (without brackets); nothing for the header, short lines and fields without a port.
std::optional<std::string> NFSHostOfLine(std::string_view line);

}  // namespace tavix::fileservice
