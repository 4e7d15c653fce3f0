// The client of the upload part of bench/api_vs_nginx.sh: one resumable upload of a file,
// in one request or in chunks, timed from the creation request until the upload's status
// says "completed". Plain blocking sockets, one kept-alive connection, every body sent
// with sendfile from the file, so that the figure is the daemon's and not the client's.
//
//   upload_client HOST:PORT USER-ID FILE CHUNK-MIB   seconds on stdout (CHUNK-MIB 0: one request)
//   upload_client --sink FILE CHUNK-MIB              the same requests against a built-in
//                                                    server that discards every body unread
//                                                    (the client's own cost)
//
// What it speaks, as the browser's upload does:
//   POST /api/v1/files             Tus-Resumable, Upload-Length, Upload-Metadata "filename <b64>"  -> 201, Location
//   PATCH <Location>               Upload-Offset, Content-Type: application/offset+octet-stream     -> 204
//   GET <Location>                 until the body says "completed" (or "failed": an error)
// The daemon closes the connection after each request with a body ("Connection: close"):
// the next request then goes on a new one, as a browser's would. UPLOAD_CLIENT_TRACE=1
// prints when each answer came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bench/lib/http_client.h"
#include "pellix/strconv/base64.h"

namespace {

using benchhttp::Answer;
using benchhttp::Connect;
using benchhttp::Die;
using benchhttp::Errno;
using benchhttp::HeaderOf;
using benchhttp::ReadAnswer;
using benchhttp::Reader;
using benchhttp::SendAll;


// False when the peer stopped taking the body.
bool SendFile(int sock, int file, off_t offset, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::sendfile(sock, file, &offset, n);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
    if (sent <= 0) Die(Errno("sendfile"));
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// With UPLOAD_CLIENT_TRACE set, when each answer came, on standard error.
void Trace(const std::string& what, std::chrono::steady_clock::time_point t0) {
  static const bool on = std::getenv("UPLOAD_CLIENT_TRACE") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "%s answered at %.4f s\n", what.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

double Upload(const std::string& host, int port, const std::string& user, const std::string& path,
              std::uint64_t chunk) {
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) Die(Errno("open"));
  struct stat st {};
  if (::fstat(file, &st) != 0) Die(Errno("fstat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The daemon closes the connection after each request that carries a body, as it
  // says in "Connection: close": the next request goes on a new one, as a browser's does.
  int sock = Connect(host, port);
  auto in = std::make_unique<Reader>(sock);
  auto after = [&](const Answer& a) {
    if (::strcasecmp(HeaderOf(a.head, "Connection").c_str(), "close") != 0) return;
    ::close(sock);
    sock = Connect(host, port);
    in = std::make_unique<Reader>(sock);
  };
  const std::string authority = host + ":" + std::to_string(port);
  const std::string common = "Host: " + authority + "\r\nX-UserId: " + user + "\r\nTus-Resumable: 1.0.0\r\n";
  const std::string name = "up-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
  const auto t0 = std::chrono::steady_clock::now();
  SendAll(sock, "POST /api/v1/files HTTP/1.1\r\n" + common + "Upload-Length: " + std::to_string(size) +
                    "\r\nUpload-Metadata: filename " + pellix::strconv::EncodeBase64(name) + "\r\nContent-Length: 0\r\n\r\n");
  Answer created = ReadAnswer(*in);
  if (created.status != 201) Die("create answered " + std::to_string(created.status) + ": " + created.body);
  after(created);
  std::string location = HeaderOf(created.head, "Location");
  if (location.empty()) Die("create answered no Location");
  if (auto scheme = location.find("://"); scheme != std::string::npos) {
    location.erase(0, location.find('/', scheme + 3));
  }
  const std::uint64_t step = chunk == 0 ? size : chunk;
  for (std::uint64_t off = 0; off < size;) {
    const std::uint64_t n = std::min(step, size - off);
    SendAll(sock,
            "PATCH " + location + " HTTP/1.1\r\n" + common + "Upload-Offset: " + std::to_string(off) +
                "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n",
            MSG_MORE);
    if (!SendFile(sock, file, static_cast<off_t>(off), n)) {
      // The server may have answered before taking the whole body.
      Answer early = ReadAnswer(*in);
      Die("patch answered " + std::to_string(early.status) + " before its body was sent: " + early.body);
    }
    Answer patched = ReadAnswer(*in);
    Trace("chunk at " + std::to_string(off), t0);
    if (patched.status != 204) Die("patch answered " + std::to_string(patched.status) + ": " + patched.body);
    after(patched);
    off += n;
  }
  for (;;) {
    SendAll(sock, "GET " + location + " HTTP/1.1\r\n" + common + "\r\n");
    Answer status = ReadAnswer(*in);
    Trace("status " + status.body, t0);
    after(status);
    if (status.body.find("completed") != std::string::npos) break;
    if (status.status != 200 || status.body.find("failed") != std::string::npos) {
      Die("status answered " + std::to_string(status.status) + ": " + status.body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(sock);
  ::close(file);
  return secs;
}

// Answers the client's requests on one connection as the daemon would, dropping every
// body unread: 201 for the creation, 204 for each chunk, closing after each of them, and
// "completed" for the status. True when the client closed the connection after a status.
bool SinkConn(int fd) {
  Reader in(fd);
  for (;;) {
    std::string head = in.Head();
    if (head.empty()) return true;
    if (std::string len = HeaderOf(head, "Content-Length"); !len.empty()) in.Discard(std::strtoull(len.c_str(), nullptr, 10));
    if (head.starts_with("POST ")) {
      SendAll(fd, "HTTP/1.1 201 Created\r\nLocation: /api/v1/files/sink\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (head.starts_with("PATCH ")) {
      SendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      return false;
    }
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"status\":\"completed\"}");
  }
}

// Serves connections one after the other until the client leaves after its status.
void Sink(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Die(Errno("accept"));
    const bool done = SinkConn(fd);
    ::close(fd);
    if (done) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early is an error to report, not a silent end by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string_view(argv[1]) == "--sink") {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die(Errno("listen"));
    }
    std::jthread sink([listener] { Sink(listener); });
    const double secs = Upload("127.0.0.1", ntohs(a.sin_port), "sink", argv[2], std::strtoull(argv[3], nullptr, 10) << 20);
    sink.join();
    ::close(listener);
    std::printf("%.4f\n", secs);
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: upload_client HOST:PORT USER-ID FILE CHUNK-MIB | --sink FILE CHUNK-MIB\n");
    return 2;
  }
  const std::string addr = argv[1];
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) Die("HOST:PORT wanted, not " + addr);
  const double secs = Upload(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1), argv[2], argv[3],
                             std::strtoull(argv[4], nullptr, 10) << 20);
  std::printf("%.4f\n", secs);
  return 0;
}
