/*
 * Turns a created or updated item into events and hands them to the sink. The public calls parse
 * their paths where needed and meet in Publish, which finds the recipients, reads the item once,
 * lets worm add to it and passes the result to BuildEvents. There each recipient gets a Verdict,
 * equal verdicts are grouped by key, and one tailored body is built per group. Items of the users'
 * trash bypass the judging and go out through PublishUsersTrash.
 */
#include "internal/notification/resource.h"

#include <cstring>
#include <map>
#include <optional>

#include <boost/json/object.hpp>

#include "internal/acl/gate.h"
#include "internal/notification/drive/drive.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;

struct MaskBit {
  std::string_view key;
  std::uint32_t bit;
};
constexpr MaskBit kMaskBits[] = {{"listReadData", 0x1},
                                 {"createFilesWrite", 0x2},
                                 {"createFoldersAppend", 0x4},
                                 {"readExtendedAttributes", 0x8},
                                 {"writeExtendedAttributes", 0x10},
                                 {"traverseExecute", 0x20},
                                 {"deleteSubfolderFiles", 0x40},
                                 {"readAttributes", 0x80},
                                 {"writeAttributes", 0x100},
                                 {"delete", 0x10000},
                                 {"readPermissions", 0x20000},
                                 {"changePermissions", 0x40000},
                                 {"takeOwnership", 0x80000}};
// Must stay equal to the "readAttributes" row above, since Apply tests this bit to decide on
// masking.
constexpr std::uint32_t kReadAttributes = 0x80;

// "/a//b/" -> "a/b"; the root is "".
std::string Normalise(std::string_view p) {
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // After a trailing slash i is already at the end and j equals it, so neither an empty part nor
    // a dangling separator is added.
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(p.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

void MaskAttrs(model::Item& item) {
  item.birth_time = model::Time{};
  item.modify_time = model::Time{};
  item.size = 0;
}

// With mask 0x1 the item gets {"listReadData": true} as its permissions, and its times and size
// are zeroed because bit 0x80 is missing.
void Apply(model::Item& item, std::uint32_t mask) {
  item.acl = model::ItemACL{.effective_permissions = json::value(ACLMaskBits(mask))};
  if ((mask & kReadAttributes) == 0) MaskAttrs(item);
}

// What one recipient may see of the item.
struct Verdict {
  // Starting as kUnknown means a verdict nobody fills in leads to a masked item, not a whole one.
  enum class Kind { kWhole, kUnknown, kJudged, kHidden } kind = Kind::kUnknown;
  std::uint32_t item_mask = 0;
  // Per listed child, in list order: its mask, or -1 when the listing would not show it.
  std::vector<std::int64_t> children;

  // Equal keys, equal bodies.
  [[nodiscard]] std::string Key() const {
    switch (kind) {
      case Kind::kWhole: return "w";
      case Kind::kUnknown: return "u";
      case Kind::kHidden: return "h";
      case Kind::kJudged: break;
    }
    // The buffer is filled with 'j' and the copies start at offset 1, so the first byte stays as
    // the tag of a judged verdict. Two children give 1 + 4 + 16 = 21 bytes. The raw bytes serve
    // for comparison within the process and are not meant for storage.
    std::string k(1 + sizeof(std::uint32_t) + children.size() * sizeof(std::int64_t), 'j');
    std::memcpy(k.data() + 1, &item_mask, sizeof(item_mask));
    // data() of an empty vector may be null, which memcpy must not be given.
    if (!children.empty()) std::memcpy(k.data() + 1 + sizeof(item_mask), children.data(), children.size() * sizeof(std::int64_t));
    return k;
  }
};

// Expects a path already put through Normalise: "a/b/c" splits into parent "a/b" and name "c",
// while "c" has the root "" as its parent.
Verdict Judge(acl::DriveView& view, const std::string& path, const model::Resource& r) {
  Verdict v;
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The root has no parent, so read access to itself decides. Other items need a readable parent
  // and must also survive that parent's own filter, as they would in a listing.
  const bool shown = path.empty() ? view.Allows("", acl::kGateRead)
                                  : view.Allows(parent, acl::kGateRead) && !view.Readable(parent, {name}).empty();
  if (!shown) {
    v.kind = Verdict::Kind::kHidden;
    return v;
  }
  v.kind = Verdict::Kind::kJudged;
  v.item_mask = view.Mask(path).bits;
  if (r.items && !r.items->empty()) {
    v.children.reserve(r.items->size());
    const std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& c : *r.items) {
      // What the folder's listing shows: the children the recipient may read.
      const auto mask = view.Mask(prefix + c.name);
      // The slot is 64 bits wide so that -1 cannot be confused with a 32-bit mask, not even
      // 0xFFFFFFFF.
      v.children.push_back(mask.Has(acl::kGateRead) ? static_cast<std::int64_t>(mask.bits) : -1);
    }
  }
  return v;
}

// An empty old_path leaves the "oldPath" key out altogether.
json::value Body(const model::Resource& r, const std::string& old_path) {
  json::object o = r.BriefObject();
  if (!old_path.empty()) o["oldPath"] = old_path;
  return o;
}

}  // namespace

// Rights not held are omitted rather than set to false, and bits without a row in the table are
// ignored: 0x81 gives "listReadData" and "readAttributes".
json::object ACLMaskBits(std::uint32_t mask) {
  json::object o;
  for (const auto& b : kMaskBits) {
    if ((mask & b.bit) != 0) o[b.key] = true;
  }
  return o;
}

ResourceNotifier::ResourceNotifier(ResourceDeps deps) : d_(std::move(deps)) {
  pellix::MustHave(d_.Check());
  // Check does not ask for a logger, so a null one is replaced here and later code can use d_.log
  // without testing it.
  if (!d_.log) d_.log = pellix::logger::Discard();
}

void ResourceNotifier::ResourceCreated(const tvpath::DriveFilePath& path) { Publish("RESOURCE_CREATED", path, ""); }

void ResourceNotifier::ResourceUpdated(const std::string& old_path, const tvpath::DriveFilePath& path) {
  Publish("RESOURCE_UPDATED", path, old_path);
}

void ResourceNotifier::ResourceCreatedFromPath(const std::string& full_path) {
  auto p = tvpath::ParseDriveFilePath(full_path);
  if (p) {
    Publish("RESOURCE_CREATED", *p, "");
    return;
  }
  // The users' trash is no drive: its items go to its readers whole.
  if (auto srv = tvpath::ParseServicePath(pellix::path::Clean(full_path))) {
    std::string_view rest = srv->second;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.starts_with(".trashcan")) {
      PublishUsersTrash(full_path, std::string(rest));
      return;
    }
  }
  // Reports the error of the first parse, as a drive path, even when the service path was tried as
  // well.
  d_.log->Error("resource notifier: parse path {}: {}", full_path, p.error());
}

void ResourceNotifier::PublishUsersTrash(const std::string& full_path, const std::string& rest) {
  if (!d_.sink) return;
  auto recipients = event::Unique(drive::New(d_.sink->Drives(), rest)->UserIDs());
  if (recipients.empty()) return;
  if (!d_.read_raw) {
    d_.log->Error("resource notifier: get resource {}: no reader of the users' trash", full_path);
    return;
  }
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
  auto r = d_.read_raw(ctx, full_path);
  // The time-out covers just the read, so it is released before the result is looked at, on
  // success and failure alike.
  cancel();
  if (!r) {
    d_.log->Error("resource notifier: get resource {}: {}", full_path, r.error());
    return;
  }
  // Exactly 10,000 entries are still sent; 10,001 drop the whole list, not just the surplus.
  if (r->items && r->items->size() > kListingCap) r->items.reset();
  d_.sink->NotifyClients({event::Event("RESOURCE_CREATED", false, std::move(recipients), Body(*r, ""))});
}

void ResourceNotifier::ResourceUpdatedFromPaths(const std::string& old_full_path, const std::string& new_full_path) {
  auto p = tvpath::ParseDriveFilePath(new_full_path);
  if (!p) {
    d_.log->Error("resource notifier: parse path {}: {}", new_full_path, p.error());
    return;
  }
  auto old = tvpath::ParseDriveFilePath(old_full_path);
  // An old path that does not parse is no reason to stay silent: the event goes out without
  // "oldPath".
  Publish("RESOURCE_UPDATED", *p, old ? tvpath::URLPath(*old) : std::string());
}

std::vector<std::string> ResourceNotifier::Recipients(const tvpath::DriveFilePath& path) {
  return d_.sink ? d_.sink->DriveFileRecipients(path) : std::vector<std::string>{};
}

void ResourceNotifier::Publish(const std::string& name, const tvpath::DriveFilePath& path, const std::string& old_path) {
  if (!d_.sink || !d_.read) return;
  auto recipients = event::Unique(Recipients(path));
  // Leaving before the read spares the work when nobody would be told.
  if (recipients.empty()) return;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
  auto r = d_.read(ctx, path);
  cancel();
  if (!r) {
    d_.log->Error("resource notifier: get resource {}: {}", path.String(), r.error());
    return;
  }
  // Has to run before BuildEvents, which copies the resource into each group's body.
  if (d_.worm) d_.worm(path, *r);
  d_.sink->NotifyClients(BuildEvents(name, path, recipients, *r, old_path));
}

std::vector<event::Event> ResourceNotifier::BuildEvents(const std::string& name, const tvpath::DriveFilePath& path,
                                                        const std::vector<std::string>& recipients,
                                                        const model::Resource& resource, const std::string& old_path) {
  model::Resource capped = resource;
  // Capping comes before judging, so the children of an oversized folder are never judged one by
  // one.
  if (capped.items && capped.items->size() > kListingCap) capped.items.reset();
  const auto& dp = path.GetDrivePath();
  const bool judged = dp->IsShared() && !path.IsTrash() && !path.IsSnapshot() && !recipients.empty() && d_.views_of;
  // Everything outside the judged case gets one event with the same unmasked body for all
  // recipients.
  if (!judged) return {event::Event(name, false, recipients, Body(capped, old_path))};

  const std::string item_path = Normalise(path.FilePath());
  // Runs parallel to recipients: index i means the same person in both.
  std::vector<Verdict> verdicts(recipients.size());
  // A missing lookup is turned into a failed result, so it shares the branch below that leaves
  // each verdict unknown.
  auto id = d_.drive_id ? d_.drive_id(dp->DriveName()) : pellix::Result<model::Uuid>(pellix::Fail(pellix::Error("no drive lookup")));
  if (!id) {
    d_.log->Warn("resource notifier: resolve drive {}: {}, masking attributes", dp->DriveName(), id.error());
  } else {
    // Every judgement of one publish shares one time-out.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
    auto view_of = d_.views_of(ctx, *id);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      // Three outcomes follow: an error keeps the verdict unknown, a null view means the whole
      // item, and a real view is judged.
      auto view = view_of ? view_of(recipients[i])
                          : pellix::Result<std::shared_ptr<acl::DriveView>>(std::shared_ptr<acl::DriveView>());
      if (!view) continue;  // unknown: masked
      if (!*view) {
        verdicts[i].kind = Verdict::Kind::kWhole;
        continue;
      }
      verdicts[i] = Judge(**view, item_path, capped);
    }
    cancel();
  }

  // Recipients judged alike share one event, in the order of their first member.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  // Maps a key to its position in groups. The vector keeps first-seen order, which the sorted map
  // alone would lose: recipients A, B, C with masks 0x81, 0x1, 0x81 and no children give the
  // events [A, C] and [B].
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    // Hidden recipients join no group; if all are hidden, the returned list is empty.
    if (verdicts[i].kind == Verdict::Kind::kHidden) continue;
    auto key = verdicts[i].Key();
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    groups[it->second].second.push_back(i);
  }
  std::vector<event::Event> out;
  for (const auto& [key, members] : groups) {
    const Verdict& v = verdicts[members.front()];
    // A fresh copy per group, because masking and moving children out below would otherwise spoil
    // the next group's body.
    model::Resource copy = capped;
    if (v.kind == Verdict::Kind::kUnknown) {
      MaskAttrs(copy.item);
      if (copy.items) {
        for (auto& c : *copy.items) MaskAttrs(c);
      }
    } else if (v.kind == Verdict::Kind::kJudged) {
      Apply(copy.item, v.item_mask);
      if (copy.items) {
        model::Items kept;
        // Verdict children and items match by position, as Judge walked the same capped list.
        for (std::size_t i = 0; i < copy.items->size() && i < v.children.size(); ++i) {
          if (v.children[i] < 0) continue;
          auto& c = (*copy.items)[i];
          Apply(c, static_cast<std::uint32_t>(v.children[i]));
          kept.push_back(std::move(c));
        }
        // A folder whose children are all hidden ends up with an empty list, unlike an oversized
        // one, which has no list.
        copy.items = std::move(kept);
      }
    }
    std::vector<std::string> to;
    to.reserve(members.size());
    for (auto i : members) to.push_back(recipients[i]);
    out.emplace_back(name, false, std::move(to), Body(copy, old_path));
  }
  return out;
}

}  // namespace tavix::notification
