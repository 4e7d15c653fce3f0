// The stand-in of the maker's cloud for tavsim's cloud module, on one HTTP port:
// - the cloud-storage API under "/v1/drive/hosts/<host id>/": the host's subscription,
//   its bucket credentials, settings (retention, quota) and usage;
// - the drive-cloud reports under "/api/v1/cloud-storage/devices/<host id>/", recorded;
// - the object store (objectstore.h) for everything else, the native authorisation
//   included, with signatures checked against the key the credentials call hands out.
//
// Hosts are seeded (`Seed`); every API and report call must name a seeded host and
// carry its device token in "QX-Device-Token" (401 otherwise, 404 for an unknown host).
// Faults: "credentialsRefused" (the API refuses the device token: 401), "keyRefused"
// (the store refuses the key it was given: 403), "quotaExceeded" (the credentials say
// read-only and quota exceeded, the usage is at the quota, the store refuses writes),
// "storeUnreachable" (the credentials point at a port nothing answers on).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "sim/cloud/objectstore.h"

namespace tavsim::cloud {

inline const std::set<std::string, std::less<>> kFaults = {"credentialsRefused", "keyRefused", "quotaExceeded",
                                                           "storeUnreachable"};

class Service {
 public:
  // `root` is the service's own address ("http://127.0.0.1:<port>"), `unreachable` an
  // address nothing answers on.
  Service(std::string root, std::string unreachable, pellix::logger::LoggerPtr log);

  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r);

  // {hostId, deviceToken, quotaBytes?, keepVersions?, subscription?: {status?, isActive?,
  // type?}}: adds or replaces the host and issues its bucket key. Answers the bucket,
  // prefix and key id.
  [[nodiscard]] pellix::Result<boost::json::object> Seed(const boost::json::object& host);
  // Arms (on) or clears a fault of kFaults; "none" clears them all.
  [[nodiscard]] pellix::Status SetFault(std::string_view fault, bool on);
  boost::json::array Faults() const;
  // The objects under `prefix`: key, size of the newest version, number of versions.
  boost::json::array Objects(std::string_view prefix);
  // The newest version of `key`: size, data (base64), metadata.
  [[nodiscard]] pellix::Result<boost::json::object> Object(const std::string& key);
  // Alters one byte of the newest version of `key` in place (at `offset`, or the middle
  // when negative), leaving its size and metadata, so a reader's hash check must catch
  // it. Answers key, size and offset.
  [[nodiscard]] pellix::Result<boost::json::object> Corrupt(const std::string& key, std::int64_t offset);
  // Every call since the last reset: method, path, host, status.
  boost::json::array Requests() const;
  // Every drive-cloud report since the last reset: method, path, body (parsed).
  boost::json::array Reports() const;
  void Reset();

 private:
  struct Host {
    std::string id;
    std::string token;
    std::string subscription_status = "subscribed";
    std::string subscription_type = "standard";
    bool active = true;
    std::int64_t quota = std::int64_t{1} << 40;
    std::int64_t keep_versions = 3;
    std::string key_id;
    std::string key;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  Answer HostCall(const pellix::http::Request& r, std::string_view rest, std::string& host_id);
  Answer ReportCall(const pellix::http::Request& r, std::string_view rest, const std::string& body, std::string& host_id);
  // The host named by `rest` ("<id>/..."), checked against the device token; the answer
  // to give instead when it is not one.
  std::optional<Answer> Authenticate(const pellix::http::Request& r, std::string_view id, Host& out);
  std::int64_t UsedBytes(std::string_view prefix);
  void Record(const pellix::http::Request& r, const std::string& host, int status);

  const std::string root_;
  const std::string unreachable_;
  pellix::logger::LoggerPtr log_;
  std::atomic<bool> credentials_refused_{false}, key_refused_{false}, quota_exceeded_{false}, store_unreachable_{false};
  mutable std::mutex mu_;  // guards hosts_, requests_, reports_
  std::map<std::string, Host, std::less<>> hosts_;
  boost::json::array requests_;
  boost::json::array reports_;
  ObjectStore store_;
};

}  // namespace tavsim::cloud
