#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/caller.h"
#include "internal/api/encryption/auth_answers.h"
#include "internal/api/encryption/checks.h"
#include "internal/api/encryption/encryption.h"
#include "internal/api/encryption/requests.h"
#include "internal/api/encryption/errors.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/storage/errors.h"
#include "internal/strchecker/strchecker.h"
#include "internal/utils/lookups.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/servecontent.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::encryption {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace keys = tavix::encryption::storage;
using pellix::http::router::Context;

// Request bodies. Member names match without regard to letter case.

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A name as a header may carry it: control characters (line breaks among them) dropped.
std::string WithoutControls(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (!IsControl(c)) out += c;
  }
  return out;
}

// A name to go between the quotes of a header parameter: control characters dropped,
// quotes and backslashes escaped.
std::string QuotedFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (IsControl(c)) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Drives {
  std::vector<model::Uuid> profiles;
  std::vector<model::Uuid> shared;
  [[nodiscard]] std::vector<std::string> ProfileTexts() const { return Texts(profiles); }
  [[nodiscard]] std::vector<std::string> SharedTexts() const { return Texts(shared); }
  static std::vector<std::string> Texts(const std::vector<model::Uuid>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(tvorm::ToString(id));
    return out;
  }
};

pellix::Result<std::vector<model::Uuid>> ParseIDs(const std::optional<std::vector<std::string>>& texts) {
  std::vector<model::Uuid> out;
  if (!texts) return out;
  for (const auto& t : *texts) {
    auto id = tvorm::ParseUuid(t);
    if (!id) return pellix::Failf("invalid UUID {:?}", t);
    out.push_back(*id);
  }
  return out;
}

void SingleData(Context& c, json::value data) { c.JSON(200, resp::NewSingleArbitraryResponse(std::move(data))); }

void CollectionData(Context& c, json::array items) {
  auto body = resp::NewCollectionArbitraryResponse(std::move(items));
  const auto n = static_cast<std::uint32_t>(body.data.as_array().size());
  body.SetPaging(0, 0, n);
  c.JSON(200, std::move(body));
}

// A record's brief (or detail, the same) form as the single envelope's data.
template <typename T>
void SingleOf(Context& c, const T& record) {
  auto v = record.ToBrief();
  if (!v) return c.InternalError(v.error());
  SingleData(c, std::move(*v));
}

class Handlers {
 public:
  explicit Handlers(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // ---- password, key and token ----

  void SetupPassword(Context& c) const {
    constexpr std::string_view kName = "setupPassword";
    auto begun = Begin(c, kName, "setup encryption password, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    auto user = Owner(c, kName, caller);
    if (!user) return;
    auto req = BindPassword(c);
    if (!req) return;
    if (auto st = d_->manager->SetupPassword(c.Req.ctx, pool, req->Password); !st) {
      return Failed(c, st.error(), "failed to setup drive password: {}");
    }
    c.Ok();
  }

  void GetPasswordInfo(Context& c) const {
    constexpr std::string_view kName = "getPasswordInfo";
    auto begun = Begin(c, kName, "get encryption password info, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    if (!Manager(c, kName, caller)) return;
    auto set = d_->manager->IsPasswordSet(c.Req.ctx, pool);
    if (!set) return Failed(c, set.error(), "failed to check drive password state: {}");
    SingleData(c, json::object{{"set", *set}});
  }

  void GetAllPasswordInfo(Context& c) const {
    constexpr std::string_view kName = "getAllPasswordInfo";
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get all encryption password info, userID: {}", caller->unique_id);
    if (!Manager(c, kName, *caller)) return;
    auto all = d_->manager->GetAllPasswordInfo(c.Req.ctx);
    if (!all) return Failed(c, all.error(), "failed to get all password info: {}");
    json::array items;
    for (const auto& p : *all) items.push_back(model::PasswordInfoObject(p.storage_pool_id, p.set));
    CollectionData(c, std::move(items));
  }

  void UpdatePassword(Context& c) const {
    constexpr std::string_view kName = "updatePassword";
    auto begun = Begin(c, kName, "update encryption passowrd, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    auto user = Owner(c, kName, caller);
    if (!user || !WormPool(c, kName, pool) || !Token(c, kName, caller, pool)) return;
    auto req = BindPassword(c);
    if (!req) return;
    if (auto st = d_->manager->UpdatePassword(c.Req.ctx, user->ToTavosUser(), pool, req->Password); !st) {
      return Failed(c, st.error(), "failed to update drive password: {}");
    }
    c.Accepted();
  }

  void DeletePassword(Context& c) const {
    constexpr std::string_view kName = "deletePassword";
    auto begun = Begin(c, kName, "delete encryption passowrd, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    auto user = Owner(c, kName, caller);
    if (!user || !WormPool(c, kName, pool) || !Token(c, kName, caller, pool)) return;
    if (auto st = d_->manager->DeletePassword(c.Req.ctx, user->ToTavosUser(), pool); !st) {
      return Failed(c, st.error(), "failed to delete drive password: {}");
    }
    c.Accepted();
  }

  void DownloadKey(Context& c) const {
    constexpr std::string_view kName = "downloadKey";
    auto begun = Begin(c, kName, "download encryption key, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    if (!Owner(c, kName, caller) || !Token(c, kName, caller, pool)) return;
    auto key = d_->manager->GetEncryptionKey(pool);
    if (!key) return Failed(c, key.error(), "failed to get encryption key: {}");
    auto number = PoolNumber(pool);
    if (!number) return Failed(c, number.error(), "failed to get storage pool: {}");
    const std::string name =
        fmt::format("{} Pool {} Encryption.txt", d_->console_name ? d_->console_name() : std::string(), *number);
    pellix::http::Headers headers;
    // Unquoted, as the clients expect it; line breaks never reach the header.
    headers.Set("Content-Disposition", "attachment; filename=" + WithoutControls(name));
    headers.Set("Content-Type", "text/plain");
    headers.Set("Cache-Control", "private");
    headers.Set("X-Accel-Buffering", "no");
    c.Raw(200, headers, *key);
  }

  void Auth(Context& c) const {
    constexpr std::string_view kName = "auth";
    auto begun = Begin(c, kName, "auth encryption, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    if (!Manager(c, kName, caller)) return;
    AuthEncryptionReq req;
    if (!Bind(c, req)) return;
    if (req.Password.empty() && req.EncryptionKey.empty()) {
      return Invalid(c, pellix::Error("either the password or the key must be set"));
    }
    pellix::Result<std::string> token = std::string();
    if (!req.Password.empty()) {
      token = d_->manager->AuthByPassword(pool, req.Password);
      if (!token) return Failed(c, token.error(), "failed to auth encryption by password: {}");
    } else {
      token = d_->manager->AuthByEncryptionKey(pool, req.EncryptionKey);
      if (!token) return Failed(c, token.error(), "failed to auth encryption by encryption key: {}");
    }
    SingleData(c, pellix::http::router::ToAnswer(EncryptionTokenAnswer{*token}));
  }

  // ---- drives ----

  enum class DriveOp { kEncrypt, kDecrypt, kClearErrors };

  void DriveRequest(Context& c, DriveOp op) const {
    const std::string_view name = op == DriveOp::kEncrypt   ? "encryptDrives"
                                  : op == DriveOp::kDecrypt ? "decryptDrives"
                                                            : "clearDriveEncryptionErrors";
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    if (op == DriveOp::kEncrypt) {
      log_.Info("encrypt drives, userID: {}", caller->unique_id);
    } else if (op == DriveOp::kDecrypt) {
      log_.Info("decrypt drives, userID: {}", caller->unique_id);
    } else {
      log_.Info("clear drive encryption errors, userID: {}", caller->unique_id);
    }
    auto user = Owner(c, name, *caller);
    if (!user) return;
    auto drives = BindDrives(c);
    if (!drives) return;
    auto& db = *d_->db;
    if (op == DriveOp::kEncrypt) {
      if (auto st = CheckNFSBlocksEncryption(c.Req.ctx, db, drives->shared); !st) {
        log_.Warn("encryptionAPI.encryptDrives: NFS pre-flight: {}", st.error());
        return SendEncryptionError(c, st.error());
      }
    }
    if (op != DriveOp::kClearErrors) {
      const auto& refusal = op == DriveOp::kEncrypt ? kErrWormEncryptNotAllowed : kErrWormDecryptNotAllowed;
      if (auto st = CheckWormBlocksSecurityChange(c.Req.ctx, db, drives->shared, refusal); !st) {
        log_.Warn("encryptionAPI.{}: WORM pre-flight for drives {}: {}", name, drives->SharedTexts(), st.error());
        return SendEncryptionError(c, st.error());
      }
    }
    auto pool = PoolOfDrives(c.Req.ctx, *drives);
    if (!pool) {
      log_.Warn("failed to get storage pool ID: {}", pool.error());
      return SendEncryptionError(c, pool.error());
    }
    if (!Token(c, name, *caller, *pool)) return;
    const auto tavos = user->ToTavosUser();
    auto& m = *d_->manager;
    switch (op) {
      case DriveOp::kEncrypt:
        if (auto st = m.EncryptDrives(c.Req.ctx, tavos, *pool, drives->ProfileTexts(), drives->SharedTexts()); !st) {
          return Failed(c, st.error(), "failed to encrypt drives: {}");
        }
        return c.Accepted();
      case DriveOp::kDecrypt:
        if (auto st = m.DecryptDrives(c.Req.ctx, tavos, *pool, drives->ProfileTexts(), drives->SharedTexts()); !st) {
          return Failed(c, st.error(), "failed to decrypt drives: {}");
        }
        return c.Accepted();
      case DriveOp::kClearErrors:
        if (auto st = m.ClearDriveEncryptionErrors(c.Req.ctx, tavos, *pool, drives->ProfileTexts(), drives->SharedTexts());
            !st) {
          return Failed(c, st.error(), "failed to clear drive encryption errors: {}");
        }
        return c.Ok();
    }
  }

  void GetStorageEncryption(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get storage encryption, userID: {}", caller->unique_id);
    if (!Manager(c, "getStorageEncryption", *caller)) return;
    const auto params = ParamsOf(c.Req);
    auto it = params.find("flush");
    const bool flush = it != params.end() && it->second == "true";
    auto all = d_->manager->GetStorageEncryption(c.Req.ctx, flush);
    if (!all) return Failed(c, all.error(), "failed to get storage encryption: {}");
    SingleOf(c, *all);
  }

  void GetMydriveEncryption(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get mydrive encryption, userID: {}", caller->unique_id);
    auto username = UserName(c, *caller);
    if (!username) return;
    auto ph = drivepath::NewPathHelperFromMyDrive(*username, "");
    if (!ph) {
      SendEncryptionError(c, ph.error());
      return api::LogAnswered(log_, c.Resp, "failed to get mydrive path helper: {}", ph.error());
    }
    const std::string key = drivepath::FilePathToURLPath(ph->FilePath());
    auto result = d_->manager->QueryStorageEncryption(c.Req.ctx, {{key, *ph}});
    if (!result) {
      SendEncryptionError(c, result.error());
      return api::LogAnswered(log_, c.Resp, "failed to query mydrive encryption: {}", result.error());
    }
    json::value data = nullptr;
    if (auto it = result->personal.find(key); it != result->personal.end() && it->second) {
      data = json::value_from(*it->second);
    }
    SingleData(c, std::move(data));
  }

  void QueryStorageEncryption(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("query storage encryption, userID: {}", caller->unique_id);
    if (!Manager(c, "queryStorageEncryption", *caller)) return;
    QueryStorageEncryptionReq req;
    if (!Bind(c, req)) return;
    auto username = UserName(c, *caller);
    if (!username) return;
    auto paths = URLPathPHMap(*username, req.URLPaths.value_or(std::vector<std::string>{}));
    if (!paths) {
      SendEncryptionError(c, paths.error());
      return api::LogAnswered(log_, c.Resp, "failed to get path helpers: {}", paths.error());
    }
    auto result = d_->manager->QueryStorageEncryption(c.Req.ctx, *paths);
    if (!result) {
      SendEncryptionError(c, result.error());
      return api::LogAnswered(log_, c.Resp, "failed to query storage encryption, err: {}", result.error());
    }
    SingleOf(c, *result);
  }

  void PostTimeEstimation(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("post encryption/decryption time estimation, userID: {}", caller->unique_id);
    if (!Owner(c, "postTimeEstimation", *caller)) return;
    TimeEstimationBody body;
    if (!Bind(c, body)) return;
    auto profiles = ParseIDs(body.StorageProfileIds);
    auto shared = profiles ? ParseIDs(body.SharedDriveIds) : pellix::Result<std::vector<model::Uuid>>(profiles);
    auto tasks = shared ? ParseIDs(body.M365TaskIds) : pellix::Result<std::vector<model::Uuid>>(shared);
    if (!tasks) return BindFailed(c, tasks.error());
    if (profiles->empty() && shared->empty() && tasks->empty()) {
      return Invalid(c, pellix::Error("missing storage profile IDs, shared drive IDs, and m365 task IDs"));
    }
    auto eta = d_->manager->GetEstimationTime(c.Req.ctx, Drives::Texts(*profiles), Drives::Texts(*shared));
    if (!eta) return Failed(c, eta.error(), "failed to get encryption/decryption time: {}");
    std::chrono::nanoseconds total = *eta;
    if (!tasks->empty()) {
      auto bytes = M365Bytes(c.Req.ctx, *tasks);
      if (!bytes) return Failed(c, bytes.error(), "failed to compute m365 task usage: {}");
      const double gib = static_cast<double>(*bytes) / static_cast<double>(std::int64_t{1} << 30);
      total += std::chrono::seconds(static_cast<std::int64_t>(std::trunc(gib * 30.0)));
    }
    // Whole seconds, a started second counted.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(total);
    SingleData(c, json::object{{"eta", secs.count()}});
  }

  // ---- pool locks ----

  void GetLockInfo(Context& c) const {
    auto begun = Begin(c, "getLockInfo", "get lock info, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    SingleData(c, json::object{{"locked", !d_->manager->IsStoragePoolUnlocked(pool)}});
  }

  void GetAllLockInfo(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get all lock info, userID: {}", caller->unique_id);
    auto all = d_->manager->GetAllLockInfo(c.Req.ctx);
    if (!all) return Failed(c, all.error(), "failed to get all lock info: {}");
    json::array items;
    for (const auto& p : *all) items.push_back(model::LockInfoObject(p.storage_pool_id, p.locked));
    CollectionData(c, std::move(items));
  }

  void Unlock(Context& c) const {
    constexpr std::string_view kName = "unlock";
    auto begun = Begin(c, kName, "unlock storage pool, userID: {}, storagePoolID: {}");
    if (!begun) return;
    auto& [caller, pool] = *begun;
    if (!Manager(c, kName, caller) || !Token(c, kName, caller, pool)) return;
    auto tavos = d_->identity_user ? d_->identity_user(caller.unique_id)
                                   : pellix::Result<model::TavosUser>(pellix::Failf("identity service unavailable"));
    if (!tavos) return Failed(c, tavos.error(), "failed to get tavos user: {}");
    if (auto st = d_->manager->UnlockStoragePool(*tavos, pool); !st) {
      return Failed(c, st.error(), "failed to unlock storage pool: {}");
    }
    c.Ok();
  }

  // ---- error lists ----

  void DownloadErrList(Context& c, bool personal) const {
    const std::string_view name = personal ? "downloadPDEncryptionErrList" : "downloadSDEncryptionErrList";
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    const std::string id_text = c.Req.vars[personal ? "storageProfileId" : "sharedDriveId"];
    if (personal) {
      log_.Info("download personal drive {} encryption err list, userID: {}", id_text, caller->unique_id);
    } else {
      log_.Info("download shared drive {} encryption err list, userID: {}", id_text, caller->unique_id);
    }
    if (!Owner(c, name, *caller)) return;
    auto id = tvorm::ParseUuid(id_text);
    if (!id) return SendEncryptionError(c, pellix::Error(kInvalidValue));
    auto& db = *d_->db;
    auto pool = personal ? utils::GetStoragePoolIDByStorageProfileID(c.Req.ctx, db, *id)
                         : utils::GetStoragePoolIDBySharedDriveID(c.Req.ctx, db, *id);
    if (!pool) {
      if (personal) {
        log_.Error("encryptionAPI.downloadPDEncryptionErrList: failed to get pool ID by storage profile id {}: {}", id_text,
                   pool.error());
      } else {
        log_.Error("encryptionAPI.downloadSDEncryptionErrList: failed to get pool ID by shared drive id {}: {}", id_text,
                   pool.error());
      }
      return SendEncryptionError(c, pellix::Error(kErrInternal));
    }
    auto number = PoolNumber(*pool);
    if (!number) {
      SendEncryptionError(c, number.error());
      return api::LogAnswered(log_, c.Resp, "encryptionAPI.{}: failed to get storage pool: {}", name, number.error());
    }
    if (!Token(c, name, *caller, *pool)) return;
    std::string drive_name;
    if (personal) {
      auto owner = utils::GetUserIDByStorageProfileID(c.Req.ctx, db, *id);
      if (!owner) {
        log_.Warn("encryptionAPI.downloadPDEncryptionErrList: failed to get target user ID by storage profile ID {}: {}",
                  id_text, owner.error());
        return SendEncryptionError(c, pellix::Error(kErrInternal));
      }
      auto user = d_->identity_user ? d_->identity_user(tvorm::ToString(*owner))
                                    : pellix::Result<model::TavosUser>(pellix::Failf("identity service unavailable"));
      if (!user) {
        SendEncryptionError(c, user.error());
        return api::LogAnswered(log_, c.Resp, "encryptionAPI.downloadPDEncryptionErrList: get zulmgo user err: {}", user.error());
      }
      drive_name = user->Name() + "'s Drive";
    } else {
      auto row = db.QueryRow(c.Req.ctx, "SELECT name FROM shared_drives WHERE id = $1::uuid", id_text);
      auto text = row && *row ? (**row)[0].String() : pellix::Result<std::string>(pellix::Fail(
                                                         row ? pellix::Error(kNotFound) : row.error()));
      if (!text) {
        log_.Warn("encryptionAPI.downloadSDEncryptionErrList: failed to get shared drive {}: {}", id_text, text.error());
        return SendEncryptionError(c, pellix::Error(kErrInternal));
      }
      drive_name = *text;
    }
    // Opened first, never through a link; the size and time served are the open file's,
    // so a list rewritten meanwhile is served whole, in one version or the other.
    const std::string path = d_->manager->GetDriveEncryptionErrListPath(*pool, id_text);
    auto opened = OpenErrList(path);
    if (!opened) {
      SendEncryptionError(c, pellix::Error(kErrInternal));
      return api::LogAnswered(log_, c.Resp, "encryptionAPI.{}: failed to open file: {}", name, opened.error());
    }
    const pellix::fileio::UniqueFd fd = std::move(*opened);
    struct stat st {};
    const bool stated = ::fstat(fd.get(), &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
      log_.Error("encryptionAPI.{}: failed to stat file: {}", name,
                 stated ? fmt::format("{} is not a regular file", path)
                        : fmt::format("fstat {}: {}", path, std::strerror(errno)));
      return SendEncryptionError(c, pellix::Error(kErrInternal));
    }
    const std::string download = fmt::format("Storage pool {}_{}_item name too long list.log", *number, drive_name);
    auto& h = c.Resp.Header();
    h.Set("Content-Disposition", "attachment; filename=\"" + QuotedFileName(download) + "\"");
    h.Set("Content-Type", "text/plain");
    h.Set("Cache-Control", "private");
    h.Set("X-Accel-Buffering", "no");
    const auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    pellix::http::ServeContent(c.Resp, c.Req, download, modtime, fd.get(), static_cast<std::uint64_t>(st.st_size));
  }

 private:
  // ---- the shared request steps ----

  // The pool of the request: "poolId" of the path or the query, else the lowest pool.
  pellix::Result<std::string> PoolOf(Context& c) const {
    const auto params = ParamsOf(c.Req);
    if (auto it = params.find("poolId"); it != params.end() && !it->second.empty()) return it->second;
    if (!d_->min_pool_id) return pellix::Fail(pellix::Wrap(pellix::Error("no storage pool"), "get min pool ID"));
    auto min = d_->min_pool_id();
    if (!min) return pellix::Fail(pellix::Wrap(min.error(), "get min pool ID"));
    return *min;
  }

  // Steps C, P and L: the caller, the pool and the handler's info line (written before
  // the pool's failure is looked at); nullopt once answered.
  struct Begun {
    AuthUser caller;
    std::string pool;
  };
  std::optional<Begun> Begin(Context& c, std::string_view name,
                             fmt::format_string<const std::string&, const std::string&> line) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return std::nullopt;
    auto pool = PoolOf(c);
    const std::string pool_text = pool ? *pool : std::string();
    log_.Info("{}", fmt::format(line, std::as_const(caller->unique_id), pool_text));
    if (!pool) {
      SendEncryptionError(c, pool.error());
      api::LogAnswered(log_, c.Resp, "encryptionAPI.{}: {}", name, pool.error());
      return std::nullopt;
    }
    return Begun{std::move(*caller), std::move(*pool)};
  }

  std::optional<model::User> Owner(Context& c, std::string_view name, const AuthUser& caller) const {
    auto user = d_->user_details ? d_->user_details(c.Req.ctx, caller.id)
                                 : pellix::Result<model::User>(pellix::Failf("no user directory"));
    if (!user) {
      if (pellix::Is(user.error(), kAccessProhibited)) {
        log_.Warn("encryptionAPI.{}: get user details err: {}", name, user.error());
      } else {
        log_.Error("encryptionAPI.{}: get user details err: {}", name, user.error());
      }
      SendEncryptionError(c, user.error());
      return std::nullopt;
    }
    // The owner as the console's sign-in resolved the caller, or as the identity service's
    // roles merged into the drive user say.
    if (!caller.is_owner && !user->is_owner) {
      log_.Warn("encryptionAPI.{} is restricted to owner only", name);
      SendEncryptionError(c, pellix::Error(kOwnerOnly));
      return std::nullopt;
    }
    return std::move(*user);
  }

  bool Manager(Context& c, std::string_view name, const AuthUser& caller) const {
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller.unique_id);
    if (!manager) {
      SendEncryptionError(c, manager.error());
      api::LogAnswered(log_, c.Resp, "encryptionAPI.{}: check manager err: {}", name, manager.error());
      return false;
    }
    if (!*manager) {
      log_.Warn("encryptionAPI.{} is restricted to system managers only", name);
      SendEncryptionError(c, pellix::Error(kManagerOnly));
      return false;
    }
    return true;
  }

  bool WormPool(Context& c, std::string_view name, const std::string& pool) const {
    if (auto st = CheckWormBlocksPasswordChange(c.Req.ctx, *d_->db, pool); !st) {
      log_.Warn("encryptionAPI.{}: WORM pre-flight for pool {}: {}", name, pool, st.error());
      SendEncryptionError(c, st.error());
      return false;
    }
    return true;
  }

  bool Token(Context& c, std::string_view name, const AuthUser& caller, const std::string& pool) const {
    const std::string token = TokenOfHeader(c.Req.headers.Get("Authorization"));
    if (token.empty()) {
      log_.Warn("encryptionAPI.{}: missing encryption token", name);
      SendEncryptionError(c, pellix::Error(kErrInvalidEncryptionToken));
      return false;
    }
    if (auto st = d_->manager->VerifyAuth(pool, token); !st) {
      log_.Warn("encryptionAPI.{}: user {} using invalid token err: {}", name, caller.unique_id, st.error());
      SendEncryptionError(c, st.error());
      return false;
    }
    return true;
  }

  void BindFailed(Context& c, const pellix::Error& err) const {
    log_.Warn("failed to bind request body: {}", err);
    SendEncryptionError(c, pellix::Error(kInvalidRequestBody));
  }

  void Invalid(Context& c, const pellix::Error& err) const {
    log_.Warn("invalid request body: {}", err);
    SendEncryptionError(c, pellix::Wrap(err, kInvalidRequestBody, "invalid request body"));
  }

  template <typename T>
  bool Bind(Context& c, T& req) const {
    if (auto st = c.BindBody(req); !st) {
      BindFailed(c, st.error());
      return false;
    }
    return true;
  }

  // The new password: the body, then the password rule.
  std::optional<DrivePasswordReq> BindPassword(Context& c) const {
    DrivePasswordReq req;
    if (!Bind(c, req)) return std::nullopt;
    auto rule = CheckPassword(req.Password);
    if (!rule) {
      Invalid(c, rule.error());
      return std::nullopt;
    }
    return req;
  }

  pellix::Status CheckPassword(const std::string& password) const {
    if (!d_->checkers) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(auto checker, d_->checkers->Get(strchecker::kUserPassword));
    PX_ASSIGN_OR_RETURN(bool ok, checker->Check(password));
    if (!ok) return pellix::Fail(kErrInvalidPassword);
    return pellix::Ok();
  }

  // The drives of a body; nullopt once answered.
  std::optional<Drives> BindDrives(Context& c) const {
    DriveEncryptionBody body;
    if (!Bind(c, body)) return std::nullopt;
    auto profiles = ParseIDs(body.StorageProfileIds);
    auto shared = profiles ? ParseIDs(body.SharedDriveIds) : pellix::Result<std::vector<model::Uuid>>(profiles);
    if (!shared) {
      BindFailed(c, shared.error());
      return std::nullopt;
    }
    if (profiles->empty() && shared->empty()) {
      Invalid(c, pellix::Error("missing storage profile IDs and shared drive IDs"));
      return std::nullopt;
    }
    return Drives{std::move(*profiles), std::move(*shared)};
  }

  pellix::Result<std::string> PoolOfDrives(const pellix::Context& ctx, const Drives& drives) const {
    PX_ASSIGN_OR_RETURN(auto pools, utils::GetStoragePoolIDs(ctx, *d_->db, drives.profiles, drives.shared));
    if (pools.empty()) return pellix::Fail(kErrInvalidDrive);
    if (pools.size() > 1) return pellix::Fail(kErrAcrossStoragePool);
    return pools.front();
  }

  pellix::Result<int> PoolNumber(const std::string& pool) const {
    if (!d_->pool_number) return pellix::Failf("storage pool {} not found", pool);
    return d_->pool_number(pool);
  }

  // A drive's error list lies in the list folder of its pool's service directory; both
  // are opened beneath that directory, so a link in place of either is refused.
  static pellix::Result<pellix::fileio::UniqueFd> OpenErrList(const std::string& path) {
    const std::filesystem::path list(path);
    if (path.empty() || !list.has_parent_path()) return pellix::Failf("no error list");
    const std::filesystem::path folder = list.parent_path();
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(folder.parent_path().string()));
    return pellix::fileio::OpenBeneath(root.get(), (folder.filename() / list.filename()).string(), O_RDONLY,
                                       pellix::fileio::Links::kNone);
  }

  // The caller's user name; nullopt once answered.
  std::optional<std::string> UserName(Context& c, const AuthUser& caller) const {
    auto name = UserNameByID(c.Req.ctx, *d_->db, caller.unique_id);
    if (!name) {
      SendEncryptionError(c, pellix::Error(kErrInternal));
      api::LogAnswered(log_, c.Resp, "encryptionAPI: get username err: {}", name.error());
      return std::nullopt;
    }
    return *name;
  }

  // Web paths to drive locations: personal drives named by id go under their canonical
  // path ("/personal/<id>"), every other path under the text the client sent.
  pellix::Result<std::map<std::string, drivepath::PathHelper>> URLPathPHMap(const std::string& username,
                                                                           const std::vector<std::string>& paths) const {
    std::map<std::string, drivepath::PathHelper> out;
    std::vector<model::Uuid> ids;
    for (const auto& p : paths) {
      // A path the caller wrote that names no drive is the caller's mistake.
      if (drivepath::IsPersonalDriveURLPath(p)) {
        auto id = drivepath::ParsePersonalDriveID(p);
        if (!id) return pellix::Fail(pellix::Error(keys::kErrInvalidQueryPath));
        ids.push_back(*id);
        continue;
      }
      auto ph = drivepath::NewPathHelper(username, p);
      if (!ph) return pellix::Fail(pellix::Error(keys::kErrInvalidQueryPath));
      out.insert_or_assign(p, std::move(*ph));
    }
    if (ids.empty()) return out;
    if (!d_->personal_drives) return pellix::Failf("personal drives unavailable");
    PX_ASSIGN_OR_RETURN(auto drives, d_->personal_drives(ids));
    for (const auto& d : drives) {
      const std::string key = drivepath::PersonalDriveIDToURLPath(d.storage_profile.id);
      if (d.user.id.is_nil()) {
        PX_ASSIGN_OR_RETURN(auto ph, drivepath::NewPathHelperFromRemovedPersonalDrive(
                                         d.storage_profile.name, d.storage_profile.storage_pool_id, ""));
        out.insert_or_assign(key, std::move(ph));
      } else {
        PX_ASSIGN_OR_RETURN(auto ph, drivepath::NewPathHelperFromMyDrive(d.user.username, ""));
        out.insert_or_assign(key, std::move(ph));
      }
    }
    return out;
  }

  pellix::Result<std::int64_t> M365Bytes(const pellix::Context& ctx, const std::vector<model::Uuid>& tasks) const {
    return d_->m365_task_bytes(ctx, tasks);
  }

  // Answers the manager's failure and logs it at the answer's level.
  void Failed(Context& c, const pellix::Error& err, fmt::format_string<const pellix::Error&> line) const {
    SendEncryptionError(c, err);
    api::LogAnswered(log_, c.Resp, line, err);
  }

  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const Handlers>(std::move(deps));
  using Fn = void (Handlers::*)(Context&) const;
  auto bind = [h](Fn fn) { return [h, fn](Context& c) { ((*h).*fn)(c); }; };
  const std::map<std::string_view, pellix::http::router::HandlerFunc> by_name = {
      {"setupPassword", bind(&Handlers::SetupPassword)},
      {"getPasswordInfo", bind(&Handlers::GetPasswordInfo)},
      {"getAllPasswordInfo", bind(&Handlers::GetAllPasswordInfo)},
      {"updatePassword", bind(&Handlers::UpdatePassword)},
      {"deletePassword", bind(&Handlers::DeletePassword)},
      {"downloadKey", bind(&Handlers::DownloadKey)},
      {"auth", bind(&Handlers::Auth)},
      {"encryptDrives", [h](Context& c) { h->DriveRequest(c, Handlers::DriveOp::kEncrypt); }},
      {"decryptDrives", [h](Context& c) { h->DriveRequest(c, Handlers::DriveOp::kDecrypt); }},
      {"clearDriveEncryptionErrors", [h](Context& c) { h->DriveRequest(c, Handlers::DriveOp::kClearErrors); }},
      {"getStorageEncryption", bind(&Handlers::GetStorageEncryption)},
      {"getMydriveEncryption", bind(&Handlers::GetMydriveEncryption)},
      {"queryStorageEncryption", bind(&Handlers::QueryStorageEncryption)},
      {"postTimeEstimation", bind(&Handlers::PostTimeEstimation)},
      {"getLockInfo", bind(&Handlers::GetLockInfo)},
      {"getAllLockInfo", bind(&Handlers::GetAllLockInfo)},
      {"unlock", bind(&Handlers::Unlock)},
      {"downloadPDEncryptionErrList", [h](Context& c) { h->DownloadErrList(c, true); }},
      {"downloadSDEncryptionErrList", [h](Context& c) { h->DownloadErrList(c, false); }},
  };
  std::vector<NamedRoute> out;
  for (const auto& row : routes::LegacyRows()) {
    if (row.family != kFamily) continue;
    auto it = by_name.find(row.handler);
    if (it == by_name.end()) continue;
    out.push_back({std::string(row.handler),
                   brevane::restful::API{std::string(row.method), routes::LegacyPath(row), it->second, row.is_public}});
  }
  return out;
}

}  // namespace tavix::api::encryption
