// Readers of what the kernel target and the LUN backing files hold: the size line of a
// fileio object's info file, the initiator names of a target's static_sessions file, and
// the JSON record kept in each backing file's metadata attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::iscsi {

inline constexpr std::string_view kLUNMetadataXattr = "user.tavix-drive.iscsi.metadata";

struct LUNMetadata {
  std::string id;
  std::string name;
  std::string drive_name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  std::string provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::string emulate_tpu;
  std::string emulate_tpws;
  bool operator==(const LUNMetadata&) const = default;
};

// The byte count of the first "Size: <digits>" at the start of the text or after white
// space (so "SectorSize: 512" never counts); absent when there is none or it does not fit.
[[nodiscard]] std::optional<std::int64_t> ParseInfoSize(std::string_view info);

// The initiator names, one a line, each trimmed and stripped of NUL bytes, empty lines
// skipped, in file order. A line over 64 KiB fails.
[[nodiscard]] pellix::Result<std::vector<std::string>> ParseStaticSessions(std::string_view text);

// The JSON text of the record, its keys in their fixed order.
[[nodiscard]] std::string EncodeLUNMetadata(const LUNMetadata& m);
// Reads the record; unknown keys are ignored, missing ones stay empty.
// "failed to unmarshal LUN metadata: <cause>" for anything but such an object.
[[nodiscard]] pellix::Result<LUNMetadata> DecodeLUNMetadata(std::string_view json);

}  // namespace tavix::iscsi
