/*
 * Serves the routes that look inside a file-sharing link, for guests who hold a link token and for
 * signed-in users who may see the link. A handler first turns the request into a Visit through
 * AsGuest or AsMember, which answer the request themselves when they fail, and then runs a body
 * that both kinds of caller share. Before content is shown, the rights of the link's creator are
 * applied through Sharer and the gate methods. Guest uploads pass a chain of checks once at
 * creation and are then tied to their link by an upload key and an origin tag. Sign-in reports run
 * after the answer, and guests' archive builds are counted per link.
 */
#include "internal/api/filesharing/public.h"

#include "internal/streaming/streaming.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/acl/gate.h"
#include "internal/api/bodies.h"
#include "internal/api/filesharing/answers.h"
#include "internal/api/filesharing/requests.h"
#include "internal/api/errors.h"
#include "internal/api/urlpath.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/filesharing/auth_body.h"
#include "internal/api/failures.h"
#include "internal/api/uploads/uploads.h"
#include "internal/room/room.h"
#include "internal/api/room.h"
#include "internal/filesharing/guest_upload.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/uploader.h"
#include "internal/tvpath/drivepath.h"
#include "internal/filesharing/errors.h"
#include "internal/archive/download.h"
#include "internal/archive/manager.h"
#include "internal/drives/fileinfo.h"
#include "internal/search/search.h"
#include "internal/systemevent/builders.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/beneath.h"
#include "pellix/restclient/restclient.h"
#include "pellix/http/responses/responses.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {

namespace {

namespace json = boost::json;
namespace fs = tavix::filesharing;
namespace responses = pellix::http::responses;

// A guest search answers at most this many items.
constexpr std::size_t kMaxSearchHits = 10000;

// The longest path a guest upload may land at, in bytes, separators aside.
constexpr std::int64_t kGuestPathBudget = 4094;
// The largest file a size-limited link takes, whatever its own limit says.
constexpr std::int64_t kMaxLimitedUpload = 999'999'999'999;


// Rights on NT access masks.
constexpr std::uint32_t kListReadData = 0x1;
// DownloadGate joins this with kListReadData for a folder: 0x1 | 0x20 = 0x21, and both bits must
// be held.
constexpr std::uint32_t kTraverseExecute = 0x20;
// Asked for separately from kListReadData: an item with the read right but without this one is
// still listed, after HideAttributes has cleared it.
constexpr std::uint32_t kReadAttributes = 0x80;

// The answer to a signed-in search whose link id is malformed (the other routes say
// "invalid parameters").
constexpr std::string_view kBadSearchParameter = "invalid parameter";

// What a viewer who may read an item but not its attributes sees of it.
void HideAttributes(model::Item& i) {
  // Name, path, folder flag and mode stay, so the item can still be rendered and opened.
  i.birth_time = model::Time{};
  i.modify_time = model::Time{};
  i.size = 0;
}

std::string QueryValue(const tree::Context& c, std::string_view key) { return api::QueryValue(c.Req, key); }

// Where a built archive is fetched: the creation's path joined with its id and name.
std::string ArchiveLocation(const std::string& url, const std::string& id, const std::string& name) {
  // Both parts are escaped as single segments, so a slash or a space in an archive name cannot
  // change the shape of the path. The url must come without a trailing slash: "/x/archives", "7"
  // and "a.zip" give "/x/archives/7/a.zip".
  return url + "/" + pellix::restclient::EscapeSegment(id) + "/" + pellix::restclient::EscapeSegment(name);
}

void Single(tree::Context& c, int status, json::value data) {
  c.JSON(status, responses::ToJSON(responses::NewSingleArbitraryResponse(std::move(data))));
}

// The last element of a rooted path ("" for "/").
std::string LastElement(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  // "/docs/" would give "", so callers clean the path first.
  return std::string(path.substr(path.rfind('/') + 1));
}

// The guest's address as the console's proxy gave it, or the stand-in.
std::string Address(const tree::Context& c) {
  // Clients without an address all come out as kUnknownIP and therefore share one entry in the
  // sign-in limiter and in the attempt guard.
  std::string ip = c.ClientIP();
  return ip.empty() ? std::string(kUnknownIP) : ip;
}

// The body of an archive creation: keys matched without regard to case.
struct ArchiveRequest {
  // Empty or "/" stands for the link's own item; BuildArchive then reads the names in files
  // differently.
  std::string resource_path;
  std::string algo;
  // BuildArchive rewrites these in place, from names as the link shows them to paths within the
  // link's folder.
  std::vector<std::string> files;
};

// The handlers are const and shared by all requests. What changes between requests is building_,
// guarded by archives_mu_, and the task group later_; everything else is read through d_ and s_.
class PublicAPI {
 public:
  PublicAPI(std::shared_ptr<const PublicDeps> d, std::shared_ptr<const Deps> members)
      : d_(std::move(d)), s_(std::move(members)) {}

  // Who looks inside a link: a guest by its token, or a signed-in user through a link
  // the user may see.
  struct Visit {
    // The link with its resolved path. The resource in it is wanted by the listing routes, which
    // ask for it with with_resource; the others work from the path.
    fs::LinkWithPaths l;
    // Empty for a guest. This decides whether owners are named, whether an archive takes a slot of
    // the link, and whether its progress is notified.
    std::optional<model::User> user;
  };

  // The manager is held by shared pointer for the length of the request. The owner travels with
  // the path because Check and Remove take both, and so a path alone does not select an archive.
  struct FoundArchive {
    std::shared_ptr<archive::Manager> manager;
    std::string owner;
    archive::ArchivePath path;
  };

  // Needs neither a link token nor a JWT, unlike the other guest routes.
  void DriveInfo(tree::Context& c) const {
    d_->log->Info("guest gets drive info");
    Single(c, 200, pellix::http::router::ToAnswer(GuestDriveInfoAnswer{d_->version}));
    d_->log->Debug("guest got drive info successfully");
  }

  // Asks for the link token but not for a JWT, so a client can read the link before it has signed
  // in. The answer is built from the link's public view, with the upload settings added to it.
  void LinkInfo(tree::Context& c) const {
    const std::string token = QueryValue(c, "token");
    if (token.empty()) return GinError(c, 403, "invalid request");
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, token, "", true);
    if (!l) return SendFileSharingError(c, l.error());
    bool upload = false;
    // A failed look-up of the switches does not fail the request: upload stays false and the link
    // is reported as one that takes no uploads.
    if (d_->switches) {
      auto available = d_->switches->IsGuestUploadAvailable(c.Req.ctx, l->link, tvorm::Now());
      if (available) {
        upload = *available;
      } else {
        d_->log->Error("failed to check guest upload availability for link {}, reporting unavailable: {}",
                       tvorm::ToString(l->link.id), available.error());
      }
    }
    // Checked to be an object before as_object is called, which would throw on any other kind of
    // value.
    auto view = l->link.PublicView();
    if (!view || !view->is_object()) {
      d_->log->Error("build file-sharing link response failed: {}",
                     view ? std::string("invalid data transfer object") : view.error().message());
      return GinError(c, 500, "Internal Server Error");
    }
    auto& o = view->as_object();
    o["guestUpload"] = upload;
    o["maxUploadSize"] = l->link.max_upload_file_size;
    o["sizeLimitMode"] = l->link.size_limit_mode;
    Single(c, 200, std::move(*view));
  }

  // Exchanges a challenge for an access token. The steps are the address limiter, the body, the
  // issuing, the attempt count and then the answer; reports and the removal of a link follow after
  // the answer.
  void Auth(tree::Context& c) const {
    const std::string token = QueryValue(c, "token");
    if (token.empty()) return GinError(c, 403, "invalid request");
    const std::string address = Address(c);
    // Key derivations are few: one address may not take them all.
    if (d_->address_limiter && !d_->address_limiter->Allow(address)) {
      d_->log->Info("auth rejected: too many sign-ins from one address");
      return SendFileSharingError(c, pellix::Error(fs::kErrTooManyRequests));
    }
    // Read after the limiter, so an address that is over its limit costs no reading or parsing of
    // a body.
    auto body = tree::ReadJSONBody(c, kMaxAuthBodyBytes);
    std::optional<AuthRequest> req;
    if (body) req = BindAuth(*body);
    if (!req) {
      d_->log->Warn("failed to bind request body: not a sign-in object");
      return SendFileSharingError(c, pellix::Error(api::kInvalidRequestBody));
    }
    d_->log->Info("guest requests an access token of a file-sharing link");
    // A secret is logged as "<erased>" when one was sent and as "" when not. The username is not
    // logged here at all.
    d_->log->Debug("payload {{\"AuthType\":{},\"Password\":\"{}\",\"AccessToken\":\"{}\",\"RememberMe\":{}}}",
                   json::serialize(json::value(req->auth_type)), req->password.empty() ? "" : "<erased>",
                   req->access_token.empty() ? "" : "<erased>", req->remember_me);
    // Starting from this error lets a type that matches no branch below run through the same
    // failure path as a refused sign-in.
    pellix::Result<std::string> issued = pellix::Fail(fs::kErrUnknownAuthType);
    bool challenged = false;
    if (req->auth_type == "public" || req->auth_type == "password" || req->auth_type == "user-login") {
      issued = d_->access->Issue(c.Req.ctx, token, {.username = req->username, .password = req->password}, req->remember_me);
      // Marks the types whose outcome the attempt guard sees. A sign-in by access token or with an
      // unknown type leaves the guard's counters alone.
      challenged = true;
    } else if (req->auth_type == "access-token") {
      issued = d_->access->IssueByAccessToken(c.Req.ctx, token, req->access_token);
    }
    bool remove = false;
    // A null error tells CountAttempt that the sign-in passed, which clears the address instead of
    // counting against it.
    if (challenged) remove = CountAttempt(c.Req.ctx, token, address, issued ? nullptr : &issued.error());
    if (!issued) {
      pellix::Error err = issued.error();
      // The attempt that reaches the limit is answered with the limit error instead of its own;
      // the first message is kept in the text for the log.
      if (remove) {
        err = pellix::Error(fs::kErrAttemptLimitReached, err.message() + "; auth failed and attempt limit reached");
      }
      // Refusals that are expected in normal use are logged as info, so that a warning here points
      // to something else having failed.
      if (pellix::Is(err, fs::kErrUnknownAuthType)) {
        d_->log->Info("unknown auth type: {}", req->auth_type);
      } else if (pellix::Is(err, fs::kErrAttemptLimitReached) || pellix::Is(err, fs::kErrInvalidAccessToken) ||
                 pellix::Is(err, fs::kErrChallengeFailed) || pellix::Is(err, fs::kErrAccessLimitReached)) {
        d_->log->Info("auth rejected: {}", err);
      } else {
        d_->log->Warn("failed to authorize client: {}", err);
      }
      SendFileSharingError(c, err);
      // The work may run after this request is gone, so everything is captured by value, and &err
      // points at the lambda's own copy. The report goes before the removal because it looks the
      // link up by its token, which would no longer be found afterwards.
      Later([d = d_, token, address, remove, err] {
        ReportAttempt(*d, token, address, &err, 0);
        if (remove) RemoveLink(*d, token, address);
      });
      return;
    }
    Later([d = d_, token, address] { ReportAttempt(*d, token, address, nullptr, 0); });
    Single(c, 200, pellix::http::router::ToAnswer(GuestTokenAnswer{*issued}));
    d_->log->Debug("guest got an access token of a file-sharing link");
  }

  // The routes come in pairs, with AsGuest or AsMember in front of a shared body. Both answer the
  // request themselves on failure, so an empty Visit needs no else branch here.
  void Resources(tree::Context& c) const {
    if (auto v = AsGuest(c, c.Param("resourcePath"), true)) ShowResource(c, *v);
  }
  void MemberResources(tree::Context& c) const {
    if (auto v = AsMember(c, c.Param("resourcePath"), true)) ShowResource(c, *v);
  }

  // Passes false for with_resource: the body works from the resolved path and needs no listing.
  void Download(tree::Context& c) const {
    if (auto v = AsGuest(c, c.Param("resourcePath"), false)) ServeResource(c, *v);
  }
  void MemberDownload(tree::Context& c) const {
    if (auto v = AsMember(c, c.Param("resourcePath"), false)) ServeResource(c, *v);
  }

  // The listing of the link's item (or of one below it) as the link shows it; signed-in
  // viewers also see the items' owners.
  void ShowResource(tree::Context& c, Visit& v) const {
    auto& l = v.l;
    // The look-up can succeed for the link and still bring no resource. Its own error is sent when
    // it recorded one; a missing resource without an error is unexpected and gives a 500.
    if (!l.resource) {
      if (!l.resource_status) return SendFileSharingError(c, l.resource_status.error());
      d_->log->Error("unexpected nil resource; file-sharing link {}, resource path {}", tvorm::ToString(l.link.id),
                     c.Param("resourcePath"));
      return GinError(c, 500, "unexpected nil resource");
    }
    // The gate trims and blanks the children in place, so it has to run before owners are looked
    // up and before the listing is rendered.
    if (auto st = BrowseGate(c.Req.ctx, l); !st) {
      d_->log->Warn("file-sharing link {} resource acl gate denied: {}", tvorm::ToString(l.link.id), st.error());
      return SendFileSharingError(c, st.error());
    }
    if (v.user && s_ && s_->file_owner) {
      // Owners are read from the items' paths on disk, before the paths are mapped.
      if (auto st = l.resource->FillOwnerInfoV2(OwnerNames(), model::FileLookup{.owner = s_->file_owner}); !st) {
        // Missing owners do not stop the listing; it goes out with what could be filled in.
        d_->log->Warn("fill owner info err: {}", st.error());
      }
    }
    MapToLink(*l.resource, l);
    Single(c, 200, l.resource->BriefObject());
  }

  // The link's file, or its folder (or a selection in it) as one streamed archive.
  void ServeResource(tree::Context& c, Visit& v) const {
    // Order matters here: the selection is parsed first, as the gate has to judge each selected
    // name, and nothing is served before the gate has passed.
    auto& l = v.l;
    auto file = drivepath::ToTVDriveFilePath(*l.resource_path);
    if (!file) {
      SendFileSharingError(c, file.error());
      return api::LogAnswered(*d_->log, c.Resp, "failed to convert path helper ({}) to file path: {}", l.resource_path->FilePath(), file.error());
    }
    std::vector<std::string> selection;
    // The list is one CSV record, so a name that holds a comma can be quoted: a.txt,"b,c.txt"
    // selects two names. An empty parameter means no selection.
    if (const std::string files = QueryValue(c, "files"); !files.empty()) {
      auto record = ParseCSVRecord(files);
      if (!record) {
        d_->log->Info("failed to read files parameter: malformed record");
        return GinError(c, 400, "invalid request body");
      }
      selection = std::move(*record);
    }
    // These six spellings are accepted and others are not: "yes" or "tRUE" gives an ordinary
    // download.
    const std::string t = QueryValue(c, "thumbnail");
    const bool thumbnail = t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    if (thumbnail && !d_->serve_thumbnail) return GinError(c, 501, "thumbnails are not available yet");
    struct stat st{};
    // lstat does not follow a symlink, so a link to a folder is not taken for a folder. A path
    // that cannot be read also gives false and goes on as a file.
    const bool folder = ::lstat(l.resource_path->FileFullPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A null walk context is enough because the archive is streamed while this request is still
    // alive; BuildArchive has to pass one of its own.
    auto filters = DownloadGate(c.Req.ctx, l, folder, selection, nullptr);
    if (!filters) {
      d_->log->Warn("file-sharing link {} download denied by sharer acl: {}", tvorm::ToString(l.link.id),
                    filters.error());
      return SendFileSharingError(c, filters.error());
    }
    // A thumbnail shows the file's content: the same gate as its download holds.
    if (thumbnail) {
      // One thumbnail belongs to one file, so a folder or a selection has none to show.
      if (folder || !selection.empty()) return GinError(c, 404, "thumbnail not found");
      c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
      return d_->serve_thumbnail(c, file->String());
    }
    // Guests may have uploaded what administrators open here: never let a browser guess
    // a type that runs script.
    c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    // The filters go along with the archive so that entries deeper in the folder are judged while
    // it is walked. A single file was judged completely by the gate.
    if (folder || !selection.empty()) {
      return d_->serve_folder(c, file->RootDir(), file->FilePath(), selection, QueryValue(c, "algo"), *filters);
    }
    d_->serve_file(c, file->RootDir(), file->FilePath());
  }

  // The names that match "query" and "type": a guest's in the link's whole folder
  // ("location" is not used), a signed-in user's in the folder "location" inside the link.
  // Paths are shown through the link.
  void Search(tree::Context& c) const {
    if (const std::string location = QueryValue(c, "location"); !location.empty()) {
      d_->log->Debug("guest search location {} not used", location);
    }
    if (auto v = AsGuest(c, "", false)) SearchIn(c, *v);
  }
  void MemberSearch(tree::Context& c) const {
    if (auto v = AsMember(c, QueryValue(c, "location"), false, kBadSearchParameter)) SearchIn(c, *v);
  }

  // Collects the hits, removes what the creator may not read, names the owners and finally maps
  // the paths. The paths stay relative to the drive until the last loop, because the rights and
  // the owner look-ups need them in that form.
  void SearchIn(tree::Context& c, Visit& v) const {
    const auto* l = &v.l;
    // Asked before the folder is touched, so a link without an active creator is refused even
    // where the search would have found nothing.
    auto judge = Sharer(l->link);
    if (!judge) return SendFileSharingError(c, judge.error());
    const std::optional<model::Uuid> sharer = *judge;
    json::array out;
    struct stat st{};
    const std::string full = l->resource_path->FileFullPath();
    // A link to a single file, or to something that has gone, answers with an empty collection and
    // status 200 instead of an error.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return c.JSON(200, responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(out))));
    }
    auto file = drivepath::ToTVDriveFilePath(*l->resource_path);
    if (!file) {
      SendFileSharingError(c, file.error());
      return api::LogAnswered(*d_->log, c.Resp, "failed to get search paths: {}", file.error());
    }
    const auto query = search::Query::Parse(search::Query::Build(QueryValue(c, "type"), QueryValue(c, "query")));
    // The search root is given as the drive's root and a folder in it; an empty folder is passed
    // as "/".
    auto stream = search::Stream::Start(c.Req.ctx, {{file->RootDir(), file->FilePath().empty() ? "/" : file->FilePath()}},
                                        query.AsFilter(), {.concurrency = 2});
    std::vector<model::Item> items;
    // The limit counts hits before rights are applied, so a caller may be shown fewer than this
    // even when more names match.
    while (items.size() < kMaxSearchHits) {
      auto hit = stream->Next(c.Req.ctx);
      if (!hit) {
        // An error part way ends the search but keeps the hits found so far. An empty hit in the
        // check below is the normal end of the stream.
        d_->log->Warn("failed to search resources in path {}: {}", file->FilePath(), hit.error());
        break;
      }
      if (!*hit) break;
      model::Item i;
      i.name = (*hit)->name;
      i.is_dir = (*hit)->is_dir;
      i.size = (*hit)->is_dir ? 0 : (*hit)->size;
      i.mode = (*hit)->mode;
      // The two parts of the timestamp are added, with the nanoseconds cut down to whole
      // microseconds: 1,999 ns counts as 1 microsecond.
      i.modify_time = model::Time(std::chrono::seconds((*hit)->mtime)) +
                      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds((*hit)->mtime_nsec));
      i.path = (*hit)->path;  // in-drive
      i.extension = drives::FileExtension(i.name);
      items.push_back(std::move(i));
    }
    // No more hits are read from here on, so the stream is released before the rights and owner
    // look-ups begin.
    stream.reset();
    // No sharer means there is no drive ACL to judge by, and the hits stay as they are. The same
    // holds below when the look-up succeeds with a null view.
    if (sharer && !items.empty()) {
      // What the creator may not reach and read is not shown, what the creator may not
      // read the attributes of shows none; a failed lookup hides everything.
      auto view = d_->gate->ViewOf(c.Req.ctx, *sharer, *l->link.shared_drive_id, nullptr);
      if (!view) {
        d_->log->Warn("hiding file-sharing search results, acl lookup failed: {}", view.error());
        items.clear();
      } else if (*view) {
        std::vector<model::Item> kept;
        for (auto& i : items) {
          // Hits can lie at any depth below the folder, so the question is whether the creator can
          // reach the path as well as read it. BrowseGate asks Mask instead, for the direct
          // children of a folder it has already checked.
          const auto mask = (*view)->Reach(i.path);
          if (!mask.Has(kListReadData)) continue;
          if (!mask.Has(kReadAttributes)) HideAttributes(i);
          kept.push_back(std::move(i));
        }
        items = std::move(kept);
      }
    }
    if (v.user && s_ && s_->file_owner) {
      // Fetched once for the whole answer and then looked up per item.
      const auto names = OwnerNames();
      for (auto& i : items) {
        // The path on disk is the drive's root followed by the path in the drive, which is why
        // this loop must come before the mapping to the link. An owner that cannot be read leaves
        // that one item unnamed.
        auto owner = s_->file_owner(file->RootDir() + i.path);
        if (!owner) {
          d_->log->Warn("fill item owner of {} err: {}", i.path, owner.error());
          continue;
        }
        i.owner_username = *owner;
        auto it = names.find(*owner);
        // A username without an entry gets an empty full name; the username itself is kept.
        i.owner = it == names.end() ? model::UserFullName{} : it->second;
      }
    }
    // Rewriting the paths is the last step. An item that cannot be rendered is left out and the
    // others still go out.
    for (auto& i : items) {
      i.path = LinkRelativePath(l->link.resource_path, i.path);
      auto brief = i.ToBrief();
      if (brief) out.push_back(std::move(*brief));
    }
    c.JSON(200, responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(out))));
  }

  // Builds an archive of the link's folder (or of "ResourcePath" inside it), or of the
  // items "Files" names, in the background; 202 with where to fetch it. A guest's archive
  // belongs to this link and this guest's session, a signed-in user's to the user (with
  // the id "asyncId" when given, and notices of its progress and outcome).
  void CreateArchive(tree::Context& c) const {
    // Checks the credentials before the body is read. The link is looked up here and not through
    // AsGuest because the path comes from the body.
    auto token = Credentials(c);
    if (!token) return;
    auto req = BindArchive(c);
    if (!req) return;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, req->resource_path, false);
    if (!l) return SendFileSharingError(c, l.error());
    Visit v{std::move(*l), std::nullopt};
    // Ties the archive to the link and to the session in the JWT; ArchiveStatus, DownloadArchive
    // and DeleteArchive form the same owner again to find it.
    const std::string owner = ArchiveOwner(c, v.l.link);
    BuildArchive(c, v, std::move(*req), owner, "");
  }
  void MemberCreateArchive(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    auto id = LinkID(c, "invalid parameters");
    if (!id) return;
    const auto groups = Groups(c, user->id);
    std::string async_id = QueryValue(c, "asyncId");
    // Parsing and printing the id again brings different spellings of one UUID to a single form,
    // and a text that is no UUID is refused before anything is built.
    if (!async_id.empty()) {
      auto parsed = tvorm::ParseUuid(async_id);
      if (!parsed) return GinError(c, 400, "invalid async id");
      async_id = tvorm::ToString(*parsed);
    }
    auto req = BindArchive(c);
    if (!req) return;
    auto l = d_->links->GetFileSharing(c.Req.ctx, *id, *user, groups, req->resource_path, false);
    if (!l) {
      d_->log->Warn("failed to get file-sharing link {}: {}", tvorm::ToString(*id), l.error());
      return SendFileSharingError(c, l.error());
    }
    // The user is moved into the Visit, so the owner on the next line has to be read from v.
    Visit v{std::move(*l), std::move(*user)};
    const std::string owner = UserArchiveOwner(*v.user);
    BuildArchive(c, v, std::move(*req), owner, async_id);
  }

  // The archive creation body; answered 400 "invalid request body" otherwise.
  std::optional<ArchiveRequest> BindArchive(tree::Context& c) const {
    // Logs the exact cause but answers with one fixed text; the empty result tells the caller that
    // the request is already answered.
    const auto refuse = [&](std::string_view why) -> std::optional<ArchiveRequest> {
      d_->log->Warn("failed to bind request body: {}", why);
      GinError(c, 400, "invalid request body");
      return std::nullopt;
    };
    // The archive body is held to the same size limit as a sign-in body.
    auto body = tree::ReadJSONBody(c, kMaxAuthBodyBytes);
    if (!body || !body->is_object()) return refuse("not an archive object");
    LinkArchiveReq q;
    if (!ReadMembersChecked(body->as_object(), q, true)) return refuse("a member is of the wrong kind");
    ArchiveRequest r;
    r.resource_path = std::move(q.resourcePath);
    r.algo = std::move(q.algo);
    r.files = std::move(q.files);
    // Only the presence of the name is checked here; whether it names a known format is decided by
    // ParseFormat in BuildArchive.
    if (r.algo.empty()) return refuse("algo is required");
    return r;
  }

  // Answers the request on every path. The work splits in three: rewriting and judging the names,
  // planning the selection against the opened drive root, and handing a self-contained Build to
  // the manager, which finishes it after the answer.
  void BuildArchive(tree::Context& c, Visit& v, ArchiveRequest req, const std::string& owner,
                    const std::string& id) const {
    auto* l = &v.l;
    const std::string& resource_path = req.resource_path;
    const std::string& algo = req.algo;
    std::vector<std::string>& files = req.files;
    if (resource_path.empty() || resource_path == "/") {
      // Items of the link's own folder are named after it: "2024/a.txt" for "a.txt".
      const std::string name = LastElement(pellix::path::Clean("/" + l->link.resource_path));
      for (auto& f : files) {
        const std::string abs = pellix::path::Clean("/" + f);
        const std::string prefix = "/" + name;
        // The slash in the second test keeps a sibling with a longer name out: with the prefix
        // "/2024", "/2024/a.txt" passes and "/20245/a.txt" is refused.
        if (abs != prefix && !abs.starts_with(prefix + "/")) {
          return SendFileSharingError(
              c, pellix::Error(api::kInvalidPath, "file " + f + ": invalid path"));
        }
        // "/2024/a.txt" becomes "/a.txt". Naming the folder itself leaves "", which becomes "/"
        // for the whole folder.
        f = abs.substr(prefix.size());
        if (f.empty()) f = "/";
      }
    }
    // The archive is built after the answer: its filters read under a context of their own.
    const pellix::Context walk = pellix::Context::Background();
    // Passing true for folder demands both the list and the traverse right on the item and asks
    // for the walk filters that the build needs. The names were rewritten above, so they are
    // judged by their place in the link's folder.
    auto filters = DownloadGate(c.Req.ctx, *l, true, files, &walk);
    if (!filters) {
      d_->log->Warn("file-sharing link {} download denied by sharer acl: {}", tvorm::ToString(l->link.id),
                    filters.error());
      return SendFileSharingError(c, filters.error());
    }
    // A missing provider and a provider that has no manager to give are answered alike with 503.
    auto manager = d_->archives ? d_->archives() : nullptr;
    if (!manager) return c.JSON(503, json::value(nullptr));
    auto format = archive::ParseFormat(algo);
    if (!format) return c.JSON(500, json::value(nullptr));
    auto file = drivepath::ToTVDriveFilePath(*l->resource_path);
    if (!file) return SendFileSharingError(c, file.error());
    // Opened as a handle on the drive's root. The planning below borrows it, and its ownership
    // moves into the Build afterwards.
    auto root = pellix::fileio::OpenRoot(file->RootDir());
    if (!root) return c.JSON(404, json::value(nullptr));
    const std::string in_drive = pellix::path::Clean("/" + file->FilePath());
    auto plan = archive::PlanSelection(root->get(), in_drive, files, /*flatten=*/true);
    // Refused names do not stop the archive as long as others remain; they are logged, and 403 is
    // the answer when nothing is left.
    if (!plan.refused.empty()) d_->log->Warn("{}", archive::RefusalText(plan.refused, files.size(), in_drive));
    if (plan.selected.empty()) return c.JSON(403, json::value(nullptr));
    const std::string link_id = tvorm::ToString(l->link.id);
    // Guests' builds are bounded per link; signed-in users' count as their own archives.
    const bool slotted = !v.user;
    // Taken after the last check that can refuse the request. From here on a taken slot must be
    // given back exactly once, by the failure branch of Create or by on_complete; an early return
    // added in between would keep it occupied.
    if (slotted && !TakeArchiveSlot(link_id)) {
      d_->log->Warn("file-sharing link {} archive refused: too many being built", link_id);
      return c.JSON(503, json::value(nullptr));
    }
    archive::Build b;
    b.owner = owner;
    b.id = id;
    // The root of a drive has no name of its own, so its archive is named after "Download";
    // "/docs/2024" uses "2024".
    const std::string base = in_drive == "/" ? std::string("Download") : LastElement(in_drive);
    b.name = archive::FileName(base, archive::Extension(*format), plan.selected.size(), std::chrono::system_clock::now());
    b.format = *format;
    b.root = std::move(*root);
    b.selection = archive::SelectionOf(plan);
    // These carry the creator's rights into the build, which has no request to ask any more.
    b.selection.filter = std::move(filters->filter);
    b.selection.traversable = std::move(filters->traversable);
    b.source = pellix::path::Clean(file->RootDir() + plan.common);
    // Trailing slashes are removed because ArchiveLocation adds its own: "/x/archives/" becomes
    // "/x/archives".
    std::string url = c.Req.raw_path;
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Signed-in users hear how the build goes; guests poll its status.
    const auto notify = v.user && s_ ? s_->archive_notify : nullptr;
    // The user's id is copied into a string so that the callbacks need nothing from this request's
    // Visit.
    const std::string user = v.user ? tvorm::ToString(v.user->id) : std::string();
    if (notify) {
      b.on_progress = [notify, user](const archive::Progress& p, const std::string& archive_id) {
        notify("ARCHIVE_CREATE_PROGRESS", user,
               json::object{{"id", archive_id}, {"eta", p.eta_seconds}, {"speed", p.speed}, {"progress", p.percent}});
      };
    }
    b.on_complete = [this, link_id, slotted, notify, user, url](const archive::ArchivePath& p,
                                                       const std::optional<pellix::Error>& err,
                                                       const std::string& archive_id) {
      // Comes before the test for notify: guests have no notices, and their slots would otherwise
      // stay occupied.
      if (slotted) GiveArchiveSlot(link_id);
      if (!notify) return;
      json::object data{{"id", archive_id}, {"location", ArchiveLocation(url, p.id, p.name)}};
      // The notice carries a general code and not the error's text.
      if (err) data["errorCode"] = "E_INTERNAL";
      notify(err ? "ARCHIVE_CREATE_FAILED" : "ARCHIVE_CREATED", user, std::move(data));
    };
    auto made = manager->Create(std::move(b));
    if (!made) {
      if (slotted) GiveArchiveSlot(link_id);
      d_->log->Error("failed to create temp archive for file-sharing link {}: {}", link_id, made.error());
      // The later tests overwrite the earlier ones, so an error that also carries ENOSPC ends as
      // 507 whatever else it matches; what matches none stays 500.
      int status = 500;
      if (pellix::Is(made.error(), archive::kArchiveExists)) status = 409;
      if (pellix::Is(made.error(), archive::kArchiveBusy)) status = 503;
      if (HasSystemError(made.error(), ENOSPC)) status = 507;
      return c.JSON(status, json::value(nullptr));
    }
    // Built from the path the manager returned, so it carries the id and name it settled on.
    c.Resp.Header().Set("Location", ArchiveLocation(url, made->id, made->name));
    c.JSON(202, json::value(nullptr));
  }

  // The polling route for guests. Signed-in users have no counterpart in LinkResourceHandlers and
  // learn of their builds from the notices.
  void ArchiveStatus(tree::Context& c) const {
    auto found = GuestArchive(c);
    if (!found) return;
    auto& [manager, owner, path] = *found;
    auto state = manager->Check(owner, path);
    if (!state) return SendFileSharingError(c, pellix::Error(fs::kErrResourceNotFound, "archive unavailable"));
    model::FileSharingArchiveStatus status;
    // Any state other than ready leaves this false, and the answer below is then 202 so that the
    // client keeps asking. A failed build leaves through the 500 branch instead.
    status.ready = state->state == archive::State::kReady;
    if (state->state == archive::State::kFailed) {
      d_->log->Warn("check archive {} readiness err: {}", path.Key(), state->err ? state->err->message() : "failed");
      return GinError(c, 500, "archive build failed");
    }
    if (state->progress) {
      // The remaining time is a fractional number of seconds and is converted to whole
      // nanoseconds: 1.5 s gives 1,500,000,000.
      status.progress = model::FileSharingArchiveProgress{
          .eta = model::DurationSec{std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(state->progress->eta_seconds))},
          .speed = state->progress->speed,
          .progress = state->progress->percent};
    }
    auto brief = status.ToBrief();
    if (!brief) return GinError(c, 500, "Internal Server Error");
    Single(c, status.ready ? 200 : 202, std::move(*brief));
  }

  void DownloadArchive(tree::Context& c) const {
    if (auto found = GuestArchive(c)) FetchArchive(c, *found);
  }
  void MemberDownloadArchive(tree::Context& c) const {
    if (auto found = MemberArchive(c)) FetchArchive(c, *found);
  }
  void DeleteArchive(tree::Context& c) const {
    if (auto found = GuestArchive(c)) RemoveArchive(c, *found);
  }
  void MemberDeleteArchive(tree::Context& c) const {
    if (auto found = MemberArchive(c)) RemoveArchive(c, *found);
  }

  // Serves the file once the archive is ready. The statuses tell a client apart what to do: 202 to
  // ask again, 404 for an archive this owner does not have, 500 for a build that failed.
  void FetchArchive(tree::Context& c, const FoundArchive& found) const {
    const auto& [manager, owner, path] = found;
    auto state = manager->Check(owner, path);
    if (!state) return c.JSON(404, json::value(nullptr));
    if (state->state == archive::State::kBuilding) return c.JSON(202, json::value(nullptr));
    if (state->state == archive::State::kFailed) return c.JSON(500, json::value(nullptr));
    const std::string full = manager->FullPath(path);
    c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    // serve_file takes a root and a path in it, so the archive's own folder becomes the root:
    // "/t/x/a.zip" is served as "/a.zip" under "/t/x".
    d_->serve_file(c, full.substr(0, full.rfind('/')), "/" + path.name);
  }

  void RemoveArchive(tree::Context& c, const FoundArchive& found) const {
    const auto& [manager, owner, path] = found;
    if (auto st = manager->Remove(owner, path); !st) {
      // An archive that is not there for this owner is the client's 404; other failures are logged
      // and answered with 500.
      if (pellix::Is(st.error(), archive::kArchiveUnavailable)) return c.JSON(404, json::value(nullptr));
      d_->log->Error("failed to delete archive {}: {}", path.Key(), st.error());
      return c.JSON(500, json::value(nullptr));
    }
    c.JSON(200, json::value(nullptr));
  }

  // POST "/public/uploads": a resumable upload into the link's folder, for the link's
  // creator, with the upload key that ties its later requests to the link.
  void CreateUpload(tree::Context& c) const {
    // The checks run from the link to the request: link, creator and switch, then names and
    // length, then drive, right and room. Only after all of them have passed is the upload created
    // in the store.
    auto token = Credentials(c);
    if (!token) return;
    // Counted per link token and after the credentials, so requests without valid credentials do
    // not use up the link's allowance.
    if (!d_->access->AllowUploadCreate(*token)) {
      return GinErrorWithErrCode(c, 429, "too many upload creation attempts", "E_TOO_MANY_REQUESTS");
    }
    auto loaded = d_->links->GetFileSharingPublic(c.Req.ctx, *token, "", false);
    if (!loaded) return SendFileSharingError(c, loaded.error());
    const model::FileSharing& link = loaded->link;
    const std::string link_id = tvorm::ToString(link.id);
    if (link.Expired(tvorm::Now()) || !tvorm::IsZero(link.revoked_at)) {
      return GinErrorWithErrCode(c, 403, "share link is no longer available", "E_FORBIDDEN");
    }
    // The upload is made in the creator's name. This check also guarantees that created_by_user is
    // set where it is dereferenced further down.
    if (!link.created_by || !link.created_by_user || link.created_by_user->status == model::kUserStatusDeactivated) {
      return GinErrorWithErrCode(c, 403, "share link creator is deactivated", "E_FORBIDDEN");
    }
    if (!link.upload_enabled) {
      return GinErrorWithErrCode(c, 403, "guest upload not allowed on this link", "E_GUEST_UPLOAD_NOT_ALLOWED");
    }
    // This setting is consulted only when switches are configured. Unlike in LinkInfo, a failed
    // look-up stops the request here, since an upload would follow from it.
    if (d_->switches) {
      auto allowed = d_->switches->PersonalDriveUploadAllowedByToggle(c.Req.ctx, link);
      if (!allowed) {
        d_->log->Error("get file sharing settings failed: {}", allowed.error());
        return GinError(c, 500, "Internal Server Error");
      }
      if (!*allowed) {
        return GinErrorWithErrCode(c, 403, "guest upload not allowed on this link", "E_GUEST_UPLOAD_NOT_ALLOWED");
      }
    }
    if (!d_->upload_store || !d_->uploader) return GinError(c, 503, "uploads are not available");
    // A header that cannot be parsed counts as an empty one, which leaves the values below empty
    // for the validators to judge.
    auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
    const fileupload::MetaData meta_in = client ? std::move(*client) : fileupload::MetaData{};
    const auto value = [&](const char* key) {
      auto it = meta_in.find(key);
      return it == meta_in.end() ? std::string() : it->second;
    };
    // These four values are all that is taken from the client's metadata. Owner, paths, link id
    // and address are set by the server further down, whatever the client sent under those keys.
    const std::string guest = value("guest-name"), filename = value("filename"), dir = value("dir"),
                      checksum = value("checksum");
    if (auto st = fs::ValidateGuestName(guest); !st) return SendFileSharingError(c, st.error());
    // Starts as a failure and is replaced in both branches below.
    pellix::Result<tvpath::DrivePathPtr> drive = pellix::Fail(pellix::Error("no drive"));
    if (link.shared_drive_id) {
      // The id says that the link is on a shared drive, so a missing record must not fall back to
      // the personal drive: the file would land in the wrong place.
      if (!link.shared_drive) {
        d_->log->Error("file-sharing link {} has shared drive {} but no preloaded drive record", link_id,
                       tvorm::ToString(*link.shared_drive_id));
        return GinError(c, 500, "Internal Server Error");
      }
      drive = tvpath::NewSharedDrivePathByName(link.shared_drive->name);
    } else {
      drive = tvpath::NewPersonalDrivePathByName(link.created_by_user->username);
    }
    if (!drive) {
      d_->log->Error("failed to resolve drive path for file-sharing link {}: {}", link_id, drive.error());
      return GinError(c, 500, "Internal Server Error");
    }
    const tvpath::DriveFilePath share = (*drive)->GetDataPath(link.resource_path);
    // Trailing slashes are removed, but "/" itself is kept. TopmostMissing compares folders with
    // this text, and the path budget counts its length.
    std::string share_root = share.String();
    while (share_root.size() > 1 && share_root.ends_with('/')) share_root.pop_back();
    // Taken from the file system the drive lies on, as the limit for one name can differ between
    // file systems.
    const std::size_t name_limit = NameLimit(share.RootDir());
    if (auto st = fs::ValidateGuestFilename(filename, name_limit); !st) return SendFileSharingError(c, st.error());
    // The sizes are converted to signed numbers so that an overrun shows as a negative value
    // instead of wrapping. A 10-byte name under a 40-byte root leaves 4094 - 10 - 40 = 4044 bytes
    // for dir; 200 and 3900 give -6 and are refused.
    const std::int64_t budget = kGuestPathBudget - static_cast<std::int64_t>(filename.size()) -
                                static_cast<std::int64_t>(share_root.size());
    if (budget < 0) return SendFileSharingError(c, pellix::Error(fs::kErrInvalidFilename));
    if (auto st = fs::ValidateGuestRelativeDir(dir, name_limit, static_cast<std::size_t>(budget)); !st) {
      return SendFileSharingError(c, st.error());
    }
    if (auto st = fs::ValidateFileExtension(filename); !st) return SendFileSharingError(c, st.error());
    const std::string length_text = c.Req.headers.Get("Upload-Length");
    if (length_text.empty()) return GinErrorWithErrCode(c, 400, "missing Upload-Length header", "E_INVALID_VALUE");
    std::int64_t length = 0;
    {
      const char* first = length_text.data();
      const char* last = first + length_text.size();
      if (*first == '+') return GinErrorWithErrCode(c, 400, "invalid Upload-Length header", "E_INVALID_VALUE");
      // The whole text must be a number: "12x" stops before the end and is refused, as is a value
      // too large for 64 bits.
      auto [end, ec] = std::from_chars(first, last, length);
      if (ec != std::errc() || end != last) {
        return GinErrorWithErrCode(c, 400, "invalid Upload-Length header", "E_INVALID_VALUE");
      }
    }
    // A negative length gets the same answer as one that is too large. In "unlimited" mode neither
    // the link's limit nor kMaxLimitedUpload applies.
    if (length < 0 || (link.size_limit_mode != "unlimited" &&
                       (length > link.max_upload_file_size || length > kMaxLimitedUpload))) {
      return SendFileSharingError(c, pellix::Error(fs::kErrFileSizeExceedsLimit));
    }
    if (link.drive_locked) return GinErrorWithErrCode(c, 403, "share link drive is locked", "E_FORBIDDEN");
    if (d_->drive_active) {
      auto active = d_->drive_active(c.Req.ctx, link);
      if (!active) {
        d_->log->Error("failed to check whether drive {} is active for link {}: {}", link.DriveID(), link_id,
                       active.error());
        return GinError(c, 500, "Internal Server Error");
      }
      if (!*active) {
        d_->log->Warn("guest upload rejected: drive {} is not active", link.DriveID());
        return GinErrorWithErrCode(c, 403, "share link drive is not available", "E_FORBIDDEN");
      }
    }
    // Chosen here and not by the store, because the staging path, the metadata, the origin tag,
    // the upload key and the Location all need the same id.
    const std::string id = "guest-" + tvorm::ToString(tvorm::NewUuid());
    // The folder the file will land in, without the file name; the right is checked on it and the
    // NFS permission is applied to it.
    std::string rel = link.resource_path;
    if (!dir.empty()) rel += "/" + dir;
    // The guest writes with the creator's right, as the creator's own upload would.
    if (d_->upload_right) {
      if (auto may = d_->upload_right(c.Req.ctx, link, **drive, pellix::path::Clean("/" + rel)); !may) {
        // An UploadRefusal in the error means the creator's right said no; without it the check
        // itself failed, which is a 500. Only a refusal with status 423 passes on its own message
        // and code, while others are answered with the general text and
        // E_GUEST_UPLOAD_NOT_ALLOWED.
        if (const auto* refusal = pellix::DetailOf<api::uploads::UploadRefusal>(may.error())) {
          d_->log->Warn("guest upload on link {} refused: {}", link_id, may.error());
          return GinErrorWithErrCode(c, refusal->status,
                                     refusal->status == 423 ? refusal->message : "guest upload not allowed on this link",
                                     refusal->code.empty() || refusal->status != 423 ? "E_GUEST_UPLOAD_NOT_ALLOWED"
                                                                                    : refusal->code);
        }
        d_->log->Error("failed to check the upload right of link {}: {}", link_id, may.error());
        return GinError(c, 500, "Internal Server Error");
      }
    }
    // Runs after the right has been checked, so a refusal there leaves the folder's permissions as
    // they were.
    FixNFSPermission(link, share.RootDir(), pellix::path::Clean("/" + rel));
    const std::string target = (*drive)->GetDataPath(rel + "/" + filename).String();
    auto staging = api::uploads::StagingPath(**drive, id);
    if (!staging) {
      d_->log->Error("failed to prepare guest upload staging folder: {}", staging.error());
      return GinError(c, 500, "Internal Server Error");
    }
    const std::string address = Address(c);
    // This map is what the follow-up in guest_uploads.cpp reads back once the file has landed. A
    // key renamed here has to be renamed there too, since an absent key reads as an empty text.
    fileupload::MetaData meta{{"filename", filename},
                              {"owner", link.created_by_user->username},
                              {"upload-name", id},
                              {"upload-bin-path", *staging},
                              {"upload-final-path", target},
                              {"upload-original-path", target},
                              {"guest-name", guest},
                              {"share-link-id", link_id},
                              {"guest-ip", address}};
    if (!checksum.empty()) meta["checksum"] = checksum;
    // Looked up now, while the folders are still missing; once the upload has landed nobody could
    // tell which of them it brought.
    if (auto made = TopmostMissing(target.substr(0, target.rfind('/')), share_root); !made.empty()) {
      meta["guest-folder-created"] = made;
    }
    if (d_->room) {
      // Tested against the full announced length, so an upload that cannot fit is refused before
      // its first byte. PatchUpload asks again for each chunk.
      if (auto fits = api::CheckRoom(c.Req.ctx, *d_->room, (*drive)->String(), length); !fits) {
        if (pellix::Is(fits.error(), kInsufficientDiskQuota)) {
          return GinErrorWithErrCode(c, 507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA");
        }
        if (pellix::Is(fits.error(), kInsufficientSpace)) {
          return GinErrorWithErrCode(c, 507, "no space left on device", "E_INSUFFICIENT_SPACE");
        }
        d_->log->Error("failed to check the room of guest upload on link {}: {}", link_id, fits.error());
        return GinError(c, 500, "Internal Server Error");
      }
    }
    // Replaces the client's header completely; the uploader reads its metadata from the request,
    // so this must come before PostFile.
    c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
    // Holds the uploader's response back so that its status can be inspected, and replaced where
    // needed, before the client sees any of it.
    fileupload::RespWriter rw;
    d_->uploader->PostFile(rw, c.Req);
    if (rw.Status() == 500) return UploadFailed(c, rw, "failed to create guest upload", "create guest upload failed");
    if (rw.Status() == 201) {
      // GuestUpload compares this tag on every later request, so it is written before the key is
      // handed out; without it the key would be refused.
      if (auto st = d_->upload_store->SetUploadOrigin(c.Req.ctx, id, "guest", link_id); !st) {
        d_->log->Error("failed to tag upload {} as guest-origin: {}", id, st.error());
        return GinError(c, 500, "Internal Server Error");
      }
      auto key = d_->access->IssueGuestUploadToken(*token, id, link);
      if (!key) {
        d_->log->Error("failed to issue guest upload token for upload {}: {}", id, key.error());
        return GinError(c, 500, "Internal Server Error");
      }
      // The held Location is replaced by the guest route, under which the follow-up requests reach
      // PatchUpload and CheckUpload.
      rw.WithLocation("file-sharing/public/uploads/" + id);
      c.Resp.Header().Add("X-Upload-Key", *key);
      d_->log->Info("guest upload {} created on link {}", id, link_id);
      // Events are optional; without a sink the upload is answered just the same.
      if (d_->events) {
        const auto param = [](const std::string& v) { return json::object{{"id", v}, {"text", v}}; };
        d_->events->ProcessAndReportNewEvent(
            {.type = "guestUploadCreated",
             .data = json::object{{"guestName", param(guest)},
                                  {"linkId", param(link_id)},
                                  {"targetFolder", param(link.resource_path)},
                                  {"clientIP", param(address)}}},
            {});
      }
    }
    if (auto st = rw.RewriteResponse(c.Resp); !st) d_->log->Warn("fileupload: failed to write response: {}", st.error());
  }

  // PATCH "/public/uploads/:uploadId": the upload's next bytes.
  void PatchUpload(tree::Context& c) const {
    auto id = GuestUpload(c);
    if (!id) return;
    // The chunk holds its room in the drive while it is written, as every upload's does.
    room::Hold held;
    if (d_->room) {
      auto room = api::uploads::HoldChunkRoom(c.Req.ctx, *d_->room, *d_->upload_store, *id, c.Req);
      if (!room && api::IsNoRoom(room.error())) {
        d_->log->Info("guest upload {} chunk refused: {}", *id, room.error());
        // PatchFile is not reached for this chunk, so the uploader has to be told of the failure
        // here.
        d_->uploader->TellChunkFailure(c.Req.ctx, *id, room.error());
        if (pellix::Is(room.error(), kInsufficientSpace)) {
          return GinErrorWithErrCode(c, 507, "no space left on device", "E_INSUFFICIENT_SPACE");
        }
        return GinErrorWithErrCode(c, 507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA");
      }
      if (!room) {
        d_->log->Error("failed to check the room of guest upload {}: {}", *id, room.error());
        return GinError(c, 500, "Internal Server Error");
      }
      // Moved out of the inner scope so that the room stays held until the method returns, after
      // PatchFile has written the chunk.
      held = std::move(*room);
    }
    fileupload::RespWriter rw;
    d_->uploader->PatchFile(rw, c.Req, *id);
    // A held 500 may come from a full disk, which UploadFailed turns into a 507. Other statuses,
    // refusals included, go out as the uploader wrote them.
    if (rw.Status() == 500) {
      return UploadFailed(c, rw, fmt::format("failed to patch guest upload {}", *id), "patch guest upload failed");
    }
    SendHeld(c, rw, *id, "patch");
  }

  // HEAD "/public/uploads/:uploadId": how far the upload got.
  void CheckUpload(tree::Context& c) const {
    auto id = GuestUpload(c);
    if (!id) return;
    fileupload::RespWriter rw;
    d_->uploader->HeadFile(rw, c.Req, *id);
    // Asking for the offset writes no data, so a 500 here is not examined for a lack of room.
    if (rw.Status() == 500) {
      d_->log->Error("failed to check guest upload {}, status: {}, body: {}", *id, rw.Status(),
                     rw.Body().empty() ? "<nil>" : rw.Body());
      d_->log->Error("check guest upload failed");
      return GinError(c, 500, "Internal Server Error");
    }
    SendHeld(c, rw, *id, "check");
  }

  // Streams of a link's video: the media file is the path without its last element,
  // which names the manifest ("vod.m3u8") or the stream ("media.mp4"). The creator must
  // be able to read the file; the playlist request remuxes the video on demand.
  void Streaming(tree::Context& c) const {
    const auto [media, what] = StreamingParts(c);
    if (auto v = AsGuest(c, media, false)) Stream(c, *v, what);
  }
  void MemberStreaming(tree::Context& c) const {
    const auto [media, what] = StreamingParts(c);
    if (auto v = AsMember(c, media, false)) Stream(c, *v, what);
  }
  static std::pair<std::string, std::string> StreamingParts(const tree::Context& c) {
    // Cleaning with a leading slash ensures that a slash is found. "movies/a.mp4/vod.m3u8" gives
    // "/movies/a.mp4" and "vod.m3u8"; "vod.m3u8" alone gives an empty path, which addresses the
    // link's own item.
    const std::string path = pellix::path::Clean("/" + c.Param("streamingPath"));
    const auto slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
  }
  void Stream(tree::Context& c, const Visit& v, const std::string& what) const {
    // The creator's right is judged before the requested name is, so a refused caller gets the
    // same answer whatever name was asked for.
    if (auto st = StreamingGate(c.Req.ctx, v.l); !st) {
      d_->log->Warn("file-sharing link {} streaming denied by sharer acl: {}", tvorm::ToString(v.l.link.id), st.error());
      return SendFileSharingError(c, st.error());
    }
    if (what != "vod.m3u8" && what != "media.mp4") {
      if (v.user) {
        d_->log->Info("user {} requested invalid path {}", tvorm::ToString(v.user->id), c.Param("streamingPath"));
      } else {
        d_->log->Info("guest requested invalid path {}", c.Param("streamingPath"));
      }
      return GinError(c, 400, "invalid path");
    }
    if (!d_->streaming) return GinError(c, 501, "not implemented");
    auto file = drivepath::ToTVDriveFilePath(*v.l.resource_path);
    if (!file) {
      SendFileSharingError(c, file.error());
      return api::LogAnswered(*d_->log, c.Resp, "failed to convert path helper ({}) to file path: {}", v.l.resource_path->FilePath(), file.error());
    }
    const std::string media = file->String();
    // Both calls give the path of a file on disk, so playlist and media are served by the same
    // lines below.
    auto got = what == "vod.m3u8" ? d_->streaming->Manifest(c.Req.ctx, media) : d_->streaming->Media(media);
    if (!got) {
      const int status = streaming::FailureStatus(got.error());
      // A 500 is logged as an error and answered with a fixed text; other failures are refusals,
      // logged as info and answered with their own status.
      if (status == 500) {
        d_->log->Error("failed to get streaming {} of {}: {}", what, media, got.error());
        return GinError(c, 500, "Internal Server Error");
      }
      d_->log->Info("streaming {} of {} refused: {}", what, media, got.error());
      // The server's own paths stay out of the answer.
      return GinError(c, status, status == 404 ? "file not found" : got.error().message());
    }
    // Split at the last slash into a root and a path that keeps its slash, the form serve_file
    // takes.
    const auto slash = got->rfind('/');
    d_->serve_file(c, got->substr(0, slash), got->substr(slash));
  }

 private:
  // The link token of a request whose guest credentials hold; answered otherwise.
  std::optional<std::string> Credentials(tree::Context& c) const {
    // The token says which link is meant and the JWT proves the sign-in to it; Validate needs
    // both. An empty result means that the answer has been written, so callers return without
    // writing another.
    std::string token = QueryValue(c, "token");
    if (token.empty()) {
      GinError(c, 403, "invalid request");
      return std::nullopt;
    }
    const std::string jwt = c.Req.headers.Get("JWT");
    if (jwt.empty()) {
      GinError(c, 403, "invalid access token");
      return std::nullopt;
    }
    if (auto st = d_->access->Validate(c.Req.ctx, token, jwt); !st) {
      SendFileSharingError(c, st.error());
      return std::nullopt;
    }
    return token;
  }

  // Looks the link up anew on each request, so a link removed since the sign-in is no longer
  // served even though the JWT is still at hand.
  std::optional<Visit> AsGuest(tree::Context& c, std::string_view path, bool with_resource) const {
    auto token = Credentials(c);
    if (!token) return std::nullopt;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, path, with_resource);
    if (!l) {
      SendFileSharingError(c, l.error());
      return std::nullopt;
    }
    return Visit{std::move(*l), std::nullopt};
  }

  // The signed-in caller, the link of ":linkId" that the caller may see and the item
  // `path` addresses in it; answered otherwise (a malformed id with `bad`).
  std::optional<Visit> AsMember(tree::Context& c, std::string_view path, bool with_resource,
                                std::string_view bad = "invalid parameters") const {
    // The caller is settled before the link id is parsed, so a request without a known user learns
    // nothing about the id it sent.
    auto user = Caller(c);
    if (!user) return std::nullopt;
    auto id = LinkID(c, bad);
    if (!id) return std::nullopt;
    // The caller's groups go along with the user, as both take part in deciding whether the link
    // may be seen.
    auto l = d_->links->GetFileSharing(c.Req.ctx, *id, *user, Groups(c, user->id), path, with_resource);
    if (!l) {
      d_->log->Warn("failed to get file-sharing link {}: {}", tvorm::ToString(*id), l.error());
      SendFileSharingError(c, l.error());
      return std::nullopt;
    }
    return Visit{std::move(*l), std::move(*user)};
  }

  // The signed-in caller's details; answered 500 "failed to get user data" otherwise.
  std::optional<model::User> Caller(tree::Context& c) const {
    const auto& unique = brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID;
    auto id = tvorm::ParseUuid(unique);
    // Stands for all the cases in which no look-up takes place: an id that does not parse, no
    // member dependencies, or no user_details hook.
    pellix::Result<model::User> user = pellix::Fail(fs::kErrFailedToGetUserData);
    if (id && s_ && s_->user_details) user = s_->user_details(c.Req.ctx, *id);
    if (!user) {
      // The client gets one answer for every cause; the cause itself goes to the log.
      SendFileSharingError(c, fs::kErrFailedToGetUserData);
      api::LogAnswered(*d_->log, c.Resp, "failed to get user {}: {}", unique, user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  // The text of the answer is the caller's choice because the search route words it differently;
  // the same text also decides whether the failure is logged.
  std::optional<model::Uuid> LinkID(tree::Context& c, std::string_view bad) const {
    const std::string text = c.Param("linkId");
    auto id = tvorm::ParseUuid(text);
    if (!id) {
      if (bad == kBadSearchParameter) d_->log->Info("link id '{}' parse failed: {}", text, id.error());
      GinError(c, 400, std::string(bad));
      return std::nullopt;
    }
    return *id;
  }

  // Without the hook the user counts as a member of no group, so access to a link that depends on
  // a group is not found.
  std::vector<model::Uuid> Groups(tree::Context& c, const model::Uuid& user) const {
    return s_ && s_->group_ids ? s_->group_ids(c.Req.ctx, user) : std::vector<model::Uuid>{};
  }

  // The users' names for one answer; without them owners stay unnamed.
  model::NameMap OwnerNames() const {
    // An empty map is a normal result here, and the look-ups in it then give empty names.
    if (!s_ || !s_->full_names) return {};
    auto names = s_->full_names();
    if (!names) {
      d_->log->Warn("get users from zulmgo err: {}", names.error());
      return {};
    }
    return std::move(*names);
  }

  // A signed-in user's archives are the user's own, whichever route made them.
  static std::string UserArchiveOwner(const model::User& u) { return "user:" + tvorm::ToString(u.id); }

  // On a shared drive that NFS clients also write, the folder the upload lands in gets
  // group access for what NFS made there; a failure does not stop the upload.
  void FixNFSPermission(const model::FileSharing& link, const std::string& root_dir, const std::string& folder) const {
    // Links on personal drives have no shared_drive and are skipped, as is an upload into the root
    // of a drive.
    if (!d_->fix_nfs_folder || !link.shared_drive || folder.empty() || folder == "/") return;
    if (link.shared_drive->IsNFSIsolated()) return;
    if (auto st = d_->fix_nfs_folder(root_dir, folder); !st) {
      d_->log->Warn("failed to change parent folder ({}) permission before guest upload: {}", folder, st.error());
    }
  }

  // The upload id of a request on one guest upload whose credentials and upload key
  // hold and whose upload a guest of this link created; answered otherwise.
  std::optional<std::string> GuestUpload(tree::Context& c) const {
    // Settles in turn the session, the chunk limit, the key for this upload id, the match between
    // key and link, and the origin in the store. All of them must hold, and callers may then use
    // d_->uploader and d_->upload_store without testing them.
    auto token = Credentials(c);
    if (!token) return std::nullopt;
    if (!d_->access->AllowUploadChunk(*token)) {
      GinErrorWithErrCode(c, 429, "too many upload chunk requests", "E_TOO_MANY_REQUESTS");
      return std::nullopt;
    }
    const std::string key = c.Req.headers.Get("X-Upload-Key");
    if (key.empty()) {
      GinErrorWithErrCode(c, 403, "missing upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    std::string id = c.Param("uploadId");
    // The key is checked against the upload id in the route, so the key of one upload does not
    // open another.
    auto link = d_->access->ValidateGuestUploadToken(c.Req.ctx, key, id);
    if (!link) {
      d_->log->Warn("guest upload token validation failed for upload {}: {}", id, link.error());
      GinErrorWithErrCode(c, 403, "invalid upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    // The key alone names a link, and it must be the one the guest is signed in to. The client is
    // told the same as for a wrong key, while the log keeps the difference.
    if (link->token != *token) {
      d_->log->Warn("security audit: guest upload key for upload {} does not belong to the requested share link", id);
      GinErrorWithErrCode(c, 403, "invalid upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    if (!d_->upload_store || !d_->uploader) {
      GinError(c, 503, "uploads are not available");
      return std::nullopt;
    }
    auto origin = d_->upload_store->GetUploadOrigin(c.Req.ctx, id);
    if (!origin) {
      d_->log->Error("get upload origin failed: {}", origin.error());
      GinError(c, 500, "Internal Server Error");
      return std::nullopt;
    }
    // The store has the last word: the upload must exist, come from a guest and belong to this
    // link. One answer covers the three cases.
    if (!origin->found || origin->origin != "guest" || origin->share_link_id != tvorm::ToString(link->id)) {
      GinErrorWithErrCode(c, 403, "upload not found or not guest-owned", "E_FORBIDDEN");
      return std::nullopt;
    }
    return id;
  }

  // A held 500 of the upload store: 507 when it ran out of room, else 500.
  void UploadFailed(tree::Context& c, const fileupload::RespWriter& rw, const std::string& what,
                    std::string_view fallback) const {
    d_->log->Error("{}, status: {}, body: {}", what, rw.Status(), rw.Body().empty() ? "<nil>" : rw.Body());
    // The uploader reports a full disk or quota through the text of its response, so that text is
    // what gets examined here.
    if (auto code = GuestChunkWriteErrCode(rw.Body())) return GinErrorWithErrCode(c, 507, "insufficient space", *code);
    d_->log->Error("{}", fallback);
    GinError(c, 500, "Internal Server Error");
  }

  void SendHeld(tree::Context& c, const fileupload::RespWriter& rw, const std::string& id, std::string_view what) const {
    // Statuses of 400 and above are forwarded unchanged; only the level of the log line differs.
    if (rw.Status() < 400) {
      d_->log->Debug("guest {}ed upload {} successfully", what, id);
    } else {
      d_->log->Warn("guest {} upload {} returned status {}", what, id, rw.Status());
    }
    if (auto st = rw.RewriteResponse(c.Resp); !st) d_->log->Warn("fileupload: failed to write response: {}", st.error());
  }

  // A lack of room named in the upload store's failure text.
  static std::optional<std::string> GuestChunkWriteErrCode(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // Wrapped in an Error so that the shared classification can read the text. Codes other than
    // the two for a lack of room are dropped, which leaves the caller with its 500.
    auto code = CommonFileOpErrCode(pellix::Error(text));
    if (code && (*code == "E_INSUFFICIENT_SPACE" || *code == "E_INSUFFICIENT_DISK_QUOTA")) return code;
    return std::nullopt;
  }

  // The longest file name the file system under `root` takes.
  static std::size_t NameLimit(const std::string& root) {
    // NAME_MAX is used when the file system cannot be asked or reports no limit.
    struct statvfs vfs{};
    if (::statvfs(root.c_str(), &vfs) == 0 && vfs.f_namemax > 0) return vfs.f_namemax;
    return NAME_MAX;
  }

  // The topmost folder between `share_root` and `folder` that does not exist yet, or "".
  // Only a hint for the report: the folders are made, beneath the drive, when the upload
  // lands.
  std::string TopmostMissing(std::string folder, const std::string& share_root) const {
    // Walks upwards from the folder and remembers the last one that was missing. With the root
    // "/d/docs" and only "/d/docs/a" present, "/d/docs/a/b/c" is missing, then "/d/docs/a/b", and
    // the walk stops at "a" with "/d/docs/a/b" as the result.
    std::string topmost;
    while (folder != share_root && folder.size() > share_root.size()) {
      // The added slash keeps a neighbour such as "/d/docs2" from passing as a folder under
      // "/d/docs".
      if (!folder.starts_with(share_root + "/")) {
        d_->log->Error("guest upload: topmost-missing-ancestor walk left share root ({} not under {}), aborting", folder,
                       share_root);
        break;
      }
      struct stat st{};
      // Stops at a folder that exists and also at any error other than a missing path, since
      // neither shows that the upload will create it.
      if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) break;
      topmost = folder;
      folder = folder.substr(0, folder.rfind('/'));
    }
    return topmost;
  }

  // Archives are the link's and the guest session's: another link's guest, or another
  // session of this link, finds none.
  std::string ArchiveOwner(const tree::Context& c, const model::FileSharing& link) const {
    return "link:" + tvorm::ToString(link.id) + ":" + d_->access->SessionOf(c.Req.headers.Get("JWT"));
  }

  // The archive the route names for this guest; answered when there is none to look at.
  std::optional<FoundArchive> GuestArchive(tree::Context& c) const {
    // Only the link and the session are settled here; whether the archive exists is found out
    // later by Check or Remove.
    auto v = AsGuest(c, "", false);
    if (!v) return std::nullopt;
    return FindArchive(c, ArchiveOwner(c, v->l.link));
  }
  // A signed-in user's archive, through a link the user may still see.
  std::optional<FoundArchive> MemberArchive(tree::Context& c) const {
    // The link serves to check that the user may still see it. The archive is then looked up under
    // the user, not under the link.
    auto v = AsMember(c, "", false);
    if (!v) return std::nullopt;
    return FindArchive(c, UserArchiveOwner(*v->user));
  }
  std::optional<FoundArchive> FindArchive(tree::Context& c, const std::string& owner) const {
    const std::string text = c.Param("archivePath");
    // The path comes from the client, so its form is verified before any part of it reaches the
    // manager.
    auto p = archive::VerifyArchivePath(text);
    if (!p) {
      d_->log->Warn("failed to verify archive path {}: {}", text, p.error());
      GinError(c, 403, "Forbidden");
      return std::nullopt;
    }
    auto manager = d_->archives ? d_->archives() : nullptr;
    if (!manager) {
      c.JSON(503, json::value(nullptr));
      return std::nullopt;
    }
    return FoundArchive{manager, owner, *p};
  }

  bool TakeArchiveSlot(const std::string& link) const {
    const std::lock_guard lock(archives_mu_);
    // Creates the entry with 0 on first use. With a limit of 2, the first two builds raise it to 1
    // and 2, and a third is refused until GiveArchiveSlot lowers it.
    int& n = building_[link];
    if (n >= d_->max_archives_per_link) return false;
    ++n;
    return true;
  }
  void GiveArchiveSlot(const std::string& link) const {
    const std::lock_guard lock(archives_mu_);
    // Removing the entry at zero keeps the map down to links with running builds. A link without
    // an entry is ignored, so the count cannot become negative.
    auto it = building_.find(link);
    if (it != building_.end() && --it->second <= 0) building_.erase(it);
  }

  // Counts a failed challenge of a password link, or clears the address after a passed
  // one. True when this failure reached the limit.
  bool CountAttempt(const pellix::Context& ctx, const std::string& token, const std::string& address,
                    const pellix::Error* failure) const {
    // False means that the link stays, so without a guard no link is removed for failed sign-ins.
    if (!d_->guard) return false;
    if (failure == nullptr) {
      // A passed sign-in resets this address on this link; other addresses keep their counts.
      d_->guard->CleanUpByRequestIP(token, address);
      return false;
    }
    if (pellix::Is(*failure, fs::kErrFileSharingNotFound)) return false;
    // Counters only for links that exist and have a password.
    auto link = d_->links->store().GetByToken(ctx, token);
    // A link that cannot be loaded is treated like one without a password, and its failure is not
    // counted.
    if (!link || !link->HasPassword()) return false;
    // The guard counts and judges in one call, and its refusal is turned round here into the
    // signal to remove the link.
    return !d_->guard->Allow(token, address);
  }

  // After the answer, on the bounded pool of sign-in reports: a flood of sign-ins queues
  // there instead of starting a thread each; when even the queue is full the work runs
  // here (a removal of a link past its attempts is never dropped).
  void Later(std::function<void()> work) const {
    // A configured background runner takes the work over entirely, and the task group is then not
    // used.
    if (d_->background) return d_->background(std::move(work));
    // Shared between the queued task and this call: if the group refuses the task, the work is
    // still at hand to run here.
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (!later_.Go([shared](const pellix::Context&) { (*shared)(); })) (*shared)();
  }

  // Asked again for each report, so switching it takes effect on links that already exist.
  static bool Tracking(const PublicDeps& d) { return d.ip_tracking && d.ip_tracking(); }

  // Static and given the dependencies, like the two methods below, so queued work needs only its
  // own copy of d_ and not the PublicAPI object.
  static void Report(const PublicDeps& d, const model::FileSharing& link, const std::string& address,
                     std::string message, bool succeeded, int attempts) {
    const std::string path = pellix::path::Clean("/" + link.resource_path);
    // A shared drive is shown by its name and a personal one by its owner. A user with only the
    // first name X gives "X ", which is trimmed to "X" and shown as "X's Drive".
    std::string drive = "Unknown Drive";
    if (link.shared_drive) {
      drive = link.shared_drive->name;
    } else if (link.created_by_user) {
      std::string name = link.created_by_user->first_name + " " + link.created_by_user->last_name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      while (!name.empty() && name.front() == ' ') name.erase(name.begin());
      drive = name + "'s Drive";
    }
    d.log->Info("file-sharing link {} sign-in event {} from {}", tvorm::ToString(link.id), message, address);
    // The sign-in is logged in any case; without an event sink the report ends here.
    if (!d.events) return;
    // The legacy form names the case ("sharedLinkAccessed", "sharedLinkAccessFailed" or,
    // with the attempt limit, "sharedLinkRemovedDueToTooManyFailedAttempts"): the alarm
    // mails and the notification settings follow those types.
    const auto limit = attempts > 0 ? std::optional<std::int64_t>(attempts) : std::nullopt;
    d.events->ProcessAndReportNewEvent(
        userservice::FromSysEvent(systemevent::GenSharedLinkAuthAttemptSysEvent(&link, address, succeeded, limit)),
        {.message = std::move(message),
         .data = {{"drive", drive}, {"path", path}, {"address", address}},
         .panel_data = {{"path", json::object{{"driveId", link.DriveID()}, {"path", path}}}}});
  }

  static void ReportAttempt(const PublicDeps& d, const std::string& token, const std::string& address,
                            const pellix::Error* failure, int attempts) {
    // Tested first, so that without tracking no link is looked up after each sign-in.
    if (!Tracking(d)) return;
    // Uses a background context because the request's own may have ended by the time this runs.
    auto l = d.links->GetFileSharingPublic(pellix::Context::Background(), token, "", false);
    if (!l) {
      d.log->Info("get file sharing public err: {}", l.error());
      return;
    }
    Report(d, l->link, address, failure ? "SharedLinkAccessFailedV1" : "SharedLinkAccessSuccessfulV1",
           failure == nullptr, attempts);
  }

  static void RemoveLink(const PublicDeps& d, const std::string& token, const std::string& address) {
    const auto ctx = pellix::Context::Background();
    // Loaded before the deletion, because the report afterwards needs the link's drive, path and
    // creator.
    auto l = d.links->GetFileSharingPublic(ctx, token, "", false);
    if (!l) {
      d.log->Error("get file sharing public err: {}", l.error());
      return;
    }
    const std::string id = tvorm::ToString(l->link.id);
    // When the deletion fails the link is still there, so no removal is reported.
    if (auto st = d.links->DeleteFileSharingBySystem(ctx, token); !st) {
      d.log->Error("failed to remove file sharing link {}, err: {}", id, st.error());
      return;
    }
    d.log->Warn("file sharing link {} removed due to too many password failures from IP: {}", id, address);
    if (Tracking(d)) {
      // The guard is set whenever this runs: Auth asks for a removal only after CountAttempt has
      // consulted it.
      Report(d, l->link, address, "SharedLinkRemovedAfterFailedAttemptsV1", false, d.guard->max_attempts());
    }
  }

  // The link's creator as the judge of what its guests see: none for a personal drive.
  pellix::Result<std::optional<model::Uuid>> Sharer(const model::FileSharing& link) const {
    // There are three outcomes: an error when the link has no active creator, an empty value when
    // no drive ACL applies, and otherwise the creator's id. An empty value also tells the gates
    // that they may skip d_->gate.
    if (!link.created_by || !link.created_by_user) return pellix::Fail(kErrShareLinkNoCreator);
    if (link.created_by_user->status == model::kUserStatusDeactivated) {
      return pellix::Fail(kErrShareLinkCreatorDeactivated);
    }
    if (!link.shared_drive_id || !d_->gate) return std::optional<model::Uuid>();
    return std::optional<model::Uuid>(*link.created_by);
  }

  // The gate is asked with rooted paths, so "docs/a.txt" becomes "/docs/a.txt" and an empty path
  // becomes "/".
  static std::string DriveRel(const drivepath::PathHelper& at) { return pellix::path::Clean("/" + at.ResourcePath()); }

  pellix::Status BrowseGate(const pellix::Context& ctx, fs::LinkWithPaths& l) const {
    PX_ASSIGN_OR_RETURN(auto sharer, Sharer(l.link));
    if (!sharer) return {};
    const std::string rel = DriveRel(*l.resource_path);
    const model::Uuid drive = *l.link.shared_drive_id;
    auto& r = *l.resource;
    // A file, or a folder that came without entries, has no children to trim, so the read right on
    // the item itself decides.
    if (!r.item.is_dir || !r.items) return d_->gate->RequireAll(ctx, *sharer, drive, rel, kListReadData);
    PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, rel, kTraverseExecute));
    PX_ASSIGN_OR_RETURN(auto view, d_->gate->ViewOf(ctx, *sharer, drive, nullptr));
    // A null view leaves the children and the counts as they were loaded.
    if (!view) return {};
    // Children the creator may not read are dropped, those whose attributes the creator
    // may not read show none; an item whose rights cannot be read counts as unreadable.
    model::Items kept;
    for (auto& child : *r.items) {
      // The right is looked up by the child's path in the drive, for example "/docs" and "a.txt"
      // as "/docs/a.txt".
      const auto mask = view->Mask(pellix::path::Join({rel, child.name}));
      if (!mask.Has(kListReadData)) continue;
      if (!mask.Has(kReadAttributes)) HideAttributes(child);
      kept.push_back(std::move(child));
    }
    r.items = std::move(kept);
    // Counted again from the children that were kept, since the loaded numbers would reveal how
    // many were dropped. With 5 kept, 2 of them folders, num_files is 3.
    r.num_dirs = std::count_if(r.items->begin(), r.items->end(), [](const model::Item& i) { return i.is_dir; });
    r.num_files = static_cast<std::int64_t>(r.items->size()) - r.num_dirs;
    return {};
  }

  pellix::Status StreamingGate(const pellix::Context& ctx, const fs::LinkWithPaths& l) const {
    PX_ASSIGN_OR_RETURN(auto sharer, Sharer(l.link));
    if (!sharer) return {};
    // The read right is enough here, as a stream is made from one file and nothing is walked.
    return d_->gate->RequireAll(ctx, *sharer, *l.link.shared_drive_id, DriveRel(*l.resource_path), kListReadData);
  }

  // The creator's rights on the item and every selected name in it, and for a folder the
  // filters that keep its archive within what the creator may read (their look-ups run
  // under `walk` when the archive outlives the request).
  pellix::Result<ArchiveFilters> DownloadGate(const pellix::Context& ctx, const fs::LinkWithPaths& l, bool folder,
                                              const std::vector<std::string>& names,
                                              const pellix::Context* walk) const {
    PX_ASSIGN_OR_RETURN(auto sharer, Sharer(l.link));
    // Returned as it is, with both filters empty, when there is nothing to restrict: no sharer, a
    // single file, or no view.
    ArchiveFilters out;
    if (!sharer) return out;
    const std::string rel = DriveRel(*l.resource_path);
    const model::Uuid drive = *l.link.shared_drive_id;
    PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, rel, folder ? kListReadData | kTraverseExecute : kListReadData));
    // Each selected name needs the read right, and the first one without it refuses the whole
    // download. Entries below a selected folder are left to the filters.
    for (const auto& name : names) {
      PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, pellix::path::Join({rel, name}), kListReadData));
    }
    if (!folder) return out;
    // The view outlives this method because the filters take it over, and walk names the context
    // for its look-ups.
    PX_ASSIGN_OR_RETURN(auto view, d_->gate->ViewOf(ctx, *sharer, drive, walk));
    if (!view) return out;
    auto f = acl::WalkFiltersOf(std::move(view));
    out.filter = std::move(f.filter);
    out.traversable = std::move(f.traversable);
    return out;
  }

  std::shared_ptr<const PublicDeps> d_;
  std::shared_ptr<const Deps> s_;  // the signed-in routes' own; null for guests alone
  // Sign-in reports run after the answer; the group ends them when the routes go.
  mutable pellix::executor::TaskGroup later_{pellix::executor::Shared("fileSharingSignIns")};
  // Needed because slots are taken by request handlers and given back by build callbacks, which
  // can run at the same time.
  mutable std::mutex archives_mu_;
  // Holds guests' builds only; a link without one has no entry.
  mutable std::map<std::string, int> building_;  // background builds per link id
};

}  // namespace

// Makes the routes for guests. deps must not be null, and its members are checked here, so a
// missing one shows when the routes are set up and not during a request.
api::Handlers PublicHandlers(std::shared_ptr<const PublicDeps> deps) {
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const PublicAPI>(std::move(deps), nullptr);
  // Each handler holds the shared pointer, so the object lives as long as any route that uses it.
  const auto bind = [api](void (PublicAPI::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  api::Handlers h = {
      {{"filesharing-public", "getDriveInfo"}, bind(&PublicAPI::DriveInfo)},
      {{"filesharing-public", "getLink"}, bind(&PublicAPI::LinkInfo)},
      {{"filesharing-public", "auth"}, bind(&PublicAPI::Auth)},
      {{"filesharing-public", "getLinkResource"}, bind(&PublicAPI::Resources)},
      {{"filesharing-public", "downloadLinkResource"}, bind(&PublicAPI::Download)},
      {{"filesharing-public", "searchResources"}, bind(&PublicAPI::Search)},
      {{"filesharing-public", "createArchive"}, bind(&PublicAPI::CreateArchive)},
      {{"filesharing-public", "checkArchiveTaskStatus"}, bind(&PublicAPI::ArchiveStatus)},
      {{"filesharing-public", "downloadArchive"}, bind(&PublicAPI::DownloadArchive)},
      {{"filesharing-public", "deleteArchive"}, bind(&PublicAPI::DeleteArchive)},
  };
  h[{"filesharing-public", "createGuestUpload"}] = bind(&PublicAPI::CreateUpload);
  h[{"filesharing-public", "patchGuestUpload"}] = bind(&PublicAPI::PatchUpload);
  h[{"filesharing-public", "checkGuestUpload"}] = bind(&PublicAPI::CheckUpload);
  h[{"filesharing-public", "getStreaming"}] = bind(&PublicAPI::Streaming);
  return h;
}

}  // namespace tavix::api::filesharing

namespace tavix::api::filesharing {

// Makes the routes for signed-in users on a PublicAPI of its own, so its state is separate from
// that of the guest routes. Both sets of dependencies are checked, since the shared bodies read
// from d_ as well as from s_.
api::Handlers LinkResourceHandlers(std::shared_ptr<const PublicDeps> guests, std::shared_ptr<const Deps> members) {
  pellix::MustHave(guests->Check());
  pellix::MustHave(members->Check());
  auto api = std::make_shared<const PublicAPI>(std::move(guests), std::move(members));
  const auto bind = [api](void (PublicAPI::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  // The operation names match those of the guest routes but are registered under "filesharing", so
  // the two tables can be joined without a clash. Uploads and the archive status have no entry
  // here.
  return {
      {{"filesharing", "getLinkResource"}, bind(&PublicAPI::MemberResources)},
      {{"filesharing", "downloadLinkResource"}, bind(&PublicAPI::MemberDownload)},
      {{"filesharing", "createArchive"}, bind(&PublicAPI::MemberCreateArchive)},
      {{"filesharing", "downloadArchive"}, bind(&PublicAPI::MemberDownloadArchive)},
      {{"filesharing", "deleteArchive"}, bind(&PublicAPI::MemberDeleteArchive)},
      {{"filesharing", "searchResources"}, bind(&PublicAPI::MemberSearch)},
      {{"filesharing", "getStreaming"}, bind(&PublicAPI::MemberStreaming)},
  };
}

}  // namespace tavix::api::filesharing
