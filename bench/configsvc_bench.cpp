// Configuration-service round trips through the client, and what the same frames cost
// over a bare unix socket.
//
//   BM_ClientEcho / BM_RawEcho: one frame out and one back against a one-thread echo
//   server on a unix socket that answers each request frame with a fixed reply under
//   the request's id. BM_ClientEcho goes through the client (ServiceState); BM_RawEcho
//   writes the very same frame bytes and reads the reply with plain send/recv. Their
//   ratio is what the client's own machinery costs per round trip.
//   BM_ServiceState: the client against the simulator, from 1, 8 and 64 threads sharing
//   the connection.
//
// Run with TAVIX_BUILD_DIR set to the build that holds bin/tavsim:
//   TAVIX_BUILD_DIR=build/release build/release/bin/configsvc_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"
#include "tavix-drive-config/internal/codec/codec.h"
#include "tavix/drive/tvdc/v1/tvdc.pb.h"

namespace {

using tavix::drive_config::client::Client;
namespace codec = tavix::drive_config::codec;
namespace v1 = tavix::drive::tvdc::v1;

[[noreturn]] void Die(std::string_view what) {
  std::cerr << "configsvc_bench: " << what << "\n";
  std::exit(1);
}

bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads one whole frame (length field included) into out.
bool ReadFrame(int fd, std::string& out) {
  out.resize(codec::kLengthSize);
  if (!ReadFull(fd, out.data(), codec::kLengthSize)) return false;
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < codec::kLengthSize; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])) << (8 * i);
  if (len < codec::kHeaderSize || len > codec::kMaxFrameSize) return false;
  out.resize(len);
  return ReadFull(fd, out.data() + codec::kLengthSize, len - codec::kLengthSize);
}

// One thread per connection; each request frame is answered with the fixed reply under
// the request's id.
class EchoServer {
 public:
  EchoServer() {
    v1::Reply reply;
    reply.set_status_code(v1::STATUS_CODE_OK);
    reply.mutable_service_state()->set_state("active");
    reply_body_ = reply.SerializeAsString();
    path_ = (std::filesystem::temp_directory_path() / ("configsvc-bench-" + std::to_string(::getpid()) + ".sock")).string();
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      Die("echo server: " + std::string(std::strerror(errno)));
    }
    acceptor_ = std::jthread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        conns_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int Dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("raw dial");
    return fd;
  }

 private:
  void Serve(int fd) {
    std::string in;
    while (ReadFrame(fd, in)) {
      codec::Packet p;
      p.Set(std::string_view(in).substr(codec::kLengthSize));
      std::string out = codec::Packet(p.id(), reply_body_).Byte();
      if (!WriteFull(fd, out.data(), out.size())) break;
    }
    ::close(fd);
  }

  std::string reply_body_;
  std::string path_;
  int listener_ = -1;
  std::vector<std::jthread> conns_;  // declared before the acceptor: joined after it
  std::jthread acceptor_;
};

EchoServer& Echo() {
  static EchoServer server;
  return server;
}

// The daemon's topics log at info: the client's debug lines cost nothing then.
pellix::logger::LoggerPtr InfoLogger() {
  return pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, std::make_shared<pellix::logger::MemoryWriter>());
}

void BM_ClientEcho(benchmark::State& state) {
  auto [client, st] = tavix::drive_config::client::NewClient("unix", Echo().path(), InfoLogger());
  if (!st) Die(st.error().message());
  const auto ctx = pellix::Context::Background();
  for (auto _ : state) {
    auto answer = client->ServiceState(ctx, "smbd");
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientEcho)->UseRealTime();

void BM_RawEcho(benchmark::State& state) {
  int fd = Echo().Dial();
  v1::Request request;
  request.set_op(v1::OP_LINUX_SERVICESTATE);
  request.mutable_service_state()->set_service("smbd");
  const std::string frame = *codec::Frame(codec::NewId(), request.SerializeAsString());
  std::string reply;
  for (auto _ : state) {
    if (!WriteFull(fd, frame.data(), frame.size()) || !ReadFrame(fd, reply)) state.SkipWithError("raw round trip");
    benchmark::DoNotOptimize(reply);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEcho)->UseRealTime();

struct Setup {
  std::unique_ptr<tavsim::testing::Sim> sim;
  std::shared_ptr<Client> client;
};

Setup& Shared() {
  static Setup setup = [] {
    Setup s;
    auto sim = tavsim::testing::Sim::Start();
    if (!sim) Die(sim.error().message());
    s.sim = std::move(*sim);
    auto [client, st] = tavix::drive_config::client::NewClient("unix", s.sim->Socket("configsvc"), InfoLogger());
    if (!st) Die(st.error().message());
    s.client = std::move(client);
    return s;
  }();
  return setup;
}

void BM_ServiceState(benchmark::State& state) {
  Client& client = *Shared().client;
  const auto ctx = pellix::Context::Background();
  for (auto _ : state) {
    auto answer = client.ServiceState(ctx, "smbd");
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceState)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
