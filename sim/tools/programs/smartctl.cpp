// smartctl as the simulator plays it. The capability query `-c -j /dev/<device>` answers
// for the devices of the state's disks ("device"): self-tests are supported unless the
// disk says "selfTests": false. An unknown device exits 2 with smartctl's JSON error
// shape. Self-tests (`-t short|long`, `-X`, `-a -j`) are run by the simulator's tools
// module, which keeps each device's test and its progress; any other use exits 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sim/tools/programs/control.h"

namespace json = boost::json;

namespace {

json::object Message(const std::string& text) {
  return {{"smartctl", json::object{{"messages", json::array{json::object{{"string", text}, {"severity", "error"}}}},
                                    {"exit_status", 2}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-t" || args[0] == "-X" || args[0] == "-a"))
    return tavsim::tools::programs::RunThroughSimulator(argc, argv);
  bool capabilities = false, as_json = false;
  std::string device;
  for (const auto& a : args) {
    if (a == "-c") {
      capabilities = true;
    } else if (a == "-j") {
      as_json = true;
    } else if (a.rfind("/dev/", 0) == 0) {
      device = a.substr(5);
    } else {
      std::fprintf(stderr, "smartctl stand-in: %s is not simulated\n", a.c_str());
      return 1;
    }
  }
  if (!capabilities || !as_json || device.empty()) {
    std::fprintf(stderr, "smartctl stand-in: only -c -j /dev/<device> is simulated\n");
    return 1;
  }
  std::string self = argv[0];
  std::string state_path = self.substr(0, self.rfind('/') + 1) + "../state.json";
  std::ifstream in(state_path);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value state = json::parse(text.str(), ec);
  const json::value* disks = !ec && state.is_object() ? state.as_object().if_contains("disks") : nullptr;
  if (disks != nullptr && disks->is_array()) {
    for (const auto& d : disks->as_array()) {
      if (!d.is_object()) continue;
      const auto* dev = d.as_object().if_contains("device");
      if (dev == nullptr || !dev->is_string() || dev->as_string() != device) continue;
      const auto* tests = d.as_object().if_contains("selfTests");
      bool supported = tests == nullptr || !tests->is_bool() || tests->as_bool();
      json::object out{{"device", json::object{{"name", "/dev/" + device}}},
                       {"ata_smart_data", json::object{{"capabilities", json::object{{"self_tests_supported", supported}}}}}};
      std::puts(json::serialize(out).c_str());
      return 0;
    }
  }
  std::puts(json::serialize(Message("/dev/" + device + ": No such device")).c_str());
  return 2;
}
