// The one gate every drive request passes. A row of either route table that reaches a
// drive says so in its `drive` text, and the router puts the gate in front of its
// handler from that text: the caller must be a user whose account is not deactivated,
// and every drive the request names must be one the caller holds the row's right on,
// must not read locked (encrypted, its key not loaded: its folder is a bare cover that is
// never listed, read or written) and, for a write, must not be migrating to advanced
// ACLs (reads go on during a migration, as the ACL gate lets them). A row whose
// text does not parse stops the start; a drive the gate cannot resolve is refused.
//
// The text is a list of "<use>=<where>" words:
//   use    meta    the drive's record only: the caller is checked, the lock is not
//          read     its content: the view permission
//          write    content put into it: the upload permission
//          delete   content taken out of it: the delete permission
//   where  caller            no drive of its own (the caller alone)
//          mydrive           the caller's personal drive
//          shared:<var>      the shared drive named by a path variable
//          id:<var>          the drive whose id is a path variable
//          url:<var>         the drive of the web path in a path variable ("mydrive/a",
//                            "shared/Team/a", "trash/...", "drives/<id>/files/...")
//          search:<query>    the drive of a search location in a query parameter (a
//                            search over several drives names none)
//          body:<f>,<f>...   the drives of the web paths in JSON body fields ("A.B"
//                            descends, arrays are walked, names in any case)
//          bodyid:<f>,...    the drives whose ids are in JSON body fields
//          upload:<var>      the drive the upload of that id writes into
//          tus               the drive a new upload's metadata names ("shared-drive",
//                            else the caller's personal drive)
//   and "rights=handler" for a row whose handler asks the drives' roles itself, in its
//   own words, before anything else it refuses for: the gate then asks the caller, the
//   lock and the migration only.
//
//   "read=url:urlPath write=body:Destination"    a copy from one web path to another
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/routes/routes.h"
#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api {

enum class DriveUse { kMeta, kRead, kWrite, kDelete };

struct DriveLocator {
  enum class Kind { kCaller, kMyDrive, kShared, kID, kURL, kSearch, kBody, kBodyID, kUpload, kTus };
  DriveUse use = DriveUse::kMeta;
  Kind kind = Kind::kCaller;
  std::string name;                 // the variable or query parameter
  std::vector<std::string> fields;  // body fields, each "A.B.C"
};

struct DriveNaming {
  std::vector<DriveLocator> where;
  bool handler_asks_rights = false;
  // The strongest use of any locator: whether the row reads or writes content at all.
  [[nodiscard]] bool TouchesContent() const;
  [[nodiscard]] bool ReadsBody() const;
};

// How a row's `drive` text names its drive; nullopt for an empty text (a row that reaches no
// drive); a failure names the word it cannot read.
[[nodiscard]] pellix::Result<std::optional<DriveNaming>> ParseDriveNaming(std::string_view text);

// How a row of either table names its drive; a text that does not parse is a programming error
// of the table and throws std::logic_error naming the row.
[[nodiscard]] std::optional<DriveNaming> DriveNamingOf(const routes::LegacyRow& row);
[[nodiscard]] std::optional<DriveNaming> DriveNamingOf(const routes::TreeRow& row);

// The permission a use asks of the drive's roles (none for kMeta).
[[nodiscard]] std::optional<model::Permission> UsePermission(DriveUse use);

// A refusal, as both envelopes show it.
struct GateRefusal {
  int status = 403;
  std::string msg;   // the client's message
  std::string code;  // "" where the envelope derives it from the status
  pellix::Error cause;
};

// The caller as the router knows it.
struct GateCaller {
  std::string user_id;
  bool console_owner = false;
};

// What the gate reads of a request: the route's variables by name, and the request
// itself for its query, headers and body. A body the gate reads is put back for the
// handler.
struct GateRequest {
  std::function<std::string(std::string_view name)> var;
  pellix::http::Request* req = nullptr;
};

// Required: log, db, drives (Check, when the gate is made); the others say what their
// absence means.
struct DriveGateDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // Where the caller's row is read through; none: the database.
  std::shared_ptr<pellix::database::ReadCache> reads;
  // Whether a drive reads locked; absent: no drive is.
  std::function<pellix::Result<bool>(const pellix::Context&, std::string_view drive_id)> drive_locked;
  // Whether an advanced-ACL migration runs on a drive; absent: none does.
  std::function<pellix::Result<bool>(const pellix::Context&, std::string_view drive_id)> drive_migrating;
  // The file on disk an upload of that id writes into (an absolute drive file path);
  // nullopt for an upload that does not exist. Absent: the upload rows name no drive the
  // gate can resolve, and are refused.
  std::function<pellix::Result<std::optional<std::string>>(const pellix::Context&, const std::string& upload_id)>
      upload_target;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::DriveGateDeps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives)});
  }
};

class DriveGate {
 public:
  explicit DriveGate(DriveGateDeps deps);

  // The caller alone: a user of this console whose account is not deactivated.
  [[nodiscard]] pellix::Result<std::optional<GateRefusal>> CheckCaller(const pellix::Context& ctx,
                                                                      std::string_view user_id) const;
  // One drive for a use: the right (unless `role` is false: the row's own filters asked
  // the same question already), then the lock for content and the migration for writes.
  [[nodiscard]] pellix::Result<std::optional<GateRefusal>> CheckDrive(const pellix::Context& ctx, const GateCaller& caller,
                                                                     std::string_view drive_id, DriveUse use,
                                                                     bool role = true) const;
  // Whether the caller's roles on the drive (her own and her groups') give every one of
  // `permissions`: the question CheckDrive asks for a use, for a handler whose step needs
  // a permission more (an upload that may replace what is there needs delete too). False
  // for a drive that does not exist.
  [[nodiscard]] pellix::Result<bool> HasPermissions(const pellix::Context& ctx, const GateCaller& caller,
                                                    std::string_view drive_id,
                                                    std::span<const model::Permission> permissions) const;
  // A whole row: the caller, then every drive the request names. `role` as above.
  [[nodiscard]] pellix::Result<std::optional<GateRefusal>> CheckRow(const pellix::Context& ctx, const DriveNaming& naming,
                                                                   const GateCaller& caller, const GateRequest& r,
                                                                   bool role = true) const;

  // Whether the drive reads locked (false without the dependency).
  [[nodiscard]] pellix::Result<bool> Locked(const pellix::Context& ctx, std::string_view drive_id) const;

  // The user's account name, as the gate reads her row (kept while the access tables
  // report no change); nullopt when no user has that id.
  [[nodiscard]] pellix::Result<std::optional<std::string>> UserName(const pellix::Context& ctx,
                                                                    std::string_view user_id) const;
  // The read cache the gate reads the access tables through; null without one.
  [[nodiscard]] pellix::database::ReadCache* Reads() const { return deps_.reads.get(); }

 private:
  struct Named {
    std::string drive_id;
    DriveUse use;
  };
  // The caller's row as the gate read it (through `reads`): her account name and her
  // personal drive ("" for none).
  struct CallerRow {
    std::string username;
    std::string personal_drive;
  };
  pellix::Result<std::optional<GateRefusal>> CallerOf(const pellix::Context& ctx, std::string_view user_id,
                                                      CallerRow& row) const;
  // The drives a request names, or a refusal for what names none it can resolve.
  pellix::Result<std::optional<GateRefusal>> Resolve(const pellix::Context& ctx, const DriveNaming& naming,
                                                     const GateCaller& caller, const CallerRow& row,
                                                     const GateRequest& r, std::vector<Named>& out) const;
  pellix::Result<std::optional<GateRefusal>> WebPath(const pellix::Context& ctx, const std::string& username,
                                                     std::string_view path, DriveUse use, std::vector<Named>& out) const;

  DriveGateDeps deps_;
};

}  // namespace tavix::api
