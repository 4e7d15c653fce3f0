// The photo backup handlers.
#include "internal/api/bodydecode.h"
#include "internal/api/photobackup/answers.h"
#include "internal/api/photobackup/photobackup.h"
#include "pellix/http/router/context.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/files/files.h"
#include "internal/api/timeformat.h"
#include "internal/api/uploads/uploads.h"
#include "internal/tvpath/drivepath.h"
#include "internal/utils/file_type.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::photobackup {

namespace json = boost::json;
namespace pb = tavix::photobackup;

// The length messages win over the character message: "ab!" has 3 bytes and a bad character and is
// answered with the "less than 8" text. Lengths count bytes, so a non-ASCII letter counts more
// than once, and its bytes also fail the character test. Every message is a string literal, so the
// returned view stays valid for the callers that put it into an answer.
std::string_view CheckDeviceID(std::string_view id) {
  bool allowed = true;
  for (char ch : id) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                    ch == '-';
    if (!ok) allowed = false;
  }
  if (allowed && id.size() >= 8 && id.size() <= 64) return {};
  if (id.empty()) return "missing device id";
  if (id.size() < 8) return "device id should not be less than 8 characters";
  if (id.size() > 64) return "device id should not be longer than 64 characters";
  return "invalid device id";
}

// Prefixing "/" makes the path absolute before the lexical clean, so "a//b/" and "x/../a/b" both
// come out as "a/b". Nothing is looked up on disk. An empty path cleans to "/" and returns as "",
// which stands for the backup folder itself.
std::string NormaliseSubFolder(std::string_view path) {
  std::string clean = pellix::path::Clean("/" + std::string(path));
  if (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  return clean;
}

// Works on the cleaned text, not on the raw one, so "Photos/" passes as "Photos" while
// "Photos/2024" still holds a "/" and is refused. Callers must go on with the returned name, since
// the requested spelling may differ from it.
std::optional<std::string> NormaliseFolderName(std::string_view name) {
  std::string clean = NormaliseSubFolder(name);
  if (clean.find('/') != std::string::npos) return std::nullopt;
  // No folder can have the name: a NUL would end it early at the system calls (another
  // folder), and a name is at most NAME_MAX bytes.
  if (clean.find('\0') != std::string::npos || clean.size() > NAME_MAX) return std::nullopt;
  return clean;
}

// Returns the first rule that fails, so a lookup with both size 0 and mtime 0 hears only about the
// size. mtime matters as soon as a filename is given, even beside a hash: hash and size 10 alone
// pass, but adding a filename with mtime 0 fails. The views point at literals.
std::string_view CheckFileQuery(const pb::FileQuery& q) {
  if (q.filename.empty() && q.hash.empty()) return "filename and hash can not be both empty";
  if (q.size <= 0) return "invalid size parameter";
  if (!q.filename.empty() && q.mtime <= 0) return "invalid mtime parameter";
  return {};
}

std::string CheckBatch(const std::vector<pb::FileQuery>& queries) {
  // The count is tested before the single lookups, so an oversized batch gets one short message,
  // not a line for each bad lookup. Exactly 100 lookups pass.
  if (queries.size() > kMaxBatchQueries)
    return fmt::format("too many queries; only {} or less queries are allowed", kMaxBatchQueries);
  std::string out;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto msg = CheckFileQuery(queries[i]);
    if (msg.empty()) continue;
    if (!out.empty()) out += '\n';
    // Numbered from 1 for the reader: if the second of three lookups has size 0, the text is
    // "query 2: invalid size parameter". The decoder's messages count from 0 instead, as
    // "queries[1]".
    out += fmt::format("query {}: {}", i + 1, msg);
  }
  return out;
}

// Three cases give nullopt: the drive has no path of its own, the path does not parse as one of
// the drive's, or it lies in the trash. A successful result begins with "/", whichever form the
// parser returned, so callers can use it as an in-drive path directly.
std::optional<std::string> DriveRelativePath(const drives::Drive& drive, const std::string& full_path) {
  auto dp = drive.DrivePath();
  if (!dp) return std::nullopt;
  auto parsed = dp->ParseFilePath(full_path);
  if (!parsed || parsed->IsTrash()) return std::nullopt;
  const std::string& p = parsed->FilePath();
  if (p.empty()) return std::string("/");
  return p.front() == '/' ? p : "/" + p;
}

std::optional<json::object> MediaAssetEntry(pb::Manager* manager, const drives::Drive& drive,
                                            const std::string& full_path, const pellix::logger::LoggerPtr& log) {
  // A missing manager and a file of no asset look alike to the caller: no entry, and no failure.
  if (manager == nullptr) return std::nullopt;
  auto match = manager->LookupAssetByPath(drive.StoragePoolID(), full_path);
  if (!match) return std::nullopt;
  const pb::Asset& a = match->asset;
  json::array resources;
  // The still photo is held in the asset's primary_path, apart from its other resources, so it is
  // added here by hand. It is left out when the asked file is the still itself, because the entry
  // lists only the other members.
  if (match->role != pb::kRoleStillPhoto && !a.primary_path.empty()) {
    if (auto rel = DriveRelativePath(drive, a.primary_path); !rel) {
      // A member outside the drive or in its trash is logged and dropped, and the rest of the
      // entry is still built. The same holds for the resources below.
      log->Warn("media-asset: primary path not relativizable for drive {}: {}", drive.id, a.primary_path);
    } else if (struct stat st {}; ::stat(a.primary_path.c_str(), &st) == 0) {
      // The size comes from the stat just made, while the resources below use their recorded size.
      // A still that cannot be stat'ed, for example one deleted since it was indexed, is left out
      // without a log line.
      resources.push_back(json::object{{"role", pb::kRoleStillPhoto}, {"path", *rel}, {"size", std::int64_t{st.st_size}}});
    }
  }
  for (const auto& r : a.resources) {
    // Compared by role, not by path, so any resource sharing the asked file's role is left out
    // too.
    if (r.role == match->role) continue;
    auto rel = DriveRelativePath(drive, r.path);
    if (!rel) {
      log->Warn("media-asset: resource path not relativizable for drive {}: {}", drive.id, r.path);
      continue;
    }
    resources.push_back(json::object{{"role", r.role}, {"path", *rel}, {"size", r.size}});
  }
  return json::object{{"type", a.type},
                      {"assetId", a.id},
                      {"role", match->role},
                      {"state", a.state},
                      {"resources", std::move(resources)}};
}

namespace {

// 1 MiB (1,048,576 bytes), the limit handed to the JSON body reader by the routes that take a
// body. It also bounds the work of decoding a batch before its lookups are counted.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The failures a route tells apart, each with its answer.
enum Mapped : unsigned {
  // The values are distinct bits, so a route joins the ones it expects with "|": kFolder |
  // kStorage is 3. A new entry needs the next free power of two, and its own test in MappedAnswer
  // to have an effect.
  kFolder = 1,         // 404 "backup folder not found"
  kStorage = 2,        // 403 "insufficient storage"
  kInitialScan = 4,    // 409 "initial scan in progress"
  kNotRunning = 8,     // 409 "organize not running"
  kMissingPath = 16,   // 404 "requested path not found"
};

// msg is a view and owns nothing; MappedAnswer fills it from string literals, which outlive the
// request.
struct Answer {
  int status = 0;
  std::string_view msg;
};

// Turns a manager failure into a client-facing answer, but only for the bits the route passed. A
// failure outside the mask gives nullopt, which Fail turns into a 500. So kFolderNotFound is a 404
// for a route with kFolder and a 500 for one without it.
std::optional<Answer> MappedAnswer(const pellix::Error& err, unsigned mapped) {
  // A caller without a personal drive gets the answer of the routes that check for one first.
  if (pellix::Is(err, pb::kPersonalDriveUnavailable)) return Answer{403, "personal drive unavailable"};
  if ((mapped & kFolder) && pellix::Is(err, pb::kFolderNotFound)) return Answer{404, "backup folder not found"};
  if ((mapped & kStorage) && pellix::Is(err, pb::kInsufficientStorage)) return Answer{403, "insufficient storage"};
  if ((mapped & kInitialScan) && pellix::Is(err, pb::kInitialScanInProgress))
    return Answer{409, "initial scan in progress"};
  if ((mapped & kNotRunning) && pellix::Is(err, pb::kOrganizeNotRunning)) return Answer{409, "organize not running"};
  if ((mapped & kMissingPath) && pellix::Is(err, pellix::kNotFound)) return Answer{404, "requested path not found"};
  return std::nullopt;
}

// A signed 64-bit number of the URL query, Go-style in its refusal text.
pellix::Result<std::int64_t> QueryInt(const Params& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return std::int64_t{0};
  std::int64_t v = 0;
  const std::string& s = it->second;
  const char* begin = s.data();
  // from_chars takes a minus sign but no plus sign, so a leading "+" is stepped over: "+15" reads
  // as 15.
  if (!s.empty() && s.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // Tested before the syntax case because from_chars reports overflow with its own code:
  // "9223372036854775808", one above the largest signed 64-bit value, is "value out of range" and
  // not "invalid syntax".
  if (ec == std::errc::result_out_of_range)
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: parsing {:?}: value out of range", key, s)));
  // The whole text must be used up. "12ab" parses as 12 but stops before the "a", and a lone "+"
  // leaves nothing to parse; both are refused.
  if (ec != std::errc() || end != s.data() + s.size() || begin == s.data() + s.size())
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: parsing {:?}: invalid syntax", key, s)));
  return v;
}

// Accepts the same spellings as Go's ParseBool and no others, so "yes" or "tRUE" is an error and
// not false. Missing or empty is false.
pellix::Result<bool> QueryBool(const Params& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return false;
  const std::string& s = it->second;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: parsing {:?}: invalid syntax", key, s)));
}

// Missing and empty are the same to the callers: both give "".
std::string QueryText(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// One lookup of the batch body; the message names the member of the wrong kind.
pellix::Result<pb::FileQuery> DecodeQuery(const json::value& v, std::size_t i) {
  auto bad = [i](std::string_view key, std::string_view want) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("queries[{}].{}: expected {}", i, key, want)));
  };
  if (!v.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("queries[{}]: expected an object", i)));
  pb::FileQuery q;
  const auto& o = v.as_object();
  // Each pair ties a JSON key to the field it fills. A missing member and an explicit null both
  // leave the field at its default; only a present value of another kind is refused.
  for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"filename", &q.filename}, {"hash", &q.hash}}) {
    const json::value* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return bad(key, "a string");
    *dst = std::string(m->as_string());
  }
  for (auto [key, dst] : {std::pair<std::string_view, std::int64_t*>{"mtime", &q.mtime}, {"size", &q.size}}) {
    const json::value* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) continue;
    // Only a value the parser stored as a signed 64-bit integer passes. 5.0 is held as a double
    // and a number above the signed range as an unsigned one, so both are refused and not rounded
    // or wrapped.
    if (m->is_int64()) {
      *dst = m->as_int64();
    } else {
      return bad(key, "a 64-bit integer");
    }
  }
  return q;
}

struct Batch {
  std::vector<pb::FileQuery> queries;
  bool recursive = false;
};

// Walks the body by hand and stops at the first member of the wrong kind, whose name is in the
// error, such as "queries[0].size: expected a 64-bit integer". BatchQueryFiles calls it only after
// its own decode has failed and uses just the error; the values come from the request record.
pellix::Result<Batch> DecodeBatch(const json::value& v) {
  if (!v.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "expected an object"));
  Batch b;
  const auto& o = v.as_object();
  // Missing and null both keep the default, false. The same rule leaves the list of queries empty
  // below.
  if (const json::value* r = o.if_contains("recursive"); r != nullptr && !r->is_null()) {
    if (!r->is_bool()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "recursive: expected a boolean"));
    b.recursive = r->as_bool();
  }
  if (const json::value* qs = o.if_contains("queries"); qs != nullptr && !qs->is_null()) {
    if (!qs->is_array()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "queries: expected an array"));
    const auto& arr = qs->as_array();
    // More than the limit is refused by the check, once every lookup has been read (the
    // body's size bounds them).
    for (std::size_t i = 0; i < arr.size(); ++i) {
      PX_ASSIGN_OR_RETURN(auto q, DecodeQuery(arr[i], i));
      b.queries.push_back(std::move(q));
    }
  }
  return b;
}

// One shared, immutable object serves all the routes: the handlers are const and keep their
// request state in locals. The common shape is to resolve the caller, call the manager once, and
// end in either c.JSON or Fail. Helpers that return an empty optional have already written the
// answer, so the handler must then return without writing again.
class API {
 public:
  // f_ is bound through d_, not through the parameter, which has been moved from by then. This
  // relies on d_ being declared before f_, as members are initialised in declaration order.
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void DeviceIDCheck(tree::Context& c) const {
    const std::string id = c.Param("deviceId");
    auto msg = CheckDeviceID(id);
    // Returning without touching the context lets the request go on to its handler; a bad id is
    // aborted with 400 here.
    if (msg.empty()) return;
    pellix::Error cause(pellix::Kind::kInvalid, fmt::format("device id {}: {}", id, msg));
    f_.AbortWithError(c, 400, msg, &cause);
  }

  void GetBackupFolder(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto folder = d_->manager->GetBackupFolder(c.Req.ctx, *user, device);
    // A device without a folder is an expected outcome here, hence kFolder: it becomes a 404 and
    // not a 500.
    if (!folder) return Fail(c, folder.error(), kFolder | kStorage, Detail("get backup folder", *user, device), "get backup folder failed");
    c.JSON(200, pellix::http::router::ToAnswer(BackupFolderAnswer{*folder}));
  }

  void CreateBackupFolder(tree::Context& c) const {
    // The body is checked before the caller, so a malformed body is answered with 400 even when
    // nobody is signed in.
    auto name = FolderBody(c);
    if (!name) return;
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto made = d_->manager->CreateBackupFolder(c.Req.ctx, *user, device, *name);
    if (!made) return Fail(c, made.error(), kStorage, Detail("create backup folder", *user, device), "create backup folder failed");
    // Runs only after the manager succeeded, and before the answer is written. Both the hook and
    // the answer use the name the manager returned, not the requested one.
    if (d_->folder_created) d_->folder_created(c.Req.ctx, *user, *made);
    c.JSON(200, pellix::http::router::ToAnswer(BackupFolderAnswer{*made}));
  }

  void ChangeBackupFolder(tree::Context& c) const {
    auto name = FolderBody(c);
    if (!name) return;
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto st = d_->manager->ChangeBackupFolder(c.Req.ctx, *user, device, *name);
    // With an empty first part Detail gives ", user U, deviceId D"; substr(2) cuts the leading ",
    // " so the text can follow "change backup folder to X, ". A change to Detail's format must
    // keep those two characters.
    if (!st)
      return Fail(c, st.error(), kFolder | kStorage, fmt::format("change backup folder to {}, {}", *name, Detail("", *user, device).substr(2)),
                  "change backup folder failed");
    c.JSON(200, pellix::http::router::ToAnswer(BackupFolderAnswer{*name}));
  }

  void IsScanReady(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto ready = d_->manager->IsFirstScanReady(c.Req.ctx, *user, device);
    if (!ready) return Fail(c, ready.error(), kFolder | kStorage, Detail("is scan ready", *user, device), "check scan ready failed");
    // The status alone carries the outcome and the body is null: 200 once the first scan is done,
    // 403 while it is not.
    c.JSON(*ready ? 200 : 403, nullptr);
  }

  void QueryFiles(tree::Context& c) const {
    Params p = ParamsOf(c.Req);
    pb::FileQuery q;
    q.filename = QueryText(p, "filename");
    q.hash = QueryText(p, "hash");
    auto mtime = QueryInt(p, "mtime");
    // Each parse runs only if the one before it succeeded; otherwise a harmless success value
    // stands in. So at most one of the three holds an error, and the loop below reports the first
    // bad parameter in the order mtime, size, recursive.
    auto size = mtime ? QueryInt(p, "size") : pellix::Result<std::int64_t>(0);
    auto recursive = size ? QueryBool(p, "recursive") : pellix::Result<bool>(false);
    for (const pellix::Error* e : {mtime ? nullptr : &mtime.error(), size ? nullptr : &size.error(),
                                   recursive ? nullptr : &recursive.error()}) {
      if (e != nullptr) return f_.AbortWithError(c, 400, "invalid query parameters: " + e->message(), e);
    }
    // Past the loop all three results hold values, so reading them is allowed.
    q.mtime = *mtime;
    q.size = *size;
    if (auto msg = CheckFileQuery(q); !msg.empty())
      return f_.AbortWithError(c, 400, fmt::format("invalid query parameters: {}", msg), nullptr);
    auto user = LookupCaller(c);
    if (!user) return;
    auto found = d_->manager->QueryFiles(c.Req.ctx, *user, c.Param("deviceId"), NormaliseSubFolder(QueryText(p, "path")),
                                         *recursive, {q});
    if (!found) return Fail(c, found.error(), kFolder | kMissingPath | kStorage, found.error().message(), "query failed");
    // One lookup was sent, so one map is expected back, even when it holds no photo. No map at all
    // is treated as an internal failure (500), while an empty map means the photo was not found
    // (404).
    if (found->empty()) {
      pellix::Error cause("empty query results: query result should not be empty");
      return f_.AbortWithInternalError(c, 500, "empty query results", &cause);
    }
    if (found->front().empty()) return f_.AbortWithError(c, 404, "file not found", nullptr);
    c.JSON(200, pellix::http::router::ToAnswer(FoundObject(c, *user, found->front())));
  }

  void BatchQueryFiles(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    if (!body) return f_.AbortWithError(c, 400, "invalid request body: body is not JSON", nullptr);
    BatchQueryReq req;
    // The record decode supplies the values. When it fails, DecodeBatch reads the same body again
    // just for a message naming the bad member; if that second reading finds nothing wrong, the
    // first error is used.
    if (auto st = bodies::Decode(*body, req); !st) {
      // The member of the wrong kind, named as the lookups have always named it.
      auto why = DecodeBatch(*body);
      const pellix::Error err = why ? st.error() : why.error();
      return f_.AbortWithError(c, 400, "invalid request body: " + err.message(), &err);
    }
    Batch batch_value{.recursive = req.recursive};
    // Filled by position, so the order filename, hash, mtime, size must match the fields of
    // FileQuery. Swapping the two strings or the two integers would still compile.
    for (const auto& q : req.queries) batch_value.queries.push_back({q.filename, q.hash, q.mtime, q.size});
    const Batch* batch = &batch_value;
    if (auto msg = CheckBatch(batch->queries); !msg.empty())
      return f_.AbortWithError(c, 400, "invalid queries: " + msg, nullptr);
    auto user = LookupCaller(c);
    if (!user) return;
    Params p = ParamsOf(c.Req);
    auto found = d_->manager->QueryFiles(c.Req.ctx, *user, c.Param("deviceId"), NormaliseSubFolder(QueryText(p, "path")),
                                         batch->recursive, batch->queries);
    if (!found) return Fail(c, found.error(), kFolder | kMissingPath | kStorage, found.error().message(), "query failed");
    PhotoBatchAnswer batch_answer;
    // A lookup that found nothing keeps its place as an empty map and the answer stays 200, unlike
    // the single lookup's 404. Clients can therefore match results to queries by index.
    for (const auto& m : *found) batch_answer.results.push_back(FoundObject(c, *user, m));
    c.JSON(200, pellix::http::router::ToAnswer(batch_answer));
  }

  void TriggerOrganize(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto progress = d_->manager->StartOrganize(c.Req.ctx, *user, device);
    // Starting is the one operation that maps kInitialScan, so a start during the first scan is a
    // 409 and not a 500.
    if (!progress)
      return Fail(c, progress.error(), kFolder | kStorage | kInitialScan, Detail("start organize", *user, device), "start organize failed");
    // 202 because the organizing is accepted here and not necessarily finished; the progress route
    // tells how far it has come.
    c.JSON(202, json::value_from(*progress));
  }

  void GetOrganizeProgress(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto progress = d_->manager->GetOrganizeProgress(c.Req.ctx, *user, device);
    if (!progress)
      return Fail(c, progress.error(), kFolder | kStorage, Detail("get organize progress", *user, device),
                  "get organize progress failed");
    c.JSON(200, json::value_from(*progress));
  }

  void StopOrganize(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto st = d_->manager->StopOrganize(c.Req.ctx, *user, device);
    // kStorage is not in this mask, unlike in most of the other routes, so an insufficient-storage
    // failure would be a plain 500 here.
    if (!st) return Fail(c, st.error(), kFolder | kNotRunning, Detail("stop organize", *user, device), "stop organize failed");
    c.Abort();
    // 204 carries no body, so the header is written directly and c.JSON is not used.
    c.Resp.WriteHeader(204);
  }

  void GetPreferences(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto prefs = d_->manager->GetDevicePreferences(c.Req.ctx, *user, device);
    if (!prefs) return Fail(c, prefs.error(), kStorage, Detail("get preferences", *user, device), "get preferences failed");
    c.JSON(200, PrefsJSON(*prefs));
  }

  void PutPreferences(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    pb::DevicePreferences prefs;
    DevicePreferencesReq req;
    const bool ok = body && body->is_object() && bodies::Decode(*body, req);
    // A body without organizeEnabled, or with it unset, switches organizing off; the stored value
    // is not kept. The result is used only once ok has been checked on the next line.
    prefs.organize_enabled = req.organizeEnabled.value_or(false);
    if (!ok) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    auto user = Caller(c);
    if (!user) return;
    const std::string device = c.Param("deviceId");
    auto st = d_->manager->SetDevicePreferences(c.Req.ctx, *user, device, prefs);
    if (!st) return Fail(c, st.error(), kStorage, Detail("set preferences", *user, device), "set preferences failed");
    // Echoes the preferences just stored, without reading them back.
    c.JSON(200, PrefsJSON(prefs));
  }

  void UploadPairedVideo(tree::Context& c) const {
    if (!d_->manager) return f_.AbortWithError(c, 403, "photo backup is not available", nullptr);
    if (!d_->uploads) return GinError(c, 501, "not implemented");
    auto t = files::ResolveTarget(c, d_->wrapper);
    if (!t) return;
    // A paired video belongs beside a live photo file, so a target in the trash or inside a
    // snapshot is refused before the access check. The answer says only "invalid path"; the full
    // path goes into the cause.
    if (t->root.is_trash || !t->root.snapshot_id.empty()) {
      pellix::Error cause(fmt::format("paired video into {} outside the live data root", t->path));
      return f_.AbortWithError(c, 403, "invalid path", &cause);
    }
    if (d_->require_acl) {
      if (auto st = d_->require_acl(c.Req.ctx, *t, t->path, files::kAddFile); !st) {
        // A refusal that carries a GateAnswer brings its own status and code. Any other error
        // means the check itself failed, and its status is derived from the error.
        if (const auto* answer = pellix::DetailOf<files::GateAnswer>(st.error()))
          return f_.AbortWithError(c, answer->status, answer->code, &st.error());
        return f_.AbortWithInternalError(c, pellix::http::StatusForError(st.error()), "acl check failed", &st.error());
      }
    }
    // The lambda holds its own shared pointer to the manager, so the path test stays usable for as
    // long as the upload service keeps the callback.
    uploads::UploadPairedVideo(*d_->uploads, c, t->drive, t->path, t->user_id,
                               [m = d_->manager](const std::string& full) { return m->IsPhotoBackupPath(full); });
  }

 private:
  static json::value PrefsJSON(const pb::DevicePreferences& p) {
    return pellix::http::router::ToAnswer(PhotoPreferencesAnswer{p.organize_enabled});
  }

  static std::string Detail(std::string_view what, const model::User& user, const std::string& device) {
    return fmt::format("{}, user {}, deviceId {}", what, tvorm::ToString(user.id), device);
  }

  // The common end of a failed manager call. The mapping is done on the original error, while the
  // version wrapped with the operation, user and device goes along as the cause. The phrase is
  // used only for a failure outside the mask.
  void Fail(tree::Context& c, const pellix::Error& err, unsigned mapped, const std::string& detail,
            std::string_view phrase) const {
    pellix::Error cause = pellix::Wrap(err, detail);
    if (auto a = MappedAnswer(err, mapped)) return f_.AbortWithError(c, a->status, a->msg, &cause);
    f_.AbortWithInternalError(c, 500, phrase, &cause);
  }

  // The body {"folder": "<name>"} with a name of one level, normalised; nullopt after
  // answering 400.
  std::optional<std::string> FolderBody(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    BackupFolderReq req;
    // A body that does not decode and an empty folder name share the answer "invalid request"; a
    // name that is present but unusable gets "invalid folder name" below.
    if (!body || !body->is_object() || !pellix::http::router::DecodeInto(*body, req) || req.folder.empty()) {
      f_.AbortWithError(c, 400, "invalid request", nullptr);
      return std::nullopt;
    }
    const std::string requested = req.folder;
    auto name = NormaliseFolderName(requested);
    if (!name) {
      pellix::Error cause(pellix::Kind::kInvalid, fmt::format("invalid folder name: {}", requested));
      f_.AbortWithError(c, 400, "invalid folder name", &cause);
    }
    return name;
  }

  // The signed-in console user's id; nullopt after answering 401.
  std::optional<std::string> LoginID(tree::Context& c) const {
    std::string id = GetUserID(c.Req);
    if (!id.empty()) return id;
    pellix::Error cause("missing login user");
    f_.AbortWithInternalError(c, 401, "missing login user", &cause);
    return std::nullopt;
  }

  pellix::Result<model::User> LoadUser(const pellix::Context& ctx, const std::string& id) const {
    PX_ASSIGN_OR_RETURN(auto conn, d_->db->Acquire(ctx));
    return tvorm::First(conn, model::UserTable(), "WHERE id = $1", id);
  }

  // The caller with a usable personal drive; nullopt after answering.
  std::optional<model::User> Caller(tree::Context& c) const {
    auto id = LoginID(c);
    if (!id) return std::nullopt;
    auto user = LoadUser(c.Req.ctx, *id);
    if (!user) {
      f_.AbortWithInternalError(c, 500, "get user failed", &user.error());
      return std::nullopt;
    }
    // Two outcomes are kept apart: a failing check is a 500, and a clean "no" is a 403 with the
    // same text MappedAnswer uses for kPersonalDriveUnavailable.
    auto has = user->HasPersonalDrive();
    if (!has) {
      f_.AbortWithInternalError(c, 500, "check personal drive failed", &has.error());
      return std::nullopt;
    }
    if (!*has) {
      f_.AbortWithError(c, 403, "personal drive unavailable", nullptr);
      return std::nullopt;
    }
    return std::move(*user);
  }

  // The caller with display names, for the lookups (no personal-drive check).
  std::optional<model::User> LookupCaller(tree::Context& c) const {
    auto id = LoginID(c);
    if (!id) return std::nullopt;
    // The parsed value is not used further; the step only stops a malformed id before it reaches
    // the database query.
    auto uuid = tvorm::ParseUuid(*id);
    if (!uuid) {
      f_.AbortWithInternalError(c, 500, "parse user id", &uuid.error());
      return std::nullopt;
    }
    auto user = LoadUser(c.Req.ctx, *id);
    if (user && d_->identity_user) {
      auto t = d_->identity_user(*id);
      if (!t) {
        // An identity failure replaces the loaded user, so both sources end in the same "get user
        // failed" answer below. On success the three names overwrite those of the database row.
        user = pellix::Fail(t.error());
      } else {
        user->first_name = t->first_name;
        user->last_name = t->last_name;
        user->full_name = t->full_name;
      }
    }
    if (!user) {
      f_.AbortWithInternalError(c, 500, "get user failed", &user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  // Turns one lookup's files into the answer's map under the same keys. The time format, profile
  // id and owner are the same for the whole request, so they are worked out once before the loop
  // and copied into each photo. Empty names stay unset, so the answer tells "no name" from an
  // empty text.
  FoundPhotosAnswer FoundObject(tree::Context& c, const model::User& user, const std::map<std::string, pb::FoundFile>& m) const {
    const std::string fmt = TimeFormatOf(c.Req);
    const std::string profile = tvorm::ToString(user.applied_policy_id);
    PhotoOwnerAnswer owner{.id = tvorm::ToString(user.id), .firstName = {}, .lastName = {}, .fullName = {}};
    if (!user.first_name.empty()) owner.firstName = user.first_name;
    if (!user.last_name.empty()) owner.lastName = user.last_name;
    if (!user.full_name.empty()) owner.fullName = user.full_name;
    FoundPhotosAnswer out;
    for (const auto& [key, f] : m) {
      const auto& fi = f.info;
      FoundPhotoAnswer o{.name = fi.name,
                         .extension = fi.extension,
                         .isDir = fi.is_dir,
                         .isSymlink = fi.is_symlink,
                         .birthTime = TimeJSON(JSONTime::From(fi.btime), fmt),
                         .modifyTime = TimeJSON(JSONTime::From(fi.mtime), fmt),
                         .size = fi.size,
                         .type = utils::FileNameToFileType(fi.name),
                         .owner = owner,
                         .syncId = files::FileSyncID(profile, fi.inode),
                         .hash = {},
                         .localId = {}};
      // hash and localId are optional in the answer; an empty string in the index means "none" and
      // is left unset.
      if (!f.hash.empty()) o.hash = f.hash;
      if (!f.local_id.empty()) o.localId = f.local_id;
      out[key] = std::move(o);
    }
    return out;
  }

  // Must stay above f_, which refers to the Filters this pointer keeps alive.
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

pellix::Result<std::string> BackupFolderPath(const model::User& user, const std::string& name) {
  // A user without an applied policy and a policy without a pool both give an empty pool, and both
  // take the lookup by name below. Only that branch can fail.
  const std::string pool = user.applied_policy ? user.applied_policy->storage_pool_id : std::string();
  tvpath::DrivePathPtr drive;
  if (!pool.empty()) {
    drive = tvpath::NewPersonalDrivePath(pool, user.username);
  } else {
    auto found = tvpath::NewPersonalDrivePathByName(user.username);
    if (!found) return pellix::Fail(pellix::Wrapf(found.error(), "get personal drive path of user {}", user.username));
    drive = *found;
  }
  return drive->GetDataPath("").NewJoinedPath(name).String();
}

// The comma expression checks deps before the move empties it; with the two swapped, the check
// would see moved-from members. The outer parentheses make it a single initialiser.
FolderNotices::FolderNotices(FolderNoticeDeps deps, pellix::executor::Pool& pool)
    : d_((pellix::MustHave(deps.Check()), std::move(deps))), tasks_(pool) {
  if (!d_.log) d_.log = pellix::logger::Discard();
}

// Stops the tasks while the members are still alive, so no notice runs against a half-destroyed
// object.
FolderNotices::~FolderNotices() { Stop(); }

void FolderNotices::Stop() { tasks_.Stop(); }

void FolderNotices::Created(const pellix::Context&, const model::User& user, const std::string& name) {
  // Both notices need the absolute path, so if it cannot be worked out neither is sent. The folder
  // exists by then, so the failure is logged and not returned.
  auto path = BackupFolderPath(user, name);
  if (!path) {
    d_.log->Error("backup folder {} of user {} made, but not told: {}", name, tvorm::ToString(user.id), path.error());
    return;
  }
  if (d_.report_create) d_.report_create(tvorm::ToString(user.id), *path);
  if (!d_.resource_created) return;
  // The task may run after this call has returned, so it takes copies of the callback and the path
  // and ignores the request's context. If the group does not accept the task, the notice is
  // dropped with a warning.
  if (auto st = tasks_.Go([notify = d_.resource_created, p = *path](const pellix::Context&) { notify(p); }); !st) {
    d_.log->Warn("resource notice of backup folder {} dropped: {}", *path, st.error());
  }
}

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // Both checks must come before the move into API, which leaves deps empty. They run while the
  // routes are built, so a missing required member shows up then and not on a request.
  pellix::MustHave(deps->Check());
  pellix::MustHave(deps->wrapper.Check());
  auto a = std::make_shared<const API>(std::move(deps));
  // Each handler captures the shared pointer, so the API object and its dependencies live as long
  // as any one of them. The member pointer is const-qualified, which means a new route's method
  // must be const too.
  auto bind = [a](void (API::*fn)(tree::Context&) const) {
    return [a, fn](tree::Context& c) { ((*a).*fn)(c); };
  };
  return {
      {{"filter", "device-id"}, bind(&API::DeviceIDCheck)},
      {{"photos", "getBackupFolder"}, bind(&API::GetBackupFolder)},
      {{"photos", "createBackupFolder"}, bind(&API::CreateBackupFolder)},
      {{"photos", "changeBackupFolder"}, bind(&API::ChangeBackupFolder)},
      {{"photos", "isScanReady"}, bind(&API::IsScanReady)},
      {{"photos", "queryFiles"}, bind(&API::QueryFiles)},
      {{"photos", "batchQueryFiles"}, bind(&API::BatchQueryFiles)},
      {{"photos", "triggerOrganize"}, bind(&API::TriggerOrganize)},
      {{"photos", "getOrganizeProgress"}, bind(&API::GetOrganizeProgress)},
      {{"photos", "stopOrganize"}, bind(&API::StopOrganize)},
      {{"photos", "getPreferences"}, bind(&API::GetPreferences)},
      {{"photos", "putPreferences"}, bind(&API::PutPreferences)},
      {{"photos", "UploadPairedVideo"}, bind(&API::UploadPairedVideo)},
  };
}

}  // namespace tavix::api::photobackup
