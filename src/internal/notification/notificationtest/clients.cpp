#include "internal/notification/notificationtest/clients.h"

#include <algorithm>

#include <chrono>
#include <variant>

#include "brevane/pkg/yspv4/yspv4.h"

namespace tavix::notification::notificationtest {

std::string FakeClients::Connect(const std::string& user) {
  // Connections of one user differ in their time, as the server's keys do.
  const brevane::ws::WSKey k{user, "127.0.0.1", "web",
                             std::chrono::system_clock::now() + std::chrono::nanoseconds(++connected_)};
  keys_.push_back(k.String());
  return keys_.back();
}

// The counter is mutable, so this const call can still record that it happened.
std::vector<std::string> FakeClients::Clients() const {
  ++clients_calls;
  return keys_;
}

pellix::Result<brevane::ws::ClientInfo> FakeClients::GetClientInfoFromKey(std::string_view key) const {
  return brevane::ws::GetClientInfoFromKey(key);
}

pellix::Result<std::string> FakeClients::GetUserIDFromKey(std::string_view key) const {
  PX_ASSIGN_OR_RETURN(auto k, brevane::ws::ParseWSKey(key));
  return k.user_id;
}

// A key that does not parse belongs to nobody instead of being an error.
bool FakeClients::KeyBelongsToUser(std::string_view user_id, std::string_view key) const {
  auto k = brevane::ws::ParseWSKey(key);
  return k && k->user_id == user_id;
}

void FakeClients::Notify(const std::string& key, std::string_view data) {
  ++messages;
  if (keep_) sent[key].emplace_back(data);
}

void FakeClients::NotifyAll(std::string_view data) {
  for (const auto& k : keys_) Notify(k, data);
}

// Bytes that cannot be read give an empty header and a null body, and a body that is not JSON
// stays null too.
Decoded Decode(const std::string& bytes) {
  auto m = brevane::yspv4::CreateMessage(bytes);
  if (!m || !m->Header()) return {};
  Decoded d{m->Header()->Serialize(), nullptr};
  if (const auto* v = std::get_if<boost::json::value>(&m->Body())) d.body = *v;
  return d;
}

std::vector<std::string> BodyKeys(const boost::json::value& body) {
  std::vector<std::string> out;
  if (body.is_object()) {
    for (const auto& kv : body.as_object()) out.emplace_back(kv.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavix::notification::notificationtest
