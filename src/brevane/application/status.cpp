/*
 * Keeps one status record behind a mutex and reports it to the service manager as datagrams. A
 * setter changes the record under the lock and releases it before anything is sent, so no socket
 * call runs with the mutex held. Ready and stopping send their bare state first and the JSON
 * status after it. A failed send is logged and not returned, so the daemon goes on without a
 * service manager.
 */
#include "brevane/application/status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace brevane::application {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Status& s) {
  jsonwire::Writer(v)
      .Always("isConfigured", s.is_configured)
      .Always("version", s.version)
      .Always("info", s.info)
      .Always("controllerStatus", s.controller_status)
      .OmitEmpty("restorePercentage", s.restore_percentage);
}

pellix::Status NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return pellix::Fail(kNotifyUnsupported);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string_view name(path);
  // The path needs room for its terminating null, so a name of exactly the array's size is refused
  // too.
  if (name.size() >= sizeof(addr.sun_path)) return pellix::Failf("socket path too long: {}", name);
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name ends where the address length says, so the null that a file path counts is
  // left out: "@abc" adds 4 to the offset, "/abc" adds 5.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Failf("socket: {}", std::strerror(errno));
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (sent < 0) return pellix::Failf("send to {}: {}", name, std::strerror(err));
  return pellix::Ok();
}

StatusManager::StatusManager(pellix::logger::LoggerPtr logger, std::string version) : logger_(std::move(logger)) {
  status_.version = std::move(version);
  status_.info["startedAt"] = NowMs();
  status_.info["adoptedDevicesCount"] = 0;
}

void StatusManager::Send(std::string_view state) {
  auto st = NotifyServiceManager(state);
  if (st) return;
  if (pellix::Is(st.error(), kNotifyUnsupported)) {
    logger_->Info("sd_notify not supported");
  } else {
    logger_->Error("send sd_notify failed: {}", st.error());
  }
}

void StatusManager::SendStatus() {
  std::string json;
  {
    // The mutex is not recursive, so a caller must have released it before calling this.
    std::lock_guard lock(mu_);
    status_.info["timestamp"] = NowMs();
    json = boost::json::serialize(boost::json::value_from(status_));
  }
  Send("STATUS=" + json);
}

void StatusManager::SetAdoptedDevicesCount(std::int64_t count) {
  std::lock_guard lock(mu_);
  // Nothing is sent here; the count goes out with the next status report.
  status_.info["adoptedDevicesCount"] = count;
}

void StatusManager::SetReady() {
  {
    std::lock_guard lock(mu_);
    status_.info["ready"] = NowMs();
    status_.controller_status = "READY";
  }
  Send("READY=1");
  SendStatus();
}

void StatusManager::SetStopping() {
  {
    std::lock_guard lock(mu_);
    status_.info.erase("ready");
  }
  Send("STOPPING=1");
  SendStatus();
}

void StatusManager::SetRestoreBusy() {
  {
    std::lock_guard lock(mu_);
    before_restore_ = status_.controller_status;
    status_.controller_status = "BUSY";
    // Zero is a value, so the report shows it; only an absent optional drops the key.
    status_.restore_percentage = 0;
  }
  SendStatus();
}

void StatusManager::SetRestorePercentage(int percentage) {
  {
    std::lock_guard lock(mu_);
    status_.restore_percentage = percentage;
  }
  SendStatus();
}

void StatusManager::SetRestoreReady() {
  {
    std::lock_guard lock(mu_);
    status_.controller_status = "READY";
    status_.restore_percentage.reset();
  }
  SendStatus();
}

void StatusManager::SetRestoreFailed(std::string reason) {
  logger_->Error("restore failed: {}", reason);
  {
    std::lock_guard lock(mu_);
    // Empty only when SetRestoreBusy was never called; the current status then stays.
    if (!before_restore_.empty()) status_.controller_status = before_restore_;
    status_.restore_percentage.reset();
    status_.restore_failure = std::move(reason);
  }
  SendStatus();
}

Status StatusManager::Get() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace brevane::application
