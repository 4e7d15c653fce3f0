#include "internal/model/api_records.h"

#include <boost/json/array.hpp>

namespace tavix::model {

namespace {
boost::json::value TextsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return TextArray(list);
}
}  // namespace

pellix::Result<boost::json::value> SignInStats::ToBrief() const {
  boost::json::value stats = nullptr;
  if (statistics) {
    boost::json::array list;
    for (const auto& s : *statistics) {
      list.push_back(boost::json::object{{"type", s.type}, {"total", s.total}, {"remote", s.remote}, {"local", s.local}});
    }
    stats = std::move(list);
  }
  return boost::json::object{{"count", count}, {"statistics", std::move(stats)}};
}

pellix::Result<boost::json::value> TextList::ToBrief() const { return TextsOrNull(items); }

pellix::Result<boost::json::value> KnavInfo::ToBrief() const {
  boost::json::object meta{{"drive_login_url", TextsOrNull(metadata.drive_login_url)},
                           {"used_capacity", metadata.used_capacity},
                           {"total_capacity", metadata.total_capacity}};
  if (!metadata.critical_events.empty()) {
    boost::json::array events;
    for (const auto& e : metadata.critical_events) {
      events.push_back(boost::json::object{
          {"timestamp", e.timestamp}, {"event_type", e.event_type}, {"event_copy", e.event_copy}});
    }
    meta["critical_events"] = std::move(events);
  }
  return boost::json::object{
      {"mac", mac}, {"ip", TextsOrNull(ip)}, {"name", name}, {"model", model}, {"metadata", std::move(meta)}};
}

}  // namespace tavix::model
