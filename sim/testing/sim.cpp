#include "sim/testing/sim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pellix/testing/spawn.h"
#include "sim/core/control.h"
#include "sim/core/image.h"
#include "sim/core/socket.h"

namespace tavsim::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10);

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Waits for the child to end within timeout: its wait status, or nullopt when it is
// still running (or was reaped elsewhere, as 0).
std::optional<int> Reap(pid_t pid, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == ECHILD) return 0;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

pellix::Result<std::string> BinaryPath() {
  const char* build = std::getenv("TAVIX_BUILD_DIR");
  if (build == nullptr || *build == '\0') return pellix::Failf("TAVIX_BUILD_DIR is not set (scripts/test sets it)");
  std::string path = std::string(build) + "/bin/tavsim";
  if (::access(path.c_str(), X_OK) != 0) return pellix::Failf("{} is not built", path);
  return path;
}

pellix::Result<std::unique_ptr<Sim>> Sim::Start(Options options) {
  PX_ASSIGN_OR_RETURN(std::string binary, BinaryPath());
  const char* work = std::getenv("TAVIX_TEST_WORK");
  std::string tmpl = std::string(work != nullptr && *work != '\0' ? work : "/tmp") + "/tavsim.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return pellix::Failf("make temp folder {}: {}", tmpl, std::strerror(errno));
  std::string dir = tmpl;
  if (!options.state.empty()) {
    std::ofstream(dir + "/state.json") << boost::json::serialize(options.state);
  }

  std::vector<std::string> args = {binary, "--dir", dir};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The disks' statistics stay off unless the test asks for them: a sample every few
  // seconds would send the disk and space streams again in the middle of other tests.
  if (std::none_of(options.args.begin(), options.args.end(),
                   [](const std::string& a) { return a.starts_with("--fwstorage-stats-interval-ms"); })) {
    args.insert(args.end(), {"--fwstorage-stats-interval-ms", "0"});
  }
  std::string out = dir + "/tavsim.out";
  // The simulator ends with the thread that started it: a crashed test leaves no
  // simulator behind holding its ports and image pools.
  auto pid = pellix::testing::Spawn(args, {.out = out});
  if (!pid) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return pellix::Fail(pellix::Wrapf(pid.error(), "start {}", binary));
  }
  std::unique_ptr<Sim> sim(new Sim(dir, *pid));
  if (auto st = sim->WaitReady(); !st) {
    std::string output = Tail(out);
    (void)sim->Stop();
    return pellix::Fail(pellix::Wrapf(st.error(), "tavsim did not come up (output: {})", output));
  }
  return sim;
}

pellix::Status Sim::WaitReady() {
  // Long enough for a machine five times slower than a quiet one under load.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return pellix::Failf("tavsim exited with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (Ctl({{"cmd", "ping"}})) return pellix::Ok();
    if (Clock::now() >= deadline) return pellix::Failf("no answer on {} within 120 s", control());
    std::this_thread::sleep_for(kPoll);
  }
}

pellix::Result<boost::json::object> Sim::Ctl(const boost::json::object& request) const {
  PX_ASSIGN_OR_RETURN(core::UniqueFd fd, core::ConnectUnix(control()));
  PX_TRY(core::WriteAll(fd.get(), boost::json::serialize(request) + "\n"));
  core::LineReader reader(fd.get(), core::kMaxControlLine);
  PX_ASSIGN_OR_RETURN(std::string line, reader.Next());
  boost::system::error_code ec;
  boost::json::value reply = boost::json::parse(line, ec);
  if (ec || !reply.is_object()) return pellix::Failf("control reply is not a JSON object: {}", line);
  auto& obj = reply.as_object();
  if (!obj.contains("ok") || obj.at("ok") != true) {
    auto err = obj.find("error");
    return pellix::Failf("{}", err != obj.end() && err->value().is_string() ? std::string(err->value().as_string()) : line);
  }
  return std::move(obj);
}

pellix::Status Sim::Stop() {
  pellix::Status result = pellix::Ok();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // On a busy machine an orderly stop (and the leak check at its exit) can take long: past
    // the deadline the simulator is killed and reaped, which is no fault of the test's.
    std::optional<int> status = Reap(pid_, std::chrono::seconds(30));
    if (!status) {
      ::kill(pid_, SIGKILL);
      (void)Reap(pid_, std::chrono::seconds(30));
      std::fprintf(stderr, "tavsim did not stop on SIGTERM within 30 s: killed\n");
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      // A crash, a sanitizer report or a leak found at exit.
      result = pellix::Failf("tavsim ended with wait status {}: {}", *status, Tail(dir_ + "/tavsim.out"));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // A simulator that did not stop cleanly may have left image pools mounted: they go
    // first, so that removing the folder never reaches into a mounted file system.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/images", ec)) {
      if (entry.path().extension() == ".img") {
        if (auto st = core::ClearStaleImage(entry.path().string()); !st && result) result = st;
      }
    }
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  return result;
}

Sim::~Sim() { (void)Stop(); }

pellix::Result<boost::json::object> Sim::StorageConfig() const {
  PX_ASSIGN_OR_RETURN(auto fw, Ctl({{"cmd", "fwstorage.info"}}));
  PX_ASSIGN_OR_RETURN(auto tools, Ctl({{"cmd", "tools.info"}}));
  return boost::json::object{{"grpc", {{"address", fw.at("address")}, {"retryInterval", "1s"}}},
                             {"toolPaths", boost::json::array{tools.at("folder")}}};
}

}  // namespace tavsim::testing
