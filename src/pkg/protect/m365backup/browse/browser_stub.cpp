/*
 * Gives the browse interface bodies that link and return at once without touching a repository, a
 * cache or the cloud. Operations that return a pellix::Result fail with a kInternal error reading
 * "not built yet", so a caller takes its error path and does not mistake the answer for an empty
 * backup. Functions with a plain return type have no room for an error and give an empty value, or
 * leave their argument as it was. Several of these functions, ListUserVersions and
 * MergeVersionsByStorage among them, are also defined in versions.cpp, so one program can link
 * only one of the two definitions.
 */
#include "pkg/protect/m365backup/browse/browser.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace tavix::m365backup::browse {

// The options come by value and are moved into the member, so a caller passing a temporary pays
// for no copy. No other function here reads them; the bodies in versions.cpp take the store, the
// cloud reader, the subscription and the logger from them.
Browser::Browser(BrowserOptions options) : o_(std::move(options)) {}

// The fetch callback is never called. Both records and failed stay empty, so the tasks passed in
// are not reported as failed either, whereas the body in versions.cpp files each outcome under one
// of the two.
CloudMetas FanOutCloudMetas(const pellix::Context&, const std::vector<Uuid>&, int, const CloudMetaFetch&) { return {}; }
// Local rows are dropped along with the cloud records: the result is empty even when local
// versions were passed in.
std::vector<UserVersionInfo> MergeVersionsByStorage(const std::string&, const std::vector<UserVersionInfo>&,
                                                    const std::vector<CloudSnapshotMeta>*, const Uuid&) {
  return {};
}
// The vector keeps the order it came in, so nothing may rely on newest-first when this body is the
// one linked.
void SortUserVersions(std::vector<UserVersionInfo>&) {}
// The result does not depend on the arguments, so it does not tell one attachment or version from
// another.
std::string Browser::MailboxAttachmentStreamKey(std::string_view, std::string_view, std::string_view, std::string_view,
                                                std::uint64_t) const {
  return {};
}

// The error travels inside the Result and is not thrown. A caller gets no listing at all, not one
// with cloud_unavailable set, so local versions are not shown in its place.
pellix::Result<UserVersionListing> Browser::ListUserVersions(const pellix::Context& ctx, std::string_view user_id, M365Service service) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// An empty CloudMetas is also what versions.cpp returns when the cloud cannot be asked. A caller
// therefore reads it as "local only" and not as a failed reading, because failed is empty too.
CloudMetas Browser::FetchCloudMetas(const pellix::Context& ctx, std::string_view user_id, M365Service service, const std::vector<Uuid>& tasks) { return {}; }

pellix::Result<BrowseInfo> Browser::GetServiceBrowseInfo(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, M365Service service) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<OneDriveReader> Browser::GetOneDriveReader(std::string_view task_id, std::string_view entity_id) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// The answer has three outcomes: true, false and failed. A caller must look at the error before
// the value, since the failure given here does not mean that the snapshot is absent.
pellix::Result<bool> Browser::HasLocalOneDriveSnapshot(std::string_view task_id, std::string_view entity_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// Failing keeps "could not list" apart from an empty folder, which would be a success holding an
// empty vector.
pellix::Result<std::vector<onedrive::ItemDetail>> Browser::ListOneDriveItemsAtVersion( const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view parent_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<onedrive::ItemDetail> Browser::GetOneDriveFileInfo(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::string> Browser::GetOneDriveItemParentID(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<OneDriveFileContent> Browser::GetOneDriveFileContent(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::shared_ptr<const std::string>> Browser::GetOneDriveThumbnail(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// No reader is created on this path, so the caller has nothing to close or release after the
// failure.
pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> Browser::GetOneDrivePreview( const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<HLSManifest> Browser::GetOneDriveHLSManifest(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::string> Browser::GetOneDriveHLSMedia(const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::string_view item_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// item_ids is taken by value, so this function owns the list and it is destroyed on return; a
// caller that moved its vector in does not get it back with the error.
pellix::Result<ArchiverFactory> Browser::CreateOneDriveArchiverGenerator( const pellix::Context& ctx, std::string_view task_id, std::string_view entity_id, std::uint64_t version, std::vector<std::string> item_ids, bool archive_root) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::vector<mailbox::FolderVersion>> Browser::ListMailboxFoldersAtVersion( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// The filter is not looked at, so the call fails in the same way with and without one.
pellix::Result<std::vector<mailbox::Message>> Browser::ListMailboxMessagesAtVersion( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id, std::uint64_t version, const std::optional<mailbox::MessageFilter>& filter) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<MailboxMessage> Browser::GetMailboxMessage(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> Browser::GetMailboxMessageContent( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<MailboxAttachment> Browser::GetMailboxAttachment(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::string_view attachment_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// The unique_ptr would pass ownership of the stream to the caller; with the failure there is no
// stream and no ownership to take over.
pellix::Result<std::unique_ptr<mailbox::ReadCloser>> Browser::GetMailboxAttachmentContent( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::string_view attachment_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::shared_ptr<const std::string>> Browser::GetMailboxAttachmentThumbnail( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::string_view attachment_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<HLSManifest> Browser::GetMailboxAttachmentHLSManifest(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::string_view attachment_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<std::string> Browser::GetMailboxAttachmentHLSMedia(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id, std::string_view attachment_id, std::uint64_t version) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

// The failure comes when the generator is asked for, before any archive output could have been
// started with it.
pellix::Result<MailboxArchiveGenerator> Browser::CreateMailboxArchiverGenerator( const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version, const std::vector<std::string>& message_ids, std::string_view attachment_message_id, std::string_view folder_id) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

pellix::Result<BrowseInfo> Browser::GetMailboxInfo(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id) {
  return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "not built yet"));
}

}  // namespace tavix::m365backup::browse
