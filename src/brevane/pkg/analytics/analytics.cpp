#include "brevane/pkg/analytics/analytics.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace brevane::analytics {

namespace json = boost::json;

namespace {

json::object MetainfoJson(const Metainfo& m) {
  json::object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("console_model", m.console_model);
  text("console_firmware_version", m.console_firmware_version);
  text("anonymous_console_id", m.anonymous_console_id);
  text("anonymous_application_id", m.anonymous_application_id);
  text("application_version", m.application_version);
  if (m.is_internal) o["is_internal"] = true;
  return o;
}

}  // namespace

std::string EncodeTraceRequest(std::string_view ns, std::string_view type, const Metainfo& info,
                               const std::optional<json::value>& meta, std::string_view payload_json) {
  json::object trace;
  if (meta && !meta->is_null()) trace["meta"] = *meta;
  trace["payload"] = json::object{{"data", payload_json}};
  json::object req;
  req["meta"] = json::object{{"namespace", ns}, {"type", type}, {"meta", MetainfoJson(info)}};
  req["traces"] = json::array{std::move(trace)};
  return json::serialize(req);
}

std::string EncodeCrashReport(const CrashReport& r) {
  json::object o;
  o["product_line"] = r.product_line;
  o["type"] = r.type;
  o["console_model"] = r.console_model;
  o["console_firmware_version"] = r.console_firmware_version;
  o["anonymous_console_id"] = r.anonymous_console_id;
  o["anonymous_application_id"] = r.anonymous_application_id;
  o["version"] = r.version;
  o["is_internal"] = r.is_internal;
  o["system_time"] = r.system_time;
  o["crash_log"] = r.crash_log;
  return json::serialize(o);
}

}  // namespace brevane::analytics
