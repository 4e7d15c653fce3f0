// The Graph calls a drive backup run makes on the user's drive, narrowed to what the run
// needs (the delta enumeration, single-item reads, content downloads), so the run can be
// driven by the real drive client or by a stand-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/request.h"

namespace tavix::protect::m365backup::onedrive {

using DriveItemPage = msgraph::CollectionResponse<msgraph::DriveItem>;
using GraphDriveItem = msgraph::GraphItem<msgraph::DriveItem>;

// The pages of one delta enumeration; kErrEndOfPagination once none is left.
class DeltaPager {
 public:
  virtual ~DeltaPager() = default;
  [[nodiscard]] virtual pellix::Result<DriveItemPage> Next(const pellix::Context& ctx) = 0;
};

class DriveSource {
 public:
  virtual ~DriveSource() = default;
  // The enumeration from a stored link ("" starts at the drive root), every page asked
  // with the header "Prefer" set to `prefer`.
  virtual std::unique_ptr<DeltaPager> RootDelta(std::string_view link, std::string_view prefer) = 0;
  // One item, with its sharing permissions when asked.
  [[nodiscard]] virtual pellix::Result<GraphDriveItem> GetItem(const pellix::Context& ctx, std::string_view item_id,
                                                               bool with_permissions) = 0;
  // The item's content; a failure shows in the stream's reads.
  virtual std::unique_ptr<msgraph::ReadCloser> GetItemContentReader(const pellix::Context& ctx,
                                                                    std::string_view item_id, std::int64_t size) = 0;
};

// The source over the real drive client of the user.
std::shared_ptr<DriveSource> NewGraphDriveSource(std::shared_ptr<const msgraph::DriveClient> client);

}  // namespace tavix::protect::m365backup::onedrive
