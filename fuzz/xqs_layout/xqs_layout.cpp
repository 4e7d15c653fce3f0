// The cloud backup's stored JSON objects and object keys as read back from the bucket:
// the first byte picks the reader (manifest, state, tree, drive entry, task configuration,
// key parsers), the rest is the object. Any input is refused cleanly or read into a
// record whose encoding reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/xqsbackup/layout.h"

namespace xb = tavix::xqsbackup;

namespace {

template <typename T, typename Parse, typename Encode>
void RoundTrip(std::string_view body, Parse parse, Encode encode) {
  auto first = parse(body);
  if (!first) return;
  T record = *first;
  const std::string once = encode(record);
  auto again = parse(once);
  if (!again) __builtin_trap();
  T second = *again;
  if (encode(second) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      RoundTrip<xb::Snapshot>(body, xb::ParseSnapshot, [](xb::Snapshot& s) { return xb::MarshalCanonical(s); });
      break;
    case 1:
      RoundTrip<xb::SnapshotState>(body, xb::ParseSnapshotState,
                                   [](xb::SnapshotState& s) { return xb::MarshalCanonical(s); });
      break;
    case 2:
      RoundTrip<xb::Tree>(body, xb::ParseTree, [](xb::Tree& t) { return xb::MarshalCanonical(t); });
      break;
    case 3:
      RoundTrip<xb::DriveEntry>(body, xb::ParseDriveEntry, [](xb::DriveEntry& e) { return xb::Marshal(e); });
      break;
    case 4:
      RoundTrip<xb::TaskConfig>(body, xb::ParseTaskConfig, [](xb::TaskConfig& c) { return xb::Marshal(c); });
      break;
    case 5: {
      if (auto sha = xb::DecodeShaRef(body); sha && xb::ShaRef(*sha) != body) __builtin_trap();
      if (auto b64 = xb::DecodeBase64Std(body); b64 && xb::EncodeBase64Std(*b64) != body) __builtin_trap();
      break;
    }
    default: {
      const auto task = *tavix::tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
      if (auto sha = xb::TreeKeyToSha(body, task); sha && *xb::TreeKey(*sha, task) != body) __builtin_trap();
      if (auto sha = xb::BlobKeyToSha(body, task); sha && *xb::BlobKey(*sha, task) != body) __builtin_trap();
      if (auto snap = xb::StaleKeyToSnapshotID(body, task);
          snap && xb::AssertTaskKey(xb::SnapshotStaleKey(task, *snap), task).has_value() == false) {
        __builtin_trap();
      }
      // A key that passes the guard stays inside the task's folder.
      if (xb::AssertTaskKey(body, task) &&
          (!body.starts_with(xb::TaskPrefix(task)) || body.find("/../") != std::string_view::npos ||
           body.ends_with("/..") || body.find("//") != std::string_view::npos)) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
