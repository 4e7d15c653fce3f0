/*
 * Puts a Fleet under the control of the simulator's command line and its named commands. Parsed
 * options wait in members until Start turns them into a running Fleet; each command then borrows
 * that Fleet, and Stop takes it away again. The fleet pointer is the state they share: mu_ is held
 * just long enough to copy, set or take it, never while the fleet works. Commands can be
 * registered before Start, and they answer with an error while no fleet is running.
 */
#include "sim/devices/module.h"

#include <algorithm>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include "sim/core/commands.h"

namespace tavsim::devices {

namespace json = boost::json;

Module::Module(tavsim::core::Host& host) : host_(host) {}

// Harmless after an explicit Stop, which leaves fleet_ empty.
Module::~Module() { Stop(); }

// The options are bound to members of this object, so it has to outlive the parsing, and the
// values count only if parsing is done before Start. An option that isn't given keeps its member's
// default.
void Module::AddOptions(CLI::App& app) {
  app.add_option("--devices-discovery-port", options_.discovery_port,
                 "127.0.0.1 port on which the devices hear discovery requests (0: any)");
  app.add_option("--devices-announce-to", options_.announce_to, "ip:port the devices' beacons go to (none: only after devices.announce)");
  app.add_option("--devices-announce-interval", announce_seconds_, "seconds between beacons (0: only on demand)");
  app.add_option("--devices-adoption-port", options_.adoption_port, "port of the devices' HTTPS adoption interface (0: any)");
  app.add_option("--devices-controller-port", options_.controller_port,
                 "127.0.0.1 port of the local network-device controller stand-in (0: any)");
}

// The handlers keep a pointer to this module, so it must live as long as commands can be called.
void Module::RegisterCommands(tavsim::core::Commands& commands) {
  // Wraps a function on a Fleet into a command handler. The handler copies the shared pointer
  // under the lock and works without it, so a slow command blocks neither others nor Stop, and its
  // copy keeps the Fleet object alive if Stop runs meanwhile.
  auto with = [this](auto fn) {
    return [this, fn](const json::object& req) -> pellix::Result<json::object> {
      std::shared_ptr<Fleet> fleet;
      {
        std::lock_guard lock(mu_);
        fleet = fleet_;
      }
      if (!fleet) return pellix::Failf("the devices are not running");
      return fn(*fleet, req);
    };
  };
  commands.Add("devices.info", "discoveryAddress, adoptionPort, controllerAddress, announceTo, requests (the discovery requests heard)",
               with([](Fleet& f, const json::object&) -> pellix::Result<json::object> { return f.Info(); }));
  commands.Add("devices.add",
               "{devices: [{model, firmware, platform?, mac?, hostname?, username?, password?, adopted?, refuseAdoption?}]}: "
               "devices appear "
               "and announce themselves; answers their records",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 // if_contains gives null for a missing key, so a missing list and a value of
                 // another type get the same answer.
                 const json::value* list = req.if_contains("devices");
                 if (!list || !list->is_array()) return pellix::Failf("devices: a list of devices");
                 // All entries are read before Add is called, so one malformed entry refuses the
                 // whole command and no device appears.
                 std::vector<DeviceSpec> specs;
                 for (const auto& v : list->as_array()) {
                   if (!v.is_object()) return pellix::Failf("devices: each device is an object");
                   const auto& o = v.as_object();
                   DeviceSpec s;
                   PX_ASSIGN_OR_RETURN(s.model, tavsim::core::GetString(o, "model"));
                   PX_ASSIGN_OR_RETURN(s.firmware, tavsim::core::GetString(o, "firmware"));
                   PX_ASSIGN_OR_RETURN(s.platform, tavsim::core::GetString(o, "platform", ""));
                   PX_ASSIGN_OR_RETURN(s.mac, tavsim::core::GetString(o, "mac", ""));
                   PX_ASSIGN_OR_RETURN(s.hostname, tavsim::core::GetString(o, "hostname", ""));
                   // Passing the current value as the default keeps the one DeviceSpec starts with
                   // when the request names none.
                   PX_ASSIGN_OR_RETURN(s.username, tavsim::core::GetString(o, "username", s.username));
                   PX_ASSIGN_OR_RETURN(s.password, tavsim::core::GetString(o, "password", s.password));
                   PX_ASSIGN_OR_RETURN(s.adopted, tavsim::core::GetBool(o, "adopted", false));
                   PX_ASSIGN_OR_RETURN(auto refuse, tavsim::core::GetInt(o, "refuseAdoption", 0));
                   // Brings the 64-bit number into a range that fits an int: 5000000000 becomes
                   // 1000 instead of losing its high bits in the cast. Values such as 302 or 503
                   // pass unchanged, and whether they are failure statuses is for Add to decide.
                   s.refuse_adoption = static_cast<int>(std::clamp<std::int64_t>(refuse, -1, 1000));
                   specs.push_back(std::move(s));
                 }
                 PX_ASSIGN_OR_RETURN(auto added, f.Add(std::move(specs)));
                 return json::object{{"devices", std::move(added)}};
               }));
  commands.Add("devices.list", "devices: every device with its adoption and update state",
               with([](Fleet& f, const json::object&) -> pellix::Result<json::object> { return json::object{{"devices", f.List()}}; }));
  commands.Add("devices.fault",
               "{mac, kind: adoption|checksum|vanish|none, status? (adoption, 500), afterBytes? (vanish, half the image)}: "
               "the device lies",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_TRY(f.Fault(req));
                 return json::object{};
               }));
  commands.Add("devices.announce",
               "{to?: ip:port, mac?, malformed?: true or hex bytes}: sets where beacons go and sends one now (of the "
               "device, or of every device)",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto to, tavsim::core::GetString(req, "to", ""));
                 // The address is set before the beacon is sent, so one command can do both.
                 // Without "to" the earlier address stays in use, and a new address remains set
                 // even if Announce then fails.
                 if (!to.empty()) PX_TRY(f.SetAnnounceTo(to));
                 PX_TRY(f.Announce(req));
                 return json::object{};
               }));
  commands.Add("devices.update", "{mac, url, version, caFile?}: the device fetches and installs the firmware image",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_TRY(f.Update(req));
                 return json::object{};
               }));
  commands.Add("devices.remove", "{mac}: the device goes away",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto mac, tavsim::core::GetString(req, "mac"));
                 PX_TRY(f.Remove(mac));
                 return json::object{};
               }));
  commands.Add("devices.rekey", "{mac}: the device makes itself a new certificate and serves its adoption interface with it",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto mac, tavsim::core::GetString(req, "mac"));
                 PX_TRY(f.Rekey(mac));
                 return json::object{};
               }));
  commands.Add("controller.calls", "calls: every request the local network-device controller got, {method, path, body}",
               with([](Fleet& f, const json::object&) -> pellix::Result<json::object> {
                 return json::object{{"calls", f.ControllerCalls()}};
               }));
  commands.Add("controller.fault", "{status}: the controller answers with this status (200 restores it)",
               with([](Fleet& f, const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto status, tavsim::core::GetInt(req, "status"));
                 // Checked before the cast to int. The range starts at 200 because that value ends
                 // the fault: 199 and 600 are refused, 200 and 599 accepted.
                 if (status < 200 || status > 599) return pellix::Failf("status {} is no HTTP status", status);
                 f.SetControllerStatus(static_cast<int>(status));
                 return json::object{};
               }));
}

// Works on a copy of the parsed options, adding the interval and the directory. The fleet is
// published only after it has started, so commands never see one that failed to start.
pellix::Status Module::Start() {
  FleetOptions o = options_;
  // Multiplying before the cast keeps fractions of a second: 0.25 becomes 250 ms. What is below a
  // millisecond is cut off, so 0.0005 becomes 0, which means beacons on demand only.
  o.announce_interval = std::chrono::milliseconds(static_cast<std::int64_t>(announce_seconds_ * 1000));
  o.dir = host_.paths().dir + "/devices";
  std::error_code ec;
  // With an error_code the call reports failure instead of throwing, and a directory that already
  // exists is no error.
  std::filesystem::create_directories(o.dir, ec);
  if (ec) return pellix::Fail(pellix::Errorf("devices: {}: {}", o.dir, ec.message()));
  auto fleet = std::make_shared<Fleet>(std::move(o), host_.log());
  PX_TRY(fleet->Start());
  std::lock_guard lock(mu_);
  fleet_ = std::move(fleet);
  return pellix::Ok();
}

// Takes the pointer out under the lock and stops the fleet outside it. New commands are refused at
// once, while one that already holds its copy may still be calling the fleet as it stops.
void Module::Stop() {
  std::shared_ptr<Fleet> fleet;
  {
    std::lock_guard lock(mu_);
    fleet = std::move(fleet_);
  }
  if (fleet) fleet->Stop();
}

}  // namespace tavsim::devices
