// A bucket: a named namespace of objects inside one repository. The handle is a plain
// value made by the repository's bucket lookup; it holds no resources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

class Repository;

class Bucket {
 public:
  Bucket(std::string name, std::uint32_t bucket_id, Repository* repo)
      : name_(std::move(name)), bucket_id_(bucket_id), repo_(repo) {}

  const std::string& Name() const { return name_; }
  std::uint32_t ID() const { return bucket_id_; }
  Repository* repo() const { return repo_; }

  // The ids of every object of the bucket, in byte order.
  [[nodiscard]] pellix::Result<std::vector<std::string>> ListObjectIDs(const pellix::Context& ctx) const;
  // Deletes one object; its chunks are queued for release.
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx, std::string_view object_id) const;

 private:
  std::string name_;
  std::uint32_t bucket_id_ = 0;
  Repository* repo_ = nullptr;
};

}  // namespace tavix::repository::v2
