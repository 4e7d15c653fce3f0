// The framework's built-in routes of the internal server: what the console's core
// service and local tools ask of every application (manifest, status, devices, support
// dump, backup export and import, cloud direct messages, storage clean, health check).
// Only local, unforwarded callers without a user are served; folders named in requests
// must lie under the exchange root.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/internal/backup/backup.h"
#include "brevane/internal/cloudapi/cloudapi.h"
#include "brevane/internal/service/http/server.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace brevane::core {

namespace json = boost::json;
using pellix::http::router::Context;

class StorageCleanService {
 public:
  virtual ~StorageCleanService() = default;
  [[nodiscard]] virtual pellix::Status StorageClean() = 0;
};

// Required: manifest, status, backup and cloud (Check, when the routes are made); the
// others say what their absence means.
struct TavcoreDeps {
  std::function<json::value()> manifest;  // the application's manifest
  std::function<json::value()> status;    // the readiness status
  // The console's devices; none known when unset.
  std::function<pellix::Result<json::array>()> devices;
  std::shared_ptr<backup::Manager> backup;  // the configuration export and import
  std::shared_ptr<cloudapi::Manager> cloud;  // the cloud's direct messages
  // Folders taken from requests must lie beneath this one; empty: the working folder.
  std::string exchange_root;
  // The console's storage summary as rendered (none before the first) and whether the
  // storage is ready; unset: none and not ready.
  std::function<std::optional<json::object>()> storage;
  std::function<bool()> storage_ready;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("core::TavcoreDeps",
                                  {PX_MEMBER(manifest), PX_MEMBER(status), PX_MEMBER(backup), PX_MEMBER(cloud)});
  }
};

// The rows the framework serves under "/api": method, path and handler name.
struct TavcoreRow {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
};
const std::vector<TavcoreRow>& TavcoreRows();

// The body of a configuration export: the folder (beneath the exchange root) that
// receives it, and whether the drives' data goes with the configuration.
struct BackupBody {
  std::string dir;
  bool withFullData = false;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"dir"},
            .about = {{"dir", "an existing folder beneath the exchange root; the export is written into it"},
                      {"withFullData", "also copy the drives' data"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupBody, (), (dir, withFullData))

// The body of a support dump: the folder (beneath the exchange root) the files are
// copied into.
struct SupportDumpRequest {
  std::string Dir;
  pellix::Status Validate() const {
    if (pellix::http::router::IsBlank(Dir)) {
      return pellix::Failf("Key: 'Dir' Error:Field validation for 'Dir' failed on the 'required' tag");
    }
    return pellix::Ok();
  }
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"dir"},
            .about = {{"dir", "an existing folder beneath the exchange root; the support files are copied into it; "
                              "missing or blank: 400"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SupportDumpRequest, (), (Dir))

// The body of a configuration import: the folder an export was written into.
struct RestoreBody {
  std::string dir;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"dir"}, .about = {{"dir", "the folder of an earlier export, beneath the exchange root"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestoreBody, (), (dir))

class TavcoreAPI : public std::enable_shared_from_this<TavcoreAPI> {
 public:
  TavcoreAPI(pellix::logger::LoggerPtr log, TavcoreDeps deps);

  // Label -> paths copied into each support dump under a folder of that label.
  void SetSupportFiles(std::map<std::string, std::vector<std::string>> files);
  void AddSupportBeforeHook(std::function<pellix::Status()> hook);
  // The handler fills the request's folder, given as a descriptor opened beneath the
  // exchange root; it creates everything relative to it (pellix/fileio/beneath.h).
  void SetSupportFileHandler(std::function<pellix::Status(int dir_fd)> handler);
  void SetStorageCleanService(std::shared_ptr<StorageCleanService> service);

  // Registers the routes on the internal server, under "/api"; the routes keep the API alive.
  void Register(service::http::Server& internal);

  void GetStatus(Context& c);
  void GetManifest(Context& c);
  void GetDevices(Context& c);
  void GetSupportDumps(Context& c);
  void Backup(Context& c);
  void Restore(Context& c);
  void CloudDM(Context& c);
  void StorageClean(Context& c);
  void GetHealthStatus(Context& c);
  void GetStorage(Context& c);
  void GetStorageState(Context& c);

 private:
  // The folder of a request, opened once beneath the exchange root with no link on the way.
  [[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> OpenRequestDir(const std::string& dir) const;
  // The opened folder of a backup or restore request; answers the request when it fails.
  std::optional<pellix::fileio::UniqueFd> ExistingDir(Context& c, const std::string& requested);
  // Copies a file, or the regular files of a folder, into the open folder `target`.
  void CopyInto(int target, const std::string& path);
  // Serves only loopback callers that are neither forwarded nor acting for a user.
  pellix::http::router::HandlerFunc Guarded(void (TavcoreAPI::*handler)(Context&));

  pellix::logger::LoggerPtr log_;
  TavcoreDeps deps_;
  std::map<std::string, std::vector<std::string>> support_files_;
  std::vector<std::function<pellix::Status()>> support_before_hooks_;
  std::function<pellix::Status(int)> support_file_handler_;
  std::shared_ptr<StorageCleanService> storage_clean_;
};

// "dir/a.txt" -> "dir/a (1).txt", "dir/a (2).txt", … until the lower-case name is unused.
std::string AddVersionSuffix(const std::set<std::string>& used, const std::string& destination);

// Whether a user agent announces the console's operating system ("Tavix-OS/<version>").
bool IsConsoleUserAgent(std::string_view user_agent);

}  // namespace brevane::core
