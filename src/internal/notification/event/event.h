// One realtime event for the web clients: its name ("RESOURCE_CREATED"), whether it goes
// to every connected client or to the clients of a list of users, and its JSON body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace tavix::notification::event {

class Event {
 public:
  Event(std::string name, bool to_all, std::vector<std::string> to, boost::json::value body)
      : name_(std::move(name)), to_all_(to_all), to_(std::move(to)), body_(std::move(body)) {}

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] bool ToAll() const { return to_all_; }
  // Recipient user ids (canonical UUID texts); not used when ToAll.
  [[nodiscard]] const std::vector<std::string>& To() const { return to_; }
  // The body; an absent (null) body reads as an empty object, so clients get "{}".
  [[nodiscard]] const boost::json::value& Body() const;

 private:
  std::string name_;
  bool to_all_ = false;
  std::vector<std::string> to_;
  boost::json::value body_;
};

// The ids without repeats, each kept where it first appears.
[[nodiscard]] std::vector<std::string> Unique(std::vector<std::string> ids);

}  // namespace tavix::notification::event
