#include "pkg/protect/msgraph/mail.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/errors.h"

namespace tavix::msgraph {
namespace {

// Runs the request and decodes a successful body into T; the transport layer's errors
// come back as they are, a failed status as the Graph error.
template <typename T>
pellix::Result<T> ExecDecode(const pellix::Context& ctx, HttpRequest& req) {
  auto out = std::make_shared<T>();
  req.SetResult([out](std::string_view body) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto v, detail::ParseDocument(body));
    return FromJSON(v, *out);
  });
  PX_ASSIGN_OR_RETURN(HttpResponse resp, req.Execute(ctx));
  if (!resp.IsSuccess()) return pellix::Fail(ParseGraphAPIErrorResponse(resp.StatusCode(), resp.Body()));
  return std::move(*out);
}

}  // namespace

CollectionRequest<MailFolder> MailboxClient::GetMailFoldersDelta() const {
  return CollectionRequest<MailFolder>(client_->R("GET", {"/mailFolders/delta"}));
}

CollectionRequest<Message> MailboxClient::GetMessagesDelta(std::string_view folder_id) const {
  return CollectionRequest<Message>(client_->R("GET", {"/mailFolders", folder_id, "/messages/delta"}));
}

ItemRequest<Message> MailboxClient::GetMessage(std::string_view message_id) const {
  return ItemRequest<Message>(client_->R("GET", {"/messages", message_id}));
}

ItemRequest<MailFolder> MailboxClient::GetMailFolder(std::string_view folder_id) const {
  return ItemRequest<MailFolder>(client_->R("GET", {"/mailFolders", folder_id}));
}

ItemRequest<MailFolder> MailboxClient::GetMailFolderBeta(std::string_view folder_id) const {
  return ItemRequest<MailFolder>(beta_client_->R("GET", {"/mailFolders", folder_id}));
}

CollectionRequest<MailFolder> MailboxClient::ListMailFolders() const {
  return CollectionRequest<MailFolder>(client_->R("GET", {"/mailFolders"}));
}

CollectionRequest<Message> MailboxClient::ListMessages(std::string_view folder_id) const {
  return CollectionRequest<Message>(client_->R("GET", {"/mailFolders", folder_id, "/messages"}));
}

CollectionRequest<MailFolder> MailboxClient::GetChildFolders(std::string_view folder_id) const {
  return CollectionRequest<MailFolder>(client_->R("GET", {"/mailFolders", folder_id, "/childFolders"}));
}

pellix::Result<std::unique_ptr<ReadCloser>> MailboxClient::GetMessageContent(const pellix::Context& ctx,
                                                                            std::string_view message_id) const {
  auto req = client_->R("GET", {"/messages", message_id, "/$value"});
  req.SetTimeout(kTransferTimeout).SetMaxBodyBytes(kMaxContentBytes);
  auto resp = req.Execute(ctx);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "request failed"));
  if (!resp->IsSuccess()) return pellix::Fail(ParseGraphAPIErrorResponse(resp->StatusCode(), resp->Body()));
  return std::unique_ptr<ReadCloser>(std::make_unique<MemoryReader>(resp->Body()));
}

pellix::Result<Message> MailboxClient::CreateMessage(const pellix::Context& ctx, std::string_view mime) const {
  auto req = client_->R("POST", {"/messages"});
  req.SetHeader("Content-Type", "text/plain");
  req.SetBody(RequestBody::Text(codec::Base64Std(mime)));
  req.SetTimeout(kTransferTimeout);
  return ExecDecode<Message>(ctx, req);
}

pellix::Status MailboxClient::DeleteMessage(const pellix::Context& ctx, std::string_view message_id) const {
  auto req = client_->R("DELETE", {"/messages", message_id});
  PX_ASSIGN_OR_RETURN(HttpResponse resp, req.Execute(ctx));
  if (!resp.IsSuccess()) return pellix::Fail(ParseGraphAPIErrorResponse(resp.StatusCode(), resp.Body()));
  return pellix::Ok();
}

pellix::Result<MailFolder> MailboxClient::CreateMailFolder(const pellix::Context& ctx, std::string_view display_name,
                                                           std::string_view parent_folder_id) const {
  auto req = parent_folder_id.empty() ? client_->R("POST", {"/mailFolders"})
                                      : client_->R("POST", {"/mailFolders", parent_folder_id, "/childFolders"});
  req.SetHeader("Content-Type", "application/json");
  req.SetBody(RequestBody::JSON(boost::json::object{{"displayName", display_name}}));
  return ExecDecode<MailFolder>(ctx, req);
}

pellix::Result<ExportItemsResponse> MailClient::ExportItems(const pellix::Context& ctx,
                                                            const std::vector<std::string>& item_ids) const {
  auto req = client_->R("POST", {"/exportItems"});
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("X-AnchorMailbox", mailbox_id_);
  boost::json::array ids;
  for (const auto& id : item_ids) ids.push_back(boost::json::string(id));
  req.SetBody(RequestBody::JSON(boost::json::object{{"itemIds", std::move(ids)}}));
  req.SetTimeout(kTransferTimeout).SetMaxBodyBytes(kMaxContentBytes);
  return ExecDecode<ExportItemsResponse>(ctx, req);
}

pellix::Result<ImportSession> MailClient::CreateImportSession(const pellix::Context& ctx) const {
  auto req = client_->R("POST", {"/createImportSession"});
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("X-AnchorMailbox", mailbox_id_);
  return ExecDecode<ImportSession>(ctx, req);
}

pellix::Result<ImportItemResponse> MailClient::ImportItem(const pellix::Context& ctx, std::string_view import_url,
                                                          std::string_view folder_id, std::string_view data,
                                                          std::string_view mode, std::string_view item_id,
                                                          std::string_view change_key) const {
  auto req = client_->R("POST", {});
  req.SetURL(std::string(import_url));
  // The import address carries its own authorisation.
  req.SkipAuth();
  req.SetHeader("Content-Type", "application/json");
  boost::json::object body{{"FolderId", folder_id}, {"Data", data}, {"Mode", mode}};
  if (mode == "update") {
    body["ItemId"] = item_id;
    body["ChangeKey"] = change_key;
  }
  req.SetBody(RequestBody::JSON(std::move(body)));
  req.SetTimeout(kTransferTimeout);
  return ExecDecode<ImportItemResponse>(ctx, req);
}

}  // namespace tavix::msgraph
