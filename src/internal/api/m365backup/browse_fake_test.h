// A backup feature in memory for the route tests of browsing, archives, restorations and
// the cloud copy: what each operation answers is set by the test; every call is noted;
// a failure set under an operation's name answers its next call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/browse_params.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::m365backup::testing {

namespace browse = ::tavix::m365backup::browse;

// Content held in memory that counts how often it was opened and read from the start.
class MemorySeeker final : public eta::ReadSeeker {
 public:
  // Takes its own copy of the bytes, so a seeker handed to a route stays valid when the test later
  // changes the map it was filled from.
  explicit MemorySeeker(std::string data) : data_(std::move(data)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Seek lets the position go past the end, so this check has to come before the subtraction
    // below. With 5 bytes and a position of 8, 5 - 8 in unsigned arithmetic would wrap to a huge
    // count and the copy would run off the string. A count of 0 tells the reader that the content
    // has ended.
    if (pos_ >= static_cast<std::int64_t>(data_.size())) return std::size_t{0};
    std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, eta::Whence whence) override {
    // The offset counts from the start, from the current position or, for the remaining case, from
    // the end. With 10 bytes, an offset of -3 from the end gives 7.
    std::int64_t base = whence == eta::Whence::kStart ? 0 : whence == eta::Whence::kCurrent ? pos_ : Size();
    // A target below zero is refused before pos_ is written, so a failed seek leaves the reader
    // where it was. With 10 bytes, -11 from the end gives -1 and is refused. A target beyond the
    // end is accepted, and the next Read then returns 0.
    if (base + offset < 0) return pellix::Failf("seek before the start");
    pos_ = base + offset;
    return pos_;
  }
  std::int64_t Size() const { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

// A forward-only stream that reports its closing through a counter owned by someone else, so a
// test can still check the count after the route has destroyed the stream.
class MemoryStream final : public filestore::Stream {
 public:
  // The counter is borrowed and has to outlive the stream. A null pointer is allowed and turns the
  // counting off.
  MemoryStream(std::string data, int* closed) : data_(std::move(data)), closed_(closed) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // No check for a position past the end is needed here: pos_ starts at 0 and grows by at most
    // what is left, so the subtraction cannot wrap. At the end n is 0.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  pellix::Status Close() override {
    // Counts calls to Close, not streams: closing one stream twice adds 2, and destroying it
    // without Close adds nothing. A count equal to the number of opened streams therefore fits one
    // Close for each.
    if (closed_) ++*closed_;
    return pellix::Ok();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int* closed_;
};

// The task, tenant and protection side of the routes, refusing everything: the routes
// under test here do not call it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class StubBackend : public Backend {
 public:
  pellix::Result<m3::M365BackupTask> GetTask(std::string_view task_id, bool with_local_deleted) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::vector<m3::M365BackupTask>> ListTasks(bool with_local_deleted) override { return pellix::Failf("not in this fake"); }
  // This returns a plain bool and has no way to refuse, so it gives the answer that lets a route
  // go on: no pool is locked.
  bool IsStoragePoolLocked(std::string_view pool_id) override { return false; }
  pellix::Result<std::shared_ptr<OpenTask>> Open(std::string_view task_id) override { return pellix::Failf("not in this fake"); }
  pellix::Status CreateTask(const pellix::Context& ctx, m3::M365BackupTask& task) override { return pellix::Failf("not in this fake"); }
  pellix::Result<svc::UpdateTaskResult> UpdateTask(const pellix::Context& ctx, m3::M365BackupTask task, bool delete_xqs_data) override { return pellix::Failf("not in this fake"); }
  pellix::Result<bool> UpdateTaskEncryptionOnly(m3::M365BackupTask task) override { return pellix::Failf("not in this fake"); }
  pellix::Result<svc::XQSDataOutcome> DeleteTask(std::string_view task_id, bool delete_xqs_data) override { return pellix::Failf("not in this fake"); }
  // With no result to carry a refusal, the call is silently accepted. It is separate from
  // CancelTaskCloudRestore in FakeFeature, which does act on a reservation.
  void CancelCloudRestore(std::string_view task_id) override {}
  // Returns a default-constructed handle; the tasks passed in are not looked at.
  svc::BatchHandle EncryptTasksBatch(const std::vector<svc::TaskBatchInfo>& tasks, bool encrypt) override { return {}; }
  pellix::Result<std::map<std::string, m3::Time>> GetLastBackupTime(const std::vector<m3::Uuid>& task_ids) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetUserStatusCount(const std::vector<m3::Uuid>& task_ids) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetCloudBackupStatusCount(const std::vector<m3::Uuid>& task_ids) override { return pellix::Failf("not in this fake"); }
  pellix::Result<bool> HasXqsData(const m3::Uuid& task_id) override { return pellix::Failf("not in this fake"); }
  pellix::Result<m3::M365Application> CreateApplicationWithOAuth(const pellix::Context& ctx, std::string_view token) override { return pellix::Failf("not in this fake"); }
  pellix::Result<m3::M365Application> CreateApplicationWithDeviceCode(const pellix::Context& ctx, std::string_view client_id, svc::DeviceCodeCallback on_code) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::vector<m3::M365Application>> ListApplications() override { return pellix::Failf("not in this fake"); }
  pellix::Result<m3::M365Application> GetTenantApplication(std::string_view tenant_id) override { return pellix::Failf("not in this fake"); }
  pellix::Status DeleteTenant(std::string_view tenant_id) override { return pellix::Failf("not in this fake"); }
  pellix::Result<svc::TaskUsersData> GetTaskUsersWithStates(const pellix::Context& ctx, std::string_view task_id) override { return pellix::Failf("not in this fake"); }
  pellix::Result<svc::UserBackupErrorFile> GetErrorListByPath(const pellix::Context& ctx, std::string_view path) override { return pellix::Failf("not in this fake"); }
  pellix::Status SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx) override { return pellix::Failf("not in this fake"); }
  // The query object is built with a null first argument and no database behind it, so it is there
  // to satisfy the interface and not to be run.
  m3::TenantUserQueryer NewTenantUserQuery(std::string tenant_id) override { return m3::TenantUserQueryer(nullptr, std::move(tenant_id)); }
  pellix::Result<std::map<std::string, m3::CloudBackupState>> GetCloudBackupStatesForUsers(const m3::Uuid& task_id, m3::EntityType entity_type, const std::vector<std::string>& entity_ids) override { return pellix::Failf("not in this fake"); }
  svc::SyncProgress CloudSyncProgress(const m3::Uuid& task_id, m3::EntityType entity_type, std::string_view entity_id, m3::M365Service service, m3::Time now) override { return {}; }
  pellix::Result<std::vector<m3::ProtectionLock>> GetProtectionLocks(std::string_view task_id) override { return pellix::Failf("not in this fake"); }
  pellix::Status CreateProtectionLock(std::string_view task_id, m3::Time time) override { return pellix::Failf("not in this fake"); }
  pellix::Status DeleteProtectionLocks(std::string_view task_id, const std::vector<m3::Uuid>& lock_ids) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::vector<m3::ProtectionLockWithCount>> GetProtectionLocksWithUserCounts(std::string_view task_id) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::int64_t> PreviewProtectedUserCount(std::string_view task_id, m3::Time time) override { return pellix::Failf("not in this fake"); }
  pellix::Result<std::vector<m3::BackupStatistic>> GetBackupStatistics(std::string_view task_id, std::int64_t interval_seconds, m3::Time from, m3::Time to) override { return pellix::Failf("not in this fake"); }
  void PostConsoleRestore(const std::vector<std::string>& pool_paths) override {}
  void SetMigrationCallbacks(m3::EncryptionMigrationProgressCallback progress, m3::EncryptionMigrationCompleteCallback completed, m3::EncryptionMigrationFailedCallback failed) override {}
};
#pragma GCC diagnostic pop

// Joins both interfaces in one object, so the handler can be given a single backend. The methods
// of Backend keep their refusals from StubBackend; those of BrowseBackend answer from the public
// fields. Where a method both notes itself and can be told to fail, it notes first, so a call that
// was made to fail still shows up in calls.
class FakeFeature final : public StubBackend, public BrowseBackend {
 public:
  // Guards calls, fail and reserved, and also the pushed_ list of RoutesTest. The answer fields
  // below are read without it, so a test should set them before it sends the request that uses
  // them. It is not recursive: code that holds it must not call Note, Fails or TakeCalls.
  std::mutex mu;
  // Holds one formatted line per noted call, in order of arrival. Some operations, such as
  // GetOneDriveFileInfo and GetUser, leave no line here.
  std::vector<std::string> calls;
  // Keyed by the method name as spelled in its FAKE_FAIL. An operation holds one pending error at
  // a time, and setting a second one replaces the first.
  std::map<std::string, pellix::Error> fail;

  // Browsing.
  std::map<std::string, browse::BrowseInfo> infos;  // by user id
  // The same list is given for each version asked for; the version shows up in the noted call
  // alone.
  std::map<std::string, std::vector<browse::onedrive::ItemDetail>> folders;  // by parent id ("" = root)
  // Serves both the item details and the check before content is handed out, so a file needs an
  // entry here as well as one in contents.
  std::map<std::string, browse::onedrive::ItemDetail> items;  // by id
  // An item without an entry is answered with an empty parent id, as a success and not as an
  // error.
  std::map<std::string, std::string> parents;                 // item id -> parent id
  std::map<std::string, std::string> contents;                // item id -> bytes
  // Shared by the OneDrive and the mailbox attachment routes, whichever item is asked for.
  std::string playlist_path, media_path;
  std::vector<browse::mailbox::FolderVersion> mail_folders;
  std::vector<browse::mailbox::Message> messages;
  std::map<std::string, browse::MailboxMessage> message_views;
  // The lookup ignores the message id, so attachments of different messages need different ids
  // within one test.
  std::map<std::string, browse::MailboxAttachment> attachments;  // by attachment id
  // Every attachment has these same bytes; the id asked for makes no difference.
  std::string attachment_bytes;
  // Counts the attachment streams handed out. Compared with streams_closed, it shows whether the
  // route closed what it opened.
  int streams_opened = 0;
  int streams_closed = 0;
  // Empty before the first listing and also after a listing that came without a filter. The
  // "filter=true" or "filter=false" in the noted call tells the two apart.
  std::optional<browse::mailbox::MessageFilter> last_filter;
  // Borrowed and not owned. It stays null until the test points it at a manager, which must live
  // as long as requests can use it.
  browse::ArchiveManager* archives = nullptr;

  // Restorations.
  std::vector<m3::RestorationWithUsers> restorations;
  // Keyed by the restoration's id. A restoration without an entry makes GetRestorationScope fail.
  std::map<std::string, m3::RestorationScope> scopes;
  // Written before any refusal in CreateOneDriveRestoration, so a test can see how the route
  // parsed a request even when the answer was an error.
  std::optional<DriveRestoreRequest> last_drive_request;
  std::optional<MailboxRestoreRequest> last_mailbox_request;
  std::string error_log_path;

  // Versions and cloud.
  browse::UserVersionListing versions;
  // Two independent switches, both on by default; turning one off does not change the other.
  bool cloud_copy = true, cloud_api = true;
  xqs::SubscriptionInfo subscription;
  xqs::SettingsResponse settings;
  xqs::UsageResponse usage;
  std::vector<m3::CloudSnapshotMeta> cloud_versions;
  // A user with no entry is treated the same as one set to false.
  std::map<std::string, bool> restorable;  // user id -> has cloud data
  std::map<std::string, m3::M365BackupTask> tasks;
  std::map<std::string, m3::User> users;  // by user id
  std::vector<CloudTaskListing> cloud_tasks;
  ImportedTask imported;

  std::condition_variable_any noted;
  // Takes mu itself, so the caller must not hold it. The inner block releases the lock before the
  // waiters are woken, so that a thread in WaitForCall can take it at once to look at the list.
  void Note(std::string s) {
    {
      std::lock_guard l(mu);
      calls.push_back(std::move(s));
    }
    noted.notify_all();
  }
  // Waits until a call was noted, or 30 s passed.
  bool WaitForCall(const std::string& call) {
    // The time limit turns a call that does not come into a false result instead of a hanging
    // test.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    std::unique_lock l(mu);
    // The call has to equal the whole noted line, arguments included, such as "ListRestorations "
    // with its trailing space for an empty task. Lines noted before the wait began count too, so
    // there is no race with a fast call; lines already removed by TakeCalls do not.
    bool seen = pellix::Wait(ctx, noted, l, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
    cancel();
    return seen;
  }
  std::optional<pellix::Error> Fails(const std::string& op) {
    std::lock_guard l(mu);
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    pellix::Error e = it->second;
    // Taking the entry out makes the failure a single one: with an error set for "GetUser", the
    // first GetUser returns it and the second answers from users again. The error is copied
    // beforehand because erasing destroys the stored one.
    fail.erase(it);
    return e;
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard l(mu);
    // Hands over the list and leaves an empty one behind under one lock, so a call noted at the
    // same time lands either in this result or in the next, and is not lost.
    return std::exchange(calls, {});
  }

// Returns from the method that uses it, with the error wrapped by pellix::Fail, which suits both
// the Result and the Status methods. Fails locks mu, so this must stand before any lock a method
// takes on it. The #undef after the last use keeps the macro out of the tests that include this
// header.
#define FAKE_FAIL(op) \
  if (auto e = Fails(op)) return pellix::Fail(*e)

  pellix::Result<browse::BrowseInfo> GetServiceBrowseInfo(const pellix::Context&, std::string_view task,
                                                          std::string_view user, M365Service service) override {
    Note(fmt::format("GetServiceBrowseInfo {} {} {}", task, user, m3::String(service)));
    FAKE_FAIL("GetServiceBrowseInfo");
    auto it = infos.find(std::string(user));
    // Uses the store's own not-found code and not a plain text error, so a route that checks for
    // tvorm::kRecordNotFound takes that path here too.
    if (it == infos.end()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in users"));
    return it->second;
  }
  pellix::Result<std::vector<browse::onedrive::ItemDetail>> ListOneDriveItemsAtVersion(
      const pellix::Context&, std::string_view task, std::string_view user, std::string_view parent,
      std::uint64_t version) override {
    Note(fmt::format("ListOneDriveItemsAtVersion {} {} {} {}", task, user, parent, version));
    FAKE_FAIL("ListOneDriveItemsAtVersion");
    // The root has two spellings. "root" and the empty string both look up folders[""], while a
    // parent such as "abc" looks up folders["abc"]. The noted call keeps the spelling the route
    // sent.
    std::string key(parent == "root" ? "" : parent);
    auto it = folders.find(key);
    // An unknown folder is an empty one, not an error; a test that wants an error sets it in fail.
    if (it == folders.end()) return std::vector<browse::onedrive::ItemDetail>{};
    return it->second;
  }
  pellix::Result<browse::onedrive::ItemDetail> GetOneDriveFileInfo(const pellix::Context&, std::string_view,
                                                                   std::string_view, std::string_view item,
                                                                   std::uint64_t) override {
    FAKE_FAIL("GetOneDriveFileInfo");
    auto it = items.find(std::string(item));
    if (it == items.end()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "get item by id: record not found"));
    return it->second;
  }
  pellix::Result<std::string> GetOneDriveItemParentID(const pellix::Context&, std::string_view, std::string_view,
                                                      std::string_view item, std::uint64_t) override {
    Note(fmt::format("GetOneDriveItemParentID {}", item));
    FAKE_FAIL("GetOneDriveItemParentID");
    auto it = parents.find(std::string(item));
    return it == parents.end() ? std::string() : it->second;
  }
  pellix::Result<DriveContent> GetOneDriveFileContent(const pellix::Context&, std::string_view, std::string_view,
                                                      std::string_view item, std::uint64_t) override {
    FAKE_FAIL("GetOneDriveFileContent");
    auto it = items.find(std::string(item));
    // A folder and an unknown id give the same plain error, without the not-found code that
    // GetOneDriveFileInfo uses for an unknown id.
    if (it == items.end() || !it->second.is_file) return pellix::Failf("item is not a file");
    // Indexing contents adds an empty string where the test set none, so a file without bytes is
    // served as one of length zero and not refused.
    return DriveContent{it->second, std::make_unique<MemorySeeker>(contents[std::string(item)])};
  }
  pellix::Result<std::shared_ptr<const std::string>> GetOneDriveThumbnail(const pellix::Context&, std::string_view,
                                                                          std::string_view, std::string_view item,
                                                                          std::uint64_t) override {
    FAKE_FAIL("GetOneDriveThumbnail");
    return std::make_shared<const std::string>("jpeg:" + std::string(item));
  }
  pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetOneDrivePreview(const pellix::Context&, std::string_view,
                                                                      std::string_view, std::string_view item,
                                                                      std::uint64_t) override {
    FAKE_FAIL("GetOneDrivePreview");
    // Unlike GetOneDriveFileContent this does not look in items, so an unknown id gives an empty
    // preview. The outer conversion turns the MemorySeeker pointer into the interface type the
    // result holds.
    return std::unique_ptr<eta::ReadSeeker>(std::make_unique<MemorySeeker>(contents[std::string(item)]));
  }
  pellix::Result<std::string> GetOneDriveHLSManifest(const pellix::Context&, std::string_view, std::string_view,
                                                     std::string_view, std::uint64_t) override {
    FAKE_FAIL("GetOneDriveHLSManifest");
    return playlist_path;
  }
  pellix::Result<std::string> GetOneDriveHLSMedia(const pellix::Context&, std::string_view, std::string_view,
                                                  std::string_view, std::uint64_t) override {
    FAKE_FAIL("GetOneDriveHLSMedia");
    return media_path;
  }
  pellix::Result<browse::ArchiverFactory> CreateOneDriveArchiverGenerator(const pellix::Context&,
                                                                          std::string_view task, std::string_view user,
                                                                          std::uint64_t version,
                                                                          std::vector<std::string> ids,
                                                                          bool root) override {
    // The ids are joined by commas and the flag is printed as a word, for example
    // "CreateOneDriveArchiverGenerator t u 7 [a,b] false". Tests compare this text, so a change of
    // format has to be made in them as well.
    Note(fmt::format("CreateOneDriveArchiverGenerator {} {} {} [{}] {}", task, user, version, fmt::join(ids, ","),
                     root));
    FAKE_FAIL("CreateOneDriveArchiverGenerator");
    // Creating the factory succeeds and running it fails. A route can thus be tested up to the
    // point where it hands the factory on, while any job that does run it ends in an error.
    return browse::ArchiverFactory([](int, browse::ArchiveProgressCalculator&)
                                       -> pellix::Result<std::unique_ptr<browse::Archiver>> {
      return pellix::Failf("the fake writes no archive");
    });
  }
  pellix::Result<std::vector<browse::mailbox::FolderVersion>> ListMailboxFoldersAtVersion(const pellix::Context&,
                                                                                          std::string_view,
                                                                                          std::string_view,
                                                                                          std::uint64_t) override {
    FAKE_FAIL("ListMailboxFoldersAtVersion");
    return mail_folders;
  }
  pellix::Result<std::vector<browse::mailbox::Message>> ListMailboxMessagesAtVersion(
      const pellix::Context&, std::string_view, std::string_view, std::string_view folder, std::uint64_t,
      const std::optional<browse::mailbox::MessageFilter>& filter) override {
    Note(fmt::format("ListMailboxMessagesAtVersion {} filter={}", folder, filter.has_value()));
    FAKE_FAIL("ListMailboxMessagesAtVersion");
    // Stored after the failure check, so a call that was made to fail leaves the filter of the one
    // before it in place.
    last_filter = filter;
    std::vector<browse::mailbox::Message> out;
    for (const auto& m : messages) {
      // Messages are picked by folder alone. The filter is recorded but not applied, so tests
      // check what the route passed on through last_filter and not through the messages returned.
      if (m.ParentFolderID == folder) out.push_back(m);
    }
    return out;
  }
  pellix::Result<browse::MailboxMessage> GetMailboxMessage(const pellix::Context&, std::string_view, std::string_view,
                                                           std::string_view id, std::uint64_t) override {
    FAKE_FAIL("GetMailboxMessage");
    auto it = message_views.find(std::string(id));
    if (it == message_views.end()) return pellix::Failf("message {} not found", id);
    return it->second;
  }
  pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetMailboxMessageContent(const pellix::Context&, std::string_view,
                                                                            std::string_view, std::string_view id,
                                                                            std::uint64_t) override {
    FAKE_FAIL("GetMailboxMessageContent");
    return std::unique_ptr<eta::ReadSeeker>(std::make_unique<MemorySeeker>("MIME:" + std::string(id)));
  }
  pellix::Result<browse::MailboxAttachment> GetMailboxAttachment(const pellix::Context&, std::string_view,
                                                                 std::string_view, std::string_view,
                                                                 std::string_view id, std::uint64_t) override {
    FAKE_FAIL("GetMailboxAttachment");
    auto it = attachments.find(std::string(id));
    if (it == attachments.end()) return pellix::Failf("attachment {} not found", id);
    return it->second;
  }
  pellix::Result<std::unique_ptr<filestore::Stream>> GetMailboxAttachmentContent(const pellix::Context&,
                                                                                 std::string_view, std::string_view,
                                                                                 std::string_view, std::string_view,
                                                                                 std::uint64_t) override {
    FAKE_FAIL("GetMailboxAttachmentContent");
    // Counted after the failure check, since a failed call hands out no stream that could be
    // closed.
    ++streams_opened;
    // The stream points into this object for its closing count, so the fake has to outlive each
    // stream it hands out.
    return std::unique_ptr<filestore::Stream>(std::make_unique<MemoryStream>(attachment_bytes, &streams_closed));
  }
  pellix::Result<std::shared_ptr<const std::string>> GetMailboxAttachmentThumbnail(const pellix::Context&,
                                                                                   std::string_view, std::string_view,
                                                                                   std::string_view,
                                                                                   std::string_view id,
                                                                                   std::uint64_t) override {
    FAKE_FAIL("GetMailboxAttachmentThumbnail");
    return std::make_shared<const std::string>("jpeg:" + std::string(id));
  }
  pellix::Result<std::string> GetMailboxAttachmentHLSManifest(const pellix::Context&, std::string_view,
                                                              std::string_view, std::string_view, std::string_view,
                                                              std::uint64_t) override {
    FAKE_FAIL("GetMailboxAttachmentHLSManifest");
    return playlist_path;
  }
  pellix::Result<std::string> GetMailboxAttachmentHLSMedia(const pellix::Context&, std::string_view,
                                                           std::string_view, std::string_view, std::string_view,
                                                           std::uint64_t) override {
    FAKE_FAIL("GetMailboxAttachmentHLSMedia");
    return media_path;
  }
  pellix::Result<browse::MailboxArchiveGenerator> CreateMailboxArchiverGenerator(
      const pellix::Context&, std::string_view, std::string_view, std::uint64_t version,
      const std::vector<std::string>& ids, std::string_view attachment_from, std::string_view folder) override {
    Note(fmt::format("CreateMailboxArchiverGenerator {} [{}] {} {}", version, fmt::join(ids, ","), attachment_from,
                     folder));
    FAKE_FAIL("CreateMailboxArchiverGenerator");
    // The name is fixed, so a test can expect it in the answer. As with OneDrive, the generator is
    // returned successfully and fails when it is run.
    browse::MailboxArchiveGenerator g;
    g.name = "Mailbox_Default";
    g.generator = [](int, browse::ArchiveProgressCalculator&) -> pellix::Result<std::unique_ptr<browse::Archiver>> {
      return pellix::Failf("the fake writes no archive");
    };
    return g;
  }
  browse::ArchiveManager* Archives() override { return archives; }

  pellix::Result<m3::RestorationWithUsers> CreateOneDriveRestoration(const pellix::Context&,
                                                                     const DriveRestoreRequest& req) override {
    last_drive_request = req;
    FAKE_FAIL("CreateOneDriveRestoration");
    // This one address stands for a user who does not exist. It is checked before the item list,
    // so a request with this address and no items reports the user.
    if (req.source_email == "nobody@example.com") return pellix::Fail(m3::kErrUserNotFound);
    if (req.item_ids.empty()) return pellix::Failf("no items to restore");
    m3::RestorationWithUsers r;
    r.id = "new-drive";
    r.source_user_principal_name = req.source_email;
    r.target_user_principal_name = req.target_email;
    r.conflict_resolution = req.conflict_resolution;
    r.restore_path = req.restore_path;
    // A fixed moment, 14:00 UTC on 7 March 2025, so that answers holding the creation time can be
    // compared as text.
    r.created_at = Time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7}) + std::chrono::hours(14);
    return r;
  }
  pellix::Result<m3::RestorationWithUsers> CreateMailboxRestoration(const pellix::Context&,
                                                                    const MailboxRestoreRequest& req) override {
    last_mailbox_request = req;
    FAKE_FAIL("CreateMailboxRestoration");
    m3::RestorationWithUsers r;
    r.id = "new-mail";
    r.service = M365Service::kMailbox;
    r.created_at = Time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7});
    return r;
  }
  pellix::Result<std::vector<m3::RestorationWithUsers>> ListRestorations(const pellix::Context&,
                                                                         std::string_view task) override {
    Note(fmt::format("ListRestorations {}", task));
    FAKE_FAIL("ListRestorations");
    // As the store's uuid column: a text that is no UUID is refused by the database.
    if (!task.empty() && !tvorm::ParseUuid(task)) return pellix::Failf("invalid input syntax for type uuid: {:?}", task);
    std::vector<m3::RestorationWithUsers> out;
    for (const auto& r : restorations) {
      // An empty task lists all restorations. Otherwise the texts are compared, so the id has to
      // be spelled just as tvorm::ToString prints it, even if ParseUuid would take another
      // spelling.
      if (task.empty() || tvorm::ToString(r.task_id) == task) out.push_back(r);
    }
    return out;
  }
  pellix::Result<m3::RestorationScope> GetRestorationScope(const pellix::Context&,
                                                           const m3::RestorationWithUsers& r) override {
    // There is no failure switch for this operation: an entry in fail under its name would stay
    // unused. Leaving the id out of scopes is the way to make it fail.
    auto it = scopes.find(r.id);
    if (it == scopes.end()) return pellix::Failf("no scope for {}", r.id);
    return it->second;
  }
  pellix::Status CancelRestoration(const pellix::Context&, std::string_view id) override {
    Note(fmt::format("CancelRestoration {}", id));
    FAKE_FAIL("CancelRestoration");
    for (auto& r : restorations) {
      if (r.id != id) continue;
      // Idle and running restorations can be cancelled; any other state is refused. As the stored
      // entry is changed below, a second cancel of the same id finds kCancelled and gets this
      // error, and GetRestoration reports the new state.
      if (r.status != m3::RestorationStatus::kIdle && r.status != m3::RestorationStatus::kInProgress) {
        return pellix::Fail(m3::restoremgr::kErrRestorationCannotBeCancelled);
      }
      r.status = m3::RestorationStatus::kCancelled;
      return pellix::Ok();
    }
    return pellix::Fail(m3::restoremgr::kErrRestorationNotFound);
  }
  pellix::Result<m3::RestorationWithUsers> GetRestoration(const pellix::Context&, std::string_view id) override {
    FAKE_FAIL("GetRestoration");
    for (const auto& r : restorations) {
      if (r.id == id) return r;
    }
    return pellix::Fail(m3::restoremgr::kErrRestorationNotFound);
  }
  pellix::Result<RestorationErrorFile> OpenRestorationErrorLog(const pellix::Context&, std::string_view id) override {
    FAKE_FAIL("OpenRestorationErrorLog");
    for (const auto& r : restorations) {
      if (r.id != id) continue;
      // The record's error field is used as the path of the log file. An empty path and a file
      // that cannot be opened give the same error, which stays distinct from the one for an
      // unknown id.
      if (r.error.empty()) return pellix::Fail(m3::restoremgr::kErrNoErrorFile);
      RestorationErrorFile f;
      // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which
      // then counts as no error file. O_CLOEXEC keeps the descriptor from being inherited by a
      // program started meanwhile.
      f.fd.Reset(::open(r.error.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      struct stat st {};
      // Size and time are read from the open descriptor and not from the path, so they belong to
      // the very file that will be sent even if the path is replaced in between.
      if (!f.fd.valid() || ::fstat(f.fd.get(), &st) != 0) return pellix::Fail(m3::restoremgr::kErrNoErrorFile);
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.modified = std::chrono::system_clock::from_time_t(st.st_mtime);
      return f;
    }
    return pellix::Fail(m3::restoremgr::kErrRestorationNotFound);
  }

  pellix::Result<browse::UserVersionListing> ListUserVersions(const pellix::Context&, std::string_view user,
                                                              M365Service service) override {
    Note(fmt::format("ListUserVersions {} {}", user, m3::String(service)));
    FAKE_FAIL("ListUserVersions");
    return versions;
  }
  bool HasCloudCopy() override { return cloud_copy; }
  bool HasCloudAPI() override { return cloud_api; }
  pellix::Result<xqs::SubscriptionInfo> GetSubscription(const pellix::Context&) override {
    FAKE_FAIL("GetSubscription");
    return subscription;
  }
  pellix::Result<xqs::SettingsResponse> GetSettings(const pellix::Context&) override {
    FAKE_FAIL("GetSettings");
    return settings;
  }
  pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context&) override {
    FAKE_FAIL("GetUsage");
    return usage;
  }
  pellix::Result<std::vector<m3::CloudSnapshotMeta>> ListCloudVersions(const pellix::Context&,
                                                                       std::string_view task) override {
    // Noted before the UUID check, so a malformed task still leaves its line in calls.
    Note(fmt::format("ListCloudVersions {}", task));
    FAKE_FAIL("ListCloudVersions");
    // As the cloud copy, which takes the task's UUID.
    if (!tvorm::ParseUuid(task)) return pellix::Failf("invalid UUID format: {}", task);
    return cloud_versions;
  }
  pellix::Result<CloudRestoreReservation> ReserveTaskRestore(std::string_view task) override {
    // Has to come before the lock below: Fails takes mu too, and locking it twice on one thread
    // would deadlock.
    FAKE_FAIL("ReserveTaskRestore");
    std::lock_guard l(mu);
    // One reservation per task. The check and the insertion below happen under one lock, so of two
    // requests at once for the same task one gets it and the other is refused.
    if (reserved.contains(std::string(task))) {
      return pellix::Failf("cloud restore already in progress for task {}", task);
    }
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    // The stored function is what CancelTaskCloudRestore calls later; the presence of the key is
    // what marks the task as taken.
    reserved[std::string(task)] = cancel;
    CloudRestoreReservation r;
    r.ctx = ctx;
    // Keeps its own copy of the task id, because the string_view argument need not outlive this
    // call while release runs later. It also keeps a plain pointer to the fake, which therefore
    // has to outlive the reservation.
    r.release = [this, t = std::string(task)] {
      {
        // This lock ends with its block, before Note takes mu again. The entry is erased before
        // the line is noted, so a test that waited for "Released t" can reserve t again straight
        // away.
        std::lock_guard l2(mu);
        reserved.erase(t);
      }
      Note("Released " + t);
    };
    return r;
  }
  pellix::Result<bool> HasRestorableCloudUser(const pellix::Context&, std::string_view,
                                              std::string_view user) override {
    FAKE_FAIL("HasRestorableCloudUser");
    auto it = restorable.find(std::string(user));
    return it != restorable.end() && it->second;
  }
  // Runs until its context ends when `block_restore` is set, else ends at once.
  std::atomic<bool> block_restore{false};
  // Reports "in_progress" and then, unless it is blocked, "successful". A blocked run that is
  // cancelled returns kCanceled with no closing status, leaving it to the caller to report the
  // end.
  pellix::Status RestoreFromCloud(const pellix::Context& ctx, std::string_view task, std::string_view user,
                                  std::uint64_t version, const CloudRestoreStatusFn& on_status) override {
    Note(fmt::format("RestoreFromCloud {} user={} {}", task, user, version));
    if (on_status) on_status(std::string(user.empty() ? "u-all" : user), "in_progress", {});
    // The switch is read once per run. Clearing it later does not wake a run that is already
    // waiting; that takes the end of its context.
    if (block_restore) {
      // The wait uses a mutex and condition of its own, because holding mu here would block
      // CancelTaskCloudRestore, the very call that ends the context of a reserved restore. Its
      // predicate stays false, so nothing but the context can end it.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      (void)pellix::Wait(ctx, cv, l, [] { return false; });
      return pellix::Fail(pellix::kCanceled);
    }
    if (on_status) on_status(std::string(user.empty() ? "u-all" : user), "successful", {});
    return pellix::Ok();
  }
  std::string GetCloudUserDisplayName(std::string_view, std::string_view user) override {
    auto it = users.find(std::string(user));
    // An unknown user gives an empty name, not an error, unlike GetUser.
    return it == users.end() ? "" : it->second.display_name;
  }
  bool CancelTaskCloudRestore(std::string_view task) override {
    std::lock_guard l(mu);
    auto it = reserved.find(std::string(task));
    if (it == reserved.end()) return false;
    // Cancels the context but leaves the entry in place; it goes when the restore calls release.
    // Until then the task stays reserved and a second cancel also returns true.
    it->second();
    return true;
  }
  pellix::Result<m3::M365BackupTask> GetTaskWithLocalDeleted(std::string_view task) override {
    FAKE_FAIL("GetTaskWithLocalDeleted");
    auto it = tasks.find(std::string(task));
    if (it == tasks.end()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in tasks"));
    return it->second;
  }
  pellix::Status DeleteUserCloudData(const Uuid& task, std::string_view user) override {
    // The call is noted and nothing is removed: restorable and users stay as the test set them.
    Note(fmt::format("DeleteUserCloudData {} {}", tvorm::ToString(task), user));
    FAKE_FAIL("DeleteUserCloudData");
    return pellix::Ok();
  }
  pellix::Result<m3::User> GetUser(const pellix::Context&, std::string_view, std::string_view user) override {
    FAKE_FAIL("GetUser");
    auto it = users.find(std::string(user));
    if (it == users.end()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in users"));
    return it->second;
  }
  pellix::Result<std::vector<CloudTaskListing>> ListCloudTasks(const pellix::Context&) override {
    FAKE_FAIL("ListCloudTasks");
    return cloud_tasks;
  }
  pellix::Result<ImportedTask> ImportCloudTask(const pellix::Context&, std::string_view cloud_task,
                                               std::string_view pool, std::optional<Uuid> creator) override {
    // A creator that was not given is written as "none", so tests can tell it from a real id in
    // the noted line.
    Note(fmt::format("ImportCloudTask {} {} {}", cloud_task, pool, creator ? tvorm::ToString(*creator) : "none"));
    FAKE_FAIL("ImportCloudTask");
    return imported;
  }
#undef FAKE_FAIL

  // Maps a task id to the function that cancels its restore context. An entry lives from
  // ReserveTaskRestore until release is called.
  std::map<std::string, std::function<void()>> reserved;  // guarded by mu
};

}  // namespace tavix::api::m365backup::testing

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/quiet_deps_test.h"
#include "internal/api/register.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include <boost/json/serialize.hpp>

namespace tavix::api::m365backup::testing {

// A preview answer of `body` sent as `type`: never sniffed again, and sandboxed when it
// would open as a document.
template <typename Recorder>
void ExpectPreview(Recorder&& w, std::string_view body, std::string_view type, bool sandboxed) {
  // A failed ASSERT leaves this helper but not the test that called it, so the checks below are
  // skipped while the test goes on. The body is printed to show the route's error text.
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), body);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), type);
  EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
  // Without the sandbox the header must read as empty, so a policy sent for a type that does not
  // need it fails the test as well.
  EXPECT_EQ(w.sent_headers().Get("Content-Security-Policy"), sandboxed ? "sandbox" : "");
}

inline constexpr std::string_view kMona = "0a000000-0000-4000-8000-00000000000a";  // manager
inline constexpr std::string_view kUlf = "0c000000-0000-4000-8000-00000000000c";   // no manager
// Written as a full UUID because ListRestorations and ListCloudVersions refuse a task that does
// not parse as one.
inline constexpr std::string_view kTask = "7a000000-0000-4000-8000-000000000001";

// The routes of the feature on the daemon's router, over a FakeFeature, in a migrated
// database where Mona is a manager. The task and encryption guards pass (their own
// tests cover them); the manager guard is the real one.
class RoutesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Clears the memberships the database came with, so that the row inserted next is the sole one
    // and nobody but Mona passes the manager guard through a group.
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)",
         tvorm::ToString(model::kManagerGroupID), std::string(kMona));
    fake_ = std::make_shared<FakeFeature>();
    // The same Filters object goes into the handler's dependencies and into the route tree, so
    // both work with one database handle and one set of guards.
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    Deps deps{.log = pellix::logger::Discard(), .filters = filters};
    deps.notify_user = [this](std::string_view user, std::string_view event, const boost::json::object& payload) {
      // Events can come from background work while the test reads the list, so the hook shares the
      // fake's lock. Nothing in here may call Note, which would lock it again.
      std::lock_guard l(fake_->mu);
      // Stored as user, event and JSON payload, parted by spaces. The broadcast hook below writes
      // "all" in place of the user.
      pushed_.push_back(fmt::format("{} {} {}", user, event, boost::json::serialize(payload)));
    };
    deps.notify = [this](std::string_view event, const boost::json::object& payload) {
      std::lock_guard l(fake_->mu);
      pushed_.push_back(fmt::format("all {} {}", event, boost::json::serialize(payload)));
    };
    // Runs after the notification hooks are set, so an override can replace them, and before deps
    // is moved into the handler object, after which changes to it would have no effect.
    Adjust(deps);
    m365test::QuietCollaborators(deps);
    api_ = std::make_shared<M365BackupApi>(std::move(deps), fake_);
    auto built = Handlers(api_);
    // The two guards are replaced in the finished handler map, so this has to stand between
    // Handlers, which fills it, and NewTree, which builds the routes from it.
    built[{"filter", "task-pool-ready"}] = [](tree::Context&) {};
    built[{"filter", "encryption-lock"}] = [](tree::Context&) {};
    engine_ = NewTree(filters, {}, built);
  }
  // Changes what the handler object is built with.
  virtual void Adjust(Deps&) {}
  // The names and values handed to the request files. A subclass can override this to add its own,
  // and should keep these three if its files use them.
  virtual std::map<std::string, std::string> Vars() const {
    return {{"mona", std::string(kMona)}, {"ulf", std::string(kUlf)}, {"task", std::string(kTask)}};
  }
  // Takes the file name within the m365backup folder of the test data and runs it against the
  // whole engine, so routing and guards are part of what is tested.
  std::vector<std::string> RunFile(const std::string& name) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "m365backup", name, Vars(),
                              engine_->AsHandler());
  }
  // The routes' background work (cloud restores, migration waits) ends before the fixture
  // it reports to goes.
  void TearDown() override {
    // Stopped while the fake, the event list and the database still exist, since running work uses
    // them. The pointer is null when SetUp ended before building it, and then there is nothing to
    // stop.
    if (api_) api_->Stop();
    MigratedTest::TearDown();
  }
  // Serves one request as Mona and returns the recorder.
  pellix::http::httptest::ResponseRecorder Get(const std::string& target,
                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = pellix::http::httptest::NewRequest("GET", target);
    // Set before the extra headers, so a test can pass its own X-UserId, such as kUlf's, to send
    // the request as someone else.
    r.headers.Set("X-UserId", kMona);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    // Comes after all headers are in place, because the signed-in user is taken from them.
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    return w;
  }
  // Returns a copy made under the lock, so the caller can walk through it while more events
  // arrive. Unlike TakeCalls it does not empty the list, so later calls return the earlier events
  // again.
  std::vector<std::string> Pushed() {
    std::lock_guard l(fake_->mu);
    return pushed_;
  }

  // Shared with the API object, so a test can change its answers between requests and read what
  // was noted afterwards.
  std::shared_ptr<FakeFeature> fake_;
  std::shared_ptr<M365BackupApi> api_;
  std::shared_ptr<tree::Engine> engine_;
  std::vector<std::string> pushed_;  // guarded by fake_->mu
};

}  // namespace tavix::api::m365backup::testing
