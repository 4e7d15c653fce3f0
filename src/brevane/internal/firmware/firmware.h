// The framework's firmware manager: follows the console's firmware settings (token and
// release channel), asks the maker's firmware query service for the releases of each
// configured device model, picks per model the newest release within its version
// constraint (kept 24 hours), and serves devices firmware images from the console's
// firmware folder, fetching them from the maker's download service when the folder has
// no copy whose size and SHA-256 digest match the chosen release.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/firmware/firmware.h"
#include "brevane/pkg/network/network.h"
#include "pellix/logger/logger.h"

namespace brevane::internal::firmware {

struct Product {
  std::string product;     // the model's name at the firmware services
  std::string platform;
  std::string constraint;  // e.g. ">= 2.1.0, < 3"
};

// The section "firmware": "dir", "sku" (model -> product), and the services' addresses
// ("queryHost", "downloadHost": a host name, or host:port where a stand-in listens
// elsewhere than 443) with an optional CA bundle ("caFile") for their certificates.
struct FWConf {
  std::string dir;
  std::map<std::string, Product> sku;  // model names in lower case
  std::string query_host;
  std::string download_host;
  std::string ca_file;
};
// Keys match without regard to case; a value of the wrong kind is an error naming the key.
[[nodiscard]] pellix::Result<FWConf> DecodeFWConf(const boost::json::value& section);

struct SubscribeArgs {
  std::string name;     // manifest "name"
  std::string version;  // manifest "version"
  std::int64_t public_port = 0;  // "http.public" "port"
  std::optional<boost::json::value> firmware;  // the "firmware" section, if any
};

class Manager : public brevane::firmware::Manager {
 public:
  virtual void Subscribe(const SubscribeArgs& args) = 0;
  virtual void Unsubscribe() = 0;
};

using BeforeQuery = std::function<void(const std::string& sku, const std::function<std::size_t()>& waiting)>;

// Required: none (test seams, each with its production default).
struct Options {
  // Stand-ins for tests.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<pellix::Result<std::vector<network::HostNet>>()> hosts;
  // Called before each release query with the model and a count of the lookups waiting
  // for that query's answer.
  BeforeQuery before_query;
};

std::unique_ptr<Manager> New(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr logger, Options options = {});

}  // namespace brevane::internal::firmware
