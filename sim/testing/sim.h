// Runs the real tavsim binary for a test: a temp folder of its own, started and ready
// when Start returns, controlled through its control API, stopped by Stop or the
// destructor.
//
//   auto sim = tavsim::testing::Sim::Start();
//   ASSERT_TRUE(sim) << sim.error().message();
//   ASSERT_TRUE((*sim)->Ctl({{"cmd", "user.add"}, {"user", {{"id", "u1"}}}}));
//   client.Dial("unix", (*sim)->Socket("configsvc"));
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/error.h"

namespace tavsim::testing {

struct Options {
  // The state the simulator starts from; empty starts the default state.
  boost::json::object state;
  // More command-line arguments. Without --fwstorage-stats-interval-ms the disks and
  // spaces report no statistics (the test switches them on with fwstorage.set
  // statsIntervalMs).
  std::vector<std::string> args;
};

class Sim {
 public:
  // Starts $TAVIX_BUILD_DIR/bin/tavsim in a new folder under $TAVIX_TEST_WORK (or the
  // system temp folder) and waits until its control socket answers.
  [[nodiscard]] static pellix::Result<std::unique_ptr<Sim>> Start(Options options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& dir() const { return dir_; }
  std::string sandbox() const { return dir_ + "/sandbox"; }
  std::string control() const { return dir_ + "/control.sock"; }
  // The default socket of a module.
  std::string Socket(std::string_view module) const { return dir_ + "/" + std::string(module) + ".sock"; }

  // The daemon's "storage" section for this simulator: its firmware storage service (retried
  // every second) and its stand-in tools.
  [[nodiscard]] pellix::Result<boost::json::object> StorageConfig() const;
  // Sends one command; a reply with "ok": false becomes an error with its text.
  [[nodiscard]] pellix::Result<boost::json::object> Ctl(const boost::json::object& request) const;
  // Stops the simulator (SIGTERM, then SIGKILL after 30 s) and removes its folder; fails
  // when it did not end cleanly with status 0 (a crash, a sanitizer report).
  [[nodiscard]] pellix::Status Stop();

 private:
  Sim(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  [[nodiscard]] pellix::Status WaitReady();

  std::string dir_;
  pid_t pid_;
};

// The binary the tests run: $TAVIX_BUILD_DIR/bin/tavsim.
[[nodiscard]] pellix::Result<std::string> BinaryPath();

}  // namespace tavsim::testing
