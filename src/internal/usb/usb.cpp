/*
 * Keeps the shared_drives rows of type 'usb' in step with the volumes a command-line tool reports,
 * and ejects, formats and renames those volumes through the same tool. Operations list the disks
 * anew through ListExtStorage and match volumes to drives by DriveID. Sync compares that list with
 * the rows and writes new, changed and vanished drives; EjectUSBDrive and FormatDrive change rows
 * around their tool runs, while RenameUSBDrive leaves them alone. sync_mu_ keeps synchronisations
 * apart from each other and from a format's row removal, and configuring_ marks drives being
 * formatted or renamed.
 */
#include "internal/usb/usb.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <map>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/model/shared_drive.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace tavix::usb {

namespace json = boost::json;

namespace {

// Accepts a field given as a string or a number: 512 and "512" both give "512". An absent field,
// null, a boolean, a list or an object gives an empty string.
std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  if (v->is_uint64()) return std::to_string(v->as_uint64());
  if (v->is_double()) return json::serialize(*v);
  return {};
}

// Reads a count that may come as a number or as text. Text must be digits throughout and fit 64
// bits: "512" gives 512, but "512M", "-1" and an overflowing value give 0, as do a negative or
// floating-point number, null and an absent field. A caller can't tell these from a real 0.
std::uint64_t Number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->as_int64());
  if (v->is_string()) {
    std::uint64_t n = 0;
    const auto& s = v->as_string();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size() ? n : 0;
  }
  return 0;
}

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kSupported[] = {"vfat", "exfat", "ntfs", "ext4"};
bool Supported(std::string_view fs) { return std::ranges::find(kSupported, fs) != std::end(kSupported); }

// Characters of UTF-8 text (continuation bytes not counted).
std::size_t Characters(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

pellix::Error Join(const std::optional<pellix::Error>& a, const pellix::Error& b) {
  return a ? pellix::Error(a->message() + "; " + b.message()) : b;
}

struct Row {
  std::string id, name, status;
  model::DriveUSBInfo usb;
};

}  // namespace

// One malformed disk or volume fails the whole list rather than being left out. Sync takes a drive
// whose volume isn't listed for unplugged, so a shortened list would mark attached drives as
// ejected. A missing disk_info or children is accepted and leaves the fields at their defaults.
pellix::Result<std::vector<ExtStorage>> ParseList(std::string_view text) {
  boost::system::error_code ec;
  json::value v = pellix::jsonlimit::Parse(text, ec);
  if (ec) return pellix::Failf("unmarshal usb list result failed: {}", ec.message());
  if (!v.is_array()) return pellix::Failf("unmarshal usb list result failed: not a list");
  std::vector<ExtStorage> out;
  for (const auto& d : v.as_array()) {
    if (!d.is_object()) return pellix::Failf("unmarshal usb list result failed: a disk is no object");
    ExtStorage s;
    if (const auto* info = d.as_object().if_contains("disk_info"); info != nullptr && info->is_object()) {
      const auto& o = info->as_object();
      s.disk_info = {.path = Text(o, "path"), .model = Text(o, "model"), .vendor = Text(o, "vendor"),
                     .size = static_cast<std::int64_t>(Number(o, "size")), .serial = Text(o, "serial")};
    }
    if (const auto* kids = d.as_object().if_contains("children"); kids != nullptr && kids->is_array()) {
      for (const auto& k : kids->as_array()) {
        if (!k.is_object()) return pellix::Failf("unmarshal usb list result failed: a volume is no object");
        const auto& o = k.as_object();
        s.children.push_back({.path = Text(o, "path"), .size = Number(o, "size"), .partuuid = Text(o, "partuuid"),
                              .uuid = Text(o, "uuid"), .fstype = Text(o, "fstype"), .mountpoint = Text(o, "mountpoint"),
                              .fssize = Text(o, "fssize"), .fsused = Text(o, "fsused"), .label = Text(o, "label"),
                              .rw_status = Text(o, "rw_status")});
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

pellix::Status ValidateLabel(std::string_view label, std::string_view fstype) {
  if (auto st = pkg::storage::ValidateLabel(label); !st) {
    return pellix::Fail(pellix::Error(kInvalidLabel, "invalid label: " + st.error().message()));
  }
  // The vfat and ext4 limits count bytes, exfat and ntfs count characters, and 128 bytes is the
  // ceiling for all. Eight "é" are 8 characters but 16 bytes: too long for vfat, just within ext4
  // and well within exfat.
  const bool too_long = (fstype == "vfat" && label.size() > 11) || (fstype == "exfat" && Characters(label) > 15) ||
                        (fstype == "ext4" && label.size() > 16) || (fstype == "ntfs" && Characters(label) > 128) ||
                        label.size() > 128;
  if (too_long) return pellix::Fail(pellix::Error(kInvalidLabel, fmt::format("invalid label: too long for {}", fstype)));
  return pellix::Ok();
}

// Ties a volume to its row, so a volume must yield the same id at each listing; a format gives it
// a new UUID and with it a new drive. The text has to equal what id::text returns, as the two are
// compared as strings.
std::string DriveID(std::string_view volume_uuid) {
  return boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID(volume_uuid));
}

pellix::Result<std::vector<ExtStorage>> Manager::ListExtStorage(const pellix::Context& ctx) const {
  if (!d_.tools) return pellix::Failf("list usb failed: no tool folders");
  // By its full path, as sudo runs the others: the tool knows its folder by its name.
  auto cmd = d_.tools->Direct(kTool, {"list"});
  if (cmd) {
    if (auto path = pellix::process::LookPath(*cmd)) {
      cmd->name = *path;
      cmd->search_dirs.clear();
    }
  }
  auto out = d_.tools->Combined(ctx, cmd);
  if (!out.status) return pellix::Failf("list usb failed: {}: {}", out.status.error().message(), out.text);
  return ParseList(out.text);
}

// The argument what names the step in the error, which ends with the tool's own output. The "--"
// in the callers' arguments ends the options, by the usual convention, so a path or label that
// begins with a dash isn't taken for one.
pellix::Status Manager::Run(const pellix::Context& ctx, std::string_view what, std::vector<std::string> args) const {
  if (!d_.tools) return pellix::Failf("{} failed: no tool folders", what);
  auto out = d_.tools->Combined(ctx, d_.tools->Sudo(kTool, std::move(args)));
  if (!out.status) return pellix::Failf("{} failed: {}: {}", what, out.status.error().message(), out.text);
  return pellix::Ok();
}

SyncResult Manager::SyncUSBDriveStatus(const pellix::Context& ctx) { return Sync(ctx, nullptr); }

SyncResult Manager::SyncUSBDriveStatusOn(const pellix::Context& ctx, pellix::database::Querier& q) { return Sync(ctx, &q); }

// With on set, the queries go through the caller's querier; otherwise through the database object.
// The lock spans the listing and the writes, so one synchronisation can't overwrite another's rows
// from an older list. Failing to list the disks or to read the rows returns before anything is
// written.
SyncResult Manager::Sync(const pellix::Context& ctx, pellix::database::Querier* on) {
  std::lock_guard lock(sync_mu_);
  SyncResult r;
  auto disks = ListExtStorage(ctx);
  if (!disks) {
    r.error = pellix::Fail(pellix::Wrap(disks.error(), "list usb storage failed"));
    return r;
  }
  // Ejected rows are left out, so a volume plugged in again counts as new and the upsert below
  // brings its old row back. A missing usb value becomes JSON null, which is no object and leaves
  // the info at its defaults.
  static constexpr std::string_view kListRows =
      "SELECT id::text, name, status, COALESCE(usb::text, 'null') FROM shared_drives WHERE type = 'usb' AND status <> 'ejected'";
  auto rows = on != nullptr ? on->Query(kListRows) : d_.db->Query(ctx, kListRows);
  if (!rows) {
    r.error = pellix::Fail(pellix::Wrap(rows.error(), "list non-ejected usb drives in database failed"));
    return r;
  }
  std::map<std::string, Row> known;
  for (const auto& row : *rows) {
    Row k{.id = std::string(row[0].Text()), .name = std::string(row[1].Text()), .status = std::string(row[2].Text())};
    boost::system::error_code ec;
    auto usb = json::parse(row[3].Text(), ec);
    if (!ec && usb.is_object()) k.usb = json::value_to<model::DriveUSBInfo>(usb);
    known.emplace(k.id, std::move(k));
  }
  std::vector<Row> kept;
  std::vector<std::string> injected, not_recognized;
  std::set<std::string> configuring;
  {
    std::lock_guard c(configuring_mu_);
    configuring = configuring_;
  }
  for (const auto& disk : *disks) {
    std::vector<const Child*> kids;
    for (const auto& c : disk.children) {
      if (!c.uuid.empty() && !c.IsEFI()) kids.push_back(&c);
    }
    const std::string base = fmt::format("{} {}", Trim(disk.disk_info.vendor), Trim(disk.disk_info.model));
    // The index counts the volumes kept above, labelled or not. With vendor V, model M and a label
    // on the second volume alone, three volumes are named "V M", the label, and "V M (2)".
    for (std::size_t k = 0; k < kids.size(); ++k) {
      const Child& c = *kids[k];
      Row cand{.id = DriveID(c.uuid),
               .name = !c.label.empty() ? c.label : (k > 0 ? fmt::format("{} ({})", base, k) : base),
               .status = std::string(model::kSharedDriveActive),
               .usb = {.serial = disk.disk_info.serial, .volume_uuid = c.uuid, .fs_type = c.fstype, .size = c.size,
                       .rw_status = c.rw_status}};
      std::optional<Row> was;
      // Whatever is still in known after the loop has no volume any more and is ejected below, so
      // a seen drive is taken out here even if it is then skipped.
      if (auto it = known.find(cand.id); it != known.end()) {
        was = std::move(it->second);
        known.erase(it);
      }
      // Candidates start as active, so an unchanged active drive is skipped, while one stored as
      // not_recognized doesn't match and is judged again at each synchronisation.
      if (was && was->name == cand.name && was->status == cand.status && was->usb == cand.usb) continue;
      if (!c.mountpoint.empty() && Supported(c.fstype)) {
        injected.push_back(cand.id);
        kept.push_back(std::move(cand));
        continue;
      }
      // An eject or a format unmounts the volume for a while; without this test a synchronisation
      // in that time would report it as not recognised and overwrite its status.
      if ((was && was->status == "ejecting") || configuring.contains(cand.id)) continue;
      cand.status = "not_recognized";
      not_recognized.push_back(cand.id);
      kept.push_back(std::move(cand));
    }
  }
  std::optional<pellix::Error> failed;
  auto write = [&](pellix::database::Querier& tx) -> pellix::Status {
    for (const auto& k : kept) {
      // On a conflict just the name, status and usb info change; quota, storage pool and creation
      // time of an existing drive stay as they are.
      PX_TRY(tx.Query("INSERT INTO shared_drives (id, created_at, updated_at, quota, storage_pool_id, type, name, status, usb) "
                      "VALUES ($1::uuid, now(), now(), -1, '', 'usb', $2, $3, $4::jsonb) "
                      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, status = EXCLUDED.status, usb = EXCLUDED.usb",
                      k.id, k.name, k.status, json::serialize(json::value_from(k.usb))));
    }
    return pellix::Ok();
  };
  // On a caller's querier the rows go with its transaction; else in one of their own.
  auto upsert = on != nullptr ? write(*on) : d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) { return write(tx); });
  // The lists are filled only after the write succeeded, so a caller isn't told of drives that
  // weren't stored. A failure here doesn't stop the ejections below.
  if (!upsert) {
    failed = pellix::Wrap(upsert.error(), "upsert usb drives failed");
  } else {
    r.injected = std::move(injected);
    r.not_recognized = std::move(not_recognized);
  }
  std::vector<std::string> gone, safe, unsafe;
  for (const auto& [id, row] : known) {
    gone.push_back(id);
    (row.status == "ejecting" ? safe : unsafe).push_back(id);
  }
  if (!gone.empty()) {
    static constexpr std::string_view kEject =
        "UPDATE shared_drives SET status = 'ejected' WHERE type = 'usb' AND id::text = ANY($1)";
    auto set = on != nullptr ? on->Query(kEject, gone) : d_.db->Query(ctx, kEject, gone);
    if (!set) {
      failed = Join(failed, pellix::Wrap(set.error(), "eject usb drives failed"));
    } else {
      r.ejected = std::move(safe);
      r.ejected_unsafely = std::move(unsafe);
    }
  }
  if (failed) r.error = pellix::Fail(*failed);
  return r;
}

// Ejects the whole disk that holds the drive, so the other volumes on it go too. The rows are left
// as 'ejecting' here; a later synchronisation that no longer finds the volumes sets 'ejected'.
pellix::Status Manager::EjectUSBDrive(const pellix::Context& ctx, const std::string& drive_id) {
  auto disks = ListExtStorage(ctx);
  if (!disks) return pellix::Fail(pellix::Wrap(disks.error(), "list usb storage failed"));
  const ExtStorage* disk = nullptr;
  for (const auto& d : *disks) {
    for (const auto& c : d.children) {
      if (!c.uuid.empty() && DriveID(c.uuid) == drive_id) disk = &d;
    }
    if (disk) break;
  }
  if (disk == nullptr) return pellix::Fail(kStorageNotFound);
  std::vector<std::string> ids{drive_id};
  for (const auto& c : disk->children) {
    if (!c.uuid.empty()) ids.push_back(DriveID(c.uuid));
  }
  // Marked before the first unmount, so a synchronisation that finds a volume already unmounted
  // sees the reason.
  auto set = d_.db->Query(ctx, "UPDATE shared_drives SET status = 'ejecting' WHERE type = 'usb' AND id::text = ANY($1)",
                          ids);
  if (!set) return pellix::Fail(pellix::Wrap(set.error(), "set usb drives ejecting status failed"));
  // Every mounted volume of the disk is unmounted at once, then the disk is ejected.
  std::vector<std::future<pellix::Status>> unmounts;
  for (const auto& c : disk->children) {
    if (c.mountpoint.empty()) continue;
    unmounts.push_back(std::async(std::launch::async, [this, ctx, mp = c.mountpoint]() -> pellix::Status {
      auto st = Run(ctx, "unmount usb volume", {"unmount", "--", mp});
      if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "unmount usb volume {} failed", mp));
      return pellix::Ok();
    }));
  }
  std::optional<pellix::Error> failed;
  // Waits for every unmount, failed or not, and keeps the first failure in list order. The eject
  // below is tried even then.
  for (auto& f : unmounts) {
    auto st = f.get();
    if (!st && !failed) failed = pellix::Wrap(st.error(), "unmount usb storage failed");
  }
  if (auto st = Run(ctx, "eject ext storage", {"eject", "--", disk->disk_info.path}); !st) {
    failed = Join(failed, pellix::Wrap(st.error(), "eject usb storage failed"));
  }
  if (failed) return pellix::Fail(*failed);
  return pellix::Ok();
}

pellix::Result<Child> Manager::ChildByDriveID(const pellix::Context& ctx, const std::string& id) const {
  auto disks = ListExtStorage(ctx);
  if (!disks) return pellix::Fail(pellix::Wrap(pellix::Wrap(disks.error(), "list usb storage failed"),
                                               "get ext storage child by drive ID failed"));
  for (const auto& d : *disks) {
    for (const auto& c : d.children) {
      if (!c.uuid.empty() && DriveID(c.uuid) == id) return c;
    }
  }
  return pellix::Fail(pellix::Error(kVolumeNotFound, "get ext storage child by drive ID failed: volume not found"));
}

// The returned pointer is a guard: while a copy lives, the drive counts as being configured, and
// dropping the last one erases the id. It points at the manager merely to be non-null, as null
// means another call holds the drive. The guard must not outlive the manager.
std::shared_ptr<void> Manager::Configure(const std::string& id) {
  std::lock_guard lock(configuring_mu_);
  if (!configuring_.insert(id).second) return nullptr;
  return std::shared_ptr<void>(static_cast<void*>(this), [this, id](void*) {
    std::lock_guard release(configuring_mu_);
    configuring_.erase(id);
  });
}

// Unmounts and formats the volume, removes the old drive's row, waits for the new volume's drive
// to appear and gives it the old drive's members. A failure after the format is not undone: the
// old data is gone by then, and so may be the old row.
pellix::Status Manager::FormatDrive(const pellix::Context& ctx, const std::string& drive_id, const std::string& fstype) {
  if (fstype != "exfat" && fstype != "ext4" && fstype != "vfat") return pellix::Failf("unsupported file system {:?}", fstype);
  auto roles = d_.db->Query(ctx, "SELECT user_id::text, role_id::text FROM shared_drives_users_roles WHERE shared_drive_id::text = $1",
                            drive_id);
  if (!roles) return pellix::Fail(pellix::Wrap(roles.error(), "list drive user roles failed"));
  std::vector<std::pair<std::string, std::string>> grants;
  for (const auto& row : *roles) grants.emplace_back(std::string(row[0].Text()), std::string(row[1].Text()));
  std::string new_id;
  {
    auto configuring = Configure(drive_id);
    if (!configuring) {
      return pellix::Fail(pellix::Error(kBeingConfigured, fmt::format("format drive failed: drive {} is already being configured", drive_id)));
    }
    auto inner = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(Child c, ChildByDriveID(ctx, drive_id));
      if (!c.mountpoint.empty()) {
        if (auto st = Run(ctx, "unmount usb volume", {"unmount", "--", c.mountpoint}); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "unmount volume failed"));
        }
      }
      // If the format fails, the volume is mounted back so the drive isn't left unmounted; if that
      // fails as well, the error carries both messages.
      if (auto st = Run(ctx, "format usb volume", {"mkfs", "--", c.path, fstype}); !st) {
        if (auto back = Run(ctx, "mount usb volume", {"mount", "--", c.path}); !back) {
          return pellix::Failf("mount volume back failed after format failed: {}: format failed: {}", back.error().message(),
                               st.error().message());
        }
        return pellix::Fail(pellix::Wrap(st.error(), "format volume failed"));
      }
      // A synchronisation that listed the volumes before the format would write the old
      // drive back if it read the rows after this removal: the removal waits for it.
      std::lock_guard no_sync(sync_mu_);
      auto del = d_.db->Query(ctx, "DELETE FROM shared_drives WHERE id::text = $1 AND type = 'usb'", drive_id);
      if (!del) return pellix::Fail(pellix::Wrap(pellix::Wrap(del.error(), "delete usb drive failed"), "delete usb drive failed"));
      // The format changed the volume's UUID, so it is found again by its device path. sync_mu_ is
      // still held here and is released when the lambda returns, before the loop below
      // synchronises and takes it again.
      auto disks = ListExtStorage(ctx);
      if (!disks) return pellix::Fail(pellix::Wrap(disks.error(), "get ext storage child by device path failed"));
      for (const auto& d : *disks) {
        for (const auto& k : d.children) {
          if (k.path == c.path && !k.uuid.empty()) new_id = DriveID(k.uuid);
        }
      }
      if (new_id.empty()) return pellix::Failf("get ext storage child by device path failed: volume not found");
      return pellix::Ok();
    };
    if (auto st = inner(); !st) return pellix::Fail(pellix::Wrap(st.error(), "format drive failed"));
  }
  if (grants.empty()) return pellix::Ok();
  // The members follow once the new volume's drive exists (its mount makes it).
  const auto begin = std::chrono::steady_clock::now();
  // The pauses run 250 ms, 500 ms, 1 s and then 2 s each. The time limit is checked before a try,
  // so the call can last a little over 60 s.
  auto wait = std::chrono::milliseconds(250);
  for (;;) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(60)) {
      return pellix::Failf("timeout waiting for new drive after format");
    }
    if (d_.sync_while_waiting) {
      if (auto r = SyncUSBDriveStatus(ctx); !r.error && d_.log) d_.log->Warn("sync usb drives after format: {}", r.error.error());
    }
    auto row = d_.db->QueryRow(ctx, "SELECT 1 FROM shared_drives WHERE id::text = $1", new_id);
    if (!row) return pellix::Fail(pellix::Wrap(row.error(), "get new drive after format failed"));
    if (*row) break;
    if (!ctx.SleepFor(wait)) return pellix::Fail(pellix::Wrap(ctx.Err(), "get new drive after format failed"));
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(2));
  }
  auto made = d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    for (const auto& [user, role] : grants) {
      PX_TRY(tx.Query("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
                      "VALUES ($1::uuid, $2::uuid, $3::uuid, now(), now()) ON CONFLICT DO NOTHING",
                      new_id, user, role));
    }
    return pellix::Ok();
  });
  if (!made) return pellix::Fail(pellix::Wrap(made.error(), "create drive user roles failed"));
  return pellix::Ok();
}

// Sets the label on the volume and leaves the row alone: a later synchronisation takes the name
// from the label. The guard holds to the end, so a synchronisation that meets the unmounted volume
// leaves its status as it is.
pellix::Status Manager::RenameUSBDrive(const pellix::Context& ctx, const std::string& drive_id, const std::string& label) {
  auto configuring = Configure(drive_id);
  if (!configuring) {
    return pellix::Fail(pellix::Error(kBeingConfigured, fmt::format("drive {} is already being configured", drive_id)));
  }
  PX_ASSIGN_OR_RETURN(Child c, ChildByDriveID(ctx, drive_id));
  // Checked against the volume's own file system before any tool runs.
  PX_TRY(ValidateLabel(label, c.fstype));
  if (!c.mountpoint.empty()) {
    if (auto st = Run(ctx, "unmount usb volume", {"unmount", "--", c.mountpoint}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "unmount volume failed"));
    }
  }
  if (auto st = Run(ctx, "set usb drive label", {"label", "--", c.path, label}); !st) {
    if (auto back = Run(ctx, "mount usb volume", {"mount", "--", c.path}); !back) {
      return pellix::Failf("mount volume back for rename error({}) failed: {}", st.error().message(), back.error().message());
    }
    return st;
  }
  return pellix::Ok();
}

// Lists volumes under their drive ids, EFI ones included, which Sync would pass over. Where two
// share an id, the last one listed stays.
pellix::Result<std::map<std::string, Child>> Manager::GetUSBDriveInfoMap(const pellix::Context& ctx) const {
  auto disks = ListExtStorage(ctx);
  if (!disks) return pellix::Fail(pellix::Wrap(disks.error(), "list usb storage failed"));
  std::map<std::string, Child> out;
  for (const auto& d : *disks) {
    for (const auto& c : d.children) out[DriveID(c.uuid)] = c;
  }
  return out;
}

}  // namespace tavix::usb
