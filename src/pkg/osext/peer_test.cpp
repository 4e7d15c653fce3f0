/*
 * Opens a real TCP connection to itself over loopback and looks up the client end, whose owner is
 * known to be the test process. The other test feeds addresses that must fail before any table is
 * read, and one that is well formed but has no socket.
 */
#include "pkg/osext/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::osext {
namespace {

// A connected loopback pair; the peer's address as the listener sees it.
struct Pair {
  int listener = -1, client = -1, server = -1;
  std::string peer;
  ~Pair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Returns void because the ASSERT macros need it; descriptors opened before a failure are closed
// by Pair's destructor.
void Connect(Pair& p) {
  p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one, which getsockname then reports.
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(p.listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Completes before accept runs, as the backlog holds the connection; one thread is enough.
  ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in peer{};
  len = sizeof peer;
  p.server = ::accept(p.listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(p.server, 0);
  p.peer = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
}

TEST(LoopbackPeerUID, TheOwnerOfTheOtherEnd) {
  Pair p;
  Connect(p);
  EXPECT_THAT(LoopbackPeerUID(p.peer), pellix::testing::IsOkAndHolds(::geteuid()));
  ::close(p.client);
  // Keeps the destructor from closing the number again.
  p.client = -1;
  ::close(p.server);
  p.server = -1;
}

TEST(LoopbackPeerUID, OnlyLoopbackPeersAreLookedUp) {
  for (const char* bad : {"10.0.0.5:4000", "[fe80::1]:4000", "127.0.0.1", "127.0.0.1:x", "nohost:1", "127.0.0.1:70000"}) {
    EXPECT_FALSE(LoopbackPeerUID(bad)) << bad;
  }
  EXPECT_THAT(LoopbackPeerUID("127.0.0.1:1"), pellix::testing::ErrorIs(pellix::kNotFound));
}

}  // namespace
}  // namespace tavix::osext
