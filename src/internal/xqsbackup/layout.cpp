#include "internal/xqsbackup/layout.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/model/rfc3339.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

namespace json = boost::json;
using pellix::strconv::Quote;

// ---- keys ------------------------------------------------------------------------------

namespace {
std::string Id(const Uuid& id) { return tvorm::ToString(id); }
}  // namespace

std::string TaskPrefix(const Uuid& task) { return fmt::format("{}{}/", kTasksPrefix, Id(task)); }
std::string TaskConfigKey(const Uuid& task) { return TaskPrefix(task) + "task.json"; }
std::string SnapshotsPrefix(const Uuid& task) { return TaskPrefix(task) + "snapshots/"; }
std::string SnapshotDirPrefix(const Uuid& task, const Uuid& snapshot) {
  return SnapshotsPrefix(task) + Id(snapshot) + "/";
}
std::string SnapshotStateKey(const Uuid& task, const Uuid& snapshot) {
  return SnapshotDirPrefix(task, snapshot) + std::string(kStateFile);
}
std::string SnapshotManifestKey(const Uuid& task, const Uuid& snapshot) {
  return SnapshotDirPrefix(task, snapshot) + std::string(kManifestFile);
}
std::string SnapshotDrivesPrefix(const Uuid& task, const Uuid& snapshot) {
  return SnapshotDirPrefix(task, snapshot) + "drives/";
}
std::string SnapshotDriveKey(const Uuid& task, const Uuid& snapshot, const Uuid& drive) {
  return SnapshotDrivesPrefix(task, snapshot) + Id(drive) + ".json";
}
std::string SnapshotDriveReachKey(const Uuid& task, const Uuid& snapshot, const Uuid& drive) {
  return SnapshotDrivesPrefix(task, snapshot) + Id(drive) + ".reach";
}
std::string SnapshotsStalePrefix(const Uuid& task) { return TaskPrefix(task) + "snapshots-stale/"; }
std::string SnapshotStaleKey(const Uuid& task, const Uuid& snapshot) {
  return SnapshotsStalePrefix(task) + Id(snapshot) + ".json";
}
std::string TreesPrefix(const Uuid& task) { return TaskPrefix(task) + "trees/"; }
std::string BlobsPrefix(const Uuid& task) { return TaskPrefix(task) + "data/blobs/"; }

pellix::Result<std::string> TreeKey(std::string_view sha, const Uuid& task) {
  if (auto st = ValidateSha256Hex(sha); !st) return pellix::Fail(pellix::Wrap(st.error(), "tree key"));
  return TreesPrefix(task) + std::string(sha);
}

pellix::Result<std::string> BlobKey(std::string_view sha, const Uuid& task) {
  if (auto st = ValidateSha256Hex(sha); !st) return pellix::Fail(pellix::Wrap(st.error(), "blob key"));
  return BlobsPrefix(task) + std::string(sha);
}

std::string SnapshotCacheKey(const Uuid& task, const Uuid& snapshot) { return Id(task) + "/" + Id(snapshot); }
std::string ReachCacheKey(std::string_view reach_sha, const Uuid& task, const Uuid& snapshot) {
  return SnapshotCacheKey(task, snapshot) + "/" + std::string(reach_sha);
}

namespace {
std::optional<std::string> ShaSuffixOf(std::string_view key, const std::string& prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  if (!ValidateSha256Hex(key)) return std::nullopt;
  return std::string(key);
}
}  // namespace

std::optional<std::string> BlobKeyToSha(std::string_view key, const Uuid& task) {
  return ShaSuffixOf(key, BlobsPrefix(task));
}
std::optional<std::string> TreeKeyToSha(std::string_view key, const Uuid& task) {
  return ShaSuffixOf(key, TreesPrefix(task));
}

std::optional<Uuid> StaleKeyToSnapshotID(std::string_view key, const Uuid& task) {
  const std::string prefix = SnapshotsStalePrefix(task);
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  if (key.size() <= 5 || !key.ends_with(".json")) return std::nullopt;
  key.remove_suffix(5);
  auto id = tvorm::ParseUuid(key);
  if (!id) return std::nullopt;
  return *id;
}

pellix::Status AssertTaskKey(std::string_view key, const Uuid& task) {
  const std::string prefix = TaskPrefix(task);
  if (!key.starts_with(prefix)) {
    return pellix::Failf("xqsbackup: key {} does not begin with task prefix {}", Quote(key), Quote(prefix));
  }
  // Lexically clean: every element non-empty and neither "." nor "..".
  std::string_view rest = key;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") {
      return pellix::Failf("xqsbackup: key {} is not in canonical form", Quote(key));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pellix::Ok();
}

// ---- hashes ----------------------------------------------------------------------------

pellix::Status ValidateSha256Hex(std::string_view text) {
  if (text.size() != 64) {
    return pellix::Fail(pellix::Error(kErrInvalidSha256Hex,
                                      fmt::format("{}: expected 64 hex chars, got {}", kErrInvalidSha256Hex.text(),
                                                  text.size())));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return pellix::Fail(pellix::Error(kErrInvalidSha256Hex,
                                        fmt::format("{}: byte {} ({}) is not lowercase hex",
                                                    kErrInvalidSha256Hex.text(), i, Quote(std::string_view(&c, 1)))));
    }
  }
  return pellix::Ok();
}

pellix::Result<std::string> DecodeShaRef(std::string_view ref) {
  if (!ref.starts_with(kShaRefPrefix)) {
    return pellix::Fail(pellix::Error(
        kErrInvalidSha256Hex, fmt::format("{}: missing {} prefix", kErrInvalidSha256Hex.text(), Quote(kShaRefPrefix))));
  }
  ref.remove_prefix(kShaRefPrefix.size());
  if (auto st = ValidateSha256Hex(ref); !st) return pellix::Fail(st.error());
  return std::string(ref);
}

std::string ShaRef(std::string_view sha_hex) { return std::string(kShaRefPrefix) + std::string(sha_hex); }

std::string Sha256OfBytes(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return ShaHex(digest);
}

std::string ShaHex(const std::array<std::uint8_t, 32>& sha) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < sha.size(); ++i) {
    out[2 * i] = kHex[sha[i] >> 4];
    out[2 * i + 1] = kHex[sha[i] & 0xf];
  }
  return out;
}

pellix::Result<std::array<std::uint8_t, 32>> ShaBytes(std::string_view sha_hex) {
  if (auto st = ValidateSha256Hex(sha_hex); !st) return pellix::Fail(st.error());
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(sha_hex[2 * i]) << 4 | nibble(sha_hex[2 * i + 1]));
  }
  return out;
}

std::string EncodeBase64Std(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63], out += kAlphabet[v >> 12 & 63], out += kAlphabet[v >> 6 & 63],
        out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63], out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Bits below the last full byte must be zero, as strict decoders require.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ---- JSON encoding ---------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when the first byte does
// not begin one (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
  auto cb = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3f); };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(1)) {
    cp = (b0 & 0x1f) << 6 | cb(1);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && cont(1) && cont(2)) {
    cp = (b0 & 0x0f) << 12 | cb(1) << 6 | cb(2);
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    cp = (b0 & 0x07) << 18 | cb(1) << 12 | cb(2) << 6 | cb(3);
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceLength(text, cp);
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          out.append(text.data(), n);
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
}

namespace {

// One JSON object being written, members in call order.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  std::string& Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void Str(std::string_view name, std::string_view v) { AppendJsonString(Key(name), v); }
  void OptStr(std::string_view name, std::string_view v) {
    if (!v.empty()) Str(name, v);
  }
  template <typename I>
  void Int(std::string_view name, I v) {
    Key(name) += fmt::format("{}", v);
  }
  template <typename I>
  void OptInt(std::string_view name, I v) {
    if (v != 0) Int(name, v);
  }
  void Bool(std::string_view name, bool v) { Key(name) += v ? "true" : "false"; }
  void OptBool(std::string_view name, bool v) {
    if (v) Bool(name, v);
  }
  void UuidMember(std::string_view name, const Uuid& v) { Str(name, tvorm::ToString(v)); }
  void TimeMember(std::string_view name, Time t) {
    auto& o = Key(name);
    o += '"';
    model::AppendRFC3339(o, t);
    o += '"';
  }
  template <typename T, typename F>
  void List(std::string_view name, const std::vector<T>& items, F&& write_one) {
    auto& o = Key(name);
    o += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) o += ',';
      write_one(o, items[i]);
    }
    o += ']';
  }
  template <typename T, typename F>
  void OptList(std::string_view name, const std::vector<T>& items, F&& write_one) {
    if (!items.empty()) List(name, items, std::forward<F>(write_one));
  }
  template <typename T, typename F>
  void NullableList(std::string_view name, const std::optional<std::vector<T>>& items, F&& write_one) {
    if (!items) {
      Key(name) += "null";
      return;
    }
    List(name, *items, std::forward<F>(write_one));
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void WriteXattr(std::string& out, const Xattr& x) {
  Obj o(out);
  o.Str("name", x.name);
  o.Str("value_b64", x.value_b64);
}

void WriteNodeMeta(Obj& o, const NodeMeta& m) {
  o.Int("mode", m.mode);
  o.Int("uid", m.uid);
  o.Int("gid", m.gid);
  o.Int("mtime", m.mtime);
  o.OptInt("ctime", m.ctime);
  o.OptInt("btime", m.btime);
  o.OptList("xattrs", m.xattrs, WriteXattr);
  o.OptBool("xattrs_truncated", m.xattrs_truncated);
  o.OptInt("xattrs_truncated_count", m.xattrs_truncated_count);
}

void WriteTreeMeta(std::string& out, const TreeMeta& m) {
  Obj o(out);
  WriteNodeMeta(o, m);
  o.OptInt("size", m.size);
  o.OptInt("item_count", m.item_count);
}

void WriteTreeNode(std::string& out, const TreeNode& n) {
  Obj o(out);
  o.Str("name", n.name);
  o.Str("type", n.type);
  o.OptStr("subtree", n.subtree);
  o.OptInt("item_count", n.item_count);
  o.OptStr("content", n.content);
  o.OptInt("size", n.size);
  o.OptStr("target", n.target);
  WriteNodeMeta(o, n);
}

void WriteFailedItem(std::string& out, const FailedItem& f) {
  Obj o(out);
  o.Str("path", f.path);
  o.Str("error", f.error);
}

void WriteWarning(std::string& out, const SnapshotWarning& w) {
  Obj o(out);
  o.Str("kind", w.kind);
  o.UuidMember("drive_id", w.drive_id);
  o.OptStr("path", w.path);
  o.OptStr("error", w.error);
}

void WriteDriveEntry(std::string& out, const DriveEntry& e) {
  Obj o(out);
  o.UuidMember("drive_id", e.drive_id);
  o.Str("drive_name", e.drive_name);
  o.Str("drive_type", e.drive_type);
  o.UuidMember("owner_user_id", e.owner_user_id);
  o.Int("drive_root_uid", e.drive_root_uid);
  o.Int("drive_root_gid", e.drive_root_gid);
  o.OptStr("root_tree_id", e.root_tree_id);
  o.Str("status", e.status);
  o.Int("item_count", e.item_count);
  o.Int("total_size", e.total_size);
  o.Int("failed_count", e.failed_count);
  o.OptList("failed_sample", e.failed_sample, WriteFailedItem);
  o.OptStr("reach_sha256", e.reach_sha256);
}

void SortXattrs(std::vector<Xattr>& xattrs) {
  std::stable_sort(xattrs.begin(), xattrs.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
}

}  // namespace

void Tree::Canonicalize() {
  std::stable_sort(nodes.begin(), nodes.end(), [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
  SortXattrs(self.xattrs);
  for (auto& n : nodes) SortXattrs(n.xattrs);
}

std::string MarshalCanonical(Snapshot& s) {
  if (s.schema_version == 0) s.schema_version = kSchemaVersion;
  if (s.drives) {
    std::stable_sort(s.drives->begin(), s.drives->end(),
                     [](const DriveEntry& a, const DriveEntry& b) { return a.drive_id < b.drive_id; });
  }
  std::string out;
  {
    Obj o(out);
    o.Int("schema_version", s.schema_version);
    o.UuidMember("task_id", s.task_id);
    o.Str("task_name", s.task_name);
    o.Int("version_id", s.version_id);
    o.OptStr("schedule", s.schedule);
    o.Int("snapshot_limit", s.snapshot_limit);
    o.NullableList("drives", s.drives, WriteDriveEntry);
    o.Str("task_status", s.task_status);
    o.Int("item_count", s.item_count);
    o.Int("total_size", s.total_size);
    o.OptList("warnings", s.warnings, WriteWarning);
    o.TimeMember("created_at", s.created_at);
    o.TimeMember("completed_at", s.completed_at);
  }
  return out;
}

std::string MarshalCanonical(Tree& t) {
  if (t.schema_version == 0) t.schema_version = kSchemaVersion;
  t.Canonicalize();
  std::string out;
  {
    Obj o(out);
    o.Int("schema_version", t.schema_version);
    WriteTreeMeta(o.Key("self"), t.self);
    o.List("nodes", t.nodes, WriteTreeNode);
  }
  return out;
}

std::string MarshalCanonical(SnapshotState& s) {
  if (s.schema_version == 0) s.schema_version = kSchemaVersion;
  std::string out;
  {
    Obj o(out);
    o.Int("schema_version", s.schema_version);
    o.UuidMember("task_id", s.task_id);
    o.OptStr("task_name", s.task_name);
    o.Int("version_id", s.version_id);
    o.OptStr("schedule", s.schedule);
    o.Int("snapshot_limit", s.snapshot_limit);
    o.Str("status", s.status);
    o.TimeMember("created_at", s.created_at);
  }
  return out;
}

std::string Marshal(const TaskConfig& c) {
  std::string out;
  {
    Obj o(out);
    o.Int("schema_version", c.schema_version);
    o.Str("name", c.name);
    o.NullableList("source_dirs", c.source_dirs, [](std::string& s, const std::string& d) { AppendJsonString(s, d); });
    o.UuidMember("user_id", c.user_id);
    if (c.created_by) {
      Obj u(o.Key("created_by"));
      const auto& p = *c.created_by;
      u.OptStr("sso_id", p.sso_id);
      u.OptStr("username", p.username);
      u.OptStr("full_name", p.full_name);
      u.OptStr("first_name", p.first_name);
      u.OptStr("last_name", p.last_name);
      u.OptStr("email", p.email);
      u.OptStr("avatar", p.avatar);
      u.OptStr("status", p.status);
    }
    {
      Obj s(o.Key("schedule"));
      s.Int("interval", c.schedule.interval);
      s.Str("weekdays", c.schedule.weekdays);
      s.Str("monthdays", c.schedule.monthdays);
      s.Str("first_run_time", c.schedule.first_run_time);
      s.Str("last_run_time", c.schedule.last_run_time);
      s.Bool("enable", c.schedule.enable);
    }
  }
  return out;
}

std::string Marshal(const DriveEntry& e) {
  std::string out;
  WriteDriveEntry(out, e);
  return out;
}

std::string Marshal(const StaleMarker& m) {
  std::string out;
  {
    Obj o(out);
    o.TimeMember("marked_at", m.marked_at);
    o.Str("reason", m.reason);
    o.Str("source", m.source);
  }
  return out;
}

// ---- JSON parsing ----------------------------------------------------------------------

namespace {

// A member of the wrong type, a number out of range or a malformed UUID or time.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Bad(std::string_view name, std::string_view what) {
  throw DecodeError{fmt::format("member {}: {}", Quote(name), what)};
}

// RFC 3339 with a fraction of up to nine digits and "Z" or a numeric offset; the result
// is kept to the microsecond.
std::optional<Time> ParseTime(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (pos == start || digits > 9) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return Time{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se} + microseconds{micros} -
         minutes{offset_minutes};
}

// Reads the members of one JSON object; missing and null members keep their value.
class Reader {
 public:
  explicit Reader(const json::value& v, std::string_view what) {
    if (v.is_null()) return;
    if (!v.is_object()) Bad(what, "not an object");
    obj_ = &v.as_object();
  }

  const json::value* Get(std::string_view name) const {
    if (obj_ == nullptr) return nullptr;
    const auto* v = obj_->if_contains(name);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Str(std::string_view name, std::string& out) const {
    if (const auto* v = Get(name)) {
      if (!v->is_string()) Bad(name, "not a string");
      out = std::string(v->as_string());
    }
  }
  void Bool(std::string_view name, bool& out) const {
    if (const auto* v = Get(name)) {
      if (!v->is_bool()) Bad(name, "not a boolean");
      out = v->as_bool();
    }
  }
  template <typename I>
  void Int(std::string_view name, I& out) const {
    if (const auto* v = Get(name)) {
      if (v->is_int64()) {
        const std::int64_t n = v->as_int64();
        if (!std::in_range<I>(n)) Bad(name, "number out of range");
        out = static_cast<I>(n);
      } else if (v->is_uint64()) {
        const std::uint64_t n = v->as_uint64();
        if (!std::in_range<I>(n)) Bad(name, "number out of range");
        out = static_cast<I>(n);
      } else {
        Bad(name, "not an integer");
      }
    }
  }
  void UuidMember(std::string_view name, Uuid& out) const {
    if (const auto* v = Get(name)) {
      if (!v->is_string()) Bad(name, "not a string");
      auto id = tvorm::ParseUuid(std::string_view(v->as_string()));
      if (!id) Bad(name, "not a UUID");
      out = *id;
    }
  }
  void TimeMember(std::string_view name, Time& out) const {
    if (const auto* v = Get(name)) {
      if (!v->is_string()) Bad(name, "not a string");
      auto t = ParseTime(std::string_view(v->as_string()));
      if (!t) Bad(name, "not an RFC 3339 time");
      out = *t;
    }
  }
  template <typename T, typename F>
  void List(std::string_view name, std::vector<T>& out, F&& read_one) const {
    if (const auto* v = Get(name)) {
      if (!v->is_array()) Bad(name, "not a list");
      out.clear();
      out.reserve(v->as_array().size());
      for (const auto& item : v->as_array()) out.push_back(read_one(item));
    }
  }
  template <typename T, typename F>
  void NullableList(std::string_view name, std::optional<std::vector<T>>& out, F&& read_one) const {
    if (Get(name) == nullptr) return;
    out.emplace();
    List(name, *out, std::forward<F>(read_one));
  }

 private:
  const json::object* obj_ = nullptr;
};

Xattr ReadXattr(const json::value& v) {
  Reader r(v, "xattrs");
  Xattr x;
  r.Str("name", x.name);
  r.Str("value_b64", x.value_b64);
  return x;
}

void ReadNodeMeta(const Reader& r, NodeMeta& m) {
  r.Int("mode", m.mode);
  r.Int("uid", m.uid);
  r.Int("gid", m.gid);
  r.Int("mtime", m.mtime);
  r.Int("ctime", m.ctime);
  r.Int("btime", m.btime);
  r.List("xattrs", m.xattrs, ReadXattr);
  r.Bool("xattrs_truncated", m.xattrs_truncated);
  r.Int("xattrs_truncated_count", m.xattrs_truncated_count);
}

TreeNode ReadTreeNode(const json::value& v) {
  Reader r(v, "nodes");
  TreeNode n;
  r.Str("name", n.name);
  r.Str("type", n.type);
  r.Str("subtree", n.subtree);
  r.Int("item_count", n.item_count);
  r.Str("content", n.content);
  r.Int("size", n.size);
  r.Str("target", n.target);
  ReadNodeMeta(r, n);
  return n;
}

FailedItem ReadFailedItem(const json::value& v) {
  Reader r(v, "failed_sample");
  FailedItem f;
  r.Str("path", f.path);
  r.Str("error", f.error);
  return f;
}

SnapshotWarning ReadWarning(const json::value& v) {
  Reader r(v, "warnings");
  SnapshotWarning w;
  r.Str("kind", w.kind);
  r.UuidMember("drive_id", w.drive_id);
  r.Str("path", w.path);
  r.Str("error", w.error);
  return w;
}

DriveEntry ReadDriveEntry(const json::value& v) {
  Reader r(v, "drives");
  DriveEntry e;
  r.UuidMember("drive_id", e.drive_id);
  r.Str("drive_name", e.drive_name);
  r.Str("drive_type", e.drive_type);
  r.UuidMember("owner_user_id", e.owner_user_id);
  r.Int("drive_root_uid", e.drive_root_uid);
  r.Int("drive_root_gid", e.drive_root_gid);
  r.Str("root_tree_id", e.root_tree_id);
  r.Str("status", e.status);
  r.Int("item_count", e.item_count);
  r.Int("total_size", e.total_size);
  r.Int("failed_count", e.failed_count);
  r.List("failed_sample", e.failed_sample, ReadFailedItem);
  r.Str("reach_sha256", e.reach_sha256);
  return e;
}

// Parses `bytes` as one JSON value and decodes it with `decode`; failures are
// "<prefix>: <why>".
template <typename T, typename F>
pellix::Result<T> Decode(std::string_view bytes, std::string_view prefix, F&& decode) {
  boost::system::error_code ec;
  const json::value v = pellix::jsonlimit::Parse(bytes, ec);
  if (ec) return pellix::Failf("{}: {}", prefix, ec.message());
  try {
    if (!v.is_object()) Bad("(document)", "not an object");
    return decode(v);
  } catch (const DecodeError& e) {
    return pellix::Failf("{}: {}", prefix, e.message);
  }
}

pellix::Status CheckVersion(int version, std::string_view what) {
  if (version != kSchemaVersion) {
    return pellix::Failf("xqsbackup: unsupported {} schema_version {} (this build supports {})", what, version,
                         kSchemaVersion);
  }
  return pellix::Ok();
}

}  // namespace

pellix::Result<Snapshot> ParseSnapshot(std::string_view bytes) {
  auto s = Decode<Snapshot>(bytes, "xqsbackup: parse snapshot", [](const json::value& v) {
    Reader r(v, "");
    Snapshot s;
    s.schema_version = 0;
    r.Int("schema_version", s.schema_version);
    r.UuidMember("task_id", s.task_id);
    r.Str("task_name", s.task_name);
    r.Int("version_id", s.version_id);
    r.Str("schedule", s.schedule);
    r.Int("snapshot_limit", s.snapshot_limit);
    r.NullableList("drives", s.drives, ReadDriveEntry);
    r.Str("task_status", s.task_status);
    r.Int("item_count", s.item_count);
    r.Int("total_size", s.total_size);
    r.List("warnings", s.warnings, ReadWarning);
    r.TimeMember("created_at", s.created_at);
    r.TimeMember("completed_at", s.completed_at);
    return s;
  });
  if (!s) return s;
  if (auto st = CheckVersion(s->schema_version, "snapshot"); !st) return pellix::Fail(st.error());
  return s;
}

pellix::Result<SnapshotState> ParseSnapshotState(std::string_view bytes) {
  auto s = Decode<SnapshotState>(bytes, "xqsbackup: parse snapshot state", [](const json::value& v) {
    Reader r(v, "");
    SnapshotState s;
    s.schema_version = 0;
    s.status.clear();
    r.Int("schema_version", s.schema_version);
    r.UuidMember("task_id", s.task_id);
    r.Str("task_name", s.task_name);
    r.Int("version_id", s.version_id);
    r.Str("schedule", s.schedule);
    r.Int("snapshot_limit", s.snapshot_limit);
    r.Str("status", s.status);
    r.TimeMember("created_at", s.created_at);
    return s;
  });
  if (!s) return s;
  if (auto st = CheckVersion(s->schema_version, "snapshot state"); !st) return pellix::Fail(st.error());
  return s;
}

pellix::Result<Tree> ParseTree(std::string_view bytes) {
  auto t = Decode<Tree>(bytes, "xqsbackup: parse tree", [](const json::value& v) {
    Reader r(v, "");
    Tree t;
    t.schema_version = 0;
    r.Int("schema_version", t.schema_version);
    if (const auto* self = r.Get("self")) {
      Reader sr(*self, "self");
      ReadNodeMeta(sr, t.self);
      sr.Int("size", t.self.size);
      sr.Int("item_count", t.self.item_count);
    }
    r.List("nodes", t.nodes, ReadTreeNode);
    return t;
  });
  if (!t) return t;
  if (auto st = CheckVersion(t->schema_version, "tree"); !st) return pellix::Fail(st.error());
  return t;
}

pellix::Result<DriveEntry> ParseDriveEntry(std::string_view bytes) {
  return Decode<DriveEntry>(bytes, "xqsbackup: parse drive entry", ReadDriveEntry);
}

pellix::Result<TaskConfig> ParseTaskConfig(std::string_view bytes) {
  return Decode<TaskConfig>(bytes, "xqsbackup: parse task config", [](const json::value& v) {
    Reader r(v, "");
    TaskConfig c;
    c.schema_version = 0;
    r.Int("schema_version", c.schema_version);
    r.Str("name", c.name);
    r.NullableList("source_dirs", c.source_dirs, [](const json::value& d) {
      if (!d.is_string()) Bad("source_dirs", "not a list of strings");
      return std::string(d.as_string());
    });
    r.UuidMember("user_id", c.user_id);
    if (const auto* u = r.Get("created_by")) {
      Reader ur(*u, "created_by");
      auto& p = c.created_by.emplace();
      ur.Str("sso_id", p.sso_id);
      ur.Str("username", p.username);
      ur.Str("full_name", p.full_name);
      ur.Str("first_name", p.first_name);
      ur.Str("last_name", p.last_name);
      ur.Str("email", p.email);
      ur.Str("avatar", p.avatar);
      ur.Str("status", p.status);
    }
    if (const auto* s = r.Get("schedule")) {
      Reader sr(*s, "schedule");
      sr.Int("interval", c.schedule.interval);
      sr.Str("weekdays", c.schedule.weekdays);
      sr.Str("monthdays", c.schedule.monthdays);
      sr.Str("first_run_time", c.schedule.first_run_time);
      sr.Str("last_run_time", c.schedule.last_run_time);
      sr.Bool("enable", c.schedule.enable);
    }
    return c;
  });
}

// ---- reach list ------------------------------------------------------------------------

namespace {
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
}  // namespace

pellix::Status EncodeReach(const ByteSink& sink, std::vector<ReachEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ReachEntry& a, const ReachEntry& b) { return a.Less(b); });
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return pellix::Failf("xqsbackup: reach: new zstd writer: {}", "out of memory");
  std::string outbuf(ZSTD_CStreamOutSize(), '\0');
  // Feeds `in` through the compressor; with `end` set the frame is finished too.
  auto pump = [&](std::string_view in, ZSTD_EndDirective mode) -> pellix::Result<std::size_t> {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
      remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(remaining)) return pellix::Fail(pellix::Error(ZSTD_getErrorName(remaining)));
      if (output.pos > 0) {
        if (auto st = sink(std::string_view(outbuf.data(), output.pos)); !st) return pellix::Fail(st.error());
      }
    } while (mode == ZSTD_e_end ? remaining != 0 : input.pos < input.size);
    return remaining;
  };
  std::string chunk;
  chunk.reserve(kReachRecordSize * 1024);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    chunk += static_cast<char>(entries[i].type);
    chunk.append(reinterpret_cast<const char*>(entries[i].sha.data()), entries[i].sha.size());
    if (chunk.size() >= kReachRecordSize * 1024 || i + 1 == entries.size()) {
      if (auto r = pump(chunk, ZSTD_e_continue); !r) {
        return pellix::Fail(pellix::Wrap(r.error(), "xqsbackup: reach: write entry"));
      }
      chunk.clear();
    }
  }
  if (auto r = pump({}, ZSTD_e_end); !r) return pellix::Fail(pellix::Wrap(r.error(), "xqsbackup: reach: close zstd"));
  return pellix::Ok();
}

pellix::Result<std::string> EncodeReach(std::vector<ReachEntry>& entries) {
  std::string out;
  if (auto st = EncodeReach(
          [&out](std::string_view piece) {
            out += piece;
            return pellix::Ok();
          },
          entries);
      !st) {
    return pellix::Fail(st.error());
  }
  return out;
}

pellix::Result<std::vector<ReachEntry>> DecodeReach(std::string_view body, std::size_t max_entries) {
  std::vector<ReachEntry> out;
  if (body.empty()) return out;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return pellix::Failf("xqsbackup: reach: new zstd reader: {}", "out of memory");
  std::string outbuf(ZSTD_DStreamOutSize(), '\0');
  std::array<std::uint8_t, kReachRecordSize> record{};
  std::size_t filled = 0;
  ZSTD_inBuffer input{body.data(), body.size(), 0};
  std::size_t remaining = 0;
  while (true) {
    ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
    remaining = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(remaining)) return pellix::Failf("xqsbackup: reach: read entry: {}", ZSTD_getErrorName(remaining));
    for (std::size_t i = 0; i < output.pos; ++i) {
      record[filled++] = static_cast<std::uint8_t>(outbuf[i]);
      if (filled == kReachRecordSize) {
        if (out.size() >= max_entries) return pellix::Failf("xqsbackup: reach: more than {} entries", max_entries);
        ReachEntry& e = out.emplace_back();
        e.type = static_cast<ReachEntryType>(record[0]);
        std::copy(record.begin() + 1, record.end(), e.sha.begin());
        filled = 0;
      }
    }
    if (input.pos == input.size && output.pos < output.size) break;
  }
  if (remaining != 0) return pellix::Failf("xqsbackup: reach: read entry: {}", "unexpected EOF");
  if (filled != 0) {
    return pellix::Failf("xqsbackup: reach: truncated final entry ({}/{} bytes)", filled, kReachRecordSize);
  }
  return out;
}

}  // namespace tavix::xqsbackup
