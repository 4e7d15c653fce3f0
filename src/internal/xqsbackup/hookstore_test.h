// The in-memory object store of the tests with a fault hook on uploads: the hook sees
// each key and may fail that one upload, so a test can make a store fail (or stop a
// run) in the middle of a walk.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "internal/xqsbackup/memstore_test.h"

namespace tavix::xqsbackup::testing {

class HookStore : public MemStore {
 public:
  std::function<std::optional<pellix::Error>(std::string_view key)> upload_fault;
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override {
    if (upload_fault) {
      if (auto e = upload_fault(key)) return pellix::Fail(*e);
    }
    return MemStore::Upload(ctx, key, content, metadata);
  }
};

}  // namespace tavix::xqsbackup::testing
