#include "internal/api/testingapi/testingapi.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/testingapi/answers.h"
#include "internal/sysevent/registry.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::testingapi {

namespace {

namespace json = boost::json;
namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

// The generator's word lists.
constexpr std::array kFirstNames{"Ann", "Bob", "Carla", "Dev", "Edith", "Farid", "Greta", "Hugo", "Ines", "Jonas",
                                 "Kira", "Liam", "Mona", "Nils", "Olga", "Pavel"};
constexpr std::array kLastNames{"Archer", "Baker", "Castillo", "Dunn", "Eriksen", "Fischer", "Gupta", "Holm",
                                "Ito", "Jensen", "Kovac", "Lund", "Moreau", "Novak"};
constexpr std::array kAppNames{"Notes", "Ledger", "Atlas", "Beacon", "Harbor", "Quill", "Summit", "Orbit", "Pulse",
                               "Canvas"};
constexpr std::array kWords{"reports", "budget", "photos", "archive", "drafts", "invoices", "plans", "minutes",
                            "design", "backup", "team", "projects", "music", "travel", "contracts", "scans"};

template <std::size_t N>
std::string PickOf(Faker& f, const std::array<const char*, N>& list) {
  return list[f.Index(N)];
}

bool IsRootType(const FD& fd) {
  return fd.cpp_type() == FD::CPPTYPE_ENUM &&
         fd.enum_type()->full_name() == sysevent::pb::PanelDataDriveFile::RootType_descriptor()->full_name();
}

// The scalar value of a field, as the listing shows it.
json::value ScalarJSON(const gp::Message& m, const FD& fd, int index) {
  const auto* r = m.GetReflection();
  const bool rep = fd.is_repeated();
  switch (fd.cpp_type()) {
    case FD::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, &fd, index) : r->GetInt32(m, &fd);
    case FD::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, &fd, index) : r->GetInt64(m, &fd);
    case FD::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, &fd, index) : r->GetUInt32(m, &fd);
    case FD::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, &fd, index) : r->GetUInt64(m, &fd);
    case FD::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, &fd, index) : r->GetDouble(m, &fd);
    case FD::CPPTYPE_FLOAT:
      return static_cast<double>(rep ? r->GetRepeatedFloat(m, &fd, index) : r->GetFloat(m, &fd));
    case FD::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, &fd, index) : r->GetBool(m, &fd);
    case FD::CPPTYPE_ENUM: {
      const int v = rep ? r->GetRepeatedEnumValue(m, &fd, index) : r->GetEnumValue(m, &fd);
      return IsRootType(fd) ? sysevent::RootTypeToJson(v) : json::value(v);
    }
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, &fd, index) : r->GetString(m, &fd);
      if (fd.type() != FD::TYPE_BYTES) return json::string(s);
      // Bytes travel in the standard Base64 alphabet, as the schema's JSON form has them.
      std::string b = pellix::strconv::EncodeBase64URL(s);
      std::ranges::replace(b, '-', '+');
      std::ranges::replace(b, '_', '/');
      return json::string(b);
    }
    case FD::CPPTYPE_MESSAGE:
      return EventJSON(rep ? r->GetRepeatedMessage(m, &fd, index) : r->GetMessage(m, &fd));
  }
  return nullptr;
}

bool IsZero(const json::value& v) {
  if (v.is_string()) return v.as_string().empty();
  if (v.is_bool()) return !v.as_bool();
  if (v.is_int64()) return v.as_int64() == 0;
  if (v.is_uint64()) return v.as_uint64() == 0;
  if (v.is_double()) return v.as_double() == 0;
  return false;
}

// The listing's root types ("data", "trash") back to numbers, so that the schema's JSON
// reader takes them.
pellix::Status RootTypesToNumbers(json::object& o, const gp::Descriptor& d) {
  for (auto& [key, value] : o) {
    const FD* fd = d.FindFieldByName(std::string(key));
    if (fd == nullptr) continue;
    auto one = [&](json::value& v) -> pellix::Status {
      if (fd->cpp_type() == FD::CPPTYPE_MESSAGE && v.is_object()) return RootTypesToNumbers(v.as_object(), *fd->message_type());
      if (IsRootType(*fd) && v.is_string()) {
        PX_ASSIGN_OR_RETURN(auto rt, sysevent::RootTypeFromJson(v));
        v = static_cast<int>(rt);
      }
      return pellix::Ok();
    };
    if (fd->is_repeated() && value.is_array()) {
      for (auto& v : value.as_array()) PX_TRY(one(v));
    } else {
      PX_TRY(one(value));
    }
  }
  return pellix::Ok();
}

void FakeScalar(Faker& f, gp::Message& m, const FD& fd) {
  const auto* r = m.GetReflection();
  const bool rep = fd.is_repeated();
  switch (fd.cpp_type()) {
    case FD::CPPTYPE_DOUBLE: {
      const double v = static_cast<double>(f.Uint64() >> 11) * 0x1p-53;
      rep ? r->AddDouble(&m, &fd, v) : r->SetDouble(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_FLOAT: {
      const float v = f.Float32();
      rep ? r->AddFloat(&m, &fd, v) : r->SetFloat(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_INT64: {
      const auto v = static_cast<std::int64_t>(f.Uint64() >> 1);
      rep ? r->AddInt64(&m, &fd, v) : r->SetInt64(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_UINT64: {
      const auto v = f.Uint64();
      rep ? r->AddUInt64(&m, &fd, v) : r->SetUInt64(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_INT32: {
      const auto v = static_cast<std::int32_t>(f.Uint64() >> 33);
      rep ? r->AddInt32(&m, &fd, v) : r->SetInt32(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_UINT32: {
      const auto v = static_cast<std::uint32_t>(f.Uint64() >> 32);
      rep ? r->AddUInt32(&m, &fd, v) : r->SetUInt32(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_BOOL: {
      const bool v = (f.Uint64() & 1) != 0;
      rep ? r->AddBool(&m, &fd, v) : r->SetBool(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_STRING: {
      std::string v;
      if (fd.type() == FD::TYPE_BYTES) {
        for (int i = 0; i < 8; ++i) v.push_back(static_cast<char>(f.Uint64() & 0xff));
      } else {
        v = FakeString(f, fd.name());
      }
      rep ? r->AddString(&m, &fd, std::move(v)) : r->SetString(&m, &fd, std::move(v));
      break;
    }
    case FD::CPPTYPE_ENUM: {
      const auto* e = fd.enum_type();
      const int v = e->value(static_cast<int>(f.Index(static_cast<std::size_t>(e->value_count()))))->number();
      rep ? r->AddEnumValue(&m, &fd, v) : r->SetEnumValue(&m, &fd, v);
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      break;
  }
}

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void List(tree::Context& c) const {
    std::set<int> wanted;
    if (auto sev = QueryStringArray(c.Req, "severities")) {
      for (const auto& s : *sev) {
        if (s != "low" && s != "medium" && s != "high" && s != "very_high") {
          pellix::Error cause(fmt::format("invalid severity: {}", s));
          return f_.AbortWithError(c, 400, cause.message(), &cause);
        }
        wanted.insert(sysevent::SeverityStringToEnum(s));
      }
    }
    Faker faker;
    FakeEventsAnswer answer;
    for (const auto& def : sysevent::GetAllEventDefinitions()) {
      if (!wanted.empty() && !wanted.contains(def.GetSeverity())) continue;
      auto m = def.NewMessage();
      FakeMessage(faker, *m);
      answer.events.push_back({std::string(def.EventName()), EventJSON(*m)});
    }
    c.JSON(200, pellix::http::router::ToAnswer(answer));
  }

  void Post(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, 4 << 20);
    const json::value* list =
        body && body->is_object() ? pellix::http::router::detail::FindFold(body->as_object(), "events") : nullptr;
    if (list == nullptr || !list->is_array()) {
      pellix::Error cause("the body is no object with a list of events");
      return f_.AbortWithError(c, 400, "invalid request body", &cause);
    }
    // Every event is decoded before the first is reported.
    std::vector<std::unique_ptr<gp::Message>> decoded;
    for (const auto& e : list->as_array()) {
      // An element that is no object, or a name that is no text, names no event.
      SystemEventReq event;
      const bool bound = e.is_object() && bodies::DecodeLenient(e, event);
      const std::string& n = event.name;
      const auto* def = sysevent::GetEventDefinition(n);
      if (def == nullptr) {
        pellix::Error cause(fmt::format("event name '{}' not found", n));
        return f_.AbortWithError(c, 400, cause.message(), &cause);
      }
      auto m = def->NewMessage();
      const json::value* data = bound ? pellix::http::router::detail::FindFold(e.as_object(), "data") : nullptr;
      pellix::Status st = data == nullptr || data->is_null() ? pellix::Ok()
                          : event.data                       ? EventFromJSON(*event.data, *m)
                                                             : pellix::Status(pellix::Fail(pellix::Error("data is no object")));
      if (!st) return f_.AbortWithError(c, 400, fmt::format("invalid event data for event '{}'", n), &st.error());
      decoded.push_back(std::move(m));
    }
    if (d_->report) {
      for (const auto& m : decoded) d_->report(*m);
    }
    c.Resp.WriteHeader(204);
  }

 private:
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

std::int64_t Faker::IntRange(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
}

float Faker::Float32() { return std::uniform_real_distribution<float>(0.0F, 1.0F)(rng_); }

std::string Faker::Name() { return PickOf(*this, kFirstNames) + " " + PickOf(*this, kLastNames); }
std::string Faker::AppName() { return PickOf(*this, kAppNames); }
std::string Faker::Word() { return PickOf(*this, kWords); }

std::string Faker::UUID() {
  std::uint64_t hi = Uint64(), lo = Uint64();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // the variant of RFC 4122
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                     lo & 0xffffffffffffULL);
}

std::string Faker::IPv4() {
  const auto v = Uint64();
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

std::string Faker::Pick(std::initializer_list<std::string_view> from) {
  if (from.size() == 0) return {};
  return std::string(*(from.begin() + Index(from.size())));
}

std::string Faker::DriveName() {
  if ((Uint64() & 1) != 0) {
    const std::string name = Name();
    return name.empty() ? "Personal Drive" : fmt::format("{}'s Drive", name);
  }
  return fmt::format("Shared Drive({})", AppName());
}

std::string Faker::Path() {
  const auto n = IntRange(1, 5);
  std::string p;
  for (std::int64_t i = 0; i < n; ++i) p += "/" + Word();
  return p;
}

std::string Faker::Time() {
  using namespace std::chrono;
  const auto back = nanoseconds(IntRange(0, duration_cast<nanoseconds>(hours(24 * 30)).count() - 1));
  const auto t = system_clock::now() - duration_cast<system_clock::duration>(back);
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  struct tm local{};
  localtime_r(&secs, &local);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  return fmt::format("{}.{:09d} {}", date, ns % 1'000'000'000, zone);
}

std::string FakeString(Faker& f, std::string_view name) {
  if (name == "id" || name == "driveId") return f.UUID();
  if (name == "time") return f.Time();
  if (name == "path" || name == "srcPath" || name == "dstPath") return f.Path();
  if (name == "user" || name == "admin") return f.Name();
  if (name == "drive" || name == "srcDrive" || name == "dstDrive") return f.DriveName();
  if (name == "address") return f.IPv4();
  if (name == "platform") return f.Pick({"Windows", "macOS", "Linux"});
  return "Fake Text";
}

void FakeMessage(Faker& f, gp::Message& m) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD& fd = *d->field(i);
    if (fd.is_repeated()) {
      const auto n = f.IntRange(1, 5);
      for (std::int64_t k = 0; k < n; ++k) {
        if (fd.cpp_type() == FD::CPPTYPE_MESSAGE) {
          FakeMessage(f, *r->AddMessage(&m, &fd));
        } else {
          FakeScalar(f, m, fd);
        }
      }
    } else if (fd.cpp_type() == FD::CPPTYPE_MESSAGE) {
      FakeMessage(f, *r->MutableMessage(&m, &fd));
    } else {
      FakeScalar(f, m, fd);
    }
  }
}

json::object EventJSON(const gp::Message& m) {
  json::object o;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD& fd = *d->field(i);
    if (fd.is_repeated()) {
      const int n = r->FieldSize(m, &fd);
      if (n == 0) continue;
      json::array items;
      for (int k = 0; k < n; ++k) items.push_back(ScalarJSON(m, fd, k));
      o[fd.name()] = std::move(items);
    } else if (fd.cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (r->HasField(m, &fd)) o[fd.name()] = EventJSON(r->GetMessage(m, &fd));
    } else {
      auto v = ScalarJSON(m, fd, 0);
      if (!IsZero(v) && !(IsRootType(fd) && r->GetEnumValue(m, &fd) == 0)) o[fd.name()] = std::move(v);
    }
  }
  return o;
}

pellix::Status EventFromJSON(const json::object& o, gp::Message& m) {
  json::object copy = o;
  PX_TRY(RootTypesToNumbers(copy, *m.GetDescriptor()));
  gp::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = gp::util::JsonStringToMessage(json::serialize(copy), &m, opts);
  if (!st.ok()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::string(st.message())));
  return pellix::Ok();
}

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto a = std::make_shared<const API>(std::move(deps));
  return {
      {{"testing", "GetAllFakeSystemEvents"}, [a](tree::Context& c) { a->List(c); }},
      {{"testing", "PostSystemEvents"}, [a](tree::Context& c) { a->Post(c); }},
  };
}

}  // namespace tavix::api::testingapi
