// For tests and benchmarks of notification delivery: the framework's client registry
// with connections of the test's choosing, keeping (or only counting) what each is sent.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "brevane/pkg/notification/notification.h"

namespace tavix::notification::notificationtest {

class FakeClients final : public brevane::notification::Manager {
 public:
  // keep: whether the bytes sent are kept (else only counted).
  explicit FakeClients(bool keep = true) : keep_(keep) {}

  // Adds a connection of the user, keyed as the internal server keys one; its key.
  std::string Connect(const std::string& user);
  // Adds a connection under a key of the caller's own.
  void ConnectRaw(std::string key) { keys_.push_back(std::move(key)); }

  std::vector<std::string> Clients() const override;
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override;
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override;
  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const override;
  void Notify(const std::string& key, std::string_view data) override;
  void NotifyAll(std::string_view data) override;

  // Messages kept per connection key.
  std::map<std::string, std::vector<std::string>> sent;
  std::size_t messages = 0;         // every message handed over
  mutable int clients_calls = 0;    // calls of Clients

 private:
  bool keep_;
  std::vector<std::string> keys_;
  int connected_ = 0;
};

// One message as a client reads it: the header segment's object and the body.
struct Decoded {
  boost::json::object header;
  boost::json::value body;
};
[[nodiscard]] Decoded Decode(const std::string& bytes);

// The keys of a body object, sorted; none for any other value.
[[nodiscard]] std::vector<std::string> BodyKeys(const boost::json::value& body);

}  // namespace tavix::notification::notificationtest
