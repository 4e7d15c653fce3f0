#include "internal/model/service.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <limits>

#include "pkg/tvorm/orm.h"

namespace tavix::model {

using tvorm::Col;
using tvorm::kDbDefault;
using tvorm::kPrimaryKey;

pellix::Result<boost::json::value> Service::ToBrief() const { return boost::json::object{{"enable", enable}}; }

pellix::Result<boost::json::value> Service::ToDetail() const {
  return boost::json::object{{"id", IdValue(id)}, {"name", name}, {"enable", enable}};
}

const tvorm::Table<Service>& ServiceTable() {
  static const tvorm::Table<Service> t("services", {Col<Service>("id", kPrimaryKey, &Service::id),
                                                    Col<Service>("name", &Service::name),
                                                    Col<Service>("enable", &Service::enable)});
  return t;
}

pellix::Result<boost::json::value> UsersServices::ToBrief() const { return boost::json::object{{"enable", enable}}; }

const tvorm::Table<UsersServices>& UsersServicesTable() {
  using R = UsersServices;
  static const tvorm::Table<R> t("users_services", Concat({Col<R>("user_id", kPrimaryKey, &R::user_id),
                                                          Col<R>("service_id", kPrimaryKey, &R::service_id),
                                                          Col<R>("enable", &R::enable)},
                                                         TimestampColumns<R>()));
  return t;
}

const tvorm::Table<RsyncServiceSettings>& RsyncServiceSettingsTable() {
  using R = RsyncServiceSettings;
  static const tvorm::Table<R> t("rsync_service_settings",
                                 {Col<R>("id", kPrimaryKey | kDbDefault, &R::id), Col<R>("username", &R::username)});
  return t;
}

const tvorm::Table<SambaRecycleMigrationFailure>& SambaRecycleMigrationFailureTable() {
  using R = SambaRecycleMigrationFailure;
  static const tvorm::Table<R> t("samba_recycle_migration_failures",
                                 Concat({Col<R>("drive_id", kPrimaryKey, &R::drive_id),
                                         Col<R>("drive_type", kPrimaryKey, &R::drive_type)},
                                        TimestampColumns<R>()));
  return t;
}

namespace {
template <typename Count>
auto Counter(Count& c, std::string_view kind) -> decltype(&c.videos) {
  if (kind == "video") return &c.videos;
  if (kind == "audio") return &c.audios;
  if (kind == "image") return &c.images;
  if (kind == "doc") return &c.docs;
  if (kind == "other") return &c.others;
  return nullptr;
}
}  // namespace

std::int64_t FileTypeCount::Get(std::string_view kind) const {
  const auto* p = Counter(*this, kind);
  return p ? *p : -1;
}

void FileTypeCount::Incr(std::string_view kind, std::int64_t n) {
  if (auto* p = Counter(*this, kind)) *p += n;
}

void FileTypeCount::Merge(const FileTypeCount& o) {
  videos += o.videos;
  audios += o.audios;
  images += o.images;
  docs += o.docs;
  others += o.others;
}

pellix::Result<DurationMilliSec> DurationMilliSec::Parse(std::string_view text) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return pellix::Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  }
  // Held in nanoseconds: about 292 years either way.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return pellix::Failf("duration {} ms: out of range", ms);
  return DurationMilliSec{std::chrono::milliseconds{ms}};
}

boost::json::value FileTypesRecord::ToJson() const {
  return boost::json::object{{"count", boost::json::object{{"videos", count.videos},
                                                           {"audios", count.audios},
                                                           {"images", count.images},
                                                           {"docs", count.docs},
                                                           {"others", count.others}}},
                             {"run_time", run_time.ToJson()}};
}

std::string FileTypesRecord::ToJsonb() const { return boost::json::serialize(ToJson()); }

pellix::Result<FileTypesRecord> ParseFileTypesRecord(std::string_view text) {
  boost::system::error_code ec;
  auto v = tvorm::ParseJson(text, ec);
  if (ec || !v.is_object()) return pellix::Failf("file types record: invalid JSON");
  FileTypesRecord r;
  const auto& o = v.as_object();
  if (auto it = o.find("count"); it != o.end() && it->value().is_object()) {
    const auto& c = it->value().as_object();
    auto get = [&](std::string_view key, std::int64_t& out) {
      if (auto f = c.find(key); f != c.end() && f->value().is_int64()) out = f->value().as_int64();
    };
    get("videos", r.count.videos);
    get("audios", r.count.audios);
    get("images", r.count.images);
    get("docs", r.count.docs);
    get("others", r.count.others);
  }
  if (auto it = o.find("run_time"); it != o.end()) {
    PX_ASSIGN_OR_RETURN(r.run_time, DurationMilliSec::Parse(boost::json::serialize(it->value())));
  }
  return r;
}

const tvorm::Table<FileTypeStat>& FileTypeStatTable() {
  static const tvorm::Table<FileTypeStat> t(
      "file_type_stats", Concat(BasicColumns<FileTypeStat>(), {Col<FileTypeStat>("record", &FileTypeStat::record)}));
  return t;
}

}  // namespace tavix::model

namespace tavix::tvorm {
pellix::Status Codec<model::FileTypesRecord>::Decode(const db::Field& f, model::FileTypesRecord& v) {
  if (f.IsNull()) {
    v = {};
    return pellix::Ok();
  }
  PX_ASSIGN_OR_RETURN(v, model::ParseFileTypesRecord(f.Text()));
  return pellix::Ok();
}
}  // namespace tavix::tvorm
