#include "pkg/protect/m365backup/models_cloud.h"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::m365backup {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudSnapshotMeta& m) {
  brevane::jsonwire::Writer(v)
      .Always("schema_version", m.schema_version)
      .Always("version_id", m.version_id)
      .Always("merged_version_id", m.merged_version_id)
      .Always("created_at", m.created_at)
      .Always("status", m.status)
      .Always("type", m.type)
      .OmitEmpty("size", m.size);
}

CloudSnapshotMeta tag_invoke(const boost::json::value_to_tag<CloudSnapshotMeta>&, const boost::json::value& v) {
  CloudSnapshotMeta m;
  brevane::jsonwire::Reader(v)
      .Get("schema_version", m.schema_version)
      .Get("version_id", m.version_id)
      .Get("merged_version_id", m.merged_version_id)
      .Get("created_at", m.created_at)
      .Get("status", m.status)
      .Get("type", m.type)
      .Get("size", m.size);
  return m;
}

std::string EncodeCloudSnapshotMeta(const CloudSnapshotMeta& m) {
  return boost::json::serialize(boost::json::value_from(m));
}

pellix::Result<CloudSnapshotMeta> DecodeCloudSnapshotMeta(std::string_view text) {
  PX_ASSIGN_OR_RETURN(auto v, brevane::jsonwire::Parse(text));
  if (!v.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "snapshot version record is no JSON object"));
  return brevane::jsonwire::Decode<CloudSnapshotMeta>(v);
}

std::vector<CloudSnapshotMeta> CompletedCloudSnapshots(std::vector<CloudSnapshotMeta> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const CloudSnapshotMeta& a, const CloudSnapshotMeta& b) { return a.version_id < b.version_id; });
  std::erase_if(records, [](const CloudSnapshotMeta& m) { return !m.IsComplete(); });
  return records;
}

}  // namespace tavix::m365backup
