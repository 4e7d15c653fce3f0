// Network devices of the maker's family on the console's network, played on the loopback:
// each device has an address of its own (127.0.1.N), a hardware address, a model, a
// platform and a firmware version, and
// - announces itself with discovery datagrams (a beacon to the announce address, at once
//   when it appears or changes and then every announce interval) and answers the 4-byte
//   discovery request that reaches the fleet's discovery port, from its own address;
// - serves its adoption interface over HTTPS with a certificate it made itself
//   (POST "/api/adopt" and "/api/re-adopt"), on the fleet's adoption port;
// - fetches a firmware image from the address it is given, checks the image against the
//   digest the console sends beside it ("X-SHA256-Checksum", Base64 of the SHA-256),
//   "installs" it (its version changes, its uptime starts again) and reports its progress.
// A device can be made to lie: refuse adoption, report a wrong checksum, vanish in the
// middle of an update, or announce a malformed datagram.
// The console's local network-device controller is played beside them on plain HTTP
// (POST "/element_adopt"): it records each request and answers with the armed status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavsim::devices {

struct FleetOptions {
  std::uint16_t discovery_port = 0;   // 127.0.0.1 port that hears discovery requests (0: any)
  std::uint16_t adoption_port = 0;    // the devices' HTTPS port (0: any, then the same for all)
  std::uint16_t controller_port = 0;  // the local controller's plain-HTTP port (0: any)
  std::string announce_to;            // "ip:port" beacons go to; none until set
  std::chrono::milliseconds announce_interval = std::chrono::seconds(10);  // 0: only on demand
  std::string dir;                    // where the devices keep their certificates
};

// A device as seeded.
struct DeviceSpec {
  std::string mac;  // "aa:bb:cc:dd:ee:ff"; made up when empty
  std::string model;
  std::string platform;
  std::string firmware;  // "2.0.0"
  std::string hostname;
  std::string username = "tavix";
  std::string password = "tavix";
  bool adopted = false;
  int refuse_adoption = 0;  // a failure status (400-599) every adoption request gets; 0: none
};

class Fleet {
 public:
  Fleet(FleetOptions options, pellix::logger::LoggerPtr log);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  [[nodiscard]] pellix::Status Start();
  void Stop();

  // {discoveryAddress, adoptionPort, controllerAddress, announceTo, requests: [{from, heardAt}]}
  boost::json::object Info() const;
  [[nodiscard]] pellix::Status SetAnnounceTo(const std::string& address);
  // Adds the devices and answers their records ({mac, ip, ...}).
  [[nodiscard]] pellix::Result<boost::json::array> Add(std::vector<DeviceSpec> specs);
  boost::json::array List() const;
  // Arms a lie: "adoption" (refused with `status`, 500 by default), "checksum" (reports a
  // digest that is not the image's and fails the update), "vanish" (goes away after
  // `afterBytes` of the next image, half of it by default), "none" (clears them all).
  [[nodiscard]] pellix::Status Fault(const boost::json::object& request);
  // Sends one beacon of the device (of every device without a mac) now; with
  // "malformed" (true or a hex text of the bytes) one broken datagram instead.
  [[nodiscard]] pellix::Status Announce(const boost::json::object& request);
  // Starts the firmware update {mac, url, version, caFile?}; answers at once.
  [[nodiscard]] pellix::Status Update(const boost::json::object& request);
  // The device goes away: no more beacons, answers or adoption interface.
  [[nodiscard]] pellix::Status Remove(const std::string& mac);
  // The device makes itself a new certificate (its device-N-cert.pem and key replaced) and
  // serves its adoption interface with it from now on.
  [[nodiscard]] pellix::Status Rekey(const std::string& mac);

  boost::json::array ControllerCalls() const;
  void SetControllerStatus(int status);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavsim::devices
