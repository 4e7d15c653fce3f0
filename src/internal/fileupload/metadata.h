// Upload metadata that a client may send. A route keeps only the keys on its whitelist
// before it adds its own (owner, staging and final paths): a client never chooses where
// the bytes go, who owns them, or that an upload is a thumbnail.
#pragma once

#include <map>
#include <string>

namespace tavix::fileupload {

using MetaData = std::map<std::string, std::string>;

struct ClientKeys {
  // "conflict-handling" is kept only for callers who may replace an existing file.
  bool may_replace = false;
};

// The client's metadata with every key outside the whitelist dropped.
[[nodiscard]] MetaData FilterClientMetadata(const MetaData& client, ClientKeys keys);

}  // namespace tavix::fileupload
