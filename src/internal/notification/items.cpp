// Items of drives: attachments made for an item (thumbnails), items deleted, and items
// moved between drives by a transfer.
#include <boost/json/object.hpp>

#include "internal/drivepath/drivepath.h"
#include "internal/model/user.h"
#include "internal/notification/manager.h"
#include "internal/tvpath/drivepath.h"
#include "internal/userservice/usercache.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;

// Leaves the key out instead of sending an empty string, so clients must treat each of these
// fields as optional.
void PutUnlessEmpty(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

json::object AttachmentBody(const std::string& name, const std::string& path, const std::string& type,
                            const std::string& modify_time, const std::string& resource_path) {
  json::object o;
  PutUnlessEmpty(o, "name", name);
  PutUnlessEmpty(o, "path", path);
  PutUnlessEmpty(o, "type", type);
  PutUnlessEmpty(o, "modifyTime", modify_time);
  PutUnlessEmpty(o, "resourcePath", resource_path);
  return o;
}

// The last element of a path: "/" for the root, "." for nothing.
std::string LastElement(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes don't count: the element ends at the last character that isn't a slash. If
  // there is none, as in "///", the path is the root.
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const auto start = path.find_last_of('/', end);
  // For "/a/b//" end is 3 and start is 2, so one character is taken from index 3: "b". For "abc"
  // no slash is found, so the element starts at 0 and the whole text is returned.
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

std::vector<event::Event> Manager::NewResAttchCreateEvents(const tvpath::DriveFilePath& path,
                                                           const std::string& resource_path,
                                                           const std::string& attachment_path, const std::string& type,
                                                           const std::string& modify_time) {
  // The paths go into the body as they are passed, and the recipients are looked up at once. The
  // deferred form below converts its paths to URL paths first, so callers of this one must supply
  // them ready for clients.
  return {event::Event("RESOURCE_ATTACHMENT_CREATED", false, DriveFileRecipients(path),
                       AttachmentBody(LastElement(attachment_path), attachment_path, type, modify_time, resource_path))};
}

NotificationPtr Manager::NewResAttchCreateNotification(std::string resource_path, std::string attachment_path,
                                                       std::string type, std::string modify_time) {
  return Defer(d_.log, [this, resource_path = std::move(resource_path), attachment_path = std::move(attachment_path),
                        type = std::move(type), modify_time = std::move(modify_time)](Base& b) {
    // Both paths are made absolute first, because the drive lookup and the URL conversion below
    // work from these forms.
    const std::string item = drivepath::ToAbsolutePath(resource_path);
    const std::string attachment = drivepath::ToAbsolutePath(attachment_path);
    // The drive is made from the item's path, not the attachment's, so those who may see the item
    // are told. The result is used without a null check, which relies on New() returning the dummy
    // drive for what it can't resolve.
    b.AddEvent("RESOURCE_ATTACHMENT_CREATED", false, drive::New(d_.drives, item)->UserIDs(),
               AttachmentBody(LastElement(attachment), drivepath::FilePathToURLPath(attachment), type, modify_time,
                              drivepath::FilePathToURLPath(item)));
  });
}

std::vector<event::Event> Manager::NewResDeleteEvents(const tvpath::DriveFilePath& path, const std::string& web_path) {
  json::object body;
  // With an empty web path the body stays an object without keys.
  PutUnlessEmpty(body, "path", web_path);
  return {event::Event("RESOURCE_DELETED", false, DriveFileRecipients(path), std::move(body))};
}

NotificationPtr Manager::NewResTransferNotification(std::string old_path, std::string new_path) {
  return Defer(d_.log, [this, old_path = std::move(old_path), new_path = std::move(new_path)](Base& b) {
    // The administrators are the only recipients, so this comes first: without them there is
    // nobody to tell, and the owner lookup is skipped.
    auto admins = Admins(b, "failed to get drive manager");
    if (!admins) return;
    json::object body;
    // Landing in a personal drive names its owner.
    auto helper = drivepath::NewPathHelperFromFilePath(new_path);
    // The order of the tests matters, as helper must hold a value before it is read. Only the
    // destination is examined: a move from a personal drive into a shared one has no toUser, nor
    // has any move when there is no user cache.
    if (helper && helper->IsMyDrive() && d_.drives.users) {
      if (auto owner = d_.drives.users->Get(helper->Username())) {
        body["toUser"] = json::object{{"id", tvorm::ToString(owner->id)},
                                      {"avatar", owner->avatar},
                                      {"firstName", owner->first_name},
                                      {"lastName", owner->last_name},
                                      {"fullName", owner->full_name},
                                      {"email", owner->email},
                                      {"username", owner->username}};
      } else {
        // A failed lookup costs the event only its toUser; the transfer itself is still reported
        // below.
        b.Log()->Error("failed to get tavos user: {}", owner.error());
      }
    }
    PutUnlessEmpty(body, "path", drivepath::FilePathToURLPath(new_path));
    PutUnlessEmpty(body, "oldPath", drivepath::FilePathToURLPath(old_path));
    b.AddEvent("RESOURCE_TRANSFERRED", false, std::move(*admins), std::move(body));
  });
}

}  // namespace tavix::notification
