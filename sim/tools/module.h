// The console's command-line tools in tavsim: at start, <dir>/tools holds a link to every
// stand-in program built into <tavsim's folder>/sim-tools (sudo, smartctl, tavstackctl,
// tavstorage). smartctl reads the simulator's state as <its folder>/../state.json; the
// storage tools carry out their commands on the simulator's pools and disks through the
// control socket beside the tools folder (<its folder>/../control.sock), which also keeps
// the record of every call (tools.calls) and arms faults (tools.fault).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::tools {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}
  ~Module() override { Stop(); }

  std::string_view Name() const override { return "tools"; }
  void AddOptions(CLI::App&) override {}
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

  // What a storage tool call prints and how it ends; `after` runs once the call has ended
  // well (a change the console makes after the tool returns, such as a sync finishing).
  struct Plan {
    std::vector<std::string> lines;
    std::size_t pause_before = 0;  // index of the line printed after the sync phase (0: none)
    int exit = 0;
    std::string stderr_text;
    std::function<void()> after;
  };

 private:
  struct Fault {
    std::string tool, subcommand;
    int exit = 1;
    std::vector<std::string> stdout_lines;
    std::string stderr_text;
    std::int64_t after_lines = 0;
    std::int64_t delay_ms = 0;
    std::int64_t times = 1;  // -1: every call
    std::int64_t skip = 0;   // matching calls let through before the fault applies
  };

  std::string Folder() const { return host_.paths().dir + "/tools"; }
  struct Counters {
    std::uint64_t rx = 0, tx = 0;
  };
  std::map<std::string, Counters> net_;  // interface -> bytes; guarded by mu_
  pellix::Result<boost::json::object> Run(const boost::json::object& req);
  pellix::Result<boost::json::object> Finish(const boost::json::object& req);
  // The plan of one call; changes to the state made on the way.
  Plan Deploy(const std::vector<std::string>& args, std::size_t apply_lines);
  Plan ExtendPool(const std::vector<std::string>& args, std::size_t apply_lines);
  Plan SpaceClean(const std::vector<std::string>& args);
  Plan DiskInit(const std::vector<std::string>& args);
  Plan DiskClean(const std::vector<std::string>& args);
  // Journals a call and takes the fault armed for it, if any.
  std::pair<std::int64_t, std::optional<Fault>> Record(const std::string& tool, const std::vector<std::string>& args);
  Plan Simple(const std::vector<std::string>& args);
  // tavextstorage: the USB disks of the state's "usb" section, their volumes' folders
  // under the sandbox's /usbvolume/<volume uuid>.
  Plan ExtStorage(const std::vector<std::string>& args);
  pellix::Result<boost::json::object> Plug(const boost::json::object& req);
  pellix::Result<boost::json::object> Pull(const boost::json::object& req);
  // The firmware's hook call to the daemon at the console fact "hookAddress": the answer's
  // status, 0 when no address is set, -1 when the daemon did not answer.
  long PostHook(const std::string& path, const boost::json::array& volumes, std::string_view media_type);
  // USB hooks go out after the command has answered: the daemon's synchronisation runs
  // the stand-in tools, which call back into the simulator.
  void PostHookLater(std::string path, boost::json::array volumes);
  pellix::Result<boost::json::object> UnmountPool(const boost::json::object& req);
  Plan HotSpare(const std::vector<std::string>& args);
  Plan Cache(const std::vector<std::string>& args);
  Plan Scrub(const std::vector<std::string>& args);
  Plan Clean(const std::vector<std::string>& args);
  Plan Smart(const std::vector<std::string>& args);
  // tavhardware -f json config fan get|list|set <profile>: the state's "fan" section
  // (supportsProfiles, current, available; the console's three profiles when absent).
  Plan Hardware(const std::vector<std::string>& args);
  // <sandbox>/proc/net/dev with the interfaces' byte counters, moved by net.traffic.
  pellix::Status WriteNetDev();
  pellix::Result<boost::json::object> Traffic(const boost::json::object& req);
  Plan BoardIdentity(const std::vector<std::string>& args);
  // The pool whose volume (or md device of one of its arrays) is `device`; empty when none.
  boost::json::object PoolOf(const boost::json::object& doc, const std::string& device, std::string* raid_device);
  void SetSync(const std::string& pool_id, const std::string& raid_device, const std::string& action,
               const std::string& md_state);
  void WriteSyncAction(const std::string& raid_device, const std::string& md_state);
  double TimeScale() const;
  void Later(std::chrono::milliseconds delay, std::function<void()> fn);
  boost::json::object Cmd(const boost::json::object& req);
  // Changes the cache the pool holds now, when it is still the cache made as `raid_id`; a
  // cache removed or made anew since is left alone.
  void UpdateCurrentCache(const std::string& pool_id, const std::string& raid_id,
                          const std::function<void(boost::json::object&)>& change);

  tavsim::core::Host& host_;
  std::mutex mu_;
  boost::json::array calls_;
  boost::json::array hooks_;  // the hook calls posted, guarded by mu_
  std::vector<Fault> faults_;
  std::vector<std::function<void()>> pending_after_;  // by call id; empty when none
  struct SmartTest {
    std::string type;  // "short" or "long"
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds length{0};
    bool aborted = false;
  };
  std::map<std::string, SmartTest> smart_tests_;  // by device
  std::map<std::string, std::int64_t> scrub_generation_;  // by md device: a newer scrub ends older timers
  std::map<std::string, std::string> md_state_;            // by md device: "check", "frozen", "idle"
  std::vector<std::thread> later_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace tavsim::tools
