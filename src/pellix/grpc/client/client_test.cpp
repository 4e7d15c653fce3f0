/*
 * Checks New from the caller's side: a real stream from an in-process server, a server that is not
 * there, CA files and an unknown mode. Apart from the streaming test no server runs, which works
 * because New returns without waiting for a connection.
 */
#include "pellix/grpc/client/client.h"

#include <filesystem>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

namespace pellix::grpc::client {
namespace {

namespace console = tavix::core::console::v1;
using namespace std::chrono_literals;

// Streams two statuses and ends.
class StatusService final : public console::ConsoleAPI::Service {
  ::grpc::Status ConsoleStatus(::grpc::ServerContext*, const console::ConsoleStatusRequest*,
                               ::grpc::ServerWriter<console::ConsoleStatusResponse>* writer) override {
    console::ConsoleStatusResponse status;
    status.set_state(console::STATE_STARTING_UP);
    writer->Write(status);
    // The same message object is reused for the second status; Write has already serialized the
    // first one.
    status.set_state(console::STATE_RUNNING);
    status.mutable_networking()->set_mac("00:11:22:33:44:55");
    writer->Write(status);
    return ::grpc::Status::OK;
  }
};

TEST(GrpcClient, PlaintextStreamsFromAServer) {
  // Declared before the server, so it is destroyed after it; the builder takes a plain pointer and
  // does not own the service.
  StatusService service;
  int port = 0;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one, and port holds the chosen number only after
  // BuildAndStart; it stays 0 if binding failed.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  auto channel = New("127.0.0.1:" + std::to_string(port), kPlaintext);
  ASSERT_TRUE(channel) << channel.error().message();
  auto stub = console::ConsoleAPI::NewStub(*channel);
  ::grpc::ClientContext ctx;
  // Bounds the whole stream, so a broken connection fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->ConsoleStatus(&ctx, console::ConsoleStatusRequest{});
  console::ConsoleStatusResponse status;
  std::vector<console::State> states;
  while (reader->Read(&status)) states.push_back(status.state());
  // Called once Read has returned false, when the stream is drained and the server's final status
  // can be collected.
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(states, (std::vector<console::State>{console::STATE_STARTING_UP, console::STATE_RUNNING}));
  // status still holds the second message, the only one given a mac.
  EXPECT_EQ(status.networking().mac(), "00:11:22:33:44:55");
  server->Shutdown();
}

TEST(GrpcClient, ServerDownStillGivesAConnection) {
  auto channel = New("unix:/nonexistent/grpc-client-test.sock", kPlaintext);
  ASSERT_TRUE(channel);
  auto stub = console::ConsoleAPI::NewStub(*channel);
  ::grpc::ClientContext ctx;
  // Keeps the call short whether it fails on the missing socket or runs out of time; the test
  // accepts either.
  ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
  console::RestartConsoleResponse response;
  auto status = stub->RestartConsole(&ctx, console::RestartConsoleRequest{}, &response);
  EXPECT_FALSE(status.ok());
}

TEST(GrpcClient, CACertificateFile) {
  pellix::testing::TempDir dir("grpc-client");
  auto missing = New("127.0.0.1:1", kTLSWithCAFile, (dir / "missing.pem").string());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, as the rest carries the temporary path and the system's reason.
  EXPECT_TRUE(missing.error().message().starts_with("failed to load CA certificate: ")) << missing.error().message();

  // The file reads well but holds no PEM block, so this reaches the empty result of
  // PemCertificates.
  auto empty = New("127.0.0.1:1", kTLSWithCAFile, dir.Write("none.pem", "no certificate here\n").string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "failed to add CA certificate to certificate pool");

  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The test depends on the machine having its CA bundle at this path.
  ASSERT_TRUE(std::filesystem::exists(bundle));
  EXPECT_TRUE(New("127.0.0.1:1", kTLSWithCAFile, bundle));
  EXPECT_TRUE(New("127.0.0.1:1", kTLS));
}

TEST(GrpcClient, UnknownModeIsRefused) {
  // 7 matches none of the three modes and falls to the default case.
  auto channel = New("127.0.0.1:1", 7);
  ASSERT_FALSE(channel);
  EXPECT_TRUE(Is(channel.error(), kNoTransportSecurity));
}

}  // namespace
}  // namespace pellix::grpc::client
