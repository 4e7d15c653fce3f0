#include "brevane/internal/tavcore/system/info.h"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/uuid/string_generator.hpp>

namespace brevane::tavcore::system {
namespace {

namespace json = boost::json;
using pellix::Status;

// Reads the members of one JSON object into fields, failing on the first misfit.
class Reader {
 public:
  Reader(const json::value& v, std::string path) : path_(std::move(path)) {
    if (v.is_object()) {
      object_ = &v.get_object();
    } else if (!v.is_null()) {
      status_ = pellix::Failf("{}: want an object, got {}", path_, Kind(v));
    }
  }

  Reader& String(std::string_view key, std::string& out) {
    return Field(key, [&](const json::value& v) -> Status {
      if (!v.is_string()) return Misfit(key, "a string", v);
      out = v.get_string();
      return pellix::Ok();
    });
  }
  Reader& Bool(std::string_view key, bool& out) {
    return Field(key, [&](const json::value& v) -> Status {
      if (!v.is_bool()) return Misfit(key, "a boolean", v);
      out = v.get_bool();
      return pellix::Ok();
    });
  }
  Reader& Double(std::string_view key, double& out) {
    return Field(key, [&](const json::value& v) -> Status {
      if (!v.is_number()) return Misfit(key, "a number", v);
      out = v.to_number<double>();
      return pellix::Ok();
    });
  }
  Reader& Int(std::string_view key, std::int64_t& out) {
    return Field(key, [&](const json::value& v) -> Status {
      if (!v.is_number()) return Misfit(key, "a number", v);
      double d = std::trunc(v.to_number<double>());
      if (v.is_int64()) {
        out = v.get_int64();
      } else if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(d);
      } else {
        return pellix::Failf("{}.{}: number {} out of range", path_, key, d);
      }
      return pellix::Ok();
    });
  }
  Reader& UUID(std::string_view key, boost::uuids::uuid& out) {
    return Field(key, [&](const json::value& v) -> Status {
      if (!v.is_string()) return Misfit(key, "a string", v);
      if (v.get_string().empty()) {
        out = boost::uuids::uuid{};
        return pellix::Ok();
      }
      try {
        out = boost::uuids::string_generator()(std::string(v.get_string()));
      } catch (const std::exception&) {
        return pellix::Failf("{}.{}: invalid UUID {:?}", path_, key, std::string_view(v.get_string()));
      }
      return pellix::Ok();
    });
  }
  // A nested record, read by `read`.
  template <typename F>
  Reader& Object(std::string_view key, F read) {
    return Field(key, [&](const json::value& v) -> Status {
      Reader nested(v, path_ + "." + std::string(key));
      read(nested);
      return nested.Done();
    });
  }
  // A member kept as JSON: an object, or an array when `array` is set.
  Reader& Raw(std::string_view key, json::value& out, bool array = false) {
    return Field(key, [&](const json::value& v) -> Status {
      if (array ? !v.is_array() : !v.is_object()) return Misfit(key, array ? "a list" : "an object", v);
      out = v;
      return pellix::Ok();
    });
  }

  Status Done() const { return status_; }

 private:
  template <typename F>
  Reader& Field(std::string_view key, F read) {
    if (!status_ || object_ == nullptr) return *this;
    const json::value* v = object_->if_contains(key);
    if (v == nullptr || v->is_null()) return *this;
    status_ = read(*v);
    return *this;
  }

  static std::string_view Kind(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string: return "a string";
      case json::kind::bool_: return "a boolean";
      case json::kind::array: return "a list";
      case json::kind::object: return "an object";
      case json::kind::null: return "null";
      default: return "a number";
    }
  }
  Status Misfit(std::string_view key, std::string_view want, const json::value& got) const {
    return pellix::Failf("{}.{}: want {}, got {}", path_, key, want, Kind(got));
  }

  std::string path_;
  const json::object* object_ = nullptr;
  Status status_;
};

}  // namespace

pellix::Result<Info> Decode(const json::value& payload) {
  Info info;
  Reader r(payload, "info");
  r.String("name", info.name)
      .String("mac", info.mac)
      .String("anonymous_device_id", info.anonymous_device_id)
      .String("deviceId", info.device_id)
      .Bool("isInternalUser", info.is_internal_user)
      .Bool("hasInternet", info.has_internet)
      .Bool("isSetup", info.is_setup)
      .Double("uptime", info.uptime)
      .Object("memory", [&](Reader& m) {
        m.Int("free", info.memory.free).Int("total", info.memory.total).Int("available", info.memory.available);
      })
      .Object("cpu", [&](Reader& c) { c.Double("currentload", info.cpu.current_load).Double("temperature", info.cpu.temperature); })
      .Raw("tavstorage", info.tav_storage)
      .Raw("hardware", info.hardware)
      .Raw("network", info.network)
      .Raw("clientNetwork", info.client_network, true)
      .Object("firmware", [&](Reader& f) {
        f.String("token", info.firmware.token).String("releaseChannel", info.firmware.release_channel);
      })
      .Object("features", [&](Reader& f) {
        auto& x = info.features;
        f.Bool("supportForm", x.support_form)
            .Bool("notifications", x.notifications)
            .Object("deviceList", [&](Reader& d) {
              d.Bool("partialUpdates", x.device_list.partial_updates)
                  .Bool("autolinkDevices", x.device_list.autolink_devices)
                  .Bool("ysp4Events", x.device_list.ysp4_events);
            })
            .Bool("mfa", x.mfa)
            .Bool("sharedTokens", x.shared_tokens)
            .Object("infoApis", [&](Reader& i) { i.Bool("firmwareUpdate", x.info_apis.firmware_update); })
            .Object("cloud", [&](Reader& c) {
              c.Bool("applicationEvents", x.cloud.application_events)
                  .Bool("applicationEventsHttp", x.cloud.application_events_http);
            });
      })
      .String("timezone", info.timezone)
      .Object("owner", [&](Reader& o) { o.UUID("id", info.owner.id); })
      .String("sendDiagnostics", info.send_diagnostics)
      .Bool("sfpAggregation", info.sfp_aggregation)
      .Bool("ssh", info.ssh);
  PX_TRY(r.Done());
  return info;
}

json::value Redacted(const json::value& payload) {
  json::value out = payload;
  if (auto* obj = out.if_object()) {
    if (auto* firmware = obj->if_contains("firmware"); firmware && firmware->is_object()) {
      firmware->get_object().erase("token");
    }
  }
  return out;
}

}  // namespace brevane::tavcore::system
