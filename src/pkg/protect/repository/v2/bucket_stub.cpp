// Object listing and deletion stand in here until the object operations land in this
// package (then this file goes away).
#include "bucket.h"
#include "keys.h"
#include "repository.h"

namespace tavix::repository::v2 {

pellix::Result<std::vector<std::string>> Bucket::ListObjectIDs(const pellix::Context&) const {
  std::vector<std::string> ids;
  const std::string prefix = ObjectPrefix(kPrefixObjectManifest, bucket_id_);
  auto st = repo_->db()->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(prefix, true, [&](std::string_view key, std::string_view) {
      ids.emplace_back(key.substr(prefix.size()));
      return pellix::Ok();
    });
  });
  if (!st) return pellix::Fail(st.error());
  return ids;
}

pellix::Status Bucket::Delete(const pellix::Context&, std::string_view) const {
  return pellix::Failf("object deletion not available");
}

}  // namespace tavix::repository::v2
