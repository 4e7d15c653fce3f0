// The maker's firmware services in tavsim, on one loopback HTTPS port:
// - the query service, GET "/api/firmware": the releases of the product and platform
//   that the "filter" values name (and of the channel, when one is named), newest first,
//   in the service's reply layout; each query is recorded with its query values and
//   "Authorization" header;
// - the download service, GET "/data/<product>/<file>": the file's bytes with their length,
//   "Content-Type" "application/octet-stream"; 404 with a text for a file it does not have.
// A file can be armed to announce more bytes than it sends (a broken transfer).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace brevane::service::http {
class Engine;
}

namespace tavsim::fwservices {

struct Release {
  std::string id;
  std::string product;
  std::string platform;
  std::string channel = "release";
  std::string version;  // "2.4.1"
  std::string file;     // the file's name; its bytes are given with AddFile
  std::string created;  // RFC 3339; releases are listed newest first
};

struct Query {
  std::vector<std::pair<std::string, std::string>> values;  // decoded, in order
  std::string authorization;
};

class Services {
 public:
  explicit Services(pellix::logger::LoggerPtr log);
  ~Services();

  // Listens on 127.0.0.1:`port` (0: any) with the given certificate and key (PEM files).
  [[nodiscard]] pellix::Status Start(std::uint16_t port, const std::string& cert, const std::string& key);
  void Stop();
  std::uint16_t port() const;

  // A release whose data link ends in "<product>/<file>" and whose digest and size are
  // those of the file's bytes (AddFile before or after).
  void AddRelease(Release r);
  void AddFile(const std::string& product, const std::string& file, std::string bytes);
  // The release's digest as served, to test a damaged copy ("" restores the real one).
  void SetDigest(const std::string& file, std::string sha256_hex);
  // Announce `extra` more bytes than the file has and close the connection early.
  void Truncate(const std::string& file, std::size_t extra);
  std::vector<Query> Queries() const;
  int Downloads(const std::string& file) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tavsim::fwservices
