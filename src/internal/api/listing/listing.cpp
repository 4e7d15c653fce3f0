#include "internal/api/listing/listing.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <limits>
#include <utility>

#include "drives.pb.h"
#include "internal/drives/folder.h"
#include "internal/utils/file_type.h"
#include "pellix/strconv/base64.h"

namespace tavix::listing {

namespace {

constexpr std::size_t kStatBatch = 4096;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
    std::string_view item = Trim(order_by.substr(0, comma));
    if (!item.empty()) {
      auto blank = item.find_first_of(" \t");
      Key k{std::string(Trim(item.substr(0, blank)))};
      if (blank != std::string_view::npos) k.desc = Lower(Trim(item.substr(blank))) == "desc";
      keys.push_back(std::move(k));
    }
    if (comma == std::string_view::npos) break;
    order_by.remove_prefix(comma + 1);
  }
  return keys;
}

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

pellix::Result<Page> SelectChildren(const pellix::Context& ctx, const drives::Drive& drive,
                                    const drives::RootType& root, std::string_view path, const SelectOptions& opts) {
  PX_ASSIGN_OR_RETURN(auto folder, drive.StatFile(root, path));
  if (!folder.is_dir) return pellix::Fail(kNotDirectory);
  const bool needs = OrderNeedsAttributes(opts.order_by);
  const std::size_t limit = opts.limit < 1 ? static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                                           : static_cast<std::size_t>(opts.limit);
  TopK top(ParseOrder(opts.order_by), opts.after, limit);

  // The full status of an entry; nullopt when it vanished or turned into a link.
  PX_ASSIGN_OR_RETURN(auto dir, drives::Folder::Open(drive, root, path));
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
    if (opts.complete) opts.complete(batch);
  };

  std::optional<pellix::Error> failed;
  std::vector<Child> batch;
  auto flush = [&] {
    complete(batch);
    for (Child& c : batch) top.Offer(std::move(c));
    batch.clear();
  };
  auto st = drive.ReadDir(ctx, root, path, [&](const osext::DirEntry& e) {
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
      top.Offer(std::move(c));
      return true;
    }
    c.info = std::move(*full);
    batch.push_back(std::move(c));
    if (batch.size() >= kStatBatch) flush();
    return true;
  });
  if (failed) return pellix::Fail(*failed);
  if (!st) return pellix::Fail(st.error());
  flush();

  Page page;
  page.more = top.Overflowed();
  page.children = top.Drain();
  if (needs) {
    for (Child& c : page.children) {
      if (c.info.is_dir) continue;
      auto got = stat(c.info.name, true);
      if (got && *got) c.info.attr_guest_upload_name = std::move((*got)->attr_guest_upload_name);
    }
  } else {
    std::vector<Child> kept;
    kept.reserve(page.children.size());
    for (Child& c : page.children) {
      auto got = stat(c.info.name, true);
      if (!got) return pellix::Fail(got.error());
      if (!*got) continue;
      c.info = std::move(**got);
      kept.push_back(std::move(c));
    }
    complete(kept);
    page.children = std::move(kept);
  }
  page.more = page.more && !page.children.empty();
  return page;
}

}  // namespace tavix::listing
