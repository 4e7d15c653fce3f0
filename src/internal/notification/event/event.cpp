#include "internal/notification/event/event.h"

#include <unordered_set>

#include <boost/json/object.hpp>

namespace tavix::notification::event {

const boost::json::value& Event::Body() const {
  static const boost::json::value kEmpty = boost::json::object();
  return body_.is_null() ? kEmpty : body_;
}

std::vector<std::string> Unique(std::vector<std::string> ids) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  // The views in seen point into the strings of out, so these must not be relocated; reserving the
  // full size up front prevents that.
  out.reserve(ids.size());
  for (auto& id : ids) {
    if (seen.contains(id)) continue;
    out.push_back(std::move(id));
    seen.insert(out.back());
  }
  return out;
}

}  // namespace tavix::notification::event
