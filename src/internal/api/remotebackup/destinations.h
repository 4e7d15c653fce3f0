// The destination routes of the remote backup family: connecting a destination before a
// task is made on it (an SMB server, a peer console, a drive of this console, an rsync
// server, an object store or a cloud drive of a signed-in account), listing its folders
// level by level, making a bucket on an object store, and the region lists.
//
// A connection proves that the destination answers, then keeps what the later steps
// need under a remote id: a temporary remote configuration ("tmp-<seconds>-<hex>"), or,
// for rsync, a short-lived credential ("rsync-tmp-<uuid>", 30 minutes, memory only).
// Object-store secrets go into a backup account of the caller, never into the remote.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe.hpp>

#include "internal/api/remotebackup/remotebackup.h"
#include "pellix/error.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::remotebackup {

// The connect body. Keys match without regard to letter case.
struct ConnectRemoteServerReq {
  std::string Type;
  std::string User;
  std::string Password;
  std::string Host;
  std::int64_t Port = 0;
  std::string transport;
  std::string knavDeviceId;
  std::string knavDeviceName;
  std::string knavDeviceModel;
  std::string rootPath;
  std::string accountId;
  std::string accessKey;
  std::string secretKey;
  std::string regionId;
  // The declared rules: a type, a port of 0 to 65535, the peer's id and name for "knav",
  // a region for "wasabi".
  [[nodiscard]] pellix::Status Validate() const;
  // The fields each kind needs ("invalid request body: user is required for smb type").
  [[nodiscard]] pellix::Status ValidateKind() const;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"type"},
            .about = {{"port", "0 to 65535"}, {"regionId", "needed for \"wasabi\""},
                      {"knavDeviceId", "needed for \"knav\", with knavDeviceName"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ConnectRemoteServerReq, (),
                      (Type, User, Password, Host, Port, transport, knavDeviceId, knavDeviceName, knavDeviceModel,
                       rootPath, accountId, accessKey, secretKey, regionId))

struct CreateBucketReq {
  std::string name;
  std::string regionId;
  [[nodiscard]] pellix::Status Validate() const;
  static pellix::http::router::BodyRules Rules() { return {.required = {"name"}}; }
};
BOOST_DESCRIBE_STRUCT(CreateBucketReq, (), (name, regionId))

// A resource path as the listings take it: cleaned as a path from the destination's
// root ("." and ".." resolved, never above the root; repeated and trailing "/" dropped),
// without its leading "/". "/" and "" are both the root, "".
[[nodiscard]] std::string CleanResourcePath(std::string_view path);

// The module and the rest of an rsync path: the text before the first "/" and after it.
[[nodiscard]] std::pair<std::string, std::string> SplitRsyncPath(std::string_view path);

// "shared" or "personal" for the module comments a console's own rsync server writes
// ("tavix:shared", "tavix:personal:<user>"), empty otherwise.
[[nodiscard]] std::string RsyncModuleDriveType(std::string_view comment);

// Asks the object store whether a key pair may write and list files; kErrInsufficientAccess
// when either right is missing, "check b2 permission: status 401 Unauthorized" when the
// store refuses the keys.
[[nodiscard]] pellix::Status CheckB2Permission(const pellix::Context& ctx, const pellix::restclient::Client& api,
                                               std::string_view key_id, std::string_view application_key);

// The handlers by name: "connectRemoteBackupServer", "listRemoteBackupServerDir",
// "createRemoteBackupBucket", "getRemoteBackupRegionList".
[[nodiscard]] std::map<std::string_view, pellix::http::router::HandlerFunc> DestinationHandlers(
    std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::remotebackup
