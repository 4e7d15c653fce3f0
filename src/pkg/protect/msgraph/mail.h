// Graph calls on one user's mailbox (folder and message delta queries, message metadata
// and MIME text, creating and deleting messages and folders) and the Exchange export and
// import of one mailbox on the beta version.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/request.h"
#include "pkg/protect/msgraph/transport.h"

namespace tavix::msgraph {

// One user's mailbox: `client` on "<v1.0>/users/{id}", `beta_client` on "<beta>/users/{id}".
class MailboxClient {
 public:
  MailboxClient(std::shared_ptr<HttpClient> client, std::shared_ptr<HttpClient> beta_client)
      : client_(std::move(client)), beta_client_(std::move(beta_client)) {}

  CollectionRequest<MailFolder> GetMailFoldersDelta() const;
  CollectionRequest<Message> GetMessagesDelta(std::string_view folder_id) const;
  ItemRequest<Message> GetMessage(std::string_view message_id) const;
  ItemRequest<MailFolder> GetMailFolder(std::string_view folder_id) const;
  ItemRequest<MailFolder> GetMailFolderBeta(std::string_view folder_id) const;
  CollectionRequest<MailFolder> ListMailFolders() const;
  CollectionRequest<Message> ListMessages(std::string_view folder_id) const;
  CollectionRequest<MailFolder> GetChildFolders(std::string_view folder_id) const;
  // The message's MIME text, read whole into memory; "request failed: %w" or the Graph error.
  [[nodiscard]] pellix::Result<std::unique_ptr<ReadCloser>> GetMessageContent(const pellix::Context& ctx,
                                                                              std::string_view message_id) const;
  // POSTs the MIME bytes as standard Base64 text.
  [[nodiscard]] pellix::Result<Message> CreateMessage(const pellix::Context& ctx, std::string_view mime) const;
  [[nodiscard]] pellix::Status DeleteMessage(const pellix::Context& ctx, std::string_view message_id) const;
  // Below the root folders when the parent is empty, else below the parent.
  [[nodiscard]] pellix::Result<MailFolder> CreateMailFolder(const pellix::Context& ctx, std::string_view display_name,
                                                            std::string_view parent_folder_id) const;

  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const std::shared_ptr<HttpClient>& beta_client() const { return beta_client_; }

 private:
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<HttpClient> beta_client_;
};

// The Exchange export and import of one mailbox: `client` on
// "<beta>/admin/exchange/mailboxes/{id}".
class MailClient {
 public:
  MailClient(std::shared_ptr<HttpClient> client, std::string mailbox_id)
      : client_(std::move(client)), mailbox_id_(std::move(mailbox_id)) {}

  [[nodiscard]] pellix::Result<ExportItemsResponse> ExportItems(const pellix::Context& ctx,
                                                                const std::vector<std::string>& item_ids) const;
  [[nodiscard]] pellix::Result<ImportSession> CreateImportSession(const pellix::Context& ctx) const;
  // POSTs to the session's own address without authorisation; "update" adds the item id
  // and change key.
  [[nodiscard]] pellix::Result<ImportItemResponse> ImportItem(const pellix::Context& ctx, std::string_view import_url,
                                                              std::string_view folder_id, std::string_view data,
                                                              std::string_view mode, std::string_view item_id,
                                                              std::string_view change_key) const;

  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const std::string& mailbox_id() const { return mailbox_id_; }

 private:
  std::shared_ptr<HttpClient> client_;
  std::string mailbox_id_;
};

}  // namespace tavix::msgraph
