#include "internal/api/searchroutes/searchroutes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/jsontext.h"
#include "internal/search/search.h"
#include "internal/fileclass/fileclass.h"
#include "internal/model/rfc3339.h"
#include "internal/utils/file_type.h"
#include "internal/wss/rpc/metadata/metadata.h"
#include "pellix/http/abort.h"
#include "pellix/http/responses/responses.h"
#include "pellix/thread/cores.h"
#include "pkg/osext/owner.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::searchroutes {
namespace {

namespace json = boost::json;
namespace loc = search::locations;
namespace code = wss::rpc::code;
namespace status = wss::rpc::status;
using pellix::http::router::Context;

inline constexpr pellix::Sentinel kStorageNotReady{"storage is not ready", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kPersonalDriveNotActive{"personal drive is not active", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kSharedDriveNotActive{"shared drive is not active", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kRenderFailed{"render search hit failed", pellix::Kind::kInternal};

// The searching user; kNotFound for an id of no user.
pellix::Result<loc::User> LoadUser(const pellix::Context& ctx, pellix::database::Service& db, std::string_view id) {
  auto uuid = tvorm::ParseUuid(id);
  if (!uuid) return pellix::Fail(pellix::Error(pellix::kNotFound, "record not found"));
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx,
                                            "SELECT u.username, p.id IS NOT NULL, coalesce(p.enable, false) FROM users u "
                                            "LEFT JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1::uuid",
                                            tvorm::ToString(*uuid)));
  if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, "record not found"));
  loc::User u{.id = tvorm::ToString(*uuid), .username = std::string((*row)[0].Text())};
  if ((*row)[1].Text() == "t") u.profile_enabled = (*row)[2].Text() == "t";
  return u;
}

// The view permission on the one drive a location names; other locations need none.
pellix::Status CheckLocationPermission(const pellix::Context& ctx, const drives::Drives& drives,
                                       const loc::Location& l, const std::string& user_id, bool console_owner) {
  const model::Permission view[] = {model::kPermissionViewFiles};
  pellix::Result<bool> allowed = true;
  if (l.type == loc::Type::kShared) {
    auto id = drives.GetSharedDriveIDByName(ctx, l.drive_name);
    if (!id) return pellix::Fail(pellix::Wrap(id.error(), "get shared drive ID by name failed"));
    allowed = drives.CheckUserPermission(ctx, user_id, *id, console_owner, view);
    if (!allowed) return pellix::Fail(pellix::Wrap(allowed.error(), "check shared drive permission err"));
  } else if (l.type == loc::Type::kUSBDrives) {
    allowed = drives.CheckUserPermission(ctx, user_id, l.drive_id, console_owner, view);
    if (!allowed) return pellix::Fail(pellix::Wrap(allowed.error(), "check USB drive permission err"));
  }
  if (!*allowed) return pellix::Fail(kNoPermission);
  return pellix::Ok();
}

// Owners by numeric id, each looked up once per search: the account name and, given the
// users' full names, what a hit shows of its owner. Safe for concurrent use.
class Owners {
 public:
  struct Owner {
    std::string account;
    model::UserFullName full;  // set with full names only
    std::string text;          // `full` as JSON text
  };
  explicit Owners(std::function<pellix::Result<std::string>(uid_t)> lookup, const model::NameMap* names = nullptr)
      : lookup_(std::move(lookup)), names_(names) {}
  const Owner& Of(uid_t uid) {
    // A walker meets the same few owners hit after hit: the last one it asked for stays
    // with it, under this table's serial, so that no other table's owner is taken for it.
    thread_local Last last;
    if (last.serial == serial_ && last.uid == uid) return *last.owner;
    const Owner& o = Find(uid);
    last = Last{.serial = serial_, .uid = uid, .owner = &o};
    return o;
  }
  std::string Name(uid_t uid) { return Of(uid).account; }

 private:
  struct Last {
    std::uint64_t serial = 0;
    uid_t uid = 0;
    const Owner* owner = nullptr;
  };
  const Owner& Find(uid_t uid) {
    {
      std::shared_lock lock(mu_);
      if (auto it = owners_.find(uid); it != owners_.end()) return it->second;
    }
    std::lock_guard lock(mu_);
    if (auto it = owners_.find(uid); it != owners_.end()) return it->second;
    auto name = lookup_ ? lookup_(uid) : osext::UserNameOfUID(uid);
    Owner o{.account = name ? std::move(*name) : std::string()};
    if (names_ != nullptr) {
      model::Items one(1);
      one.front().owner_username = o.account;
      model::FillOwnerInfo(one, *names_);
      o.full = std::move(one.front().owner);
      o.text = json::serialize(model::FullNameObject(o.full));
    }
    return owners_.emplace(uid, std::move(o)).first->second;  // nodes stay where they are
  }
  static inline std::atomic<std::uint64_t> serials_{0};
  const std::uint64_t serial_ = ++serials_;  // never 0
  std::function<pellix::Result<std::string>(uid_t)> lookup_;
  const model::NameMap* names_;
  std::shared_mutex mu_;
  std::unordered_map<uid_t, Owner> owners_;
};

model::Time ModifyTimeOf(const search::Hit& h) {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::sys_seconds(std::chrono::seconds(h.mtime)) +
                                                       std::chrono::nanoseconds(h.mtime_nsec));
}

model::Time BirthTimeOf(const search::Hit& h) {
  if (h.btime == 0 && h.btime_nsec == 0) return model::kZeroTime;
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::sys_seconds(std::chrono::seconds(h.btime)) +
                                                       std::chrono::nanoseconds(h.btime_nsec));
}

// The web path of the folder's drive root ("/mydrive", "/shared/Team"), to which a hit's
// rooted, clean in-drive path is appended; empty where that does not hold.
std::string WebPrefix(const tvpath::DriveFilePath& folder) {
  tvpath::DriveFilePath p = folder;
  std::string prefix = tvpath::URLPath(p.ReplaceFilePath("/"));
  return prefix.size() > 1 && !prefix.ends_with('/') ? prefix : std::string();
}

// A hit as the routes show it: its web path, names, status and owner. `prefix` is the
// folder's WebPrefix.
model::Item ItemOf(const search::Hit& h, const tvpath::DriveFilePath& folder, const std::string& prefix,
                   Owners& owners) {
  model::Item i;
  i.name = h.name;
  i.extension = drives::FileExtension(h.name);
  i.is_dir = h.is_dir;
  i.mode = fileclass::LegacyMode(h.mode);
  i.size = h.size;
  i.modify_time = ModifyTimeOf(h);
  i.birth_time = BirthTimeOf(h);
  i.type = h.type_class;
  if (!prefix.empty() && h.path.size() > 1 && h.path.front() == '/') {
    i.path.reserve(prefix.size() + h.path.size());
    i.path = prefix;
    i.path += h.path;
  } else {
    tvpath::DriveFilePath p = folder;
    i.path = tvpath::URLPath(p.ReplaceFilePath(h.path));
  }
  i.owner_username = owners.Name(h.uid);
  return i;
}

// The brief rendering of a hit without ACL or WORM state as JSON text, byte for byte
// what serializing Item::ToBrief gives; `owner` is the text of its owner's object.
struct Brief {
  std::string_view extension;
  bool is_dir = false, is_symlink = false;
  std::uint32_t mode = 0;
  model::Time birth_time = model::kZeroTime, modify_time = model::kZeroTime;
  std::string_view name, path;
  std::int64_t size = 0;
  std::string_view type, owner;
};

void AppendBrief(std::string& out, const Brief& b) {
  out += R"({"extension":)";
  AppendJSONString(out, b.extension);
  out += b.is_dir ? R"(,"isDir":true)" : R"(,"isDir":false)";
  out += b.is_symlink ? R"(,"isSymlink":true)" : R"(,"isSymlink":false)";
  out += R"(,"mode":)";
  AppendJSONUint(out, b.mode);
  out += R"(,"birthTime":")";
  model::AppendRFC3339(out, b.birth_time);
  out += R"(","modifyTime":")";
  model::AppendRFC3339(out, b.modify_time);
  out += R"(","name":)";
  AppendJSONString(out, b.name);
  out += R"(,"path":)";
  AppendJSONString(out, b.path);
  out += R"(,"size":)";
  AppendJSONInt(out, b.size);
  out += R"(,"type":)";
  AppendJSONString(out, b.type);
  out += R"(,"owner":)";
  out += b.owner;
  out += '}';
}

void AppendBrief(std::string& out, const model::Item& i, std::string_view owner) {
  AppendBrief(out, Brief{.extension = i.extension, .is_dir = i.is_dir, .is_symlink = i.is_symlink, .mode = i.mode,
                         .birth_time = i.birth_time, .modify_time = i.modify_time, .name = i.name, .path = i.path,
                         .size = i.size, .type = i.type, .owner = owner});
}

// The same text straight from a hit that nothing filters, ItemOf's fields without an
// item: `prefix` is its folder's WebPrefix (not empty).
void AppendBrief(std::string& out, const search::Hit& h, const std::string& prefix, std::string_view owner) {
  thread_local std::string path;
  path.assign(prefix);
  path += h.path;
  // drives::FileExtension without a copy: from the last dot on, none for a name that opens with it.
  const auto dot = h.name.rfind('.');
  const std::string_view extension =
      dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(h.name).substr(dot);
  AppendBrief(out, Brief{.extension = extension, .is_dir = h.is_dir, .mode = fileclass::LegacyMode(h.mode),
                         .birth_time = BirthTimeOf(h), .modify_time = ModifyTimeOf(h), .name = h.name, .path = path,
                         .size = h.size, .type = h.type_class, .owner = owner});
}

// What a hit shows beyond its status (and birth time): its class, read from its first
// bytes when its name does not tell.
void Describe(int dirfd, const std::string& name, const struct stat& st, search::Hit& h) {
  h.type_class = fileclass::ClassOfFile(dirfd, name, st);
}

int Concurrency(const Deps& d) {
  if (d.concurrency > 0) return d.concurrency;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

// The route's: twice the processors the daemon may run on, at least 2, at most 8. Its
// walkers also wait (on the file system, for their turn on the pool, for the answer's
// writer), and the route's answer has no limit, so that its cores stay busy.
int RouteConcurrency(const Deps& d) {
  if (d.concurrency > 0) return d.concurrency;
  // The process's cores: the handler may run on an event loop's thread, bound to one.
  return std::clamp(2 * pellix::thread::ProcessCores(), 2, 8);
}

search::Options WalkOptions(const Deps& d, int concurrency) {
  // Room for a few batches of hits: walkers seldom park, and the answer's writer takes them in bulk.
  return {.concurrency = concurrency, .queue_capacity = 4096, .describe = Describe, .open_folder = d.open_folder};
}

std::vector<search::Root> RootsOf(const std::vector<tvpath::DriveFilePath>& folders) {
  std::vector<search::Root> roots;
  for (const auto& f : folders) roots.push_back({f.RootDir(), f.FilePath()});
  return roots;
}

model::NameMap NamesOr(const Deps& d, model::NameMap fallback = {}) {
  if (!d.full_names) return fallback;
  auto names = d.full_names();
  if (!names) {
    d.log->Warn("get user full name map failed: {}", names.error());
    return fallback;
  }
  return std::move(*names);
}

// --- GET /v1/search --------------------------------------------------------------------

void SendSearchError(Context& c, const pellix::Error& err) {
  if (pellix::Is(err, kAccessProhibited) || pellix::Is(err, kPersonalDriveNotActive) ||
      pellix::Is(err, kSharedDriveNotActive) || pellix::Is(err, kNoPermission)) {
    return c.Forbidden();
  }
  // A location of no known form, or a drive that is not there, is the caller's mistake.
  if (pellix::KindOf(err) == pellix::Kind::kInvalid) return c.BadRequest(pellix::Error("invalid location"));
  if (pellix::KindOf(err) == pellix::Kind::kNotFound) return c.NotFound("location not found");
  c.InternalError(pellix::Error("internal error"));
}

// The collection answer written as the hits come: the envelope's head, the hits, then the
// count. Output is held back until it fills a block, so a search that fails early is still
// answered 500; one that fails after its first block is cut short, never ended as complete.
// Blocks are large: each goes out as one chunk, and a client reads a few large chunks
// much faster than many small ones.
class CollectionWriter {
 public:
  explicit CollectionWriter(Context& c) : c_(c) {
    buf_.reserve(kBlock + 128 * 1024);
    buf_ = R"({"err":null,"type":"collection","offset":0,"limit":0,"data":[)";
  }

  // `hits` items as JSON text, each opening with the comma that joins it to the one
  // before. Once the answer is on its way, a text of a block or more is written as it is,
  // without a copy; smaller ones are gathered into blocks.
  pellix::Status AddHits(std::string_view text, std::size_t hits) {
    if (hits == 0) return pellix::Ok();
    if (total_ == 0) text.remove_prefix(1);  // the first joins nothing
    total_ += hits;
    if (started_ && buf_.empty() && text.size() >= kBlock) return c_.Resp.Write(text);
    buf_ += text;
    if (buf_.size() >= kBlock) return Flush();
    return pellix::Ok();
  }
  pellix::Status Finish() {
    buf_ += fmt::format(R"(],"total":{}}})", total_);
    return Flush();
  }
  bool Started() const { return started_; }

 private:
  static constexpr std::size_t kBlock = 1024 * 1024;
  pellix::Status Flush() {
    if (!started_) {
      c_.Resp.Header().Set("Content-Type", "application/json; charset=utf-8");
      c_.Resp.WriteHeader(200);
      started_ = true;
    }
    auto st = c_.Resp.Write(buf_);
    buf_.clear();
    return st;
  }
  Context& c_;
  std::string buf_;
  std::size_t total_ = 0;
  bool started_ = false;
};

// The request ended before the search did (the client left, or the server stops): an
// answer on its way is cut short, never ended as complete; one not begun is a failure.
void CutShort(Context& c, const CollectionWriter& out, const pellix::Context& ctx) {
  if (out.Started()) pellix::http::AbortResponse("search cut short");
  SendSearchError(c, ctx.Err());
}

void SearchResources(Context& c, const Deps& d) {
  const pellix::Context& ctx = c.Req.ctx;
  if (d.storage_ready && !d.storage_ready()) {
    SendSearchError(c, kStorageNotReady);
    return api::LogAnswered(*d.log, c.Resp, "search resource: {}", pellix::Error(kStorageNotReady));
  }
  auto params = ParamsOf(c.Req);
  const std::string location = params["location"], query = params["query"], type = params["type"];
  auto auth = ParseAuthUser(c);
  if (!auth) return;
  auto user = LoadUser(ctx, *d.db, auth->unique_id);
  if (!user) {
    SendSearchError(c, pellix::KindOf(user.error()) == pellix::Kind::kNotFound ? pellix::Error(kAccessProhibited)
                                                                                 : user.error());
    return api::LogAnswered(*d.log, c.Resp, "get user err: {}", user.error());
  }
  auto l = loc::Parse(location);
  if (!l) {
    SendSearchError(c, kInvalidPath);
    return api::LogAnswered(*d.log, c.Resp, "invalid location ({}): {}", location, l.error());
  }
  if (auto st = CheckLocationPermission(ctx, *d.drives, *l, user->id, auth->is_owner); !st) {
    d.log->Warn("search location {} refused: {}", location, st.error());
    return SendSearchError(c, st.error());
  }
  loc::Paths paths(d.log, d.drives);
  auto folders = paths.GetByLocation(ctx, *l, *user);
  if (!folders) {
    SendSearchError(c, folders.error());
    return api::LogAnswered(*d.log, c.Resp, "get search paths failed: {}", folders.error());
  }
  std::optional<inflight::Limiter::Slot> slot;
  if (d.limiter) {
    auto got = d.limiter->Acquire(user->id);
    if (!got) {
      d.log->Warn("search refused: {}", got.error());
      return c.FailWith(got.error());
    }
    slot.emplace(std::move(*got));
  }
  auto filter = ACLFilter::New(ctx, d, *folders, user->id, auth->is_owner);
  const search::Query q = search::Query::Parse(search::Query::Build(type, query));
  const model::NameMap names = NamesOr(d);
  Owners owners(d.account_of, &names);
  CollectionWriter out(c);
  // The folders one after the other, each walked by as many of the shared walkers as the
  // streamed search takes. Each walker renders its hits (ACL, owner, JSON text) into the
  // block it hands over; blocks are written as they come and never gathered.
  for (const auto& folder : folders.value()) {
    const std::string prefix = WebPrefix(folder);
    search::Options opts = WalkOptions(d, RouteConcurrency(d));
    opts.render = [&](const search::Hit& h, std::string& text) -> pellix::Result<bool> {
      if (!filter && !prefix.empty() && h.path.size() > 1 && h.path.front() == '/') {
        text += ',';
        AppendBrief(text, h, prefix, owners.Of(h.uid).text);
        return true;
      }
      model::Item item = ItemOf(h, folder, prefix, owners);
      if (filter && !filter->Allows(item)) return false;
      const Owners::Owner& owner = owners.Of(h.uid);
      if (!item.acl && !item.worm) {
        // The common hit is written as text, its owner's object made once per owner.
        text += ',';
        AppendBrief(text, item, owner.text);
        return true;
      }
      item.owner = owner.full;
      auto brief = item.ToBrief();
      if (!brief) return pellix::Fail(pellix::Wrap(brief.error(), kRenderFailed, "render search hit failed"));
      text += ',';
      text += json::serialize(*brief);
      return true;
    };
    auto stream = search::Stream::Start(ctx, RootsOf({folder}), q.AsFilter(), std::move(opts));
    while (true) {
      auto block = stream->NextBlock(ctx);
      if (!block) {
        d.log->Error("failed to search resources: {}", block.error());
        if (ctx.Done()) return CutShort(c, out, ctx);
        if (out.Started()) pellix::http::AbortResponse("search failed");
        if (pellix::Is(block.error(), kRenderFailed)) return c.InternalError(pellix::Error("render search hit failed"));
        return SendSearchError(c, block.error());
      }
      if (!*block) break;
      if (auto st = out.AddHits((*block)->text, (*block)->hits); !st) return;  // the client went away
    }
  }
  // A walk the request's end stopped may look finished: it is no complete answer.
  if (ctx.Done()) return CutShort(c, out, ctx);
  (void)out.Finish();  // a client gone at the very end has nothing left to be told
}

// --- the streaming call "search" -------------------------------------------------------

// Names of file types a streamed search may ask for, besides "folder" and "others".
bool IsFileTypeName(std::string_view t) {
  static constexpr std::string_view kNames[] = {"audio", "compressed", "document", "image", "video",
                                                "presentation", "spreadsheet", "pdf", "plain_text"};
  return std::find(std::begin(kNames), std::end(kNames), t) != std::end(kNames);
}

pellix::Result<search::Filter> TypeFilter(const std::vector<std::string>& names) {
  bool with_folder = false, with_others = false;
  std::vector<std::string> types;
  for (const auto& n : names) {
    if (n == "folder") {
      with_folder = true;
    } else if (n == "others") {
      with_others = true;
    } else if (IsFileTypeName(n)) {
      types.push_back(n);
    } else {
      return pellix::Failf("invalid search type: {}", n);
    }
  }
  return search::Filter([=](std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return with_folder;
    const std::string t = utils::FileNameToFileType(name);
    if (t.empty()) return with_others;
    return std::find(types.begin(), types.end(), t) != types.end();
  });
}

struct SearchRequest {
  std::string query, location, type;
  std::vector<std::string> types;
};

pellix::Result<SearchRequest> DecodeRequest(const brevane::binme::segment::Content& payload) {
  json::value v;
  if (const auto* j = std::get_if<json::value>(&payload)) {
    v = *j;
  } else {
    const auto* bytes = std::get_if<brevane::binme::segment::ByteString>(&payload);
    const std::string_view text = bytes ? std::string_view(bytes->bytes) : std::string_view(std::get<std::string>(payload));
    boost::system::error_code ec;
    v = json::parse(text, ec);
    if (ec) return pellix::Failf("decode search request: {}", ec.message());
  }
  SearchRequest r;
  if (v.is_null()) return r;
  const auto* o = v.if_object();
  if (!o) return pellix::Failf("decode search request: not an object");
  auto text = [&](std::string_view key, std::string& out) -> pellix::Status {
    const auto* f = o->if_contains(key);
    if (!f || f->is_null()) return pellix::Ok();
    if (!f->is_string()) return pellix::Failf("decode search request: \"{}\" is not a string", key);
    out = std::string(f->as_string());
    return pellix::Ok();
  };
  PX_TRY(text("query", r.query));
  PX_TRY(text("location", r.location));
  PX_TRY(text("type", r.type));
  if (const auto* f = o->if_contains("types"); f && !f->is_null()) {
    const auto* a = f->if_array();
    if (!a) return pellix::Failf("decode search request: \"types\" is not a list");
    for (const auto& e : *a) {
      if (!e.is_string()) return pellix::Failf("decode search request: \"types\" is not a list of strings");
      r.types.emplace_back(e.as_string());
    }
  }
  return r;
}

status::Result Fail(code::Code c, std::string message) { return std::unexpected(status::New(c, std::move(message))); }

status::Result Search(const Deps& d, const pellix::Context& ctx, const brevane::binme::segment::Content& payload,
                      wss::rpc::server::Stream& out) {
  auto req = DecodeRequest(payload);
  if (!req) return Fail(code::kInternal, req.error().message());
  if (d.storage_ready && !d.storage_ready()) return Fail(code::kUnavailable, std::string(kStorageNotReady.text()));
  const auto md = wss::rpc::metadata::FromIncomingContext(ctx);
  const std::string user_id = md ? md->Get("userID") : std::string();
  if (!req->type.empty()) req->types.push_back(req->type);
  std::vector<search::Filter> filters;
  if (!req->types.empty()) {
    auto f = TypeFilter(req->types);
    if (!f) return Fail(code::kInvalidArgument, f.error().message());
    filters.push_back(std::move(*f));
  }
  // Keywords match without letter case; "type:" and "case:" are no conditions here.
  std::string lowered = req->query;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (search::Query q{.terms = search::Query::Terms(lowered)}; !q.terms.empty()) filters.push_back(q.AsFilter());
  auto user = LoadUser(ctx, *d.db, user_id);
  if (!user) {
    if (pellix::KindOf(user.error()) == pellix::Kind::kNotFound) return Fail(code::kPermissionDenied, user.error().message());
    d.log->Error("get user err: {}", user.error());
    return Fail(code::kInternal, "get user err");
  }
  auto l = loc::Parse(req->location);
  if (!l) {
    d.log->Info("invalid path ({}): {}", req->location, l.error());
    return Fail(code::kPermissionDenied, l.error().message());
  }
  if (auto st = CheckLocationPermission(ctx, *d.drives, *l, user->id, false); !st) {
    return Fail(code::kPermissionDenied, st.error().message());
  }
  model::NameMap names;
  if (d.full_names) {
    auto got = d.full_names();
    if (!got) return Fail(code::kInternal, got.error().message());
    names = std::move(*got);
  }
  loc::Paths paths(d.log, d.drives);
  auto folders = paths.GetByLocation(ctx, *l, *user);
  if (!folders) return Fail(code::kInternal, folders.error().message());

  search::Filter filter;
  if (!filters.empty()) {
    filter = [filters](std::string_view name, const struct stat& st) {
      return std::all_of(filters.begin(), filters.end(), [&](const search::Filter& f) { return f(name, st); });
    };
  }
  std::optional<inflight::Limiter::Slot> slot;
  if (d.limiter) {
    auto got = d.limiter->Acquire(user->id);
    if (!got) return Fail(code::kUnavailable, got.error().message());
    slot.emplace(std::move(*got));
  }
  auto acl = ACLFilter::New(ctx, d, *folders, user->id, false);
  Owners owners(d.account_of);
  auto stream = search::Stream::Start(ctx, RootsOf(*folders), std::move(filter), WalkOptions(d, Concurrency(d)));
  // Each kept hit's item waits here until its batch is sent: `keep` and `send` run in
  // turn on this thread, so the items line up with the hits of every batch.
  std::deque<model::Item> kept;
  std::vector<std::string> prefixes;
  for (const auto& f : *folders) prefixes.push_back(WebPrefix(f));
  auto keep = [&](search::Hit& h) {
    model::Item item = ItemOf(h, (*folders)[h.root], prefixes[h.root], owners);
    if (acl && !acl->Allows(item)) return false;
    kept.push_back(std::move(item));
    return true;
  };
  auto send = [&](std::vector<search::Hit> batch) -> pellix::Status {
    model::Items items(std::make_move_iterator(kept.begin()),
                       std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(batch.size())));
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    model::FillOwnerInfo(items, names);
    json::array list;
    for (const auto& item : items) {
      PX_ASSIGN_OR_RETURN(auto brief, item.ToBrief());
      list.push_back(std::move(brief));
    }
    out.Send(json::value(std::move(list)));
    return pellix::Ok();
  };
  auto sent = search::Deliver(ctx, *stream, search::Limits{}, send, keep);
  if (!sent) {
    // The caller's cancel ends the walk; that is no failure of the search.
    if (ctx.Done()) return {};
    // The hits found before the failure went out; the call ends with the failure.
    d.log->Error("search got error result: {}", sent.error());
    return Fail(code::kInternal, sent.error().message());
  }
  const search::Limits limits;
  if (*sent >= limits.max_hits) {
    d.log->Info("search limit {} reached, abort search handling now", limits.max_hits);
  } else {
    d.log->Info("search completed successfully, total match count: {}", *sent);
  }
  return {};
}

}  // namespace

std::optional<ACLFilter> ACLFilter::New(const pellix::Context& ctx, const Deps& deps,
                                        const std::vector<tvpath::DriveFilePath>& folders, std::string user_id,
                                        bool console_owner) {
  if (!deps.acl) return std::nullopt;
  ACLFilter f;
  std::vector<std::string> ids;     // of the roots asked for views, in order
  std::vector<std::size_t> asking;  // their places in roots_
  for (const auto& folder : folders) {
    const auto& dp = folder.GetDrivePath();
    if (!dp->IsShared() || folder.IsTrash() || folder.IsSnapshot()) continue;
    // Any folder of the drive's data, not only its root: a search below a folder is
    // filtered like one over the whole drive.
    Root r{.url = tvpath::URLPath(dp->GetDataPath("/"))};
    if (!r.url.ends_with('/')) r.url += '/';
    if (std::any_of(f.roots_.begin(), f.roots_.end(), [&](const Root& o) { return o.url == r.url; })) continue;
    auto id = deps.drives->GetSharedDriveIDByName(ctx, dp->DriveName());
    if (!id) {
      deps.log->Error("search: resolve drive id for {} failed, hiding its results: {}", dp->DriveName(), id.error());
      r.deny_all = true;
    } else {
      ids.push_back(*id);
      asking.push_back(f.roots_.size());
    }
    f.roots_.push_back(std::move(r));
  }
  if (!ids.empty()) {
    auto views = deps.acl->ViewsOf(ctx, ids, user_id, console_owner);
    for (std::size_t i = 0; i < asking.size(); ++i) {
      Root& r = f.roots_[asking[i]];
      if (i >= views.size() || !views[i]) {
        deps.log->Error("search: acl view of drive {} failed, hiding its results: {}", ids[i],
                        i < views.size() ? views[i].error().message() : std::string("no answer"));
        r.deny_all = true;
      } else {
        r.view = std::move(*views[i]);
      }
    }
  }
  // Drives whose ACLs decide nothing are not filtered.
  std::erase_if(f.roots_, [](const Root& r) { return !r.deny_all && !r.view; });
  if (f.roots_.empty()) return std::nullopt;
  return f;
}

bool ACLFilter::Allows(model::Item& item) const {
  if (item.path.empty()) return true;
  const Root* root = nullptr;
  for (const auto& r : roots_) {
    if (item.path.starts_with(r.url) || item.path + "/" == r.url) {
      root = &r;
      break;
    }
  }
  if (!root) return true;
  if (root->deny_all) return false;
  std::string_view inner = std::string_view(item.path).substr(std::min(item.path.size(), root->url.size()));
  while (inner.ends_with('/')) inner.remove_suffix(1);
  auto access = root->view->Resolve(inner);
  if (access.privileged) {
    item.acl = model::ItemACL{access.permissions};
    return true;
  }
  if (!access.read_data) return false;
  item.acl = model::ItemACL{access.permissions};
  if (!access.read_attributes) {
    // Times at the Unix epoch and no size: the attributes are not the caller's to read.
    item.birth_time = model::Time{};
    item.modify_time = model::Time{};
    item.size = 0;
  }
  return true;
}

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  return {{"searchResources",
           {.method = "GET", .path = "/v1/search", .handler = [deps](Context& c) { SearchResources(c, *deps); }}}};
}

wss::rpc::server::StreamingHandler StreamingSearch(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  return [deps](const pellix::Context& ctx, const brevane::binme::segment::Content& payload,
                wss::rpc::server::Stream& out) { return Search(*deps, ctx, payload, out); };
}

}  // namespace tavix::api::searchroutes
