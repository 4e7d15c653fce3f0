// What the destination managers' rclone calls share: the context of one call (with a
// deadline when the setting gives one, zero or negative: none; released when the call
// ends), and the folders of a listing as the managers give them.
//
//   Limited l(ctx, settings.rclone_operation_timeout);
//   PX_ASSIGN_OR_RETURN(auto listed, rclone->List(l.ctx(), name + ":", path, {rclone::WithListDirsOnly(true)}));
//   return ToDirEntries(listed);
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/payloads.h"
#include "pellix/context.h"
#include "pkg/rclone/answers.h"

namespace tavix::remotebackup {

class Limited {
 public:
  Limited(const pellix::Context& ctx, std::chrono::nanoseconds timeout)
      : pair_(timeout > std::chrono::nanoseconds::zero()
                  ? pellix::WithTimeout(ctx, std::chrono::duration_cast<pellix::Context::Clock::duration>(timeout))
                  : pellix::WithCancel(ctx)) {}
  ~Limited() { pair_.second(); }
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;
  [[nodiscard]] const pellix::Context& ctx() const { return pair_.first; }

 private:
  std::pair<pellix::Context, pellix::CancelFunc> pair_;
};

// The folders of an rclone listing, in rclone's order: rclone's path and its last
// element as the name.
[[nodiscard]] std::vector<model::DirEntry> ToDirEntries(const std::vector<pkg::rclone::DirEntry>& listed);
// "[{Path:... Name:...} ...]", for debug lines.
[[nodiscard]] std::string DescribeEntries(const std::vector<model::DirEntry>& entries);

}  // namespace tavix::remotebackup
