/*
 * Serves the console's rows for share links and for the switches of file sharing. A change runs in
 * a fixed order: read the body, load the caller, ask the ACL gate, check the right to guest
 * uploads, call the share-link manager, write the answer, and then tell subscribers, the activity
 * log and the mail. Helpers that return false or nullopt on a refusal have already answered, so a
 * handler just returns after them. Handlers hold no state between requests beyond the dependencies
 * they share. Listed items leave with their paths rewritten relative to the shared item, which the
 * two functions at the end do.
 */
#include "internal/api/filesharing/filesharing.h"

#include <optional>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/pkg/util/rfc3339.h"
#include "internal/api/acl/acl.h"
#include "internal/api/bodies.h"
#include "internal/api/filesharing/answers.h"
#include "internal/api/filesharing/requests.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/filesharing/errors.h"
#include "internal/systemevent/builders.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {

namespace {

namespace json = boost::json;
namespace fs = tavix::filesharing;
namespace responses = pellix::http::responses;
using model::Uuid;

// Bodies are small: a link's options and at most a list of user ids.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The data is wrapped in the envelope of the older routes, not sent bare as Info and GetSettings
// send theirs.
void Single(tree::Context& c, json::value data) {
  c.JSON(200, responses::ToJSON(responses::NewSingleArbitraryResponse(std::move(data))));
}

// An empty array still goes out as a collection with status 200, so a caller without links gets an
// empty list and no error.
void Collection(tree::Context& c, json::array data) {
  c.JSON(200, responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(data))));
}

// The legacy failure envelope with a fixed message.
void LegacyError(tree::Context& c, int status, std::string_view msg) {
  // The error gets a message and no metadata; a failure that needs a code for the client goes
  // through GinErrorWithErrCode or SendFileSharingError instead.
  responses::BaseResponse body;
  body.err = responses::NewError(std::string(msg));
  body.type = std::string(responses::kSingle);
  c.AbortWithStatusJSON(status, responses::ToJSON(body));
}

// A list of user ids; nullopt for anything else.
std::optional<std::vector<Uuid>> Ids(const json::value& v) {
  // One bad entry refuses the whole list, so no id is dropped silently. Order and duplicates are
  // kept, and an empty list gives an empty vector, which is not the same as nullopt.
  if (!v.is_array()) return std::nullopt;
  std::vector<Uuid> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    auto id = tvorm::ParseUuid(e.as_string());
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// A path of the drive-id form ("/drives/<id>/files/<path>", also after "trash" or
// "snapshot"), written in the form the share-link core reads: "/shared/<name>" for a
// shared drive, "/mydrive" for the caller's own personal drive. Other forms come back as
// they are. An id that is no UUID, no drive, or another user's personal drive is the
// share-link package's "invalid path".
pellix::Result<std::string> ByDriveName(const pellix::Context& ctx, pellix::database::Service& db,
                                        const model::User& user, const std::string& path) {
  // With a shared drive named "Team", "/trash/drives/<id>/files/docs/a.txt" becomes
  // "/trash/shared/Team/docs/a.txt": the prefix is set aside, the id is looked up, and the rest is
  // put back behind the name.
  auto cut = tvpath::CutFirstSegment(path);
  std::string prefix;
  if (cut.segment == "trash" || cut.segment == "snapshot") {
    prefix = "/" + std::string(cut.segment);
    cut = tvpath::CutFirstSegment(cut.rest);
  }
  // Returns the whole path, not what is left of it after the cut, so "/trash/shared/Team/x" keeps
  // its "/trash".
  if (cut.segment != "drives") return path;
  const auto id = tvpath::CutFirstSegment(cut.rest);
  const auto files = tvpath::CutFirstSegment(id.rest);
  auto drive = tvorm::ParseUuid(id.segment);
  // Both cuts are made before either is checked, so a path that ends after the id lands here too,
  // its third segment not being "files".
  if (!drive || files.segment != "files") return pellix::Fail(fs::kErrInvalidPath);
  const std::string drive_id = tvorm::ToString(*drive);
  // The result has two levels: the outer one fails when the query does, the inner one is empty
  // when there is no such row. Only the second case goes on to the personal drive.
  auto shared = db.QueryRow(ctx, "SELECT name FROM shared_drives WHERE id = $1::uuid", drive_id);
  if (!shared) return pellix::Fail(std::move(shared).error());
  // Nothing is put between the name and the rest, so the rest has to bring its own leading slash.
  if (*shared) return prefix + "/shared/" + std::string((**shared)[0].Text()) + std::string(files.rest);
  // A personal drive is addressed by the id of the policy applied to its user. The query is tied
  // to the caller's own row, so an id that is only another user's finds nothing and ends as an
  // invalid path.
  auto mine = db.QueryRow(ctx, "SELECT 1 FROM users WHERE id = $1::uuid AND applied_policy_id = $2::uuid",
                          tvorm::ToString(user.id), drive_id);
  if (!mine) return pellix::Fail(std::move(mine).error());
  if (*mine) return prefix + "/mydrive" + std::string(files.rest);
  return pellix::Fail(fs::kErrInvalidPath);
}

// A whole number that fits in 64 signed bits, or nullopt. A number held as a double is refused
// even when it is whole, such as 5.0, and so is an unsigned value above INT64_MAX, which the cast
// could not represent.
std::optional<std::int64_t> Int(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

// The body of POST "/links" as the creation options; the failure's text says what is wrong.
pellix::Result<fs::CreateOptions> BindCreate(const json::object& o) {
  // Fields the body leaves out keep the defaults of CreateOptions. The user and the groups are not
  // read from the body; CreateLink sets them from the session.
  fs::CreateOptions opts;
  // Absent and null both leave the target as it was; another type is a failure that names the key.
  // PX_TRY passes that failure on, so the client hears of the first bad key in the order read
  // here.
  const auto text = [&](std::string_view key, std::string& out) -> pellix::Status {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return pellix::Failf("{} must be a string", key);
    out = std::string(v->as_string());
    return {};
  };
  PX_TRY(text("type", opts.type));
  PX_TRY(text("path", opts.path));
  PX_TRY(text("password", opts.password));
  PX_TRY(text("sizeLimitMode", opts.size_limit_mode));
  // Absent, null and "" all arrive here as an empty string and get the same answer. Whether the
  // type is a known one is not checked in this function.
  if (opts.type.empty()) return pellix::Failf("type is required");
  if (opts.path.empty()) return pellix::Failf("path is required");
  // A NUL would cut the path short where the file system reads it.
  if (opts.path.find('\0') != std::string::npos) return pellix::Failf("path holds a NUL byte");
  std::string expires;
  PX_TRY(text("expiresAt", expires));
  if (!expires.empty()) {
    auto t = brevane::util::ParseRFC3339(expires);
    if (!t) return pellix::Failf("expiresAt is not an RFC 3339 time");
    // Digits past the microsecond are cut, not rounded: a fraction of .1234567 is kept as .123456.
    // The check that follows overrides this value for times at or before 1970-01-01T00:00:00Z, so
    // it has to come after the assignment.
    opts.expires_at = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
    // The zero time of the web client means no expiry.
    if (*t <= std::chrono::system_clock::time_point{}) opts.expires_at = model::kZeroTime;
  }
  if (const auto* v = o.if_contains("accessLimit"); v != nullptr && !v->is_null()) {
    auto n = Int(*v);
    // The limit has to fit a signed 32-bit integer: 2147483647 passes and 2147483648 is refused,
    // with the same text as a negative number or a fraction.
    if (!n || *n < 0 || *n > INT32_MAX) return pellix::Failf("accessLimit must be a whole number from 0");
    opts.access_limit = *n;
  }
  // Only the kind of number is checked here; its range is not judged in this function.
  if (const auto* v = o.if_contains("maxUploadFileSize"); v != nullptr && !v->is_null()) {
    auto n = Int(*v);
    if (!n) return pellix::Failf("maxUploadFileSize must be a whole number");
    opts.max_upload_file_size = *n;
  }
  if (const auto* v = o.if_contains("uploadEnabled"); v != nullptr && !v->is_null()) {
    // No conversion is made: 1 and "true" are refused like other values that are not booleans.
    if (!v->is_bool()) return pellix::Failf("uploadEnabled must be true or false");
    opts.upload_enabled = v->as_bool();
  }
  if (const auto* v = o.if_contains("sharedWith"); v != nullptr && !v->is_null()) {
    // An id that does not parse refuses the request, so a link is not created for fewer users than
    // the client named.
    auto ids = Ids(*v);
    if (!ids) return pellix::Failf("sharedWith must be a list of user ids");
    opts.shared_with = std::move(*ids);
  }
  return opts;
}

// The body of PATCH "/links/:linkId": absent keys are unchanged.
std::optional<fs::UpdateOptions> BindUpdate(const json::object& o) {
  // Failures come back without a reason, unlike BindCreate's, so UpdateLink answers them all with
  // one fixed text.
  UpdateLinkReq q;
  if (!ReadMembersChecked(o, q)) return std::nullopt;
  fs::UpdateOptions opts;
  if (q.accessLimit) {
    // The same range as at creation, 0 to INT32_MAX, so a change cannot store a limit that
    // creation would refuse.
    if (*q.accessLimit < 0 || *q.accessLimit > INT32_MAX) return std::nullopt;
    opts.access_limit = *q.accessLimit;
  }
  opts.password = std::move(q.password);
  // Presence is what counts: an empty list still sets shared_with, while a missing key leaves it
  // unset and the link's users unchanged.
  if (q.sharedWith) {
    std::vector<Uuid> ids;
    for (const auto& t : *q.sharedWith) {
      auto id = tvorm::ParseUuid(t);
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
    opts.shared_with = std::move(ids);
  }
  // The optionals are handed over as they are, so that false or 0 stays distinct from a key that
  // was not sent.
  opts.upload_enabled = q.uploadEnabled;
  opts.max_upload_file_size = q.maxUploadFileSize;
  opts.size_limit_mode = std::move(q.sizeLimitMode);
  return opts;
}

// One instance serves all the rows that Handlers binds. The methods are const and keep what
// belongs to a request in locals, so requests that run at the same time share nothing here but the
// dependencies.
class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}

  // Answers the on/off flag alone; the guest-upload setting is shown by GetSettings. A failed read
  // is answered 500 without a log line from this method.
  void Info(tree::Context& c) const {
    auto s = d_->switches->Get(c.Req.ctx);
    if (!s) return GinError(c, 500, "internal server error");
    c.JSON(200, pellix::http::router::ToAnswer(SharingInfoAnswer{s->enabled}));
  }

  void GetSettings(tree::Context& c) const {
    auto s = d_->switches->Get(c.Req.ctx);
    if (!s) {
      d_->log->Error("get file sharing settings failed: {}", s.error());
      return GinError(c, 500, "Internal Server Error");
    }
    c.JSON(200, pellix::http::router::ToAnswer(SharingSettingsAnswer{s->enabled, s->non_admin_personal_drive_guest_uploads}));
  }

  // Both keys are optional, and a body with neither is answered 204 without a change. The two
  // flags are written by separate updates: when the second fails, the guest-upload setting written
  // first stays stored.
  void PatchSettings(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    if (!body || !body->is_object()) return GinError(c, 400, "invalid request body");
    FileSharingSettingsReq req;
    if (!ReadMembersChecked(body->as_object(), req)) return GinError(c, 400, "invalid request body");
    const auto& enabled = req.enabled;
    const auto& uploads = req.nonAdminPersonalDriveGuestUploads;
    // Tests that the key was sent, not its value: false is a setting to store like true.
    if (uploads) {
      if (auto st = d_->switches->Update(c.Req.ctx, std::nullopt, *uploads); !st) {
        d_->log->Error("update file sharing settings failed: {}", st.error());
        return GinError(c, 500, "Internal Server Error");
      }
    }
    // Runs last because SetEnabled writes its own failure answer, after which the 204 must not
    // follow. A false here also removes all links, just as the disable row does.
    if (enabled && !SetEnabled(c, *enabled)) return;
    c.Resp.WriteHeader(204);
  }

  // Goes through SetEnabled as the settings change does. The old value is not compared, so
  // enabling twice publishes and reports twice.
  void Enable(tree::Context& c) const {
    if (SetEnabled(c, true)) c.Resp.WriteHeader(204);
  }
  void Disable(tree::Context& c) const {
    if (SetEnabled(c, false)) c.Resp.WriteHeader(204);
  }

  // The checks run from cheap to costly, and nothing is stored until all of them have passed.
  void CreateLink(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    if (!body || !body->is_object()) return GinError(c, 400, "invalid request body: not a JSON object");
    auto opts = BindCreate(body->as_object());
    if (!opts) return GinError(c, 400, "invalid request body: " + opts.error().message());
    d_->log->Info("user {} creates file-sharing link", tvorm::ToString(user->id));
    d_->log->Debug("payload: {}", opts->FormatForLog());
    // The creator and the groups come from the signed-in session, so a body cannot create a link
    // in another user's name.
    opts->user = *user;
    opts->group_ids = Groups(c, user->id);
    // Must come before the gates: they and the manager read the path by drive name, and a path of
    // the drive-id form would not be recognised as a shared drive.
    auto named = ByDriveName(c.Req.ctx, *d_->db, *user, opts->path);
    if (!named) {
      d_->log->Warn("failed to create file-sharing link: {}", named.error());
      return SendFileSharingError(c, named.error());
    }
    opts->path = std::move(*named);
    if (!GateOnPath(c, *user, opts->path)) return;
    // One upload setting is enough to need the right, even with uploads off: a body with
    // "uploadEnabled": false and "maxUploadFileSize": 5 is checked too.
    if (opts->upload_enabled || opts->max_upload_file_size != 0 || !opts->size_limit_mode.empty()) {
      if (!GuestUploadAllowedOnPath(c, *user, opts->path)) return;
    }
    // The options are moved into the manager and must not be read after this; the lines below use
    // the created link and the caller's own copy.
    auto created = d_->links->CreateFileSharing(c.Req.ctx, std::move(*opts));
    if (!created) {
      d_->log->Warn("failed to create file-sharing link: {}", created.error());
      return SendFileSharingError(c, created.error());
    }
    auto view = created->link.ToBrief();
    if (!view) return SendFileSharingError(c, view.error());
    // From here on the client has its answer. The record, the event and the mail that follow can
    // fail without changing it, so new steps that may refuse the request belong above.
    Single(c, std::move(*view));
    Activity(user->id, *created, Activity::kCreateShareLink);
    Changed("created", created->link);
    // Without a share base there is no full path to name in the mail, so none is sent.
    if (created->share_base) NotifyShareLinkCreated(c.Req.ctx, *user, created->share_base->FileFullPath());
    d_->log->Debug("user {} created file-sharing link {} successfully", tvorm::ToString(user->id),
                   tvorm::ToString(created->link.id));
  }

  // Gated: a link into an ACL-managed shared drive is left out when the caller may not read its
  // item.
  void GetAllLinks(tree::Context& c) const {
    List(c, "all file-sharing links", true, [&](const model::User& user) {
      return d_->links->GetAllFileSharings(c.Req.ctx, user, true);
    });
  }

  // Not gated: links shared with the caller are listed whatever the ACL grants on their items. The
  // caller's rights are still written into the items that were loaded.
  void GetLinksSharedWithUser(tree::Context& c) const {
    List(c, "shared with user file-sharing links", false, [&](const model::User& user) {
      return d_->links->GetFileSharingsSharedWithUser(c.Req.ctx, user, Groups(c, user.id), true);
    });
  }

  void GetLink(tree::Context& c) const {
    auto user = Caller(c);
    if (!user) return;
    auto id = tvorm::ParseUuid(c.Param("linkId"));
    if (!id) return GinError(c, 400, "invalid parameters");
    d_->log->Info("user {} gets file-sharing link {}", tvorm::ToString(user->id), tvorm::ToString(*id));
    // Asked before the link is fetched for the answer, so a refused caller gets the gate's failure
    // and nothing of the link.
    if (!GateOnLink(c, *user, *id, false)) return;
    auto link = d_->links->GetFileSharing(c.Req.ctx, *id, *user, Groups(c, user->id), "", true);
    if (!link) {
      d_->log->Warn("failed to get file-sharing link {}: {}", tvorm::ToString(*id), link.error());
      return SendFileSharingError(c, link.error());
    }
    // Append builds list entries, so a single link goes through an array of one. When it returns
    // true it has added exactly one element, which makes front() valid.
    json::array one;
    const auto names = OwnerNames();
    if (!Append(c, one, *link, names, user->id)) return;
    Single(c, std::move(one.front()));
  }

  // The ":linkId" of a change or a removal; a malformed id is answered 400 here.
  std::optional<Uuid> LinkIDOrAnswer(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("linkId"));
    if (!id) {
      d_->log->Info("parse uuid failed: {}", id.error());
      GinError(c, 400, "invalid paramaters");
      return std::nullopt;
    }
    return *id;
  }

  void UpdateLink(tree::Context& c) const {
    // The id is checked first, so a malformed one is answered 400 without loading the caller or
    // reading the body.
    auto id = LinkIDOrAnswer(c);
    if (!id) return;
    auto user = Caller(c);
    if (!user) return;
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    std::optional<fs::UpdateOptions> opts;
    // An unreadable body, one that is no object and one with a bad member all leave opts empty and
    // share the answer below.
    if (body && body->is_object()) opts = BindUpdate(body->as_object());
    if (!opts) {
      d_->log->Warn("failed to bind request body");
      return GinError(c, 400, "invalid request body");
    }
    d_->log->Info("user {} updates file-sharing link {}", tvorm::ToString(user->id), tvorm::ToString(*id));
    d_->log->Debug("payload: {}", opts->FormatForLog());
    if (!GateOnLink(c, *user, *id, true)) return;
    const auto groups = Groups(c, user->id);
    // Switching uploads off needs no extra right, so "uploadEnabled": false alone skips this. A
    // size or a mode needs it whatever its value, because only its presence is tested.
    if (opts->upload_enabled.value_or(false) || opts->max_upload_file_size || opts->size_limit_mode) {
      // The body does not say where the link lives, so the stored link is loaded to learn whether
      // the rule for shared or for personal drives applies.
      auto link = d_->links->store().GetByID(c.Req.ctx, *id);
      if (!link) {
        d_->log->Warn("failed to load file-sharing link {} for upload authz: {}", tvorm::ToString(*id), link.error());
        // Whatever stopped the load, the client is told that the link was not found; the actual
        // failure is kept in the log line above.
        return SendFileSharingError(c, fs::kErrFileSharingNotFound);
      }
      if (!GuestUploadAllowed(c, *user, link->shared_drive_id.has_value())) return;
    }
    auto updated = d_->links->UpdateFileSharing(c.Req.ctx, *id, *user, groups, *opts);
    if (!updated) {
      d_->log->Warn("failed to update file-sharing link: {}", updated.error());
      return SendFileSharingError(c, updated.error());
    }
    auto view = updated->link.ToBrief();
    if (!view) return SendFileSharingError(c, view.error());
    Single(c, std::move(*view));
    // Told after the update succeeded and with the link as the manager returned it, so subscribers
    // get the drive and path of the updated record.
    Changed("updated", updated->link);
    Activity(user->id, *updated, Activity::kUpdateShareLink);
    d_->log->Debug("user {} updated file-sharing link {} successfully", tvorm::ToString(user->id),
                   tvorm::ToString(*id));
  }

  void DeleteLink(tree::Context& c) const {
    auto id = LinkIDOrAnswer(c);
    if (!id) return;
    auto user = Caller(c);
    if (!user) return;
    d_->log->Info("user {} deletes file-sharing link {}", tvorm::ToString(user->id), tvorm::ToString(*id));
    if (!GateOnLink(c, *user, *id, true)) return;
    // The manager hands back the removed link together with the status. The link is read only
    // after the status was checked, since the steps below still need its path and its creator.
    auto [link, st] = d_->links->DeleteFileSharing(c.Req.ctx, *id, *user, Groups(c, user->id));
    if (!st) {
      d_->log->Warn("failed to delete file-sharing link {}: {}", tvorm::ToString(*id), st.error());
      return SendFileSharingError(c, st.error());
    }
    Single(c, "OK");
    // The removal itself is told by the share-link manager's delete hook, as every removal
    // is (trash moves, drives and users that go): told here too, a client would hear of
    // one removal twice.
    tavix::filesharing::LinkWithPaths removed{.link = *link};
    // Works from the returned record, as the stored link is gone by now. If no path is found, the
    // activity record and the mail are left out; the "OK" is already sent.
    if (auto base = d_->links->PathOfLink(*link)) removed.share_base = *base;
    if (!removed.share_base) {
      d_->log->Error("get drive data file full path for report delete share link failed");
      return;
    }
    Activity(user->id, removed, Activity::kRemoveShareLink);
    // A creator who removes their own link is not written to, and a link without a creator has
    // nobody to tell.
    if (link->created_by && *link->created_by != user->id) {
      NotifyShareLinkRemovedByAdmin(c.Req.ctx, *link, removed.share_base->FileFullPath());
    }
    d_->log->Debug("user {} deleted file-sharing link {} successfully", tvorm::ToString(user->id),
                   tvorm::ToString(*id));
  }

  void GetLinksByURLPath(tree::Context& c) const {
    const std::string url_path = c.Param("urlPath");
    // Refused before the path reaches a query or the log, for the same reason that BindCreate
    // refuses a NUL.
    if (url_path.find('\0') != std::string::npos) return LegacyError(c, 400, "invalid path");
    auto user = Caller(c);
    if (!user) return;
    d_->log->Info("user {} gets file-sharing links by url path {}", tvorm::ToString(user->id), url_path);
    auto named = ByDriveName(c.Req.ctx, *d_->db, *user, url_path);
    // A failed rewrite of the path is carried in the same result type as a failed look-up, so that
    // one branch logs and answers both.
    pellix::Result<std::vector<tavix::filesharing::LinkWithPaths>> links =
        named ? d_->links->GetFileSharingsByURLPath(c.Req.ctx, *user, Groups(c, user->id), *named)
              : pellix::Result<std::vector<tavix::filesharing::LinkWithPaths>>(pellix::Fail(named.error()));
    if (!links) {
      d_->log->Warn("failed to get file-sharing links by url path {}: {}", url_path, links.error());
      return SendFileSharingError(c, links.error());
    }
    // A link shows only to who may read its item and its permissions (the folders above
    // are not asked for); a failed look-up hides it.
    std::erase_if(*links, [&](const tavix::filesharing::LinkWithPaths& l) {
      // True removes the link from the list. Without a gate, or for a link outside shared drives,
      // there is no ACL to ask and the link stays.
      if (!d_->gate || !l.link.shared_drive_id) return false;
      auto mask = d_->gate->EffectiveMask(c.Req.ctx, user->id, *l.link.shared_drive_id, l.link.resource_path);
      if (!mask) return true;
      // An empty mask means that the drive has no ACL to apply, and the link stays. Otherwise all
      // the wanted bits must be held: if 5 were wanted and 4 held, 4 & 5 gives 4, not 5, and the
      // link goes.
      return *mask && (**mask & kShareLinkReadMask) != kShareLinkReadMask;
    });
    // Not gated again, since the filter above is this listing's whole check; passing true would
    // put RequireAll on top of it.
    AnswerList(c, *user, *links, false);
  }

 private:
  // The signed-in caller's details; answered 500 "failed to get user data" otherwise.
  std::optional<model::User> Caller(tree::Context& c) const {
    // Starts from a failure, so an id that does not parse and a missing user_details both take the
    // same way out as a failed load. The client gets the general text, and the log gets the cause.
    const auto& unique = brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID;
    auto id = tvorm::ParseUuid(unique);
    pellix::Result<model::User> user = pellix::Fail(fs::kErrFailedToGetUserData);
    if (id && d_->user_details) user = d_->user_details(c.Req.ctx, *id);
    if (!user) {
      SendFileSharingError(c, fs::kErrFailedToGetUserData);
      api::LogAnswered(*d_->log, c.Resp, "failed to get user {}: {}", unique, user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  // Without a group source the caller counts as being in no group, and the manager gets an empty
  // list.
  std::vector<Uuid> Groups(tree::Context& c, const Uuid& user) const {
    return d_->group_ids ? d_->group_ids(c.Req.ctx, user) : std::vector<Uuid>{};
  }

  // Writes the flag, removes every link when switching off, tells the subscribers and
  // reports the change; false after answering a failure.
  bool SetEnabled(tree::Context& c, bool enabled) const {
    // The nullopt leaves the guest-upload setting alone, as PatchSettings leaves this flag alone
    // with its own call.
    if (auto st = d_->switches->Update(c.Req.ctx, enabled, std::nullopt); !st) {
      d_->log->Error("update file_sharing_enabled flag failed: {}", st.error());
      GinError(c, 500, "internal server error");
      return false;
    }
    if (!enabled) {
      // Runs after the flag is stored. If the removal fails, the flag stays off and the client
      // gets 500; sending the request again repeats the removal, because the old value is not
      // compared.
      if (auto st = d_->links->DeleteAllFileSharings(c.Req.ctx); !st) {
        d_->log->Error("delete all filesharing failed: {}", st.error());
        GinError(c, 500, "internal server error");
        return false;
      }
    }
    // Reached only when the flag and any removal succeeded, so subscribers do not hear of a switch
    // that was answered as failed.
    if (d_->feature_events) d_->feature_events->Publish({.enabled = enabled});
    ReportToggle(c, enabled);
    return true;
  }

  // Loads the user by itself instead of through Caller, which would write a 500 on failure. Here a
  // failure costs only the event, and the handler goes on to its 204.
  void ReportToggle(tree::Context& c, bool enabled) const {
    if (!d_->events) return;
    const auto& unique = brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID;
    auto id = tvorm::ParseUuid(unique);
    pellix::Result<model::User> user = pellix::Fail(pellix::kNotFound);
    if (id && d_->user_details) user = d_->user_details(c.Req.ctx, *id);
    if (!user) {
      d_->log->Error("get user {} for file sharing toggle event failed: {}", unique, user.error());
      return;
    }
    const std::string uid = tvorm::ToString(user->id);
    userservice::LegacyEvent legacy =
        userservice::FromSysEvent(systemevent::GenFileSharingSwitchSysEvent(enabled, *user));
    // The event is reported in two forms at once: the catalogue's message shows the user's name,
    // while the panel data carries the id alone.
    userservice::CatalogueEvent catalogue{
        .message = enabled ? "SharedLinksPermissionEnabledV1" : "SharedLinksPermissionDisabledV1",
        .data = json::object{{"user", user->Name()}},
        .panel_data = json::object{{"performedBy", json::object{{"id", uid}}}}};
    d_->events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }

  // The ACL gate on the item a new link would share, for shared drives outside the
  // trash and snapshots; a path that does not parse is left to the manager.
  bool GateOnPath(tree::Context& c, const model::User& user, const std::string& path) const {
    if (!d_->gate) return true;
    // The user's name goes into the parsing along with the path. Personal drives pass here without
    // a check, as the gate is asked by shared-drive id.
    auto h = drivepath::NewPathHelper(user.username, path);
    if (!h || !h->IsSharedDrive()) return true;
    // The path holds the drive's name and the gate wants its id. A failed look-up is answered 500
    // and not let through, because without the id the rights cannot be asked for.
    auto drive = d_->links->SharedDriveID(c.Req.ctx, h->SharedDriveName());
    if (!drive) {
      d_->log->Error("resolve shared drive id for acl gate failed: {}", drive.error());
      GinError(c, 500, "Internal Server Error");
      return false;
    }
    if (auto st = d_->gate->RequireAll(c.Req.ctx, user.id, *drive, h->ResourcePath(), kShareLinkReadMask); !st) {
      SendFileSharingError(c, st.error());
      return false;
    }
    return true;
  }

  // The ACL gate on a stored link: reading (`mutate` false) or changing it.
  bool GateOnLink(tree::Context& c, const model::User& user, const Uuid& id, bool mutate) const {
    if (!d_->gate) return true;
    auto link = d_->links->store().GetByID(c.Req.ctx, id);
    // A link that cannot be loaded is not answered here; the handler goes on to the manager's call
    // for the same id. A link outside shared drives has no ACL to check.
    if (!link || !link->shared_drive_id) return true;
    // Changing a link has its own rule in the gate, which takes the whole link; reading asks for
    // the read rights on the link's item.
    auto st = mutate ? d_->gate->RequireShareLinkMutate(c.Req.ctx, user.id, *link)
                     : d_->gate->RequireAll(c.Req.ctx, user.id, *link->shared_drive_id, link->resource_path,
                                            kShareLinkReadMask);
    if (!st) {
      SendFileSharingError(c, st.error());
      return false;
    }
    return true;
  }

  // Who may switch guest uploads on: on shared drives the owner or an administrator; on
  // personal drives also anyone while the console allows it. False after answering.
  bool GuestUploadAllowed(tree::Context& c, const model::User& user, bool shared_drive) const {
    // Checked first, so the owner and administrators pass for both kinds of drive, whatever the
    // setting says and even when it cannot be read.
    if (fs::IsOwnerOrAdmin(user)) return true;
    if (shared_drive) {
      GinErrorWithErrCode(c, 403, "only the console owner or an admin can enable guest upload on a shared drive",
                          "E_GUEST_UPLOAD_NO_PERMISSION");
      return false;
    }
    // Read for this request and not kept, so a change of the setting counts from the next request
    // on.
    auto s = d_->switches->Get(c.Req.ctx);
    if (!s) {
      d_->log->Error("get file sharing settings failed: {}", s.error());
      GinError(c, 500, "Internal Server Error");
      return false;
    }
    if (s->non_admin_personal_drive_guest_uploads) return true;
    GinErrorWithErrCode(c, 403, "personal drive guest upload is not currently allowed",
                        "E_NON_ADMIN_PERSONAL_DRIVE_GUEST_UPLOAD_NOT_ENABLED");
    return false;
  }

  // Derives the kind of drive from the path, since at creation there is no stored link to ask as
  // UpdateLink does.
  bool GuestUploadAllowedOnPath(tree::Context& c, const model::User& user, const std::string& path) const {
    auto h = drivepath::NewPathHelper(user.username, path);
    // GateOnPath lets such a path pass, but here the kind of drive decides the rule, so the
    // request ends.
    if (!h) {
      LegacyError(c, 400, "invalid path");
      return false;
    }
    // Comes before the question of who is asking, so the owner and administrators are refused on
    // these paths too.
    if (h->IsTrash() || h->IsMyDriveSnapshot() || h->IsSharedDriveSnapshot() || h->IsSystemTrash()) {
      GinErrorWithErrCode(c, 403, "guest upload cannot be enabled on a trash or snapshot path",
                          "E_GUEST_UPLOAD_NOT_ALLOWED");
      return false;
    }
    return GuestUploadAllowed(c, user, h->IsSharedDrive());
  }

  // A listing for the caller: `what` names it in the log lines.
  void List(tree::Context& c, const std::string& what, bool gated,
            const std::function<pellix::Result<std::vector<tavix::filesharing::LinkWithPaths>>(const model::User&)>&
                fetch) const {
    // The fetch function gets the loaded caller, so it runs only for a known user, and within this
    // call, which lets the callers' lambdas capture the request by reference.
    auto user = Caller(c);
    if (!user) return;
    d_->log->Info("user {} gets {}", tvorm::ToString(user->id), what);
    auto links = fetch(*user);
    if (!links) {
      d_->log->Warn("failed to get {}: {}", what, links.error());
      return SendFileSharingError(c, links.error());
    }
    AnswerList(c, *user, *links, gated);
  }

  // The users' names for one answer; without them owners stay unnamed.
  model::NameMap OwnerNames() const {
    // Names only decorate the listing, so a missing source or a failed read gives an empty map and
    // the links are still answered.
    if (!d_->full_names) return {};
    auto names = d_->full_names();
    if (!names) {
      d_->log->Warn("get users from zulmgo err: {}", names.error());
      return {};
    }
    return std::move(*names);
  }

  // The collection of the links; with `gated`, the links of ACL-managed shared drives
  // show only to who may read their item.
  void AnswerList(tree::Context& c, const model::User& user,
                  const std::vector<tavix::filesharing::LinkWithPaths>& links, bool gated) const {
    json::array out;
    // Read once for the whole answer, not for each link.
    const auto names = OwnerNames();
    for (const auto& l : links) {
      // RequireAll returns a status, so a look-up that fails hides the link just as a refusal
      // does. The link is skipped without an error to the client.
      if (gated && d_->gate && l.link.shared_drive_id &&
          !d_->gate->RequireAll(c.Req.ctx, user.id, *l.link.shared_drive_id, l.link.resource_path,
                                kShareLinkReadMask)) {
        continue;
      }
      // One link that cannot be rendered ends the listing: Append has already answered, so the
      // collection must not be written after it.
      if (!Append(c, out, l, names, user.id)) return;
    }
    Collection(c, std::move(out));
  }

  // The link with its resource as the listings show it; false after answering.
  bool Append(tree::Context& c, json::array& out, const tavix::filesharing::LinkWithPaths& l,
              const model::NameMap& names, const Uuid& viewer) const {
    // A copy, because the steps below change the resource's paths while the caller's link has to
    // stay as it was. A link without a resource skips them and is rendered all the same.
    model::FileSharingWithResource with{.link = l.link, .resource = l.resource};
    if (with.resource) {
      if (auto acl = LinkACL(c, viewer, l.link)) with.resource->item.acl = std::move(*acl);
    }
    // Owners are read from the items' paths on disk, before the paths are mapped.
    if (with.resource && d_->file_owner) {
      if (auto st = with.resource->FillOwnerInfoV2(names, model::FileLookup{.owner = d_->file_owner}); !st) {
        d_->log->Warn("fill owner info err: {}", st.error());
      }
    }
    // Comes last of the changes to the resource, since it replaces the disk paths that the step
    // above reads.
    if (with.resource) MapToLink(*with.resource, l);
    auto view = with.ToBrief();
    if (!view) {
      SendFileSharingError(c, view.error());
      return false;
    }
    out.push_back(std::move(*view));
    return true;
  }

  // The viewer's rights on the link's item on an ACL-managed drive; none elsewhere, or
  // when they cannot be read.
  std::optional<model::ItemACL> LinkACL(tree::Context& c, const Uuid& viewer, const model::FileSharing& link) const {
    if (!d_->gate || !link.shared_drive_id) return std::nullopt;
    auto mask = d_->gate->EffectiveMask(c.Req.ctx, viewer, *link.shared_drive_id, link.resource_path);
    // Empty for a failed look-up and for a drive without a mask; either way the item is shown
    // without rights instead of failing the answer.
    if (!mask || !*mask) return std::nullopt;
    return model::ItemACL{.effective_permissions = json::value(api::acl::MaskBits(**mask))};
  }

  // Carries the action, the drive and the item's path inside it, not the link itself; creation and
  // update call it.
  void Changed(std::string action, const model::FileSharing& link) const {
    if (d_->link_events) {
      d_->link_events->Publish({.action = std::move(action), .drive_id = link.DriveID(), .path = link.resource_path});
    }
  }

  // The method hides the type of the same name, so the parameter needs the namespace. Callers can
  // still write Activity::kCreateShareLink, because name lookup before "::" skips functions.
  void Activity(const Uuid& user, const tavix::filesharing::LinkWithPaths& l, filesharing::Activity detail) const {
    if (!l.share_base) return;
    const std::string full = l.share_base->FileFullPath();
    // When a recorder is set it takes the place of the log line; the line is written only without
    // one.
    if (d_->file_activity) return d_->file_activity(user, full, detail);
    d_->log->Info("file activity: user {} share link {} detail {}", tvorm::ToString(user), tvorm::ToString(l.link.id),
                  static_cast<int>(detail));
  }

  // The creator hears of a new link; mail failures change nothing of the answer sent.
  void NotifyShareLinkCreated(const pellix::Context& ctx, const model::User& user, const std::string& full_path) const {
    if (!d_->send_email) return;
    // Mail is addressed by the sign-on id, so a user without one is skipped with a warning.
    if (user.sso_id.empty()) {
      d_->log->Warn("skipping share link creation email for user {}: no SSO ID", tvorm::ToString(user.id));
      return;
    }
    if (auto st = d_->send_email(ctx, {user.sso_id}, kShareLinkCreatedMail, {{"resource_path", full_path}}); !st) {
      d_->log->Error("failed to send share link creation email for user {}: {}", tvorm::ToString(user.id), st.error());
    }
  }

  // The creator of a link someone else removed is told which item it shared. The sign-on
  // id lives in the identity service's record, so the creator is read as callers are.
  void NotifyShareLinkRemovedByAdmin(const pellix::Context& ctx, const model::FileSharing& link,
                                     const std::string& full_path) const {
    if (!d_->send_email) return;
    // Begins as a failure, so a link without a creator, a missing user_details and a failed load
    // all end in the one warning below.
    pellix::Result<model::User> loaded = pellix::Fail(fs::kErrFailedToGetUserData);
    if (link.created_by && d_->user_details) loaded = d_->user_details(ctx, *link.created_by);
    if (!loaded) {
      d_->log->Warn("skipping share link removal email for link {}: creator not loaded", tvorm::ToString(link.id));
      return;
    }
    const auto& creator = *loaded;
    if (creator.sso_id.empty()) {
      d_->log->Warn("skipping share link removal email for user {}: no SSO ID", tvorm::ToString(creator.id));
      return;
    }
    if (auto st = d_->send_email(ctx, {creator.sso_id}, kShareLinkRemovedMail, {{"resource_path", full_path}}); !st) {
      d_->log->Error("failed to send share link removal email for user {}: {}", tvorm::ToString(creator.id),
                     st.error());
    }
  }

  // The switches, the links, the log and the database are used without a test and must be set. The
  // gate, the event publishers, the mail and the look-ups of users, groups, names and owners are
  // tested before use and may be left out.
  std::shared_ptr<const Deps> d_;
};

}  // namespace

// The dependencies are checked before they are moved into the API, as deps is empty afterwards.
api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  // Each bound handler holds its own copy of the shared pointer, so the API lives as long as one
  // of them does. The signature takes const methods only, which keeps handlers from changing the
  // shared instance.
  const auto bind = [api](void (API::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  // A method serves requests only through its row here.
  return {
      {{"filesharing", "fileSharingInfo"}, bind(&API::Info)},
      {{"filesharing", "getFileSharingSettings"}, bind(&API::GetSettings)},
      {{"filesharing", "enableFileSharing"}, bind(&API::Enable)},
      {{"filesharing", "disableFileSharing"}, bind(&API::Disable)},
      {{"filesharing", "patchFileSharingSettings"}, bind(&API::PatchSettings)},
      {{"filesharing", "getAllLinks"}, bind(&API::GetAllLinks)},
      {{"filesharing", "createLink"}, bind(&API::CreateLink)},
      {{"filesharing", "getLinksSharedWithUser"}, bind(&API::GetLinksSharedWithUser)},
      {{"filesharing", "getLink"}, bind(&API::GetLink)},
      {{"filesharing", "updateLink"}, bind(&API::UpdateLink)},
      {{"filesharing", "deleteLink"}, bind(&API::DeleteLink)},
      {{"filesharing", "getLinksByURLPath"}, bind(&API::GetLinksByURLPath)},
  };
}

// Rewrites disk paths to start at the shared item. With the item "/docs/a" stored at
// "/vol/x/docs/a", the root is "/vol/x"; "/vol/x/docs/a/b.txt" loses it and comes out as
// "a/b.txt". It expects unmapped paths, so it should run once per resource.
void MapToLink(model::Resource& r, const tavix::filesharing::LinkWithPaths& l) {
  if (!l.share_base) return;
  // The listing names items by their paths on disk, the drive's root being the shared
  // item's path less its in-drive path.
  const std::string full = l.share_base->FileFullPath();
  std::string base = pellix::path::Clean("/" + l.link.resource_path);
  // When the drive's root itself is shared, nothing is to be cut from the full path, and the root
  // is that whole path.
  if (base == "/") base.clear();
  // If the full path does not end with the in-drive path, the root stays empty and the paths go on
  // uncut.
  const std::string root = full.ends_with(base) ? full.substr(0, full.size() - base.size()) : std::string();
  r.MapPath([&](const std::string& p) {
    std::string_view in_drive = p;
    if (!root.empty() && in_drive.starts_with(root)) in_drive.remove_prefix(root.size());
    return LinkRelativePath(l.link.resource_path, in_drive);
  });
}

// Names a path as seen from the shared item: for the base "/docs/a", "/docs/a/b.txt" gives
// "a/b.txt" and "/docs/a" itself gives "a".
std::string LinkRelativePath(std::string_view base, std::string_view path) {
  std::string b = pellix::path::Clean("/" + std::string(base));
  std::string_view rest = path;
  // The slash after the base keeps "/docs/ab" from counting as inside "/docs/a". Equality is
  // tested first, so a longer path is certain when the character at b.size() is read.
  if (b != "/" && (rest == b || (rest.starts_with(b) && rest[b.size()] == '/'))) {
    rest.remove_prefix(b.size());
  } else if (b == "/" && rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  std::string name;
  // An empty base and "/" both clean to "/", so the raw argument tells them apart: "/docs/a" comes
  // out as "docs/a" for the empty base and as "/docs/a" for "/".
  if (base.empty()) {
    name = ".";
  } else if (b == "/") {
    name = "/";
  } else {
    name = b.substr(b.rfind('/') + 1);
  }
  // The rest may be empty or begin with a slash; cleaning the joined text removes the doubled or
  // trailing slash this leaves.
  std::string out = pellix::path::Clean(name + "/" + std::string(rest));
  return out;
}

}  // namespace tavix::api::filesharing
