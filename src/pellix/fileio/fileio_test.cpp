#include "pellix/fileio/fileio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace pellix::fileio {
namespace {

// More than a pipe holds, so the writer meets short writes while the reader drains it.
TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  auto st = WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, data);
}

TEST(WriteAll, FailureNamesTheReason) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto st = WriteAll(fds[1], "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: Bad file descriptor");
  EXPECT_TRUE(WriteAll(fds[1], ""));  // nothing to write: no call is made
}

}  // namespace
}  // namespace pellix::fileio
