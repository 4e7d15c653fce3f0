// The generic form of a system event (type name and named text parameters), the
// alarm trigger ids of event types, event-log renderings and realtime payloads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/file_item.h"
#include "internal/model/records.h"

namespace tavix::model {

using SysEventType = std::string;

// The alarm trigger id of an event type; "" for a type without one.
[[nodiscard]] std::string ToAlarmEventID(std::string_view type);
// A copy of the type → trigger id table.
[[nodiscard]] std::map<std::string, std::string> SysEventTypeToTriggerIDMap();
// The type of a trigger id (for shared ids, the first type in table order); "" when unknown.
[[nodiscard]] std::string SysEventTypeFromTriggerID(std::string_view trigger_id);

struct SysEventDataTextID {
  std::string id;
  std::string text;
  std::string type;  // "personalDrive", "systemTrash", "sharedDrive", ...
  bool operator==(const SysEventDataTextID&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEventDataTextID& x);

struct SysEventDataParam {
  SysEventDataTextID value;
  std::vector<SysEventDataTextID> sub_text_ids;
  bool operator==(const SysEventDataParam&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEventDataParam& x);

// Parameter key → parameter.
using SysEventData = std::map<std::string, SysEventDataParam>;
// Replaces every "{key}" of the template by the parameter's text.
[[nodiscard]] std::string Render(const SysEventData& data, std::string_view tmpl);

struct SysEvent {
  SysEventType type;
  SysEventData data;
  Time timestamp = kZeroTime;  // never written to JSON
  bool operator==(const SysEvent&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEvent& x);
[[nodiscard]] pellix::Result<SysEvent> ParseSysEvent(const boost::json::value& v);

// The event-log row's rendering, and its event.
[[nodiscard]] pellix::Result<boost::json::value> SysLogToBrief(const SysLog& log);
[[nodiscard]] pellix::Result<SysEvent> GetEvent(const SysLog& log);

struct SysLogKeywordRecommendationItem {
  std::string keyword;
  std::int64_t count = 0;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysLogKeywordRecommendationItem& x);

// A resource changed: the resource's object with "oldPath" and "needFetchItems".
struct ResourceNotification {
  Resource resource;
  std::string old_path;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ResourceNotification& x);

}  // namespace tavix::model
