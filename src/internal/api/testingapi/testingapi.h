// Routes of test builds (present only with the configuration's "testing" switch, and for
// managers only): every event of the catalogue filled with plausible made-up values, and
// the injection of events of the client's choice into the event log. Made-up values come
// from a small generator of our own over word and name lists kept here.
//
//   api::Handlers h = testingapi::Handlers(std::make_shared<const testingapi::Deps>(deps));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <google/protobuf/message.h>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "pellix/http/router/schema.h"
#include "pellix/error.h"
#include "pellix/required.h"

namespace tavix::api::testingapi {

// One system event the testing route reports as if the system had raised it.
struct SystemEventReq {
  std::string name;
  std::optional<boost::json::object> data;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"name"},
            .about = {{"name", "the event's name in the event catalogue; unknown: 400 \"event name '<name>' not found\""},
                      {"data", "the event's fields as the catalogue defines them"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SystemEventReq, (), (name, data))

struct SystemEventsReq {
  std::vector<SystemEventReq> events;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"events"}, .about = {{"events", "the events, each decoded before the first is reported"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SystemEventsReq, (), (events))

// Random values for made-up events; a fixed seed gives the same values again.
class Faker {
 public:
  explicit Faker(std::uint64_t seed) : rng_(seed) {}
  Faker() : Faker(std::random_device{}()) {}

  std::uint64_t Uint64() { return rng_(); }
  // In [lo, hi].
  std::int64_t IntRange(std::int64_t lo, std::int64_t hi);
  std::size_t Index(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(IntRange(0, static_cast<std::int64_t>(n) - 1)); }
  float Float32();
  std::string Name();         // a person's name
  std::string AppName();      // an application's name
  std::string Word();
  std::string UUID();
  std::string IPv4();
  std::string Pick(std::initializer_list<std::string_view> from);

  std::string DriveName();  // "Ann's Drive" or "Shared Drive(Notes)"
  std::string Path();       // "/" and one to five words joined by "/"
  std::string Time();       // within the last 30 days, local, with zone

 private:
  std::mt19937_64 rng_;
};

// The text of a string field by its name.
[[nodiscard]] std::string FakeString(Faker& f, std::string_view field_name);
// Fills every field of the message, recursively (repeated fields get one to five
// elements).
void FakeMessage(Faker& f, google::protobuf::Message& m);

// An event message as the routes show it: fields by their schema names, zero values
// left out, enumerations as numbers except a drive file's root type ("data", "trash").
[[nodiscard]] boost::json::object EventJSON(const google::protobuf::Message& m);
// The reverse, into an empty event message; fails on unknown fields or bad values.
[[nodiscard]] pellix::Status EventFromJSON(const boost::json::object& o, google::protobuf::Message& m);

// Required: filters, report (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;
  // Hands an event to the event log, stamped now.
  std::function<void(const google::protobuf::Message&)> report;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::testingapi::Deps", {PX_MEMBER(filters), PX_MEMBER(report)});
  }
};

// ("testing", "GetAllFakeSystemEvents") and ("testing", "PostSystemEvents").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::testingapi
