#include "brevane/internal/service/grpc/grpc.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "brevane/internal/service/grpc/rawh2.h"
#include "pellix/testing/eventually.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

#include "pellix/logger/logger.h"

namespace brevane::service::grpc {
namespace {

using namespace std::chrono_literals;

TEST(GrpcServerTest, AnswersTheHealthCheckWhileServing) {
  auto server = New(0, pellix::logger::Discard());
  ASSERT_TRUE(server->Start());
  ASSERT_GT(server->Port(), 0);
  auto health = CheckHealth(fmt::format("127.0.0.1:{}", server->Port()), 5s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  server->GracefulShutdown();
  EXPECT_FALSE(CheckHealth(fmt::format("127.0.0.1:{}", server->Port()), 2s));
}

TEST(GrpcServerTest, PortInUseFailsTheStartAndShutdownStillLogs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  auto server = New(ntohs(addr.sin_port), pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem));
  EXPECT_FALSE(server->Start());
  server->GracefulShutdown();
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("internal GRPC server shutdown started"), std::string::npos);
  EXPECT_NE(lines[1].find("internal GRPC server shutdown finished"), std::string::npos);
  ::close(fd);
}

// A status stream that sends nothing and ends only when its call is cancelled.
class EndlessStatus final : public tavix::core::console::v1::ConsoleAPI::Service {
 public:
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  ::grpc::Status ConsoleStatus(::grpc::ServerContext* ctx, const tavix::core::console::v1::ConsoleStatusRequest*,
                               ::grpc::ServerWriter<tavix::core::console::v1::ConsoleStatusResponse>*) override {
    entered = true;
    ++calls;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    return ::grpc::Status::CANCELLED;
  }
};

TEST(GrpcServerTest, ACallStillRunningAfterTheGraceIsCut) {
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  auto server = New(0, pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem));
  EndlessStatus service;
  server->GetGRPCServer().RegisterService(&service);
  ASSERT_TRUE(server->Start());

  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", server->Port()), ::grpc::InsecureChannelCredentials());
  auto stub = tavix::core::console::v1::ConsoleAPI::NewStub(channel);
  ::grpc::ClientContext call;
  tavix::core::console::v1::ConsoleStatusRequest request;
  auto reader = stub->ConsoleStatus(&call, request);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return service.entered.load(); }));

  auto start = std::chrono::steady_clock::now();
  server->GracefulShutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShutdownGrace);
  tavix::core::console::v1::ConsoleStatusResponse response;
  EXPECT_FALSE(reader->Read(&response));
  (void)reader->Finish();

  std::vector<std::string> messages;
  for (const auto& line : mem->Lines()) {
    for (std::string_view text : {"shutdown started", "shutdown timeout, force shutdown", "shutdown finished"}) {
      if (line.find(text) != std::string::npos) messages.emplace_back(text);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"shutdown started", "shutdown timeout, force shutdown", "shutdown finished"}));
}

// A plain TCP connection to the server's port.
int Dial(int port) {
  const int fd = DialLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Past the cap of connections only the health check is served: a local process that
// holds every place (64 idle connections by default) cannot fail the health checks, and
// cannot reach the daemon's services through the connections past the cap.
TEST(GrpcServerTest, PastTheLimitOfConnectionsOnlyTheHealthCheckIsServed) {
  auto server = New(0, pellix::logger::Discard());
  EndlessStatus service;
  server->GetGRPCServer().RegisterService(&service);
  ASSERT_TRUE(server->Start());
  const std::string target = fmt::format("127.0.0.1:{}", server->Port());
  std::vector<int> held;
  for (int i = 0; i < Limits{}.max_connections; ++i) held.push_back(Dial(server->Port()));
  for (int round = 0; round < 3; ++round) {
    auto health = CheckHealth(target, 20s);
    ASSERT_TRUE(health) << round << ": " << health.error().message();
    EXPECT_EQ(*health, "SERVING");
  }
  // Idle connections past the cap take the side places too; the oldest make room for the
  // newest, so the health check still gets through.
  std::vector<int> more;
  for (int i = 0; i < 20; ++i) more.push_back(Dial(server->Port()));
  auto health = CheckHealth(target, 20s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  // The daemon's own services are not served past the cap.
  auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
  auto stub = tavix::core::console::v1::ConsoleAPI::NewStub(channel);
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 20s);
  tavix::core::console::v1::ConsoleStatusRequest request;
  auto reader = stub->ConsoleStatus(&call, request);
  tavix::core::console::v1::ConsoleStatusResponse response;
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(service.calls.load(), 0);
  // A place freed under the cap serves everything again.
  ::close(held.front());
  held.erase(held.begin());
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto ch = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
    auto st = tavix::core::console::v1::ConsoleAPI::NewStub(ch);
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 2s);
    auto r = st->ConsoleStatus(&c, request);
    const bool reached = pellix::testing::Eventually([&] { return service.calls.load() > 0; }, 2s);
    c.TryCancel();
    (void)r->Finish();
    return reached;
  }));
  for (int fd : held) ::close(fd);
  for (int fd : more) ::close(fd);
  server->Stop();
}

TEST(GrpcServerTest, CallsPastTheStreamLimitOfAConnectionWait) {
  auto server = New(0, pellix::logger::Discard(), Limits{.max_concurrent_streams = 2});
  EndlessStatus service;
  server->GetGRPCServer().RegisterService(&service);
  ASSERT_TRUE(server->Start());
  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", server->Port()), ::grpc::InsecureChannelCredentials());
  auto stub = tavix::core::console::v1::ConsoleAPI::NewStub(channel);
  tavix::core::console::v1::ConsoleStatusRequest request;
  std::vector<std::unique_ptr<::grpc::ClientContext>> calls;
  std::vector<std::unique_ptr<::grpc::ClientReader<tavix::core::console::v1::ConsoleStatusResponse>>> readers;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_unique<::grpc::ClientContext>());
    if (i == 2) calls.back()->set_deadline(std::chrono::system_clock::now() + 2s);
    readers.push_back(stub->ConsoleStatus(calls.back().get(), request));
  }
  ASSERT_TRUE(pellix::testing::Eventually([&] { return service.calls.load() == 2; }));
  tavix::core::console::v1::ConsoleStatusResponse response;
  EXPECT_FALSE(readers[2]->Read(&response));
  EXPECT_EQ(readers[2]->Finish().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(service.calls.load(), 2) << "the third call never reached the service";
  for (int i = 0; i < 2; ++i) {
    calls[i]->TryCancel();
    (void)readers[i]->Finish();
  }
  server->Stop();
}

// A client that opens more calls on one connection than the stream limit has the extra
// ones ended at once; the calls it holds are freed when it goes.
TEST(GrpcServerTest, StreamsPastTheLimitAreRefusedAndFreed) {
  constexpr int kLimit = 20, kOpened = kLimit + kLimit / 2;
  auto server = New(0, pellix::logger::Discard(),
                    Limits{.max_concurrent_streams = kLimit, .release_memory_after = std::chrono::milliseconds(10)});
  ASSERT_TRUE(server->Start());
  RawH2 client(server->Port());
  for (int i = 0; i < kOpened; ++i) client.OpenCall(static_cast<std::uint32_t>(2 * i + 1));
  std::size_t ended = 0;
  for (int i = 0; i < 50 && ended < kOpened - kLimit; ++i) ended = client.Ended(100ms).size();
  EXPECT_EQ(ended, static_cast<std::size_t>(kOpened - kLimit));
  EXPECT_EQ(server->ActiveCalls(), static_cast<std::size_t>(kLimit));
  // A second connection has a limit of its own, and the health check still answers.
  auto health = CheckHealth(fmt::format("127.0.0.1:{}", server->Port()), 5s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  // The health check's own connection has closed by now, and its memory gone back.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return server->MemoryReleases() >= 1; }));
  const std::uint64_t releases = server->MemoryReleases();
  client.Close();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return server->ActiveCalls() == 0; }));
  // What the calls freed goes back to the system once the connection is gone.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return server->MemoryReleases() > releases; }));
  server->Stop();
}

// A client that goes on opening calls past its limit after as many refusals has its
// connection cut, and everything it held is freed; others are served throughout.
TEST(GrpcServerTest, AClientThatKeepsOpeningCallsPastItsLimitIsCut) {
  constexpr int kLimit = 20, kOpened = 500;
  auto server = New(0, pellix::logger::Discard(), Limits{.max_concurrent_streams = kLimit});
  ASSERT_TRUE(server->Start());
  RawH2 flood(server->Port());
  for (int i = 0; i < kOpened; ++i) flood.OpenCall(static_cast<std::uint32_t>(2 * i + 1));
  for (int i = 0; i < 300 && !flood.Closed(); ++i) (void)flood.Ended(100ms);
  EXPECT_TRUE(flood.Closed()) << "the connection is cut";
  EXPECT_LT(flood.Ended(0ms).size(), static_cast<std::size_t>(kOpened - kLimit));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return server->ActiveCalls() == 0; }));
  auto health = CheckHealth(fmt::format("127.0.0.1:{}", server->Port()), 5s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  server->Stop();
}

// Calls of the server's own service are capped over all connections too; a refusal for
// the total is no fault of the client's and cuts nobody.
TEST(GrpcServerTest, CallsInAllAreCapped) {
  constexpr int kLimit = 10, kInAll = 25, kClients = 3;
  auto server = New(0, pellix::logger::Discard(), Limits{.max_concurrent_streams = kLimit, .max_calls = kInAll});
  ASSERT_TRUE(server->Start());
  std::vector<std::unique_ptr<RawH2>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawH2>(server->Port()));
    for (int i = 0; i < kLimit; ++i) clients.back()->OpenCall(static_cast<std::uint32_t>(2 * i + 1));
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      return server->ActiveCalls() == static_cast<std::size_t>(std::min((c + 1) * kLimit, kInAll));
    }));
  }
  std::size_t refused = 0;
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    refused = 0;
    for (auto& c : clients) refused += c->Ended(10ms).size();
    return refused == static_cast<std::size_t>(kClients * kLimit - kInAll);
  }));
  EXPECT_EQ(server->ActiveCalls(), static_cast<std::size_t>(kInAll));
  for (auto& c : clients) EXPECT_FALSE(c->Closed());
  // Once one client goes, its room serves others again.
  clients.front()->Close();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return server->ActiveCalls() <= static_cast<std::size_t>(kInAll - kLimit); }));
  auto health = CheckHealth(fmt::format("127.0.0.1:{}", server->Port()), 5s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  server->Stop();
}

TEST(GrpcServerTest, ClientRegistry) {
  auto server = New(0, pellix::logger::Discard());
  EXPECT_EQ(server->GetClient("a"), nullptr);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  server->RegisterClient("a", a);
  server->RegisterClient("b", b);
  server->RegisterClient("a", b);  // replaces
  EXPECT_EQ(server->GetClient("a"), b);
  EXPECT_EQ(server->GetClients().size(), 2u);
  server->UnregisterClient("a");
  EXPECT_EQ(server->GetClient("a"), nullptr);
  EXPECT_EQ(server->GetClients().size(), 1u);
}

// The library's own lookups of its core count (through the process's symbol table, as its
// shared objects make them) get the cores the process may run on, not the machine's.
TEST(GrpcLibraryCoresTest, TheLibraryCountsTheProcessCores) {
  using Count = unsigned (*)();
  auto* looked_up = reinterpret_cast<Count>(::dlsym(RTLD_DEFAULT, "gpr_cpu_num_cores"));
  ASSERT_NE(looked_up, nullptr);
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(::getpid(), sizeof all, &all), 0);
  EXPECT_EQ(looked_up(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(::getpid(), sizeof one, &one), 0);
  const unsigned held = looked_up();
  ASSERT_EQ(::sched_setaffinity(::getpid(), sizeof all, &all), 0);
  EXPECT_EQ(held, 1u);
}

}  // namespace
}  // namespace brevane::service::grpc
