// The stand-in identity service: the identity API ("/api/v2") and the directory API
// ("/directory/api/v1") over the users and groups of the simulator's state.
//
// Every answer is a JSON envelope: {"code", "msg", "data", "error"} (code 1 is success)
// on the identity API, {"code", "codeS", "msg", "data"} on the directory API. Users are
// state records with the identity service's keys and "id" for "unique_id"; the service
// keeps a user's "password", local "credential" and drive "assignments" in the record
// and never shows them in a user object. Its own facts (workspace settings, service
// status, product information, the directory) are the state section "identity".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "sim/core/state.h"

namespace tavsim::identity {

inline constexpr std::string_view kSection = "identity";

// Codes of the identity API.
inline constexpr std::int64_t kCodeOK = 1;
inline constexpr std::int64_t kCodeInvalidRequest = 100001;
inline constexpr std::int64_t kCodeUserNotFound = 100019;
inline constexpr std::int64_t kCodeUserExists = 100020;
inline constexpr std::int64_t kCodeNoCredential = 100021;
inline constexpr std::int64_t kCodeGroupNotFound = 100030;
inline constexpr std::int64_t kCodeBadAvatar = 100040;
inline constexpr std::int64_t kCodeWrongPassword = 430001;
inline constexpr std::int64_t kCodeUserDeactivated = 430010;
inline constexpr std::int64_t kCodeSecondStep = 430022;
inline constexpr std::int64_t kCodeTooManyAttempts = -19;
// Failed sign-ins of one user name before the service answers 429.
inline constexpr std::int64_t kDefaultLoginLimit = 5;

// A canned answer for the next requests to one method and path.
struct Fault {
  std::string method;
  std::string path;  // decoded path, e.g. "/api/v2/info"
  int status = 200;
  std::string body;
  int times = 1;  // answers left; negative: until reset
};

class Service {
 public:
  Service(tavsim::core::State& state, pellix::logger::LoggerPtr log) : state_(state), log_(std::move(log)) {}

  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r);

  void AddFault(Fault fault);
  // Clears the faults, the request record and the sign-in counters.
  void Reset();
  // Every request served since the last reset: method, path, query, the headers
  // "User-Agent", "X-UserId" and "Content-Type", the body's size and, unless it is a
  // picture, the body.
  boost::json::array Requests() const;

 private:
  using Answer = std::pair<int, std::string>;  // HTTP status and JSON body
  struct Call;

  Answer Route(Call& c);
  std::optional<Answer> TakeFault(const std::string& method, const std::string& path);
  void Record(const Call& c);

  // Identity API.
  Answer CreateUser(Call& c);
  Answer DeleteUser(Call& c);
  Answer SetUserStatus(Call& c, std::string_view status);
  Answer GetUser(Call& c);
  Answer SearchUsers(Call& c);
  Answer UpdateUser(Call& c);
  Answer UpdateLocalCredentials(Call& c);
  Answer UpdateAvatar(Call& c);
  Answer GetCredential(Call& c);
  Answer Login(Call& c);
  Answer ReplaceAssignments(Call& c);
  Answer AppendAssignments(Call& c);
  Answer RemoveAssignments(Call& c);
  Answer Facts(std::string_view key);
  Answer Groups(Call& c);
  Answer GroupUserIDs(Call& c);
  // Directory API.
  Answer LdapConfig(Call& c);
  Answer ImportRecords(Call& c);
  Answer DirectoryUsers(Call& c);

  tavsim::core::State& state_;
  pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  boost::json::array requests_;
  std::map<std::string, std::int64_t> failed_logins_;
};

}  // namespace tavsim::identity
