// The bodies of the task create and change routes: their declared constraints and own
// checks, the remote type a request stands for, and how a request becomes a task record
// or a task update; the checks of rsync source folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value_to.hpp>

#include "internal/api/snapshots/checks.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/error.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::remotebackup {

// A remote named by a prepared configuration's id, or by type for "local" and "xqs".
struct RemoteReq {
  std::string Id;
  std::string Type;
  [[nodiscard]] pellix::Status Validate() const;        // declared: a given id is not blank
  [[nodiscard]] pellix::Status ValidateRemote() const;  // id or type, never both
  [[nodiscard]] bool Blank() const { return Id.empty() && Type.empty(); }
};
BOOST_DESCRIBE_STRUCT(RemoteReq, (), (Id, Type))
// Decoded member by member, keys matched without regard to letter case.
RemoteReq tag_invoke(const boost::json::value_to_tag<RemoteReq>&, const boost::json::value& v);

// The type that counts: the given type, "rsync" for held rsync credentials, else empty.
[[nodiscard]] std::string EffectiveType(const RemoteReq& remote);

struct CreateTaskReq {
  std::optional<std::string> Name;
  std::optional<snapshots::ScheduleReq> Schedule;
  RemoteReq Remote;
  bool KeepDestinationData = false;
  std::optional<std::vector<std::string>> SourceDirs;
  std::string DestinationDir;
  std::optional<std::int64_t> BwLimit;
  bool VerifyChecksum = false;
  [[nodiscard]] pellix::Status Validate() const;  // the declared constraints
  [[nodiscard]] pellix::Status ValidateRequest() const;
  [[nodiscard]] model::RemoteBackupTask ToTask(const model::Uuid& caller) const;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"name", "schedule", "remote", "sourceDirs"},
            .about = {{"remote", "the destination: \"id\" of a connected one, or \"type\" \"local\" or the cloud's"},
                      {"sourceDirs", "at least one folder to back up"},
                      {"destinationDir", "needed unless the destination is the cloud"},
                      {"bwLimit", "0 to 2147483647"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreateTaskReq, (),
                      (Name, Schedule, Remote, KeepDestinationData, SourceDirs, DestinationDir, BwLimit, VerifyChecksum))

struct PatchTaskReq {
  std::optional<std::string> Name;
  std::optional<snapshots::ScheduleReq> Schedule;
  std::optional<RemoteReq> Remote;
  std::optional<bool> KeepDestinationData;
  std::optional<std::vector<std::string>> SourceDirs;
  std::optional<std::string> DestinationDir;
  std::optional<bool> DestinationDirRenameSkipped;
  std::optional<std::int64_t> BwLimit;
  std::optional<bool> VerifyChecksum;
  [[nodiscard]] pellix::Status Validate() const;  // the declared constraints
  [[nodiscard]] pellix::Status ValidateRequest() const;
  [[nodiscard]] pellix::Status ValidateDestinationDir(std::string_view current_type) const;
  [[nodiscard]] tavix::remotebackup::RemoteBackupTaskUpdate ToTaskUpdate(std::string_view current_type) const;
};
BOOST_DESCRIBE_STRUCT(PatchTaskReq, (),
                      (Name, Schedule, Remote, KeepDestinationData, SourceDirs, DestinationDir,
                       DestinationDirRenameSkipped, BwLimit, VerifyChecksum))

// Drops one leading "/" of each entry and refuses empty entries, ".." segments and
// characters outside letters, numbers, other symbols and " _.+/-()'$".
[[nodiscard]] pellix::Status NormalizeRsyncSourceDirs(std::vector<std::string>& dirs);

// A change of many tasks at once.
struct BatchReq {
  std::string Action;
  std::optional<std::vector<std::string>> Tasks;
  [[nodiscard]] pellix::Status Validate() const {
    if (pellix::http::router::IsBlank(Action)) return pellix::Failf("action is required");
    if (!Tasks || Tasks->empty()) return pellix::Failf("tasks must hold at least one id");
    return pellix::Ok();
  }
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"action", "tasks"},
            .allowed = {{"action", {"pause", "resume", "delete"}}},
            .about = {{"action", "what happens to every task named"}, {"tasks", "the tasks' ids (UUIDs), at least one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BatchReq, (), (Action, Tasks))

}  // namespace tavix::api::remotebackup
