#include "internal/api/listing/listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>

#include "drives.pb.h"
#include "internal/drives/folder.h"
#include "internal/utils/file_type.h"
#include "pellix/executor/executor.h"
#include "pellix/strconv/base64.h"
#include "pellix/strconv/strconv.h"

namespace tavix::listing {

namespace {

constexpr std::size_t kStatBatch = 4096;


template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareNames(const Child& a, const Child& b) { return Cmp(a.info.name, b.info.name); }

struct Key {
  std::string key;
  bool desc = false;
};

// The keys of an order text, empty items skipped.
std::vector<Key> Keys(std::string_view order_by) {
  std::vector<Key> keys;
  while (true) {
    auto comma = order_by.find(',');
    std::string_view item = pellix::strconv::TrimSpace(order_by.substr(0, comma));
    if (!item.empty()) {
      auto blank = item.find_first_of(" \t");
      Key k{std::string(pellix::strconv::TrimSpace(item.substr(0, blank)))};
      if (blank != std::string_view::npos) {
        k.desc = pellix::strconv::ToLower(pellix::strconv::TrimSpace(item.substr(blank))) == "desc";
      }
      keys.push_back(std::move(k));
    }
    if (comma == std::string_view::npos) break;
    order_by.remove_prefix(comma + 1);
  }
  return keys;
}

// The order most listings ask for (the default): by name, ascending, and nothing else.
bool ByNameOnly(std::string_view order_by) { return pellix::strconv::TrimSpace(order_by) == "name"; }

std::string_view LockStatus(const Child& c) { return c.lock_status.empty() ? "editable" : c.lock_status; }

Compare KeyCompare(const std::string& key) {
  if (key == "name") return CompareNames;
  if (key == "size") return [](const Child& a, const Child& b) { return Cmp(a.info.size, b.info.size); };
  if (key == "type") return [](const Child& a, const Child& b) { return Cmp(a.type, b.type); };
  if (key == "isDir") return [](const Child& a, const Child& b) { return Cmp(a.info.is_dir, b.info.is_dir); };
  if (key == "owner") return [](const Child& a, const Child& b) { return Cmp(a.owner, b.owner); };
  if (key == "birthTime") return [](const Child& a, const Child& b) { return Cmp(a.info.btime, b.info.btime); };
  if (key == "modifyTime") return [](const Child& a, const Child& b) { return Cmp(a.info.mtime, b.info.mtime); };
  if (key == "deleteTime") return [](const Child& a, const Child& b) { return Cmp(a.delete_time, b.delete_time); };
  if (key == "deletedBy") return [](const Child& a, const Child& b) { return Cmp(a.deleted_by, b.deleted_by); };
  if (key == "lockStatus") return [](const Child& a, const Child& b) { return Cmp(LockStatus(a), LockStatus(b)); };
  return nullptr;
}

int PhotoRank(const Child& c) {
  if (c.info.is_dir) return 0;
  return c.photo_create_time && c.photo_create_time->time_since_epoch().count() != 0 ? 1 : 2;
}

std::int64_t Micros(drives::FileTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

drives::FileTime FromMicros(std::int64_t us) { return drives::FileTime(std::chrono::microseconds(us)); }

}  // namespace

Compare ParseOrder(std::string_view order_by, std::vector<std::string>* unknown) {
  if (ByNameOnly(order_by)) return CompareNames;
  std::vector<Key> keys = Keys(order_by);
  for (const Key& k : keys) {
    if (k.key != "photoCreateTime") continue;
    const bool desc = k.desc;
    return [desc](const Child& a, const Child& b) {
      int ra = PhotoRank(a), rb = PhotoRank(b);
      if (ra != rb) return Cmp(ra, rb);
      if (ra == 1) {
        int c = Cmp(*a.photo_create_time, *b.photo_create_time);
        if (c != 0) return desc ? -c : c;
      }
      return CompareNames(a, b);
    };
  }
  std::vector<std::pair<Compare, bool>> steps;
  for (const Key& k : keys) {
    Compare c = KeyCompare(k.key);
    if (!c) {
      if (unknown != nullptr) unknown->push_back(k.key);
      continue;
    }
    steps.emplace_back(std::move(c), k.desc);
  }
  return [steps = std::move(steps)](const Child& a, const Child& b) {
    for (const auto& [c, desc] : steps) {
      if (int r = c(a, b); r != 0) return desc ? -r : r;
    }
    return CompareNames(a, b);
  };
}

bool OrderNeedsAttributes(std::string_view order_by) {
  if (ByNameOnly(order_by)) return false;
  for (const Key& k : Keys(order_by)) {
    if (k.key != "name" && k.key != "type" && k.key != "isDir" && k.key != "photoCreateTime") return true;
  }
  return false;
}

pellix::Result<std::string> EncodeNextToken(const NextToken& token) {
  fileactivity::ListChildrenNextToken m;
  m.set_name(token.name);
  m.set_is_dir(token.is_dir);
  m.set_birth_time_micro(token.birth_time_micro);
  m.set_modify_time_micro(token.modify_time_micro);
  m.set_size(token.size);
  m.set_order_by(token.order_by);
  m.set_limit(token.limit);
  m.set_photo_create_time_micro(token.photo_create_time_micro);
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return pellix::Failf("encode next token failed");
  return pellix::strconv::EncodeBase64URL(bytes);
}

pellix::Result<NextToken> DecodeNextToken(std::string_view text) {
  auto bytes = pellix::strconv::DecodeBase64URL(text);
  if (!bytes) return pellix::Fail(kInvalidTokenEncoding);
  fileactivity::ListChildrenNextToken m;
  if (!m.ParseFromString(*bytes)) return pellix::Fail(kInvalidToken);
  return NextToken{.name = m.name(),
                   .is_dir = m.is_dir(),
                   .birth_time_micro = m.birth_time_micro(),
                   .modify_time_micro = m.modify_time_micro(),
                   .size = m.size(),
                   .order_by = m.order_by(),
                   .limit = m.limit(),
                   .photo_create_time_micro = m.photo_create_time_micro()};
}

NextToken TokenAfter(const Child& last, std::string_view order_by, std::int32_t limit) {
  return NextToken{.name = last.info.name,
                   .is_dir = last.info.is_dir,
                   .birth_time_micro = Micros(last.info.btime),
                   .modify_time_micro = Micros(last.info.mtime),
                   .size = last.info.size,
                   .order_by = std::string(order_by),
                   .limit = limit,
                   .photo_create_time_micro = last.photo_create_time ? Micros(*last.photo_create_time) : 0};
}

Child CursorOf(const NextToken& token) {
  Child c;
  c.info.name = token.name;
  c.info.is_dir = token.is_dir;
  c.info.btime = FromMicros(token.birth_time_micro);
  c.info.mtime = FromMicros(token.modify_time_micro);
  c.info.size = token.size;
  if (!token.is_dir) c.type = utils::FileNameToFileType(token.name);
  if (token.photo_create_time_micro != 0) c.photo_create_time = FromMicros(token.photo_create_time_micro);
  return c;
}

pellix::Result<Cursor> ReadCursor(std::string_view next_token, std::string_view order_by, std::int64_t limit) {
  Cursor cursor{.limit = limit};
  if (next_token.empty()) return cursor;
  PX_ASSIGN_OR_RETURN(NextToken token, DecodeNextToken(next_token));
  if (token.order_by != order_by) return pellix::Fail(kOrderMismatch);
  if (limit == 0) cursor.limit = token.limit;
  cursor.after = CursorOf(token);
  return cursor;
}

TopK::TopK(Compare compare, std::optional<Child> after, std::size_t limit)
    : compare_(std::move(compare)), after_(std::move(after)), limit_(limit) {}

void TopK::Offer(Child entry) {
  if (after_ && !Before(*after_, entry)) return;
  ++passed_;
  auto less = [this](const Child& a, const Child& b) { return Before(a, b); };
  if (items_.size() < limit_) {
    items_.push_back(std::move(entry));
    std::push_heap(items_.begin(), items_.end(), less);
    return;
  }
  if (items_.empty() || !Before(entry, items_.front())) return;
  std::pop_heap(items_.begin(), items_.end(), less);
  items_.back() = std::move(entry);
  std::push_heap(items_.begin(), items_.end(), less);
}

std::vector<Child> TopK::Drain() {
  std::sort_heap(items_.begin(), items_.end(), [this](const Child& a, const Child& b) { return Before(a, b); });
  return std::exchange(items_, {});
}

Filter TypesFilter(std::string_view types) {
  std::vector<std::string> set;
  while (true) {
    auto comma = types.find(',');
    set.emplace_back(types.substr(0, comma));
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
  auto has = [set](std::string_view t) { return std::find(set.begin(), set.end(), t) != set.end(); };
  return [has](const Child& c) {
    if (c.info.is_dir) return has("folder");
    return c.type.empty() ? has("others") : has(c.type);
  };
}

Snapshots::Snapshots(SnapshotLimits limits) : limits_(std::move(limits)) {}

std::chrono::system_clock::time_point Snapshots::Now() const {
  return limits_.now ? limits_.now() : std::chrono::system_clock::now();
}

Snapshots::Stats Snapshots::stats() const {
  std::lock_guard lock(mu_);
  return Stats{.hits = hits_, .reads = reads_, .kept = lru_.size(), .bytes = bytes_};
}

void Snapshots::CountRead() {
  std::lock_guard lock(mu_);
  ++reads_;
}

void Snapshots::DropLocked(std::list<Held>::iterator it) {
  auto& [bytes, count] = per_user_[it->user];
  bytes -= it->folder->bytes;
  --count;
  if (count == 0) per_user_.erase(it->user);
  bytes_ -= it->folder->bytes;
  by_key_.erase(it->key);
  lru_.erase(it);
}

void Snapshots::ExpireLocked(std::chrono::system_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().used >= limits_.idle) DropLocked(std::prev(lru_.end()));
}

std::shared_ptr<const Snapshots::Folder> Snapshots::Find(const std::string& user, const std::string& key,
                                                         const Stamp& stamp) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = by_key_.find(user + '\0' + key);
  if (it == by_key_.end()) return nullptr;
  if (it->second->folder->stamp != stamp) {
    DropLocked(it->second);
    return nullptr;
  }
  it->second->used = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  ++hits_;
  return lru_.front().folder;
}

void Snapshots::Keep(const std::string& user, const std::string& key, std::shared_ptr<const Folder> folder) {
  const auto now = Now();
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(std::max(folder->stamp.mtime_ns, folder->stamp.ctime_ns))));
  const std::string full = user + '\0' + key;
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  if (auto it = by_key_.find(full); it != by_key_.end()) DropLocked(it->second);
  if (changed + limits_.settle > now) return;
  if (folder->bytes > limits_.user_bytes || folder->bytes > limits_.total_bytes || limits_.user_snapshots == 0) return;
  // The user's least recently used snapshots, then everyone's, make room.
  auto fits_user = [&] {
    auto u = per_user_.find(user);
    return u == per_user_.end() ||
           (u->second.first + folder->bytes <= limits_.user_bytes && u->second.second < limits_.user_snapshots);
  };
  for (auto it = lru_.end(); !fits_user() && it != lru_.begin();) {
    --it;
    if (it->user != user) continue;
    auto victim = it;
    it = std::next(it);
    DropLocked(victim);
  }
  while (bytes_ + folder->bytes > limits_.total_bytes && !lru_.empty()) DropLocked(std::prev(lru_.end()));
  lru_.push_front(Held{.user = user, .key = full, .folder = folder, .used = now});
  by_key_[full] = lru_.begin();
  auto& [bytes, count] = per_user_[user];
  bytes += folder->bytes;
  ++count;
  bytes_ += folder->bytes;
}


namespace {

// The helpers reading large pages' statuses, shared by all listings.
constexpr std::size_t kPageHelpers = 8;
pellix::executor::Pool& PageHelpers() {
  static const bool configured = pellix::executor::Configure(
      {.name = "listing", .workers = kPageHelpers, .max_queued = 4 * kPageHelpers});
  (void)configured;  // false only when it was configured before
  return pellix::executor::Shared("listing");
}

// Whether the order compares what the completion fills in (owners, deleters, deletion
// times, locks) rather than what the status gives.
bool OrderNeedsCompletion(std::string_view order_by) {
  if (ByNameOnly(order_by)) return false;
  for (const Key& k : Keys(order_by)) {
    if (k.key == "owner" || k.key == "deleteTime" || k.key == "deletedBy" || k.key == "lockStatus") return true;
  }
  return false;
}

// Parts are taken a quarter of the page apart (a stride prime to their count visits each
// once), so that threads at work at once read distant entries: neighbouring entries
// share the locks and cache lines of what their statuses read.
std::size_t PartStride(std::size_t parts) {
  std::size_t stride = std::max<std::size_t>(1, parts / 4 + 1);
  while (std::gcd(stride, parts) != 1) ++stride;
  return stride;
}

// Where part `part` of `parts` over [0, n) begins and ends.
std::pair<std::size_t, std::size_t> PartRange(std::size_t n, std::size_t parts, std::size_t part) {
  return {n * part / parts, n * (part + 1) / parts};
}

bool HasPhotoKey(std::string_view order_by) {
  if (ByNameOnly(order_by)) return false;
  for (const Key& k : Keys(order_by)) {
    if (k.key == "photoCreateTime") return true;
  }
  return false;
}

std::size_t EntryBytes(const Snapshots::Entry& e) {
  return sizeof(Snapshots::Entry) + e.name.size() + e.type.size();
}

// An entry's type once its full status is known: a folder has none, and a file listed
// as a folder by the folder's read (replaced meanwhile) takes its name's.
void Retype(Child& c, bool was_dir) {
  if (c.info.is_dir) {
    c.type.clear();
  } else if (was_dir) {
    c.type = utils::FileNameToFileType(c.info.name);
  }
}

std::int64_t Nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Snapshots::Stamp StampOf(const struct ::stat& st) {
  return Snapshots::Stamp{.dev = st.st_dev, .ino = st.st_ino, .mtime_ns = Nanos(st.st_mtim),
                          .ctime_ns = Nanos(st.st_ctim)};
}

std::string SnapshotKey(const drives::Drive& drive, const drives::RootType& root, std::string_view path,
                        const SelectOptions& opts) {
  std::string key = drive.id;
  key += '\0';
  key += root.is_trash ? "trash" : "data";
  key += '\0';
  key += root.snapshot_id;
  key += '\0';
  key += path;
  key += '\0';
  key += opts.order_by;
  key += '\0';
  key += opts.filter ? opts.filter_key : std::string("\x01all");
  return key;
}

}  // namespace

namespace {

// Pages read ahead from this size on are read in parts by all the readers at once.
constexpr std::size_t kHelpedAhead = 256;

// The statuses of `names` of `dir` read now and, with `render`, the text of each part of
// them whose entries may all be trusted: what ReadAhead holds.
std::vector<std::string> CopyNames(std::span<const std::string> names) { return {names.begin(), names.end()}; }
std::vector<std::string> CopyNames(const AheadNames& names) { return names.Copy(); }
// A file's type: the one the folder's read found where it took the entry for a file (the
// same text, found from the same name), else found now.
std::string TypeOf(std::span<const std::string> names, std::size_t i) { return utils::FileNameToFileType(names[i]); }
std::string TypeOf(const AheadNames& names, std::size_t i) {
  const Snapshots::Entry& e = names.entry(i);
  return e.is_dir ? utils::FileNameToFileType(e.name) : e.type;
}

// A page to read: its names, statuses and texts as far as read (by part), none read yet.
template <typename Names>
Statuses::Ahead PageToRead(const Names& names, const Render& render, std::string_view render_key) {
  const std::size_t parts = PartsOf(names.size());
  return Statuses::Ahead{.names = CopyNames(names),
                         .infos = std::vector<std::optional<drives::FileInfo>>(names.size()),
                         .whole = std::vector<char>(parts, 0),
                         .texts = std::vector<std::string>(parts),
                         .rendered = static_cast<bool>(render),
                         .render_key = std::string(render_key)};
}

// Reads part `part` of the page (its entries `begin` to `end`) into `ahead`.
template <typename Names>
void ReadPart(const drives::Folder& dir, const Names& names, const Render& render, Statuses::Ahead& ahead,
              std::size_t part, std::size_t begin, std::size_t end) {
  // A part may run on a page helper, which would only log a throw: the part is left to
  // the page.
  try {
    bool whole = true;
    if (!render) {
      for (std::size_t i = begin; i < end; ++i) {
        auto info = dir.Stat(names[i], true);
        if (!info || !TrustedStatus(*info)) {
          whole = false;
          continue;
        }
        ahead.infos[i] = std::move(*info);
      }
      ahead.whole[part] = whole ? 1 : 0;
      return;
    }
    // The entries are written from where they were read, and their statuses then
    // moved to the page: no copy of a status per entry.
    std::vector<Child> entries(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      auto info = dir.Stat(names[i], true);
      if (!info || !TrustedStatus(*info)) {
        whole = false;
        continue;
      }
      Child& c = entries[i - begin];
      c.type = TypeOf(names, i);
      c.info = std::move(*info);
    }
    struct Hand {
      std::vector<Child>& entries;
      Statuses::Ahead& ahead;
      std::size_t begin;
      ~Hand() {
        for (std::size_t k = 0; k < entries.size(); ++k) {
          if (!entries[k].info.name.empty()) ahead.infos[begin + k] = std::move(entries[k].info);
        }
      }
    } hand{entries, ahead, begin};
    if (whole) render(entries, ahead.texts[part]);
    ahead.whole[part] = whole ? 1 : 0;
  } catch (const std::exception&) {
    ahead.whole[part] = 0;
    ahead.texts[part].clear();
  }
}

// The statuses of `names` of `dir` read now and, with `render`, the text of each part of
// them whose entries may all be trusted: what ReadAhead holds.
template <typename Names>
Statuses::Ahead ReadPage(const drives::Folder& dir, const Names& names, const Render& render,
                         std::string_view render_key, bool helped = true) {
  Statuses::Ahead ahead = PageToRead(names, render, render_key);
  auto read = [&](std::size_t part, std::size_t begin, std::size_t end) {
    ReadPart(dir, names, render, ahead, part, begin, end);
  };
  if (helped) {
    ForEachPart(names.size(), read);
  } else {
    const std::size_t parts = ahead.whole.size();
    for (std::size_t part = 0; part < parts; ++part) {
      const auto [begin, end] = PartRange(names.size(), parts, part);
      read(part, begin, end);
    }
  }
  return ahead;
}

// A large page read ahead by several of the readers at once, each taking the parts left
// in turn (in the order ForEachPart takes them); the last one to stop holds the page.
struct PartedRead {
  std::uint64_t id = 0;
  std::shared_ptr<const drives::Folder> dir;
  AheadNames names;
  std::shared_ptr<const std::pair<Render, std::string>> render;
  Statuses::Ahead ahead;
  std::size_t stride = 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left{0};       // readers given the page that have not stopped
  std::atomic<bool> abandoned{false};     // dropped before its turn, or its reading cancelled
};

}  // namespace

std::vector<std::string> AheadNames::Copy() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

void ReadAhead(const drives::Folder& dir, Statuses& statuses, std::span<const std::string> names, const Render& render,
               std::string_view render_key) {
  if (!dir.IsOpen() || names.empty() || names.size() > statuses.limits().folder_entries) return;
  auto self = dir.StatSelf();
  if (!self) return;
  auto ticket = statuses.Watch(dir.Descriptor(), *self);
  if (!ticket) return;
  statuses.KeepAhead(*ticket, ReadPage(dir, names, render, render_key));
}

void Statuses::ReadAheadLater(std::shared_ptr<const drives::Folder> dir, const AheadNames& names, std::size_t page,
                              Render render, std::string_view render_key, std::optional<Ticket> ticket) {
  if (!dir || !dir->IsOpen() || names.empty() || page == 0 || page > limits_.folder_entries) return;
  if (!ticket) {
    auto self = dir->StatSelf();
    if (!self) return;
    // The statuses read from now on are trusted while nothing is reported in the folder.
    ticket = Watch(dir->Descriptor(), *self);
    if (!ticket) return;
  }
  auto shared = std::make_shared<const std::pair<Render, std::string>>(std::move(render), std::string(render_key));
  // Small pages are read three by one reader, one after the other: a wake-up of a reader
  // costs the walk's thread about what a tenth of such a page costs to read.
  const bool small = page < kHelpedAhead;
  const std::size_t per_task = small ? 3 : 1;
  const std::size_t pages = (names.size() + page - 1) / page;
  const auto& source = names.source();
  // The pages to read, and then where each task's run of them ends.
  std::vector<std::pair<std::uint64_t, AheadNames>> wanted;
  {
    std::lock_guard lock(mu_);
    Watched* w = ByKeyLocked(ticket->dev, ticket->ino);
    if (w == nullptr || w->generation != ticket->generation) return;
    std::vector<char> held(pages, 0);
    for (const HeldAhead& a : aheads_) {
      if (a.dev != ticket->dev || a.ino != ticket->ino || a.generation != ticket->generation) continue;
      const auto& got = a.ahead.names;
      auto size_at = [&](std::size_t k) { return std::min(page, names.size() - k * page); };
      if (!a.source.owner_before(source) && !source.owner_before(a.source)) {
        // Of the same snapshot: the same names where they begin at the same place.
        if (a.source_begin < names.begin() || (a.source_begin - names.begin()) % page != 0) continue;
        const std::size_t k = (a.source_begin - names.begin()) / page;
        if (k < pages && got.size() == size_at(k)) held[k] = 1;
        continue;
      }
      // Of another snapshot (a folder too large to keep is read anew for every page).
      for (std::size_t k = 0; k < pages && !got.empty(); ++k) {
        if (got.size() != size_at(k) || got.front() != names[k * page]) continue;
        bool equal = true;
        for (std::size_t i = 1; i < got.size() && equal; ++i) equal = got[i] == names[k * page + i];
        if (equal) held[k] = 1;
        break;
      }
    }
    std::size_t missing = static_cast<std::size_t>(std::count(held.begin(), held.end(), 0));
    // The last few of many small pages, missing alone, are read with those after them,
    // next time: a reader is woken for a full run of pages.
    const auto trailing = static_cast<std::size_t>(
        std::find_if(held.rbegin(), held.rend(), [](char h) { return h != 0; }) - held.rbegin());
    if (per_task > 1 && pages >= 2 * per_task && missing == trailing && missing < per_task) missing = 0;
    for (std::size_t k = 0; k < pages && missing > 0; ++k) {
      if (held[k] != 0) continue;
      const std::size_t from = k * page;
      const auto these = names.Sub(from, std::min(page, names.size() - from));
      if (!MakeAheadRoomLocked(these.size())) break;
      const std::uint64_t id = next_ahead_++;
      aheads_.push_front(HeldAhead{.dev = ticket->dev, .ino = ticket->ino, .generation = ticket->generation,
                                   .at = Now(), .ahead = Ahead{.names = these.Copy()}, .id = id, .ready = false,
                                   .source = source, .source_begin = these.begin()});
      wanted.emplace_back(id, these);
      --missing;
    }
  }
  // The pages held for `wanted` from `from` on, no reader being left for them: read by
  // their listings.
  auto unheld = [&](std::size_t from) {
    std::lock_guard lock(mu_);
    std::erase_if(aheads_, [&](const HeldAhead& a) {
      return std::any_of(wanted.begin() + static_cast<std::ptrdiff_t>(from), wanted.end(),
                         [&](const auto& w) { return w.first == a.id; });
    });
    ahead_changed_.notify_all();
  };
  if (!small) {
    // A large page is read by every reader at once, part by part, rather than by one
    // reader and the page helpers it wakes and waits for: a reader done with the parts
    // of one page goes on to the next page's, so the readers keep reading from one page
    // to the next without waiting to be woken.
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      auto read = std::make_shared<PartedRead>();
      read->id = wanted[k].first;
      read->dir = dir;
      read->names = wanted[k].second;
      read->render = shared;
      read->ahead = PageToRead(read->names, shared->first, shared->second);
      read->stride = PartStride(read->ahead.whole.size());
      read->left.store(kAheadReaders);
      auto finish = [this, ticket = *ticket](PartedRead& r) {
        if (r.abandoned.load()) {
          FinishAhead(r.id, Ticket{}, Ahead{});  // drops it, if it is still held
        } else {
          FinishAhead(r.id, ticket, std::move(r.ahead));
        }
      };
      std::size_t given = 0;
      for (; given < kAheadReaders; ++given) {
        auto st = background_.Go([this, read, finish](const pellix::Context& ctx) {
          PartedRead& r = *read;
          {
            std::shared_lock lock(mu_);
            if (std::none_of(aheads_.begin(), aheads_.end(), [&](const HeldAhead& a) { return a.id == r.id; })) {
              r.abandoned.store(true);  // dropped before its turn
            }
          }
          const std::size_t parts = r.ahead.whole.size();
          for (std::size_t at; !r.abandoned.load(std::memory_order_relaxed) &&
                               (at = r.next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            if (ctx.Done()) {
              r.abandoned.store(true);
              break;
            }
            const std::size_t part = at * r.stride % parts;
            const auto [begin, end] = PartRange(r.names.size(), parts, part);
            ReadPart(*r.dir, r.names, r.render->first, r.ahead, part, begin, end);
          }
          if (r.left.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(r);
        });
        if (!st) break;
      }
      if (given == 0) {
        // The readers are all busy: this page and the rest are read by their listings.
        unheld(k);
        return;
      }
      // The readers not given the page count as stopped.
      const std::size_t ungiven = kAheadReaders - given;
      if (ungiven > 0 && read->left.fetch_sub(ungiven, std::memory_order_acq_rel) == ungiven) finish(*read);
    }
    return;
  }
  for (std::size_t from = 0; from < wanted.size(); from += per_task) {
    std::vector<std::pair<std::uint64_t, AheadNames>> run(
        wanted.begin() + static_cast<std::ptrdiff_t>(from),
        wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), from + per_task)));
    auto st = background_.Go([this, dir, ticket = *ticket, run, shared](const pellix::Context& ctx) {
      for (const auto& [id, these] : run) {
        {
          std::shared_lock lock(mu_);
          if (std::none_of(aheads_.begin(), aheads_.end(), [&](const HeldAhead& a) { return a.id == id; })) {
            continue;  // dropped before its turn
          }
        }
        if (ctx.Done()) {
          FinishAhead(id, Ticket{}, Ahead{});
          continue;
        }
        FinishAhead(id, ticket, ReadPage(*dir, these, shared->first, shared->second, false));
      }
    });
    if (!st) {
      // The readers are all busy: these pages and the rest are read by their listings.
      unheld(from);
      return;
    }
  }
}

namespace {

// A page's buffers each thread keeps for its next listing: buffers of a page's size,
// taken anew for every listing, go to the allocator's shared arenas, for which the
// threads serving at once then queue. Only a small page's are kept.
constexpr std::size_t kKeptEntries = 64;
constexpr std::size_t kKeptText = 64 << 10;
struct PageBuffers {
  std::vector<Child> children;
  std::vector<std::string> texts;
  std::vector<std::optional<drives::FileInfo>> infos;
};
PageBuffers& Spares() {
  thread_local PageBuffers spares;
  return spares;
}
// Emptied, with the room a thread kept.
std::vector<Child> TakeChildren() {
  std::vector<Child> out = std::move(Spares().children);
  out.clear();
  return out;
}
std::vector<std::string> TakeTexts(std::size_t n) {
  std::vector<std::string> out = std::move(Spares().texts);
  out.resize(n);
  for (auto& t : out) t.clear();
  return out;
}
void KeepInfos(std::vector<std::optional<drives::FileInfo>>&& infos) {
  if (infos.capacity() > kKeptEntries || infos.capacity() <= Spares().infos.capacity()) return;
  infos.clear();
  Spares().infos = std::move(infos);
}
std::vector<std::optional<drives::FileInfo>> TakeInfos() {
  std::vector<std::optional<drives::FileInfo>> out = std::move(Spares().infos);
  out.clear();
  return out;
}

}  // namespace

void Recycle(Page&& page) {
  PageBuffers& spares = Spares();
  if (page.children.capacity() <= kKeptEntries && page.children.capacity() > spares.children.capacity()) {
    page.children.clear();
    spares.children = std::move(page.children);
  }
  if (page.texts.size() <= 4 && std::all_of(page.texts.begin(), page.texts.end(), [](const std::string& t) {
        return t.capacity() <= kKeptText;
      })) {
    spares.texts = std::move(page.texts);
  }
}

std::size_t PartsOf(std::size_t n) {
  constexpr std::size_t kPerPart = 16;
  return std::max<std::size_t>(1, std::min<std::size_t>(64, n / kPerPart));
}

void ForEachPart(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) {
  const std::size_t parts = PartsOf(n);
  if (parts <= 1) {
    if (n > 0) fn(0, 0, n);
    return;
  }
  const std::size_t stride = PartStride(parts);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> busy{0};  // helpers inside run()
  auto run = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      const std::size_t part = k * stride % parts;
      const auto [begin, end] = PartRange(n, parts, part);
      fn(part, begin, end);
    }
  };
  // A helper is worth its start (a wake-up of another thread) from about 48 entries on.
  const std::size_t want = std::min<std::size_t>({3, parts - 1, std::max<std::size_t>(1, n / 48)});
  pellix::executor::TaskGroup helpers(PageHelpers());
  for (std::size_t h = 0; h < want; ++h) {
    if (!helpers.Go([&](const pellix::Context&) {
          busy.fetch_add(1, std::memory_order_acq_rel);
          run();
          busy.fetch_sub(1, std::memory_order_acq_rel);
        })) {
      break;
    }
  }
  run();
  // Every part has been taken. Helpers still on one finish it within microseconds: they
  // are waited for without sleeping (a sleeping thread's wake-up costs more than a part),
  // for a bounded time; helpers still queued are then dropped, running ones finish.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (busy.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  helpers.Stop();
}

pellix::Result<Page> SelectChildren(const pellix::Context& ctx, const drives::Drive& drive,
                                    const drives::RootType& root, std::string_view path, const SelectOptions& opts) {
  // The folder is reached once; its entries are then read and stated through it. Only
  // when that fails does the slow way (from the drive's root each time) tell why.
  std::optional<drives::Folder> opened;
  // The held folder's check also tells whether the kept statuses' watch reported anything.
  drives::PathWatch::Companion companion;
  if (opts.statuses != nullptr) companion = opts.statuses->Companion();
  bool quiet = opts.statuses_quiet;
  if (opts.folder == nullptr) {
    PX_ASSIGN_OR_RETURN(auto got,
                        drives::Folder::Open(drive, root, path, opts.statuses != nullptr ? &companion : nullptr));
    opened.emplace(std::move(got));
    quiet = companion.quiet;
  }
  const drives::Folder& dir = opts.folder != nullptr ? *opts.folder : *opened;
  if (!dir.IsOpen()) {
    PX_ASSIGN_OR_RETURN(auto folder, drive.StatFile(root, path));
    if (!folder.is_dir) return pellix::Fail(kNotDirectory);
  }
  const bool needs = OrderNeedsAttributes(opts.order_by);
  const bool completes = needs && OrderNeedsCompletion(opts.order_by);
  const std::size_t limit = opts.limit < 1 ? static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                                           : static_cast<std::size_t>(opts.limit);
  const Compare compare = ParseOrder(opts.order_by);
  TopK top(compare, opts.after, limit);

  // The full status of an entry; nullopt when it vanished or turned into a link.
  auto stat = [&](const std::string& name, bool guest_name) -> pellix::Result<std::optional<drives::FileInfo>> {
    auto info = dir.Stat(name, guest_name);
    if (!info) {
      if (pellix::Is(info.error(), pellix::kNotFound)) return std::optional<drives::FileInfo>();
      return pellix::Fail(info.error());
    }
    if (info->is_symlink) return std::optional<drives::FileInfo>();
    return std::optional<drives::FileInfo>(std::move(*info));
  };
  auto complete = [&](std::vector<Child>& batch) {
    if (opts.complete && !batch.empty()) opts.complete(batch);
  };
  // The folder's kept statuses, trusted as of now.
  std::optional<Statuses::Ticket> ticket;
  std::optional<struct ::stat> self;
  // Taken once: statuses read after an earlier ticket are trusted as of that one.
  bool watched = false;
  auto watch = [&] {
    if (watched) return;
    watched = true;
    if (opts.statuses != nullptr && !root.is_trash && self) ticket = opts.statuses->Watch(dir.Descriptor(), *self, quiet);
  };
  // The kept light entries, each read again in full (or taken from the kept statuses)
  // and, with `render`, written in the same pass, part by part on the part's thread;
  // those that vanished are skipped.
  // The selection's own text for a whole first page chosen by names alone (see
  // Statuses::Written); empty where such a page may not be found without the folder.
  std::string select_key;
  if (opts.statuses != nullptr && opts.render && !opts.after && (!opts.filter || opts.filter_on_names) &&
      !root.is_trash && !needs && !HasPhotoKey(opts.order_by)) {
    select_key = opts.order_by;
    select_key += '\0';
    select_key += opts.filter ? opts.filter_key : std::string("\x01all");
    select_key += '\0';
    select_key += std::to_string(limit);
  }
  // `whole`: the page holds every entry the selection kept.
  auto fill = [&](Page& page, bool whole) -> pellix::Status {
    std::vector<Child>& children = page.children;
    struct Part {
      std::size_t begin = 0, kept = 0;
      std::optional<pellix::Error> failed;
      // Every entry's status may be kept as a written page's, the oldest read or kept then.
      bool trusted = true;
      std::chrono::steady_clock::time_point oldest = std::chrono::steady_clock::time_point::max();
    };
    std::vector<Part> parts(PartsOf(children.size()));
    if (opts.render) page.texts = TakeTexts(parts.size());
    // A small first page of a watched folder, written before for exactly these entries
    // and trusted still, is answered as it was written.
    const bool written =
        ticket && opts.render && !opts.after && children.size() <= opts.statuses->limits().written_entries;
    if (written) {
      const bool any_dir = std::any_of(children.begin(), children.end(), [](const Child& c) { return c.info.is_dir; });
      std::vector<char> was_dir;
      if (any_dir) {
        for (const Child& c : children) was_dir.push_back(c.info.is_dir ? 1 : 0);
      }
      if (opts.statuses->FindWritten(*ticket, children, opts.render_key, opts.render_state.get(), page.texts)) {
        if (any_dir) {
          for (std::size_t i = 0; i < children.size(); ++i) Retype(children[i], was_dir[i] != 0);
        }
        page.rendered = true;
        return pellix::Ok();
      }
    }
    // The page read ahead for exactly these entries, taken whole: parts whose entries
    // may all be trusted need no reading, nor writing when the text was written for
    // this listing's kind.
    std::optional<Statuses::Ahead> ahead;
    if (ticket) ahead = opts.statuses->TakeAhead(*ticket, children);
    const bool ahead_texts = ahead && opts.render && ahead->rendered && ahead->render_key == opts.render_key;
    auto ready = [&](std::size_t part) { return ahead && ahead->whole[part] != 0 && (ahead_texts || !opts.render); };
    auto run = [&](std::size_t part, std::size_t begin, std::size_t end) {
      Part& p = parts[part];
      p.begin = begin;
      if (ready(part)) {
        p.oldest = ahead->read_at;
        for (std::size_t i = begin; i < end; ++i) {
          const bool was_dir = children[i].info.is_dir;
          children[i].info = std::move(*ahead->infos[i]);
          Retype(children[i], was_dir);
        }
        p.kept = end - begin;
        if (opts.render) page.texts[part] = std::move(ahead->texts[part]);
        return;
      }
      // A part runs on a page helper, which would only log a throw: the throw fails the
      // page instead of leaving the part's entries out or half-written.
      try {
        std::vector<std::optional<drives::FileInfo>> kept = TakeInfos();
        struct Give {
          std::vector<std::optional<drives::FileInfo>>& kept;
          ~Give() { KeepInfos(std::move(kept)); }
        } give{kept};
        std::vector<std::size_t> read;  // where the statuses read here went
        if (ahead) {
          kept.resize(end - begin);
          for (std::size_t i = begin; i < end; ++i) kept[i - begin] = std::move(ahead->infos[i]);
        } else if (ticket) {
          std::vector<const std::string*> names;
          names.reserve(end - begin);
          for (std::size_t i = begin; i < end; ++i) names.push_back(&children[i].info.name);
          opts.statuses->Find(*ticket, names, kept, &p.oldest);
        }
        if (ahead) p.oldest = std::min(p.oldest, ahead->read_at);
        std::size_t to = begin;
        for (std::size_t i = begin; i < end; ++i) {
          Child& c = children[i];
          const bool was_dir = c.info.is_dir;
          if (ticket && kept[i - begin]) {
            c.info = std::move(*kept[i - begin]);
          } else {
            auto info = stat(c.info.name, true);
            if (!info) {
              p.failed = std::move(info).error();
              break;
            }
            if (!*info) {
              p.trusted = false;  // it vanished: the folder changed
              continue;
            }
            c.info = std::move(**info);
            p.trusted = p.trusted && TrustedStatus(c.info);
            if (ticket) {
              read.push_back(to);
              p.oldest = std::min(p.oldest, ticket->at);
            }
          }
          Retype(c, was_dir);
          if (to != i) children[to] = std::move(c);
          ++to;
        }
        p.kept = to - begin;
        if (ticket && !read.empty() && !p.failed) {
          std::vector<const drives::FileInfo*> infos;
          infos.reserve(read.size());
          for (std::size_t at : read) infos.push_back(&children[at].info);
          opts.statuses->Keep(*ticket, infos);
        }
        if (opts.render && !p.failed && p.kept > 0) {
          opts.render(std::span<const Child>(children.data() + begin, p.kept), page.texts[part]);
        }
      } catch (const std::exception& e) {
        p.failed = pellix::Error(pellix::Kind::kInternal, fmt::format("list entries failed: {}", e.what()));
      }
    };
    bool all_ready = true;
    for (std::size_t part = 0; part < parts.size() && all_ready; ++part) all_ready = ready(part);
    if (all_ready && !children.empty()) {
      // Nothing to read or write: no helper is woken for it.
      for (std::size_t part = 0; part < parts.size(); ++part) {
        const auto [begin, end] = PartRange(children.size(), parts.size(), part);
        run(part, begin, end);
      }
    } else {
      ForEachPart(children.size(), run);
    }
    // The first failure in the page's order ends the listing, as a read in turn would:
    // the parts before the failing one read all of theirs.
    for (Part& p : parts) {
      if (p.failed) return pellix::Fail(std::move(*p.failed));
    }
    std::size_t to = 0;
    for (const Part& p : parts) {
      for (std::size_t i = p.begin; i < p.begin + p.kept; ++i, ++to) {
        if (to != i) children[to] = std::move(children[i]);
      }
    }
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(to), children.end());
    page.rendered = static_cast<bool>(opts.render);
    if (written && !children.empty() &&
        std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.trusted; })) {
      Statuses::Written keep{.texts = page.texts,
                             .render_key = opts.render_key,
                             .render_state = opts.render_state,
                             .select_key = whole ? select_key : std::string()};
      keep.infos.reserve(children.size());
      keep.types.reserve(children.size());
      auto oldest = std::chrono::steady_clock::time_point::max();
      for (const Child& c : children) {
        keep.infos.push_back(c.info);
        keep.types.push_back(c.type);
      }
      for (const Part& p : parts) oldest = std::min(oldest, p.oldest);
      opts.statuses->KeepWritten(*ticket, std::move(keep), oldest);
    }
    return pellix::Ok();
  };

  // A walk in an order the folder's names decide may keep the sorted folder between pages.
  Snapshots* const snaps = !needs && !HasPhotoKey(opts.order_by) ? opts.snapshots : nullptr;
  std::string key;
  std::optional<Snapshots::Stamp> stamp;
  // The folder's own status, for the snapshot's stamp and the kept statuses' watch.
  const bool wants_self = dir.IsOpen() && (snaps != nullptr || (opts.statuses != nullptr && !root.is_trash && !needs));
  // A whole first page kept written is found by the folder's device and inode alone (its
  // watch, not its times, vouches for it): a held folder knows them without a call.
  bool identity_only = false;
  if (wants_self && !select_key.empty()) {
    if (auto id = dir.Identity()) {
      struct ::stat known {};
      known.st_dev = static_cast<dev_t>(id->first);
      known.st_ino = static_cast<ino_t>(id->second);
      self = known;
      identity_only = true;
    }
  }
  if (wants_self && !self) {
    if (auto got = dir.StatSelf()) self = *got;
  }
  // A whole first page written before under the same selection, while the folder reports
  // nothing, is the page: neither its names nor their statuses are looked for.
  if (!select_key.empty() && self) {
    watch();
    if (ticket) {
      Page page;
      page.children = TakeChildren();
      page.texts = TakeTexts(0);
      if (opts.statuses->FindWhole(*ticket, select_key, opts.render_key, opts.render_state.get(), page.children,
                                   page.texts)) {
        page.rendered = true;
        return page;
      }
      Recycle(std::move(page));
    }
  }
  // The times too from here on (the snapshot's stamp).
  if (identity_only) {
    self.reset();
    if (auto got = dir.StatSelf()) self = *got;
  }
  if (snaps != nullptr) {
    key = SnapshotKey(drive, root, path, opts);
    if (self) stamp = StampOf(*self);
  }
  auto page_of = [&](const std::shared_ptr<const Snapshots::Folder>& held) -> pellix::Result<Page> {
    const Snapshots::Folder& sorted = *held;
    auto it = sorted.entries.begin();
    if (opts.after) {
      const Child& after = *opts.after;
      if (ByNameOnly(opts.order_by)) {
        it = std::upper_bound(sorted.entries.begin(), sorted.entries.end(), after.info.name,
                              [](const std::string& a, const Snapshots::Entry& e) { return a < e.name; });
      } else {
        // One entry as the order compares it, filled anew for each step of the search.
        Child c;
        it = std::upper_bound(sorted.entries.begin(), sorted.entries.end(), after,
                              [&](const Child& a, const Snapshots::Entry& e) {
                                c.info.name = e.name;
                                c.info.is_dir = e.is_dir;
                                c.type = e.type;
                                return compare(a, c) < 0;
                              });
      }
    }
    const std::size_t left = static_cast<std::size_t>(sorted.entries.end() - it);
    const std::size_t take = std::min(left, limit);
    Page page;
    page.children = TakeChildren();
    page.children.resize(take);
    for (Child& c : page.children) {
      c.info.name = it->name;
      c.info.is_dir = it->is_dir;
      c.type = it->type;
      ++it;
    }
    std::optional<Child> chosen_last;
    if (!page.children.empty()) chosen_last = page.children.back();
    watch();
    PX_TRY(fill(page, take == left));
    page.more = take < left;
    if (page.more && ticket) {
      const std::size_t pages = std::max<std::size_t>(1, opts.ahead_pages);
      const std::size_t next = limit > (left - take) / pages ? left - take : limit * pages;
      page.ahead = AheadNames(held, static_cast<std::size_t>(it - sorted.entries.begin()), next);
      page.ticket = ticket;
    }
    if (page.more) page.last = page.children.empty() ? std::move(chosen_last) : page.children.back();
    return page;
  };
  // A later page, or a first one whose filter the folder's times follow, may use what an
  // earlier listing kept of the folder.
  const bool first_kept = !opts.filter || opts.filter_on_names;
  if (snaps != nullptr && stamp && (opts.after || first_kept)) {
    if (auto held = snaps->Find(opts.user, key, *stamp)) return page_of(held);
  }

  // Reading the folder: into a snapshot while it stays within what one user may keep,
  // else (and without snapshots) through the bounded selector.
  auto sorted = std::make_shared<Snapshots::Folder>();
  bool collecting = snaps != nullptr && stamp.has_value();
  const std::size_t collect_bytes = snaps != nullptr ? snaps->limits().user_bytes : 0;
  if (snaps != nullptr) snaps->CountRead();
  auto offer_light = [&](Child c) {
    if (!collecting) return top.Offer(std::move(c));
    Snapshots::Entry e{.name = std::move(c.info.name), .type = std::move(c.type), .is_dir = c.info.is_dir};
    sorted->bytes += EntryBytes(e);
    sorted->entries.push_back(std::move(e));
    if (sorted->bytes <= collect_bytes) return;
    collecting = false;
    for (auto& held : sorted->entries) {
      Child back;
      back.info.name = std::move(held.name);
      back.info.is_dir = held.is_dir;
      back.type = std::move(held.type);
      top.Offer(std::move(back));
    }
    sorted->entries = {};
    sorted->bytes = 0;
  };

  std::optional<pellix::Error> failed;
  std::vector<Child> batch;
  auto flush = [&] {
    complete(batch);
    for (Child& c : batch) top.Offer(std::move(c));
    batch.clear();
  };
  bool delivered = false;
  const osext::DirVisitor visit = [&](const osext::DirEntry& e) {
    delivered = true;
    if (e.type == DT_LNK) return true;
    Child c;
    c.info.name = e.name;
    c.info.is_dir = e.type == DT_DIR;
    std::optional<drives::FileInfo> full;
    if (e.type == DT_UNKNOWN || needs) {
      // No order compares guest upload names: they are read for the page only.
      auto got = stat(e.name, false);
      if (!got) {
        failed = got.error();
        return false;
      }
      if (!*got) return true;
      full = std::move(**got);
      c.info.is_dir = full->is_dir;
    }
    if (!c.info.is_dir) c.type = utils::FileNameToFileType(e.name);
    if (opts.filter && !opts.filter(c)) return true;
    if (!needs) {
      offer_light(std::move(c));
      return true;
    }
    c.info = std::move(*full);
    if (!completes) {
      top.Offer(std::move(c));
      return true;
    }
    batch.push_back(std::move(c));
    if (batch.size() >= kStatBatch) flush();
    return true;
  };
  auto st = dir.IsOpen() ? dir.ReadDir(ctx, visit) : pellix::Status(pellix::Ok());
  if (!dir.IsOpen() || (!st && !delivered && !failed)) st = drive.ReadDir(ctx, root, path, visit);
  if (failed) return pellix::Fail(*failed);
  if (!st) return pellix::Fail(st.error());
  flush();

  if (collecting) {
    auto less = [&](const Snapshots::Entry& a, const Snapshots::Entry& b) {
      // Names are unique within a folder, so the order is total.
      Child ca, cb;
      ca.info.name = a.name;
      ca.info.is_dir = a.is_dir;
      ca.type = a.type;
      cb.info.name = b.name;
      cb.info.is_dir = b.is_dir;
      cb.type = b.type;
      return compare(ca, cb) < 0;
    };
    if (opts.order_by == "name" || opts.order_by.empty()) {
      std::sort(sorted->entries.begin(), sorted->entries.end(),
                [](const Snapshots::Entry& a, const Snapshots::Entry& b) { return a.name < b.name; });
    } else {
      std::sort(sorted->entries.begin(), sorted->entries.end(), less);
    }
    sorted->stamp = *stamp;
    // Kept only when nothing changed in the folder while it was read, and only for a
    // walk that goes on past this page or a first page that may be listed from it again.
    auto after = dir.StatSelf();
    const bool unchanged = after && StampOf(*after) == *stamp;
    auto page = page_of(sorted);
    if (page && (page->more || first_kept) && unchanged) snaps->Keep(opts.user, key, sorted);
    return page;
  }

  Page page;
  page.more = top.Overflowed();
  page.children = top.Drain();
  if (needs) {
    for (Child& c : page.children) {
      if (c.info.is_dir) continue;
      auto got = stat(c.info.name, true);
      if (got && *got) c.info.attr_guest_upload_name = std::move((*got)->attr_guest_upload_name);
    }
    if (page.more && !page.children.empty()) page.last = page.children.back();
    return page;
  }
  // Entries that vanish before their statuses are read leave the page short, or empty:
  // the walk still goes on after the last one chosen.
  std::optional<Child> chosen_last;
  if (!page.children.empty()) chosen_last = page.children.back();
  watch();
  PX_TRY(fill(page, !page.more));
  if (page.more) page.last = page.children.empty() ? std::move(chosen_last) : page.children.back();
  return page;
}

}  // namespace tavix::listing
