// Reading back an item document of the cloud copy of a drive backup (text from the
// cloud object store, so untrusted): whether it is a tombstone, its version and type
// word, and the fields of its stored drive item that a folder's tree document lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::protect::m365backup::onedrive {

struct CloudItemDocument {
  std::uint64_t version = 0;
  std::string item_type;
  bool deleted = false;
  std::string drive_item;  // the stored drive item as JSON text; "" when absent
  // From the drive item:
  std::string parent_id;
  std::string name;
  std::int64_t size = 0;
  std::string modify_time;
  std::string birth_time;
};

// "not a JSON object" and the parser's own errors for a document that cannot be read;
// "parse drive item: ..." when its drive item is no JSON object or holds a number out
// of range.
[[nodiscard]] pellix::Result<CloudItemDocument> ParseCloudItemDocument(std::string_view text);

}  // namespace tavix::protect::m365backup::onedrive
