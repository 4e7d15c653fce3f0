// Answers of the identity service: the client sends a real request over loopback to a
// responder that answers with the fuzzed status and body, and decodes the answer as the
// operation expects it (the JSON envelope, users, groups, directory records).
//
// Input: byte 0 picks the operation, byte 1 the HTTP status, the rest is the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace {

std::mutex g_mu;
std::string g_answer;  // the whole HTTP answer to the next request

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads requests (header and a Content-Length body) and answers each with g_answer.
void ServeClient(int fd) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t body = 0;
    const std::string head = buf.substr(0, end);
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) body = std::stoul(head.substr(at + key.size()));
    }
    while (buf.size() < end + 4 + body) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    buf.erase(0, end + 4 + body);
    std::string answer;
    {
      std::lock_guard lock(g_mu);
      answer = g_answer;
    }
    if (!SendAll(fd, answer)) {
      ::close(fd);
      return;
    }
  }
}

int StartResponder() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  std::thread([lfd] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(ServeClient, fd).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

tavix::zulmgo::Client& TheClient() {
  static auto* c = new tavix::zulmgo::Client(tavix::zulmgo::Options{
      .port = StartResponder(), .host = "127.0.0.1", .agent = "fuzz/1", .timeout = std::chrono::seconds(5)});
  return *c;
}

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 404, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& c = TheClient();
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  {
    std::lock_guard lock(g_mu);
    g_answer = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", status,
                           body.size());
    g_answer.append(body);
  }
  const auto ctx = pellix::Context::Background();
  const std::string id = "6f1c1d0e-8a4b-4c55-9d1e-2b3c4d5e6f70";
  const auto uuid = *tavix::tvorm::ParseUuid(id);
  switch (data[0] % 14) {
    case 0: (void)c.GetUser(id); break;
    case 1: (void)c.GetUsers(""); break;
    case 2: (void)c.GetLocalCred(id); break;
    case 3: (void)c.VerifyUserPassword("ann", "secret"); break;
    case 4: (void)c.GetIdentitySettings(tavix::zulmgo::kSettingAutoSendEmail); break;
    case 5: (void)c.GetIdentityServiceEnableStatus(tavix::zulmgo::kServiceDrive); break;
    case 6: (void)c.GetIdentityEnterpriseInfo(); break;
    case 7: (void)c.GetSupportedFeatures(); break;
    case 8: (void)c.GetADConfig(ctx, id); break;
    case 9: (void)c.GetLastADImportRecord(ctx, id); break;
    case 10: (void)c.GetADUsers(ctx, id, 1, 10); break;
    case 11: (void)c.GetAllUserGroups(ctx, {"users"}); break;
    case 12: (void)c.GetGroupUserIDs(ctx, uuid); break;
    case 13: (void)c.UpdateUserStatus(id, "deactivated"); break;
  }
  return 0;
}
