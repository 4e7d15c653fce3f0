// Whether the maker's cloud storage is offered on this console: a small access document
// read from a configured address, kept five minutes, and "not offered" whenever it cannot
// be had.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/restclient/restclient.h"

namespace tavix::api::systemapi {

// The access document: both switches must be on for the storage to be offered.
struct CloudStorageAccessConfig {
  bool enabled = false;
  bool released = false;
  std::string url;  // kept, not part of the answer
};

// Required: log (Check, when the gate is made).
struct CloudStorageGateOptions {
  std::string url;  // "cloudStorage.accessConfigURL"; empty: never offered
  pellix::logger::LoggerPtr log;
  pellix::clock::Clock* clock = nullptr;          // the system clock when null
  pellix::restclient::Transport transport;        // the network when empty
  pellix::clock::Duration ttl = std::chrono::seconds(300);  // how long a read document is kept

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::systemapi::CloudStorageGateOptions", {PX_MEMBER(log)});
  }
};

class CloudStorageGate {
 public:
  explicit CloudStorageGate(CloudStorageGateOptions o);
  // True when the document says the storage is offered; a failed read is logged and is no.
  [[nodiscard]] bool Supported(const pellix::Context& ctx);
  // The document, from the cache while it is fresh; failures are not kept.
  [[nodiscard]] pellix::Result<CloudStorageAccessConfig> AccessConfig(const pellix::Context& ctx);

 private:
  struct Entry {
    CloudStorageAccessConfig config;
    pellix::clock::TimePoint expires;
  };
  CloudStorageGateOptions o_;
  pellix::restclient::Client client_;
  std::atomic<std::shared_ptr<const Entry>> cache_;
};

}  // namespace tavix::api::systemapi
