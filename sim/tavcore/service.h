// The stand-in core service: answers the YSP4 requests of the websocket "/ipc", builds
// the events it pushes, serves its HTTP endpoints and those of the alarm manager, and
// makes the console status that its gRPC stream carries. Console facts and users come
// from the simulator's state; shared tokens live in memory; the application device
// lists and the entries below are kept in the state section "tavcore".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "sim/core/state.h"
#include "sim/tavcore/alarms.h"

namespace tavsim::tavcore {

inline constexpr std::string_view kSection = "tavcore";

// A canned reply for the next requests of one action ("" matches any but "info").
struct Fault {
  std::string action;
  std::int64_t error_code = 1;
  std::string error = "simulated failure";
  bool silent = false;  // no reply at all
  int times = 1;        // replies left; negative: until reset
};

// A canned HTTP answer for the next requests to one method and path.
struct HTTPFault {
  std::string method;
  std::string path;
  int status = 500;
  std::string body;
  int times = 1;
};

class Service {
 public:
  Service(tavsim::core::State& state, pellix::logger::LoggerPtr log);
  // Waits for the notify actions still being posted.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The encoded reply to one websocket message; none when no reply is due (not a
  // request, unreadable, or a silent fault).
  std::optional<std::string> Handle(std::string_view bytes);
  // The encoded event message.
  static std::string Event(std::string_view name, const boost::json::value& payload);
  // The reply to "info": the console's facts over the defaults.
  boost::json::object Info() const;
  // The console status as JSON of the status message: the section entry
  // "consoleStatus" with the console fact "state".
  boost::json::object ConsoleStatus() const;
  // The "userChanged" events that lead from one state document to the next.
  static std::vector<boost::json::object> UserChanges(const boost::json::object& before,
                                                      const boost::json::object& after);

  // The core service's own HTTP endpoints and the alarm manager's.
  void ServeCore(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  void ServeAlarm(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  // The alarm manager's per-user interface (below "/api").
  void ServeAlarmUser(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  AlarmStore& Alarms() { return alarms_; }
  // Where the notify actions of matched events go (the daemon's notify URL); off when
  // empty or while matching is off.
  void SetNotifyTarget(std::string url);
  void SetMatching(bool on);
  // The target set here, else the state entry "alarm.notifyTarget".
  std::string NotifyTarget() const;
  // Posts one envelope to the notify target; the daemon's answer status.
  pellix::Result<int> PostNotify(const boost::json::object& envelope);

  void AddFault(Fault fault);
  void AddHTTPFault(HTTPFault fault);
  // Every request since the last reset but "info" ("via": "ipc", "http" or "alarm").
  boost::json::array Requests() const;
  std::int64_t InfoRequests() const;
  // The live shared tokens with their settings.
  boost::json::array SharedTokens() const;
  void Reset();

 private:
  struct Reply {
    std::int64_t code = 0;
    std::string error;
    std::optional<boost::json::value> json;  // a JSON result
    std::optional<std::string> text;         // a text result
  };
  using Answer = std::pair<int, std::string>;

  Reply Dispatch(const std::string& action, const boost::json::value& payload, const std::optional<std::string>& text);
  Reply GetUserById(const std::string& id);
  Reply CreateSharedToken(const boost::json::value& payload);
  Reply RevokeSharedToken(const boost::json::value& payload);
  Reply UpdateDevices(const boost::json::value& payload);
  Reply RemoveDevice(const boost::json::value& payload);
  std::optional<Fault> TakeFault(const std::string& action);
  std::optional<Answer> TakeHTTPFault(const std::string& method, const std::string& path);
  Answer RouteCore(const pellix::http::Request& r, const std::string& body);
  std::optional<Answer> PeerDriveStateAnswer(const boost::json::object& section, const boost::json::object& request);
  Answer RouteAlarm(const pellix::http::Request& r, const std::string& body);
  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r, std::string_view via);
  void Record(boost::json::object entry);

  tavsim::core::State& state_;
  pellix::logger::LoggerPtr log_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<HTTPFault> http_faults_;
  boost::json::array requests_;
  std::int64_t info_requests_ = 0;
  boost::json::array tokens_;
  AlarmStore alarms_{state_};
  std::string notify_target_;
  bool matching_ = true;
  std::mutex notify_mu_;
  std::vector<std::thread> notifiers_;
};

}  // namespace tavsim::tavcore
