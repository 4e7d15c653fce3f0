// Request metadata carried in a request's context (the caller's "userID").
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pellix/context.h"

namespace tavix::wss::rpc::metadata {

class MD {
 public:
  MD() = default;
  explicit MD(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  // Empty text when absent.
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  void Delete(const std::string& key) { values_.erase(key); }

 private:
  std::map<std::string, std::string> values_;
};

MD New(std::map<std::string, std::string> values);
// A context carrying the metadata.
pellix::Context NewIncomingContext(const pellix::Context& ctx, MD md);
// A copy of the metadata the context carries.
std::optional<MD> FromIncomingContext(const pellix::Context& ctx);

}  // namespace tavix::wss::rpc::metadata
