#include "pkg/protect/msgraph/drive.h"

#include <algorithm>
#include <cstring>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "pellix/restclient/restclient.h"
#include "pkg/protect/msgraph/errors.h"

namespace tavix::msgraph {
namespace {

bool IsRoot(std::string_view id) { return id.empty() || id == "root"; }

std::string Behaviour(std::string_view given, std::string_view fallback) {
  return std::string(given.empty() ? fallback : given);
}

}  // namespace

std::string EscapeName(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return pellix::restclient::EscapeSegment(name);
}

std::string EscapeDrivePath(std::string_view path) {
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (i > 0) out += '/';
    std::string_view seg(p.data() + i, j - i);
    if (!seg.empty()) out += EscapeName(seg);
    i = j + 1;
  }
  return out;
}

pellix::Result<std::size_t> MemoryReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- Reads ----

ItemRequest<Drive> DriveClient::GetDrive() const { return ItemRequest<Drive>(client_->R("GET", {})); }

ItemRequest<DriveItem> DriveClient::GetRootItem() const { return ItemRequest<DriveItem>(client_->R("GET", {"/root"})); }

ItemRequest<DriveItem> DriveClient::GetItem(std::string_view item_id) const {
  return ItemRequest<DriveItem>(client_->R("GET", {"/items", EscapePathSegment(item_id)}));
}

ItemRequest<DriveItem> DriveClient::GetItemByPath(std::string_view path) const {
  auto req = client_->R("GET", {});
  req.SetURL("/root:" + EscapeDrivePath(path));
  return ItemRequest<DriveItem>(std::move(req));
}

CollectionRequest<Permission> DriveClient::GetPermissions(std::string_view item_id) const {
  return CollectionRequest<Permission>(client_->R("GET", {"/items", EscapePathSegment(item_id), "/permissions"}));
}

CollectionRequest<DriveItem> DriveClient::GetRootDelta(std::string_view link) const {
  if (!link.empty()) return CollectionRequest<DriveItem>(client_->R("GET", {link}));
  return CollectionRequest<DriveItem>(client_->R("GET", {"/root/delta"}));
}

CollectionRequest<DriveItem> DriveClient::ListChildren(std::string_view item_id) const {
  if (IsRoot(item_id)) return CollectionRequest<DriveItem>(client_->R("GET", {"/root/children"}));
  return CollectionRequest<DriveItem>(client_->R("GET", {"/items", EscapePathSegment(item_id), "/children"}));
}

std::unique_ptr<ReadCloser> DriveClient::GetItemContentReader(const pellix::Context& ctx, std::string_view item_id,
                                                              std::int64_t size) const {
  if (size >= kRangeSize) return std::make_unique<RangeReader>(ctx, client_, std::string(item_id));
  auto req = client_->R("GET", {"/items", EscapePathSegment(item_id), "/content"});
  req.SetTimeout(kTransferTimeout);
  auto resp = req.Execute(ctx);
  if (!resp) return std::make_unique<ErrorReader>(pellix::Wrap(std::move(resp).error(), "request failed"));
  if (!resp->IsSuccess()) {
    return std::make_unique<ErrorReader>(ParseGraphAPIErrorResponse(resp->StatusCode(), resp->Body()));
  }
  return std::make_unique<MemoryReader>(resp->Body());
}

// ---- Writes ----

ItemRequest<DriveItem> DriveClient::CreateFolder(std::string_view parent_id, std::string_view name,
                                                 std::string_view behaviour) const {
  auto req = IsRoot(parent_id) ? client_->R("POST", {"/root/children"})
                               : client_->R("POST", {"/items", EscapePathSegment(parent_id), "/children"});
  req.SetBody(RequestBody::JSON(boost::json::object{{"@microsoft.graph.conflictBehavior", Behaviour(behaviour, "rename")},
                                                    {"name", name},
                                                    {"folder", boost::json::object{}}}));
  return ItemRequest<DriveItem>(std::move(req));
}

ItemRequest<DriveItem> DriveClient::UploadFile(std::string_view parent_id, std::string_view name,
                                               std::shared_ptr<Reader> reader, std::string_view behaviour) const {
  const std::string path = IsRoot(parent_id)
                               ? fmt::format("/root:/{}:/content", EscapeName(name))
                               : fmt::format("/items/{}:/{}:/content", EscapePathSegment(parent_id), EscapeName(name));
  auto req = client_->R("PUT", {path});
  req.SetURL(req.url() + "?@microsoft.graph.conflictBehavior=" +
             pellix::restclient::EscapeQuery(Behaviour(behaviour, "replace")));
  req.SetBody(RequestBody::Stream(std::move(reader)));
  req.SetTimeout(kTransferTimeout);
  return ItemRequest<DriveItem>(std::move(req));
}

NoContentRequest DriveClient::DeleteItem(std::string_view item_id) const {
  return NoContentRequest(client_->R("DELETE", {"/items", EscapePathSegment(item_id)}));
}

ItemRequest<DriveItem> DriveClient::PatchItem(std::string_view item_id, boost::json::object fields) const {
  auto req = client_->R("PATCH", {"/items", EscapePathSegment(item_id)});
  req.SetBody(RequestBody::JSON(std::move(fields)));
  return ItemRequest<DriveItem>(std::move(req));
}

ItemRequest<DriveItem> DriveClient::UpdateItemMetadata(std::string_view item_id, std::string_view created,
                                                       std::string_view modified) const {
  return PatchItem(item_id, boost::json::object{{"fileSystemInfo", boost::json::object{{"createdDateTime", created},
                                                                                         {"lastModifiedDateTime",
                                                                                          modified}}}});
}

pellix::Result<DriveItem> DriveClient::UploadLargeFile(const pellix::Context& ctx, std::string_view parent_id,
                                                       std::string_view name, Reader& reader, std::int64_t size,
                                                       std::string_view behaviour) const {
  const std::string path = IsRoot(parent_id)
                               ? fmt::format("/root:/{}:/createUploadSession", EscapeName(name))
                               : fmt::format("/items/{}:/{}:/createUploadSession", EscapePathSegment(parent_id), EscapeName(name));
  ItemRequest<UploadSession> create(client_->R("POST", {path}));
  create.SetBody(RequestBody::JSON(
      boost::json::object{{"item", boost::json::object{{"@microsoft.graph.conflictBehavior", Behaviour(behaviour, "replace")}}}}));
  auto session = create.Exec(ctx);
  if (!session) return pellix::Fail(pellix::Wrap(std::move(session).error(), "create upload session"));
  const std::string upload_url = session->item.data.upload_url;
  auto chunks_failed = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "upload chunks")); };

  std::string buffer(static_cast<std::size_t>(kUploadChunkSize), '\0');
  for (std::int64_t offset = 0;;) {
    if (offset >= size) return chunks_failed(pellix::Error("upload completed but no DriveItem returned"));
    if (ctx.Done()) return chunks_failed(pellix::Wrap(ctx.Err(), "upload cancelled"));
    // Never more than the bytes still due: surplus bytes of the reader are not sent.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kUploadChunkSize, size - offset));
    std::size_t n = 0;
    while (n < want) {
      auto got = reader.Read(std::span<char>(buffer.data() + n, want - n));
      if (!got) {
        return chunks_failed(pellix::Wrapf(std::move(got).error(), "read chunk at offset {}", offset));
      }
      if (*got == 0) break;
      n += *got;
    }
    // A reader that ends before `size` would otherwise send empty chunks for ever.
    if (n == 0) {
      return chunks_failed(pellix::Errorf("read chunk at offset {}: stream ended {} bytes short", offset, size - offset));
    }
    const std::int64_t last = offset + static_cast<std::int64_t>(n) - 1;
    auto req = client_->R("PUT", {upload_url});
    // The upload address carries its own authorisation.
    req.SkipAuth();
    req.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", offset, last, size));
    req.SetBody(RequestBody::Bytes(buffer.substr(0, n)));
    req.SetTimeout(kTransferTimeout);
    auto chunk_failed = [&](pellix::Error e) {
      return chunks_failed(pellix::Wrapf(std::move(e), "upload chunk {}-{}", offset, last));
    };
    auto resp = req.Execute(ctx);
    if (!resp) return chunk_failed(pellix::Wrap(std::move(resp).error(), "request failed"));
    if (!resp->IsSuccess()) return chunk_failed(ParseGraphAPIErrorResponse(resp->StatusCode(), resp->Body()));
    if (resp->StatusCode() != 202) {
      GraphItem<DriveItem> item;
      if (auto st = detail::DecodeGraphItem(resp->Body(), item); !st) {
        return chunk_failed(pellix::Wrap(std::move(st).error(), "unmarshal response body failed"));
      }
      return std::move(item.data);
    }
    offset += static_cast<std::int64_t>(n);
  }
}

pellix::Status DriveClient::DeletePermission(const pellix::Context& ctx, std::string_view item_id,
                                             std::string_view permission_id) const {
  return NoContentRequest(client_->R("DELETE", {"/items", EscapePathSegment(item_id), "/permissions", EscapePathSegment(permission_id)})).Exec(ctx);
}

pellix::Result<Permission> DriveClient::Invite(const pellix::Context& ctx, std::string_view item_id,
                                               InviteRecipient recipient, const std::vector<std::string>& roles,
                                               bool send_invitation) const {
  InviteUserRequest body{.require_sign_in = true, .send_invitation = send_invitation, .roles = roles,
                         .recipients = {std::move(recipient)}};
  ItemRequest<InviteResponse> req(client_->R("POST", {"/items", EscapePathSegment(item_id), "/invite"}));
  req.SetBody(RequestBody::JSON(ToJSON(body)));
  auto resp = req.Exec(ctx);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "invite user"));
  if (resp->item.data.value.empty()) return pellix::Failf("no permission returned");
  return std::move(resp->item.data.value.front());
}

pellix::Result<Permission> DriveClient::InviteUserByID(const pellix::Context& ctx, std::string_view item_id,
                                                       std::string_view user_id, const std::vector<std::string>& roles,
                                                       bool send_invitation) const {
  return Invite(ctx, item_id, InviteRecipient{.object_id = std::string(user_id)}, roles, send_invitation);
}

pellix::Result<Permission> DriveClient::InviteUserByEmail(const pellix::Context& ctx, std::string_view item_id,
                                                          std::string_view email, const std::vector<std::string>& roles,
                                                          bool send_invitation) const {
  return Invite(ctx, item_id, InviteRecipient{.email = std::string(email)}, roles, send_invitation);
}

// ---- Ranged download ----

RangeReader::RangeReader(const pellix::Context& ctx, std::shared_ptr<HttpClient> client, std::string item_id,
                         std::int64_t range_size)
    : RangeReader(pellix::WithCancel(ctx), std::move(client), std::move(item_id), range_size) {}

RangeReader::RangeReader(std::pair<pellix::Context, pellix::CancelFunc> ctx, std::shared_ptr<HttpClient> client,
                         std::string item_id, std::int64_t range_size)
    : client_(std::move(client)),
      item_id_(std::move(item_id)),
      range_size_(range_size > 0 ? range_size : kRangeSize),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {
  task_ = std::jthread([this] { Prefetch(); });
}

RangeReader::~RangeReader() { (void)Close(); }

pellix::Result<RangeReader::ItemInfo> RangeReader::FetchItem() {
  ItemRequest<DriveItem> req(client_->R("GET", {"/items", EscapePathSegment(item_id_)}));
  req.WithSelect("eTag,size,content.downloadUrl");
  auto resp = req.Exec(ctx_);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "get item failed"));
  const DriveItem& item = resp->item.data;
  if (item.download_url.empty()) return pellix::Failf("missing download url");
  return ItemInfo{item.download_url, item.e_tag, item.size};
}

pellix::Result<std::string> RangeReader::FetchRange(const std::string& url, std::int64_t first, std::int64_t last) {
  auto attempt = [&](const std::string& address) -> pellix::Result<std::string> {
    auto req = client_->R("GET", {address});
    // The download address is pre-authenticated: the Graph token stays with Graph.
    req.SkipAuth();
    req.SetHeader("Range", fmt::format("bytes={}-{}", first, last));
    req.SetHeader("If-Match", e_tag_);
    req.SetTimeout(kTransferTimeout);
    auto resp = req.Execute(ctx_);
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "request failed"));
    if (resp->IsSuccess()) {
      // A server that ignored the range (a 200 with the whole file) or cut it short would
      // otherwise splice wrong bytes into the content.
      const auto want = static_cast<std::size_t>(last - first + 1);
      if (resp->Body().size() != want) {
        return pellix::Failf("range {}-{}: the answer holds {} bytes instead of {}", first, last, resp->Body().size(),
                             want);
      }
      return resp->Body();
    }
    pellix::Error err = ParseGraphAPIErrorResponse(resp->StatusCode(), resp->Body());
    if (resp->StatusCode() == 412) {
      return pellix::Fail(pellix::Wrap(std::move(err), kErrFileModifiedDuringDownload, "file modified during download"));
    }
    return pellix::Fail(std::move(err));
  };
  auto got = attempt(url);
  if (got || !HasStatusCode(got.error(), {401, 403, 404})) return got;
  // The address may have expired: fetch a new one, but only for the same file.
  auto refreshed = FetchItem();
  if (!refreshed) {
    return pellix::Fail(
        pellix::Wrapf(std::move(got).error(), "failed to refresh downloadUrl: {}", refreshed.error().message()));
  }
  if (refreshed->e_tag != e_tag_) {
    return pellix::Fail(pellix::Error(kErrFileModifiedDuringDownload,
                                      fmt::format("file modified during download: etag changed from {} to {}", e_tag_,
                                                  refreshed->e_tag)));
  }
  download_url_ = refreshed->download_url;
  return attempt(download_url_);
}

void RangeReader::Prefetch() {
  auto info = FetchItem();
  if (!info) {
    chunks_.Close(pellix::Wrap(std::move(info).error(), "fetch download url failed"));
    return;
  }
  download_url_ = info->download_url;
  e_tag_ = info->e_tag;
  for (std::int64_t offset = 0; offset < info->size; offset += range_size_) {
    if (ctx_.Done()) break;
    const std::int64_t last = std::min(offset + range_size_ - 1, info->size - 1);
    auto data = FetchRange(download_url_, offset, last);
    if (!data) {
      chunks_.Close(std::move(data).error());
      return;
    }
    if (!chunks_.Push(ctx_, std::move(*data))) break;
  }
  chunks_.Close();
}

pellix::Result<std::size_t> RangeReader::Read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  while (buffer_pos_ >= buffer_.size()) {
    if (done_) return std::size_t{0};
    if (ctx_.Done()) return pellix::Fail(ctx_.Err());
    auto next = chunks_.Pop(ctx_);
    if (!next) {
      if (pellix::Is(next.error(), pellix::queue::kClosed)) {
        done_ = true;
        return std::size_t{0};
      }
      return pellix::Fail(std::move(next).error());
    }
    buffer_ = std::move(*next);
    buffer_pos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), buffer_.size() - buffer_pos_);
  std::memcpy(buf.data(), buffer_.data() + buffer_pos_, n);
  buffer_pos_ += n;
  return n;
}

pellix::Status RangeReader::Close() {
  if (closed_) return pellix::Ok();
  closed_ = true;
  cancel_();
  if (task_.joinable()) task_.join();
  return pellix::Ok();
}

}  // namespace tavix::msgraph
