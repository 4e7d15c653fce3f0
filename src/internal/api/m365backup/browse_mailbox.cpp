// The mailbox browse routes: a user's mailbox versions, the folder tree in display order,
// a folder's messages page by page (search, time window, order, cursor), one message
// rendered, the stored message and its attachments (download, preview, thumbnail,
// stream), and zip archives of messages, a folder or a message's attachments.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/browse_params.h"
#include "pellix/strconv/strconv.h"
#include "internal/xqsbackup/browse.h"
#include "internal/api/timeformat.h"
#include "internal/api/urlpath.h"
#include "internal/utils/file_type.h"
#include "pkg/protect/m365backup/media/hls_manager.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace browse = m3::browse;
namespace mailbox = m3::browse::mailbox;
using Clock = std::chrono::system_clock;

namespace {

using listing::Bytes;
using pellix::strconv::ToLower;
using pellix::strconv::TrimSpace;

// RFC 3339 (the default time format of answers).
std::string Stamp(Clock::time_point t) {
  return std::string(TimeJSON(JSONTime::From(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)), "").as_string());
}

std::vector<MailAddressAnswer> Recipients(const std::vector<mailbox::Recipient>& list) {
  std::vector<MailAddressAnswer> out;
  for (const auto& r : list) out.push_back({.name = r.EmailAddress.Name, .email = r.EmailAddress.Address});
  return out;
}

std::optional<std::int64_t> Int64(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first instant of year 1 in seconds since the epoch: a time given as that is none.
constexpr std::int64_t kYearOne = -62135596800;
// The last second of year 9999.
constexpr std::int64_t kYear9999End = 253402300799;

}  // namespace

// ---- Messages ---------------------------------------------------------------------------

MailMessageRow MessageRow(const mailbox::Message& m) {
  MailMessageRow r{.id = m.ID, .subject = m.Subject, .folder_id = m.ParentFolderID, .received = m.ReceivedDateTime};
  if (m.From) {
    r.sender = m.From->EmailAddress.Name;
    r.email = m.From->EmailAddress.Address;
  }
  return r;
}

MailMessageRowAnswer MessageRowRecord(const MailMessageRow& m) {
  return {.id = m.id,
          .subject = m.subject,
          .folderId = m.folder_id,
          .receivedDateTime = Stamp(m.received),
          .sender = {.name = m.sender, .email = m.email},
          .isEncrypted = false};
}

MailCompare ParseMailboxMessageOrder(std::string_view order_by, std::vector<std::string>* unexpected) {
  using M = const MailMessageRow&;
  return listing::ParseOrder<MailMessageRow>(
      order_by, unexpected,
      [](std::string_view key) -> MailCompare {
        if (key == "date") return [](M a, M b) { return a.received < b.received ? -1 : (b.received < a.received ? 1 : 0); };
        if (key == "email") return [](M a, M b) { return Bytes(a.email, b.email); };
        if (key == "sender") return [](M a, M b) { return Bytes(a.sender, b.sender); };
        if (key == "subject") return [](M a, M b) { return Bytes(a.subject, b.subject); };
        return {};
      },
      [](M a, M b) { return Bytes(a.sender, b.sender); });
}

pellix::Result<std::optional<mailbox::MessageFilter>> ParseMailboxTimeRange(std::string_view start,
                                                                           std::string_view end) {
  // A time the stored times cannot reach (before year 1, after year 9999) is refused: it
  // would overflow the microsecond clock of the filter.
  auto read = [](std::string_view text, std::string_view name) -> pellix::Result<std::optional<std::int64_t>> {
    if (text.empty()) return std::optional<std::int64_t>();
    auto v = Int64(text);
    if (!v) return pellix::Failf("invalid {}: strconv.ParseInt: parsing {:?}: invalid syntax", name, text);
    if (*v < kYearOne || *v > kYear9999End) return pellix::Failf("invalid {}: {} is out of range", name, text);
    if (*v == kYearOne) return std::optional<std::int64_t>();
    return v;
  };
  PX_ASSIGN_OR_RETURN(auto from, read(start, "startTime"));
  PX_ASSIGN_OR_RETURN(auto to, read(end, "endTime"));
  if (from && to && *from > *to) return pellix::Failf("startTime must not be after endTime");
  if (!from && !to) return std::optional<mailbox::MessageFilter>();
  mailbox::MessageFilter filter;
  auto at = [](std::int64_t secs) {
    return mailbox::Time(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(secs)));
  };
  if (from) filter.StartTime = at(*from);
  if (to) filter.EndTime = at(*to);
  return std::optional<mailbox::MessageFilter>(filter);
}

std::string EncodeMailCursor(const MailCursor& c) {
  json::object o;
  o["OrderBy"] = c.order_by;
  o["Search"] = c.search;
  o["StartTime"] = c.start_time;
  o["EndTime"] = c.end_time;
  o["Limit"] = c.limit;
  o["ID"] = c.last.id;
  o["Subject"] = c.last.subject;
  o["FolderID"] = c.last.folder_id;
  o["ReceivedDateTime"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(c.last.received.time_since_epoch()).count();
  o["Sender"] = c.last.sender;
  o["Email"] = c.last.email;
  return EncodeCursorToken(o);
}

pellix::Result<MailCursor> DecodeMailCursor(std::string_view token, const MailListQuery& q) {
  auto invalid = [](std::string what) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid next token: " + what));
  };
  auto o = DecodeCursorToken(token);
  if (!o) {
    if (pellix::Is(o.error(), kErrTokenEncoding)) return invalid("invalid token encoding: " + o.error().message());
    return invalid("invalid token format: " + o.error().message());
  }
  MailCursor c;
  std::int64_t received = 0;
  bool ok = true;
  auto text = [&](std::string_view key, std::string& out) {
    const json::value* v = o->if_contains(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = std::string(v->as_string());
  };
  auto number = [&](std::string_view key, std::int64_t& out) {
    const json::value* v = o->if_contains(key);
    if (v == nullptr) return;
    if (!v->is_int64()) {
      ok = false;
      return;
    }
    out = v->as_int64();
  };
  text("OrderBy", c.order_by);
  text("Search", c.search);
  text("StartTime", c.start_time);
  text("EndTime", c.end_time);
  number("Limit", c.limit);
  text("ID", c.last.id);
  text("Subject", c.last.subject);
  text("FolderID", c.last.folder_id);
  number("ReceivedDateTime", received);
  text("Sender", c.last.sender);
  text("Email", c.last.email);
  if (!ok) return invalid("invalid token format: a member of the wrong type");
  c.last.received = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(received)));
  if (c.order_by != q.order_by) return invalid("orderBy mismatch");
  if (c.last.folder_id != q.folder_id) return invalid("folderId mismatch");
  if (c.search != q.search) return invalid("search mismatch");
  if (c.start_time != q.start_time) return invalid("startTime mismatch");
  if (c.end_time != q.end_time) return invalid("endTime mismatch");
  return c;
}

MailPager::MailPager(const MailListQuery& q, std::optional<MailMessageRow> cursor, MailCompare order)
    : q_(q), needle_(ToLower(q.search)), page_(std::move(order), std::move(cursor), q.limit) {}

void MailPager::Offer(MailMessageRow m) {
  if (!needle_.empty() && ToLower(m.sender).find(needle_) == std::string::npos &&
      ToLower(m.email).find(needle_) == std::string::npos && ToLower(m.subject).find(needle_) == std::string::npos) {
    return;
  }
  page_.Offer(std::move(m));
}

MailPage MailPager::Finish() {
  MailPage page;
  const bool more = page_.More();
  page.messages = page_.Drain();
  if (more && !page.messages.empty()) {
    page.next_token = EncodeMailCursor({.order_by = q_.order_by,
                                        .search = q_.search,
                                        .start_time = q_.start_time,
                                        .end_time = q_.end_time,
                                        .limit = q_.limit,
                                        .last = page.messages.back()});
  }
  return page;
}

MailPage PageMailboxMessages(std::vector<MailMessageRow> rows, const MailListQuery& q,
                             const std::optional<MailMessageRow>& cursor, const MailCompare& order) {
  MailPager pager(q, cursor, order);
  for (auto& m : rows) pager.Offer(std::move(m));
  return pager.Finish();
}

// ---- Folders ----------------------------------------------------------------------------

std::vector<mailbox::FolderVersion> SortMailboxFolders(std::vector<mailbox::FolderVersion> folders) {
  static const std::map<std::string, int, std::less<>> kRank{
      {"inbox", 0},        {"drafts", 1}, {"sentitems", 2}, {"deleteditems", 3}, {"junkemail", 4},
      {"outbox", 5},       {"archive", 6}, {"conversationhistory", 7}};
  auto rank = [](const mailbox::FolderVersion& f) {
    auto it = kRank.find(ToLower(f.WellKnownName));
    return it == kRank.end() ? 8 : it->second;
  };
  auto before = [&](std::size_t a, std::size_t b) {
    const auto& x = folders[a];
    const auto& y = folders[b];
    if (int ra = rank(x), rb = rank(y); ra != rb) return ra < rb;
    if (int r = Bytes(ToLower(x.DisplayName), ToLower(y.DisplayName)); r != 0) return r < 0;
    return x.FolderID < y.FolderID;
  };
  std::set<std::string, std::less<>> ids;
  for (const auto& f : folders) ids.insert(f.FolderID);
  std::vector<std::size_t> roots;
  std::map<std::string, std::vector<std::size_t>, std::less<>> children;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (ids.contains(folders[i].ParentFolderID)) {
      children[folders[i].ParentFolderID].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  std::sort(roots.begin(), roots.end(), before);
  for (auto& [_, list] : children) std::sort(list.begin(), list.end(), before);
  std::vector<bool> emitted(folders.size(), false);
  std::vector<std::size_t> order;
  // Depth first without recursion: a deep or cyclic tree cannot exhaust the stack.
  std::vector<std::size_t> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    if (emitted[i]) continue;
    emitted[i] = true;
    order.push_back(i);
    if (auto it = children.find(folders[i].FolderID); it != children.end()) {
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
        if (!emitted[*c]) stack.push_back(*c);
      }
    }
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!emitted[i]) rest.push_back(i);
  }
  std::sort(rest.begin(), rest.end(), before);
  order.insert(order.end(), rest.begin(), rest.end());
  std::vector<mailbox::FolderVersion> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(folders[i]));
  return out;
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

struct MessageParams {
  TaskUserVersion tv;
  std::string message_id;
  std::string attachment_id;
};

std::optional<MessageParams> ParseMailboxMessageParams(tree::Context& c, const Aborter& f) {
  auto tv = ParseVersionParams(c, f);
  if (!tv) return std::nullopt;
  MessageParams p{std::move(*tv), c.Param("messageId"), {}};
  if (p.message_id.empty()) {
    pellix::Error cause("missing message id");
    f.AbortWithError(c, 400, "invalid input", &cause);
    return std::nullopt;
  }
  return p;
}

std::optional<MessageParams> ParseMailboxAttachmentParams(tree::Context& c, const Aborter& f) {
  auto tv = ParseVersionParams(c, f);
  if (!tv) return std::nullopt;
  MessageParams p{std::move(*tv), c.Param("messageId"), c.Param("attachmentId")};
  if (p.message_id.empty() || p.attachment_id.empty()) {
    pellix::Error cause(p.message_id.empty() ? "missing message id" : "missing attachment id");
    f.AbortWithError(c, 400, "parse params failed", &cause);
    return std::nullopt;
  }
  return p;
}

}  // namespace

void M365BackupApi::GetMailboxBrowseInfo(tree::Context& c) const {
  auto tu = ParseTaskUserParams(c, f());
  if (!tu) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  AnswerServiceBrowseInfo(c, f(), b.get(), *tu, M365Service::kMailbox);
}

void M365BackupApi::ListMailboxFolders(tree::Context& c) const {
  auto tv = ParseVersionParams(c, f());
  if (!tv) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto folders = b->ListMailboxFoldersAtVersion(c.Req.ctx, tv->task_id, tv->user_id, tv->version);
  if (!folders) return f().AbortWithInternalError(c, 500, "list items failed", &folders.error());
  MailFoldersAnswer out;
  for (const auto& folder : SortMailboxFolders(std::move(*folders))) {
    MailFolderAnswer o{.id = folder.FolderID, .name = folder.DisplayName, .parentId = std::nullopt};
    if (!folder.ParentFolderID.empty()) o.parentId = folder.ParentFolderID;
    out.folders.push_back(std::move(o));
  }
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

void M365BackupApi::ListMailboxMessages(tree::Context& c) const {
  auto tv = ParseVersionParams(c, f());
  if (!tv) return;
  MailListQuery q;
  q.folder_id = QueryValue(c.Req, "folderId");
  if (auto v = QueryParam(c.Req, "orderBy"); v && !v->empty()) q.order_by = *v;
  q.search = QueryValue(c.Req, "search");
  q.start_time = QueryValue(c.Req, "startTime");
  q.end_time = QueryValue(c.Req, "endTime");
  const std::string next = QueryValue(c.Req, "nextToken");
  auto limit = ParseLimit(c, f(), q.limit);
  if (!limit) return;
  q.limit = *limit;
  auto filter = ParseMailboxTimeRange(q.start_time, q.end_time);
  if (!filter) return f().AbortWithError(c, 400, "invalid time range", &filter.error());
  std::optional<MailMessageRow> cursor;
  if (!next.empty()) {
    auto got = DecodeMailCursor(next, q);
    if (!got) return f().AbortWithError(c, 400, "invalid next token", &got.error());
    cursor = std::move(got->last);
  }
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  std::vector<std::string> unexpected;
  MailCompare order = ParseMailboxMessageOrder(q.order_by, &unexpected);
  for (const auto& k : unexpected) log()->Warn("got unexpected sorting field '{}'", k);
  // The folder is read as a stream: only the page's messages are held.
  MailPager pager(q, std::move(cursor), std::move(order));
  auto listed = b->ForEachMailboxMessageAtVersion(c.Req.ctx, tv->task_id, tv->user_id, q.folder_id, tv->version,
                                                  *filter, [&](browse::mailbox::Message&& m) {
                                                    pager.Offer(MessageRow(m));
                                                    return pellix::Ok();
                                                  });
  AnswerPage(c, f(), listed, pager, &MailPage::messages, &MailMessagesAnswer::messages, MessageRowRecord);
}

void M365BackupApi::GetMailboxMessage(tree::Context& c) const {
  auto p = ParseMailboxMessageParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto m = b->GetMailboxMessage(c.Req.ctx, p->tv.task_id, p->tv.user_id, p->message_id, p->tv.version);
  if (!m) return f().AbortWithInternalError(c, 404, "get message info failed", &m.error());
  const MailMessageRowAnswer row = MessageRowRecord(MessageRow(m->message));
  // The full view: the keys in their order, the empty ones left out.
  MailMessageAnswer full{.id = row.id,
                         .subject = row.subject,
                         .folderId = row.folderId,
                         .receivedDateTime = row.receivedDateTime,
                         .sender = row.sender};
  if (!m->body.empty()) full.body = m->body;
  if (!m->body_type.empty()) full.type = m->body_type;
  full.isEncrypted = m->is_encrypted;
  std::string location;
  for (const auto& folder : m->folder_path) location += (location.empty() ? "" : "/") + folder.name;
  if (!location.empty()) full.location = location;
  if (!m->message.ToRecipients.empty()) full.to = Recipients(m->message.ToRecipients);
  if (!m->message.CcRecipients.empty()) full.cc = Recipients(m->message.CcRecipients);
  if (!m->message.BccRecipients.empty()) full.bcc = Recipients(m->message.BccRecipients);
  if (!m->attachments.empty()) {
    std::vector<MailAttachmentAnswer> list;
    for (const auto& a : m->attachments) {
      std::string type = utils::FileNameToFileType(a.filename);
      list.push_back({.id = a.id,
                      .name = a.filename,
                      .type = type.empty() ? "others" : type,
                      .size = a.size,
                      .hasThumbnail = a.has_thumbnail,
                      .hasPreview = a.has_preview,
                      .hasStreaming = a.has_streaming});
    }
    full.attachments = std::move(list);
  }
  c.JSON(200, pellix::http::router::ToAnswer(full));
}

void M365BackupApi::DownloadMailboxMessage(tree::Context& c) const {
  auto p = ParseMailboxMessageParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  auto m = b->GetMailboxMessage(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, tv.version);
  if (!m) return f().AbortWithInternalError(c, 500, "get file content failed", &m.error());
  auto content = b->GetMailboxMessageContent(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, tv.version);
  if (!content) return f().AbortWithInternalError(c, 500, "get file content failed", &content.error());
  const std::string& name = m->message.DownloadFileName;
  c.Resp.Header().Set("Content-Disposition", xqsbackup::AttachmentDisposition(name));
  ServeReadSeeker(c, name, m->message.ReceivedDateTime, "application/octet-stream", **content);
}

void M365BackupApi::DownloadMailboxAttachment(tree::Context& c) const { ServeMailboxAttachment(c, true); }

void M365BackupApi::DownloadMailboxAttachmentPreview(tree::Context& c) const { ServeMailboxAttachment(c, false); }

// An attachment's bytes: as a file to save (a download), or shown as its own type (a preview).
void M365BackupApi::ServeMailboxAttachment(tree::Context& c, bool download) const {
  auto p = ParseMailboxAttachmentParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto tv = p->tv;
  auto a = b->GetMailboxAttachment(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, p->attachment_id, tv.version);
  if (!a) return f().AbortWithInternalError(c, 500, "get attachment failed", &a.error());
  const pellix::Context& ctx = c.Req.ctx;
  filestore::StreamFactory open = [b, tv, &ctx, msg = p->message_id, att = p->attachment_id] {
    return b->GetMailboxAttachmentContent(ctx, tv.task_id, tv.user_id, msg, att, tv.version);
  };
  if (download) c.Resp.Header().Set("Content-Disposition", xqsbackup::AttachmentDisposition(a->filename));
  ServeContent(c, f(), a->size, a->filename, ContentModTime(a->modify_time),
               download ? std::string_view("application/octet-stream") : std::string_view(a->content_type), open,
               !download);
}

void M365BackupApi::DownloadMailboxAttachmentThumbnail(tree::Context& c) const {
  auto p = ParseMailboxAttachmentParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerThumbnail(c, f(),
                  b->GetMailboxAttachmentThumbnail(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, p->attachment_id,
                                                   tv.version),
                  false);
}

void M365BackupApi::GetMailboxAttachmentStreamingManifest(tree::Context& c) const {
  auto p = ParseMailboxAttachmentParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerManifest(c, f(),
                 b->GetMailboxAttachmentHLSManifest(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, p->attachment_id,
                                                    tv.version),
                 false);
}

void M365BackupApi::GetMailboxAttachmentStreamingMedia(tree::Context& c) const {
  auto p = ParseMailboxAttachmentParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerMedia(c, f(),
              b->GetMailboxAttachmentHLSMedia(c.Req.ctx, tv.task_id, tv.user_id, p->message_id, p->attachment_id,
                                              tv.version));
}

void M365BackupApi::CreateMailboxArchive(tree::Context& c) const {
  auto tv = ParseVersionParams(c, f());
  if (!tv) return;
  auto body = ReadBodyObject(c);
  MailboxArchiveReq q;
  if (!body || !ReadMembersChecked(*body, q, true) || q.algo.empty()) {
    pellix::Error cause("the body is not a valid archive request");
    return f().AbortWithError(c, 400, "invalid request body", &cause);
  }
  const auto& message_ids = q.messageIds;
  const std::string& folder_id = q.folderId;
  const std::string& attachment_from = q.attachmentFrom;
  std::string name = q.archiveName;
  const std::string& algo = q.algo;
  const int options = (message_ids.empty() ? 0 : 1) + (folder_id.empty() ? 0 : 1) + (attachment_from.empty() ? 0 : 1);
  if (options == 0) {
    pellix::Error cause("no archive option");
    return f().AbortWithError(c, 400, "must specify one of: mailbox, messageIds, or attachmentFrom", &cause);
  }
  if (options > 1) {
    pellix::Error cause(fmt::format("{} archive options", options));
    return f().AbortWithError(
        c, 400, "cannot specify multiple options: only one of mailbox, messageIds, or attachmentFrom is allowed",
        &cause);
  }
  if (!CheckArchiveFormat(c, f(), algo, name)) return;
  const std::string user_id = GetUserID(c.Req);
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto gen = b->CreateMailboxArchiverGenerator(c.Req.ctx, tv->task_id, tv->user_id, tv->version, message_ids,
                                               attachment_from, folder_id);
  if (!gen) return f().AbortWithInternalError(c, 500, "create onedrive archiver failed", &gen.error());
  StartArchive(c, f(), deps_, b.get(), name.empty() ? gen->name : name, std::move(gen->generator), user_id);
}

}  // namespace tavix::api::m365backup
