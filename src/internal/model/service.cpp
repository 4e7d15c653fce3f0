#include "internal/model/service.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Reader;
using brevane::jsonwire::Writer;
using tvorm::Col;
using tvorm::kDbDefault;
using tvorm::kPrimaryKey;

pellix::Result<boost::json::value> Service::ToBrief() const { return boost::json::object{{"enable", enable}}; }

pellix::Result<boost::json::value> Service::ToDetail() const {
  return boost::json::object{{"id", IdValue(id)}, {"name", name}, {"enable", enable}};
}

const tvorm::Table<Service>& ServiceTable() {
  static const tvorm::Table<Service> t("services",
                                       {Col<Service>("id", kPrimaryKey, &Service::id), Col<Service>("name", &Service::name),
                                        Col<Service>("enable", &Service::enable)});
  return t;
}

pellix::Result<boost::json::value> UsersServices::ToBrief() const { return boost::json::object{{"enable", enable}}; }

const tvorm::Table<UsersServices>& UsersServicesTable() {
  using R = UsersServices;
  static const tvorm::Table<R> t(
      "users_services", Concat({Col<R>("user_id", kPrimaryKey, &R::user_id), Col<R>("service_id", kPrimaryKey, &R::service_id),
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
  static const tvorm::Table<R> t("samba_recycle_migration_failures", Concat({Col<R>("drive_id", kPrimaryKey, &R::drive_id),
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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTypeCount& c) {
  Writer(v)
      .Always("videos", c.videos)
      .Always("audios", c.audios)
      .Always("images", c.images)
      .Always("docs", c.docs)
      .Always("others", c.others);
}

FileTypeCount tag_invoke(const boost::json::value_to_tag<FileTypeCount>&, const boost::json::value& v) {
  FileTypeCount c;
  Reader(v).Get("videos", c.videos).Get("audios", c.audios).Get("images", c.images).Get("docs", c.docs).Get("others", c.others);
  return c;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DurationMilliSec& d) {
  v = d.value.count() / 1'000'000;
}

DurationMilliSec tag_invoke(const boost::json::value_to_tag<DurationMilliSec>&, const boost::json::value& v) {
  if (!v.is_int64()) throw std::invalid_argument("not a whole number of milliseconds");
  // Held in nanoseconds: about 292 years either way.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  std::int64_t ms = v.get_int64();
  if (ms > kLimit || ms < -kLimit) throw std::invalid_argument(fmt::format("duration {} ms: out of range", ms));
  return DurationMilliSec{std::chrono::milliseconds{ms}};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTypesRecord& r) {
  Writer(v).Always("count", r.count).Always("run_time", r.run_time);
}

FileTypesRecord tag_invoke(const boost::json::value_to_tag<FileTypesRecord>&, const boost::json::value& v) {
  FileTypesRecord r;
  Reader(v).Get("count", r.count).Get("run_time", r.run_time);
  return r;
}

pellix::Result<FileTypesRecord> ParseFileTypesRecord(std::string_view text) {
  boost::system::error_code ec;
  auto v = tvorm::ParseJson(text, ec);
  if (ec) return pellix::Failf("file types record: invalid JSON");
  auto r = brevane::jsonwire::Decode<FileTypesRecord>(v);
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "file types record"));
  return r;
}

const tvorm::Table<FileTypeStat>& FileTypeStatTable() {
  static const tvorm::Table<FileTypeStat> t(
      "file_type_stats", Concat(BasicColumns<FileTypeStat>(), {Col<FileTypeStat>("record", &FileTypeStat::record)}));
  return t;
}

}  // namespace tavix::model

namespace tavix::tvorm {
db::Param Codec<model::FileTypesRecord>::Encode(const model::FileTypesRecord& v) {
  return db::Param(boost::json::serialize(boost::json::value_from(v)));
}

pellix::Status Codec<model::FileTypesRecord>::Decode(const db::Field& f, model::FileTypesRecord& v) {
  if (f.IsNull()) {
    v = {};
    return pellix::Ok();
  }
  PX_ASSIGN_OR_RETURN(v, model::ParseFileTypesRecord(f.Text()));
  return pellix::Ok();
}
}  // namespace tavix::tvorm
