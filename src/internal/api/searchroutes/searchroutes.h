// Searching a user's drives by name and type: the legacy route "GET /api/v1/search"
// answers one collection of every hit, written out as the hits are found, and the
// streaming call "search" of the internal websocket sends hits in batches while the walk
// runs (1000 first, then 50 each, at most 10000). Both walk on the shared search walkers,
// hold only the hits of the batch being written, and end with the walk's failure when it
// fails: the route with 500 before its first byte or a cut-short body after it, the call
// with code 13 after the hits found before the failure.
//
// Both read the location text ("", "mydrive/docs", "shared/Team", "drives/<id>/a", ...),
// check the view permission on a named shared or USB drive, resolve the folders the
// location covers for the caller (search/locations), walk them beneath their drive roots
// (search), hide what an ACL gate refuses on shared drives, and fill in each hit's owner.
//
//   auto deps = std::make_shared<const Deps>(Deps{.log = log, .db = db, .drives = drives});
//   for (auto& r : Routes(deps)) ...                   // "searchResources"
//   router->Register({server::NewStreamingRPC("search", StreamingSearch(deps))});
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/drives/drives.h"
#include "internal/inflight/inflight.h"
#include "internal/model/file_item.h"
#include "internal/search/locations/locations.h"
#include "internal/search/search.h"
#include "internal/wss/rpc/server/server.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::searchroutes {

// What one caller may see of one item of an ACL-managed shared drive.
struct Access {
  bool privileged = false;       // every right (a manager, the console owner)
  bool read_data = false;        // the item may be read: shown at all
  bool read_attributes = false;  // its size and times may be read
  std::optional<boost::json::value> permissions;  // the effective rights shown with the hit
};

// One caller's view of one ACL-managed shared drive for one search: the caller resolved
// once, each folder's rights read once, one SMB session for the whole search.
class ACLView {
 public:
  virtual ~ACLView() = default;
  // `path` is inside the drive, without a leading or trailing "/". An item is read only
  // when every folder above it may be traversed; one whose rights cannot be read is not
  // readable. Safe for concurrent calls.
  [[nodiscard]] virtual Access Resolve(std::string_view path) = 0;
};

// The ACL decisions on shared drives for one search.
class ACLGate {
 public:
  virtual ~ACLGate() = default;
  // The caller's views of the drives (by id), in the order given, with one caller
  // resolution for all of them: null for a drive whose ACLs decide nothing (not
  // ACL-managed: its hits are shown as they are), a failure where the drive's mode or the
  // caller could not be learnt (its hits are hidden).
  [[nodiscard]] virtual std::vector<pellix::Result<std::shared_ptr<ACLView>>> ViewsOf(
      const pellix::Context& ctx, const std::vector<std::string>& drive_ids, const std::string& user_id,
      bool console_owner) const = 0;
};

// Required: log, db, drives, full_names, limiter (Check, when the routes are built); the others say
// what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // The users shown beside files by system account name.
  std::function<pellix::Result<model::NameMap>()> full_names;
  // Absent while no ACL service runs: nothing is hidden.
  std::shared_ptr<const ACLGate> acl;
  // The account name of a numeric user id (the system's user database when absent).
  std::function<pellix::Result<std::string>(uid_t)> account_of;
  // Folders a search reads at the same time; 0: the streamed call as many as the
  // processors (2 to 4), the route twice as many as it may run on (2 to 8).
  int concurrency = 0;
  // Searches in flight, per user and in total. A search past a bound is answered as a busy server:
  // 503 on the route, code 14 on the call.
  std::shared_ptr<inflight::Limiter> limiter;
  // How a walk opens each folder; the guarded open beneath the drive when empty.
  search::OpenFolder open_folder;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::searchroutes::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(full_names), PX_MEMBER(limiter)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// "searchResources": GET /v1/search?location=&query=&type=
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

// The streaming call "search". Its request: {"query": "...", "location": "...", "type":
// "image", "types": ["folder", "others", ...]}; each message it sends is a list of hits.
[[nodiscard]] wss::rpc::server::StreamingHandler StreamingSearch(std::shared_ptr<const Deps> deps);

// Hides hits below ACL-managed shared drives' data the caller may not read, and sets what
// the gate shows; hits of other drives pass unchanged.
class ACLFilter {
 public:
  // Nullopt when there is nothing to filter: no gate, or no folder in the data of a shared
  // drive whose ACLs decide.
  static std::optional<ACLFilter> New(const pellix::Context& ctx, const Deps& deps,
                                      const std::vector<tvpath::DriveFilePath>& folders, std::string user_id,
                                      bool console_owner);
  // False when the hit is to be hidden; may blank its size and times or set its rights.
  [[nodiscard]] bool Allows(model::Item& item) const;

 private:
  struct Root {
    std::string url;  // the web path of the drive's data, ending in "/"
    std::shared_ptr<ACLView> view;
    bool deny_all = false;
  };
  std::vector<Root> roots_;
};

}  // namespace tavix::api::searchroutes
