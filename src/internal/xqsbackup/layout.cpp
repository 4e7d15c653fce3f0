/*
 * Defines how a backup is laid out in the object store: object keys under a task's prefix, SHA-256
 * helpers, JSON records and the compressed reach list. One Describe template per record names its
 * members, and both JsonWriter and JsonReader walk it, so the two directions agree on names.
 * Writing goes through Encode, after sorting where a record has a canonical order; parsing goes
 * through Decode, which turns the reader's DecodeError into a failed result. Reach entries are
 * sorted, packed into fixed-size records and streamed through zstd, and ReachDecoder reverses that
 * piece by piece.
 */
#include "internal/xqsbackup/layout.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <concepts>
#include <type_traits>
#include <memory>
#include <new>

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

// The store keys of a task all extend this prefix, and the functions that parse or check keys
// match against it. The closing slash belongs to it, so that a match ends at a whole path element.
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
// Lies beside the drive's ".json" under the same prefix, so a listing of SnapshotDrivesPrefix
// returns both kinds and the suffix tells them apart.
std::string SnapshotDriveReachKey(const Uuid& task, const Uuid& snapshot, const Uuid& drive) {
  return SnapshotDrivesPrefix(task, snapshot) + Id(drive) + ".reach";
}
// A sibling of "snapshots/", not a child: the slash that ends SnapshotsPrefix keeps the markers
// out of a listing of snapshots.
std::string SnapshotsStalePrefix(const Uuid& task) { return TaskPrefix(task) + "snapshots-stale/"; }
std::string SnapshotStaleKey(const Uuid& task, const Uuid& snapshot) {
  return SnapshotsStalePrefix(task) + Id(snapshot) + ".json";
}
std::string TreesPrefix(const Uuid& task) { return TaskPrefix(task) + "trees/"; }
std::string BlobsPrefix(const Uuid& task) { return TaskPrefix(task) + "data/blobs/"; }

pellix::Result<std::string> TreeKey(std::string_view sha, const Uuid& task) {
  // Checked before the key is built, so text with slashes or dots cannot become part of a key.
  if (auto st = ValidateSha256Hex(sha); !st) return pellix::Fail(pellix::Wrap(st.error(), "tree key"));
  return TreesPrefix(task) + std::string(sha);
}

pellix::Result<std::string> BlobKey(std::string_view sha, const Uuid& task) {
  if (auto st = ValidateSha256Hex(sha); !st) return pellix::Fail(pellix::Wrap(st.error(), "blob key"));
  return BlobsPrefix(task) + std::string(sha);
}

std::string SnapshotCacheKey(const Uuid& task, const Uuid& snapshot) { return Id(task) + "/" + Id(snapshot); }
// With the digest in the key, a reach list with other content gets an entry of its own instead of
// hitting the old one.
std::string ReachCacheKey(std::string_view reach_sha, const Uuid& task, const Uuid& snapshot) {
  return SnapshotCacheKey(task, snapshot) + "/" + std::string(reach_sha);
}

namespace {
// The inverse of TreeKey and BlobKey. What follows the prefix must be exactly a digest, so deeper
// keys, suffixed names and the bare prefix all give nullopt; listings can be filtered with it.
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
  // Five is the length of ".json"; a name that is nothing but the suffix holds no id.
  if (key.size() <= 5 || !key.ends_with(".json")) return std::nullopt;
  key.remove_suffix(5);
  auto id = tvorm::ParseUuid(key);
  if (!id) return std::nullopt;
  return *id;
}

// The prefix test alone is not enough: the prefix followed by "../x" starts correctly but points
// elsewhere once dots are resolved, so each element is looked at too. A key that ends in "/" has
// an empty last element and is refused, hence the prefixes built above do not pass.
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
    // Upper case is refused, not folded: a digest has one spelling and therefore one key, and
    // ShaHex writes the same lower-case form.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return pellix::Fail(pellix::Error(kErrInvalidSha256Hex,
                                        fmt::format("{}: byte {} ({}) is not lowercase hex",
                                                    kErrInvalidSha256Hex.text(), i, Quote(std::string_view(&c, 1)))));
    }
  }
  return pellix::Ok();
}

// Returns the bare digest, ready for TreeKey or BlobKey. Good hex without the prefix still fails,
// so a reference and a plain digest cannot be mixed up.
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
  // The high nibble comes first: byte 0xa7 gives index 10, "a", then index 7, "7".
  for (std::size_t i = 0; i < sha.size(); ++i) {
    out[2 * i] = kHex[sha[i] >> 4];
    out[2 * i + 1] = kHex[sha[i] & 0xf];
  }
  return out;
}

// Owns the OpenSSL digest context; the type is opaque, so it needs EVP_MD_CTX_free and cannot be
// deleted in the ordinary way.
struct Sha256Stream::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  // Failing here lets the other methods use md without a check.
  if (!impl_->md) throw std::bad_alloc();
  Reset();
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Reset() { EVP_DigestInit_ex(impl_->md.get(), EVP_sha256(), nullptr); }

void Sha256Stream::Update(std::string_view bytes) { EVP_DigestUpdate(impl_->md.get(), bytes.data(), bytes.size()); }

// Finishing the digest ends the computation: call Reset before feeding more bytes or asking for
// another digest.
std::string Sha256Stream::HexDigest() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md.get(), digest.data(), &len);
  return ShaHex(digest);
}

pellix::Error BlobHashMismatch(std::string_view key, std::string_view want_sha, std::string_view got_sha) {
  return pellix::Error(kErrBlobIntegrity,
                       fmt::format("{}: {} expected={} actual={}", kErrBlobIntegrity.text(), key, want_sha, got_sha));
}

pellix::Result<std::array<std::uint8_t, 32>> ShaBytes(std::string_view sha_hex) {
  if (auto st = ValidateSha256Hex(sha_hex); !st) return pellix::Fail(st.error());
  std::array<std::uint8_t, 32> out{};
  // In ASCII the digits sort before the letters, so one comparison separates them. It gives
  // meaningful values for lower-case hex only, which the validation above ensures.
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "7f" gives 7 << 4 | 15 = 127.
    out[i] = static_cast<std::uint8_t>(nibble(sha_hex[2 * i]) << 4 | nibble(sha_hex[2 * i + 1]));
  }
  return out;
}

std::string EncodeBase64Std(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to an unsigned byte must come first; a negative char would spread its sign bits
    // over the other two bytes.
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63], out += kAlphabet[v >> 12 & 63], out += kAlphabet[v >> 6 & 63],
        out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "M" (0x4d) gives indexes 19 and 16 and becomes "TQ=="; with
  // two bytes a third character is written, so "Ma" becomes "TWE=".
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
  // Padding is required, so unpadded text fails here. Empty text passes and decodes to an empty
  // string.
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
      // "=" counts as padding only in the last two places of the last group; elsewhere it reaches
      // value(), which has no entry for it, and the text is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // "TQ==" gives 19 << 18 | 16 << 12 = 0x4d0000, whose low 16 bits are zero. "TR==" gives
    // 0x4d1000 and fails below, so each byte string has one accepted text.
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
  // The caller must pass at least one byte; cp is meaningful only when the result is not 0.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Also checks the bounds, so cb may read a byte only after cont has accepted it.
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
  auto cb = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3f); };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // 0xc0 and 0xc1 are left out because they could only start overlong forms. The bytes c3 a9 give
  // 3 << 6 | 0x29 = 0xe9.
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(1)) {
    cp = (b0 & 0x1f) << 6 | cb(1);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && cont(1) && cont(2)) {
    cp = (b0 & 0x0f) << 12 | cb(1) << 6 | cb(2);
    // The lead byte alone does not rule out overlong forms: e0 80 af would yield 0x2f, a plain
    // "/", and is refused because three bytes must encode at least 0x800.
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

// Appends the quoted text to out. The choice of escapes is part of the stored form: changing one
// changes the bytes of records that contain that character, and any digest taken over them.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceLength(text, cp);
    // Just one byte is dropped before trying again, so a broken sequence gives one replacement per
    // bad byte and the valid text after it survives. A lone "e2 82" becomes two replacements.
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

// ---- one description of every record, read and written ---------------------------------
//
// Describe(v, record) names each member in the order it is written, with its kind: Str,
// Int, Bool (always written), OptStr, OptInt, OptBool (left out when empty), UuidMember,
// TimeMember, List (always written), OptList (left out when empty), NullableList (null
// when absent), Record and OptRecord. The writer and the reader are the two visitors.

template <class R, class T>
concept Rec = std::same_as<std::remove_const_t<R>, T>;

// R is the const record when writing and the mutable one when reading; the constraint admits both,
// so one body serves both visitors.
template <class V, class R>
  requires Rec<R, Xattr>
void Describe(V& v, R& x) {
  v.Str("name", x.name);
  v.Str("value_b64", x.value_b64);
}

// Adds the members flat into the enclosing object instead of nesting them, which is why it takes
// the larger record types as well. A member name added here must not collide with one of TreeMeta
// or TreeNode.
template <class V, class R>
  requires(Rec<R, NodeMeta> || Rec<R, TreeMeta> || Rec<R, TreeNode>)
void DescribeNodeMeta(V& v, R& m) {
  v.Int("mode", m.mode);
  v.Int("uid", m.uid);
  v.Int("gid", m.gid);
  v.Int("mtime", m.mtime);
  // Zero is left out from here on, so a time of exactly 0 and an unknown one look the same after a
  // round trip.
  v.OptInt("ctime", m.ctime);
  v.OptInt("btime", m.btime);
  v.OptList("xattrs", m.xattrs);
  v.OptBool("xattrs_truncated", m.xattrs_truncated);
  v.OptInt("xattrs_truncated_count", m.xattrs_truncated_count);
}

template <class V, class R>
  requires Rec<R, TreeMeta>
void Describe(V& v, R& m) {
  DescribeNodeMeta(v, m);
  v.OptInt("size", m.size);
  v.OptInt("item_count", m.item_count);
}

template <class V, class R>
  requires Rec<R, TreeNode>
void Describe(V& v, R& n) {
  v.Str("name", n.name);
  v.Str("type", n.type);
  v.OptStr("subtree", n.subtree);
  v.OptInt("item_count", n.item_count);
  v.OptStr("content", n.content);
  v.OptInt("size", n.size);
  v.OptStr("target", n.target);
  // Comes last for a node but first for TreeMeta. The reader does not care, yet moving the call
  // would change the bytes written for every node.
  DescribeNodeMeta(v, n);
}

template <class V, class R>
  requires Rec<R, Tree>
void Describe(V& v, R& t) {
  v.Int("schema_version", t.schema_version);
  v.Record("self", t.self);
  v.List("nodes", t.nodes);
}

template <class V, class R>
  requires Rec<R, FailedItem>
void Describe(V& v, R& f) {
  v.Str("path", f.path);
  v.Str("error", f.error);
}

template <class V, class R>
  requires Rec<R, SnapshotWarning>
void Describe(V& v, R& w) {
  v.Str("kind", w.kind);
  v.UuidMember("drive_id", w.drive_id);
  v.OptStr("path", w.path);
  v.OptStr("error", w.error);
}

template <class V, class R>
  requires Rec<R, DriveEntry>
void Describe(V& v, R& e) {
  v.UuidMember("drive_id", e.drive_id);
  v.Str("drive_name", e.drive_name);
  v.Str("drive_type", e.drive_type);
  v.UuidMember("owner_user_id", e.owner_user_id);
  v.Int("drive_root_uid", e.drive_root_uid);
  v.Int("drive_root_gid", e.drive_root_gid);
  // Left out when empty, so a drive entry can be stored without a tree; readers find an empty
  // string then.
  v.OptStr("root_tree_id", e.root_tree_id);
  v.Str("status", e.status);
  v.Int("item_count", e.item_count);
  v.Int("total_size", e.total_size);
  v.Int("failed_count", e.failed_count);
  v.OptList("failed_sample", e.failed_sample);
  v.OptStr("reach_sha256", e.reach_sha256);
}

template <class V, class R>
  requires Rec<R, Snapshot>
void Describe(V& v, R& s) {
  v.Int("schema_version", s.schema_version);
  v.UuidMember("task_id", s.task_id);
  v.Str("task_name", s.task_name);
  v.Int("version_id", s.version_id);
  v.OptStr("schedule", s.schedule);
  v.Int("snapshot_limit", s.snapshot_limit);
  // Unlike the other lists, this one separates null (no list) from [] (a list with no drives), and
  // the difference survives a round trip.
  v.NullableList("drives", s.drives);
  v.Str("task_status", s.task_status);
  v.Int("item_count", s.item_count);
  v.Int("total_size", s.total_size);
  v.OptList("warnings", s.warnings);
  v.TimeMember("created_at", s.created_at);
  v.TimeMember("completed_at", s.completed_at);
}

template <class V, class R>
  requires Rec<R, SnapshotState>
void Describe(V& v, R& s) {
  v.Int("schema_version", s.schema_version);
  v.UuidMember("task_id", s.task_id);
  // Left out when empty here, while Snapshot writes the name even then.
  v.OptStr("task_name", s.task_name);
  v.Int("version_id", s.version_id);
  v.OptStr("schedule", s.schedule);
  v.Int("snapshot_limit", s.snapshot_limit);
  v.Str("status", s.status);
  v.TimeMember("created_at", s.created_at);
}

template <class V, class R>
  requires Rec<R, StaleMarker>
void Describe(V& v, R& m) {
  v.TimeMember("marked_at", m.marked_at);
  v.Str("reason", m.reason);
  v.Str("source", m.source);
}

template <class V, class R>
  requires Rec<R, TaskConfigUser>
void Describe(V& v, R& p) {
  v.OptStr("sso_id", p.sso_id);
  v.OptStr("username", p.username);
  v.OptStr("full_name", p.full_name);
  v.OptStr("first_name", p.first_name);
  v.OptStr("last_name", p.last_name);
  v.OptStr("email", p.email);
  v.OptStr("avatar", p.avatar);
  v.OptStr("status", p.status);
}

template <class V, class R>
  requires Rec<R, TaskConfigSchedule>
void Describe(V& v, R& s) {
  v.Int("interval", s.interval);
  v.Str("weekdays", s.weekdays);
  v.Str("monthdays", s.monthdays);
  v.Str("first_run_time", s.first_run_time);
  v.Str("last_run_time", s.last_run_time);
  v.Bool("enable", s.enable);
}

template <class V, class R>
  requires Rec<R, TaskConfig>
void Describe(V& v, R& c) {
  v.Int("schema_version", c.schema_version);
  v.Str("name", c.name);
  v.NullableList("source_dirs", c.source_dirs);
  v.UuidMember("user_id", c.user_id);
  // An absent creator leaves no member at all, not a null; the reader accepts either.
  v.OptRecord("created_by", c.created_by);
  v.Record("schedule", c.schedule);
}

// ---- writing ----------------------------------------------------------------------------

// Writes one JSON object, members in call order.
class JsonWriter {
 public:
  // The object opens with construction and closes with destruction, so the output is complete JSON
  // only after the writer has gone out of scope.
  explicit JsonWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonWriter() { out_ += '}'; }
  // A copy would add a second closing brace to the same buffer.
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void Str(std::string_view name, const std::string& v) { AppendJsonString(Key(name), v); }
  void OptStr(std::string_view name, const std::string& v) {
    if (!v.empty()) Str(name, v);
  }
  template <typename I>
  void Int(std::string_view name, I v) {
    Key(name) += fmt::format("{}", v);
  }
  template <typename I>
  void OptInt(std::string_view name, I v) {
    // Suits only numbers for which zero and absent mean the same; where a stored 0 matters, use
    // Int.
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
  template <typename T>
  void Record(std::string_view name, const T& sub) {
    // The nested writer appends to the same buffer and closes its brace before the next member is
    // begun.
    Write(Key(name), sub);
  }
  template <typename T>
  void OptRecord(std::string_view name, const std::optional<T>& sub) {
    if (sub) Record(name, *sub);
  }
  template <typename T>
  void List(std::string_view name, const std::vector<T>& items) {
    auto& o = Key(name);
    o += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) o += ',';
      if constexpr (std::is_same_v<T, std::string>) {
        AppendJsonString(o, items[i]);
      } else {
        Write(o, items[i]);
      }
    }
    o += ']';
  }
  template <typename T>
  void OptList(std::string_view name, const std::vector<T>& items) {
    if (!items.empty()) List(name, items);
  }
  template <typename T>
  void NullableList(std::string_view name, const std::optional<std::vector<T>>& items) {
    if (items) {
      List(name, *items);
    } else {
      Key(name) += "null";
    }
  }

  // Starts every record, nested or not. The writer lives in this function alone, so the closing
  // brace is in place when it returns and Encode can hand out the text.
  template <typename T>
  static void Write(std::string& out, const T& record) {
    JsonWriter w(out);
    Describe(w, record);
  }

 private:
  // Writes the comma, name and colon, and returns the buffer standing where the value belongs;
  // exactly one value must follow before the next call. The name is not escaped, so it has to be a
  // plain literal without quotes or backslashes.
  std::string& Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

template <typename T>
std::string Encode(const T& record) {
  std::string out;
  JsonWriter::Write(out, record);
  return out;
}

void SortXattrs(std::vector<Xattr>& xattrs) {
  // Names compare byte by byte, independent of locale, so the order is the same on every machine.
  // Equal names keep the order they came in.
  std::stable_sort(xattrs.begin(), xattrs.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
}

}  // namespace

// Puts the nodes and all xattr lists in name order, so trees that differ only in the order in
// which entries were collected encode to the same bytes.
void Tree::Canonicalize() {
  std::stable_sort(nodes.begin(), nodes.end(), [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
  SortXattrs(self.xattrs);
  for (auto& n : nodes) SortXattrs(n.xattrs);
}

// Changes its argument: a zero version becomes the current one and the drives are put in id order.
// The caller therefore holds the record in the state that was written.
std::string MarshalCanonical(Snapshot& s) {
  if (s.schema_version == 0) s.schema_version = kSchemaVersion;
  if (s.drives) {
    std::stable_sort(s.drives->begin(), s.drives->end(),
                     [](const DriveEntry& a, const DriveEntry& b) { return a.drive_id < b.drive_id; });
  }
  return Encode(s);
}

std::string MarshalCanonical(Tree& t) {
  if (t.schema_version == 0) t.schema_version = kSchemaVersion;
  // Must run before Encode, which writes the lists in whatever order it finds them.
  t.Canonicalize();
  return Encode(t);
}

std::string MarshalCanonical(SnapshotState& s) {
  if (s.schema_version == 0) s.schema_version = kSchemaVersion;
  return Encode(s);
}

// These three take const records and write them as they are: nothing is sorted, and a TaskConfig
// with version 0 is stored with version 0.
std::string Marshal(const TaskConfig& c) { return Encode(c); }
std::string Marshal(const DriveEntry& e) { return Encode(e); }
std::string Marshal(const StaleMarker& m) { return Encode(m); }

// ---- reading ----------------------------------------------------------------------------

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
  // Reads exactly len digits and checks the bounds itself, so it may be called with a position
  // past the end; signs and spaces fail.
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
  // The shortest valid text, such as "2024-01-02T03:04:05Z", has 20 characters. The size test
  // stands before the first fixed index, so the later ones stay inside the text.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so February 30 fails here. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are counted for the limit but dropped, not rounded: ".1234567"
      // keeps 123456.
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (pos == start || digits > 9) return std::nullopt;
    // Scales short fractions up to microseconds: ".5" leaves 5 after one digit, and five more
    // steps make it 500000.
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
    // The offset is local time minus UTC and is subtracted at the end: 10:00 at "+02:00" gives 120
    // minutes and becomes 08:00 UTC, while a "-" offset moves the time forward.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  return Time{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se} + microseconds{micros} -
         minutes{offset_minutes};
}

// Reads the members of one JSON object; missing and null members keep their value.
class JsonReader {
 public:
  JsonReader(const json::value& v, std::string_view what) {
    // With obj_ left null, each lookup finds nothing, so a null record reads like an empty object
    // and keeps its initial values.
    if (v.is_null()) return;
    if (!v.is_object()) Bad(what, "not an object");
    obj_ = &v.as_object();
  }

  void Str(std::string_view name, std::string& out) const {
    if (const auto* v = Get(name)) out = AsString(name, *v);
  }
  // Optional members differ only in writing. When reading, any member may be missing, so Opt
  // variants forward to the plain ones.
  void OptStr(std::string_view name, std::string& out) const { Str(name, out); }
  void Bool(std::string_view name, bool& out) const {
    if (const auto* v = Get(name)) {
      if (!v->is_bool()) Bad(name, "not a boolean");
      out = v->as_bool();
    }
  }
  void OptBool(std::string_view name, bool& out) const { Bool(name, out); }
  template <typename I>
  void Int(std::string_view name, I& out) const {
    const auto* v = Get(name);
    if (v == nullptr) return;
    // Boost.JSON holds an integer as int64 when it fits and as uint64 above that, so both have to
    // be tried. A number with a fraction or exponent is a double and is refused, even 1.0.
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
  template <typename I>
  void OptInt(std::string_view name, I& out) const {
    Int(name, out);
  }
  void UuidMember(std::string_view name, Uuid& out) const {
    if (const auto* v = Get(name)) {
      auto id = tvorm::ParseUuid(AsString(name, *v));
      if (!id) Bad(name, "not a UUID");
      out = *id;
    }
  }
  void TimeMember(std::string_view name, Time& out) const {
    if (const auto* v = Get(name)) {
      auto t = ParseTime(AsString(name, *v));
      if (!t) Bad(name, "not an RFC 3339 time");
      out = *t;
    }
  }
  template <typename T>
  void Record(std::string_view name, T& sub) const {
    if (const auto* v = Get(name)) Read(*v, name, sub);
  }
  template <typename T>
  void OptRecord(std::string_view name, std::optional<T>& sub) const {
    // emplace() starts from a fresh record, so nothing of an earlier value shows through members
    // the text leaves out.
    if (const auto* v = Get(name)) Read(*v, name, sub.emplace());
  }
  template <typename T>
  void List(std::string_view name, std::vector<T>& out) const {
    const auto* v = Get(name);
    if (v == nullptr) return;
    if (!v->is_array()) Bad(name, "not a list");
    // A list that is present replaces the old content, whereas a missing one leaves it in place.
    out.clear();
    out.reserve(v->as_array().size());
    for (const auto& item : v->as_array()) {
      if constexpr (std::is_same_v<T, std::string>) {
        // Items do not go through Get, so a null among strings is an error, while a null among
        // records yields a record with its initial values.
        out.emplace_back(AsString(name, item));
      } else {
        Read(item, name, out.emplace_back());
      }
    }
  }
  template <typename T>
  void OptList(std::string_view name, std::vector<T>& out) const {
    List(name, out);
  }
  template <typename T>
  void NullableList(std::string_view name, std::optional<std::vector<T>>& out) const {
    // The optional is filled only for a member that is there and not null; an empty array gives an
    // empty list, not an absent one.
    if (Get(name) != nullptr) List(name, out.emplace());
  }

  template <typename T>
  static void Read(const json::value& v, std::string_view what, T& record) {
    // Runs the same Describe as the writer. Only the named members are looked up, so unknown ones
    // are ignored rather than refused.
    JsonReader r(v, what);
    Describe(r, record);
  }

 private:
  const json::value* Get(std::string_view name) const {
    if (obj_ == nullptr) return nullptr;
    const auto* v = obj_->if_contains(name);
    // Null is treated like a missing member, which is what lets the methods above leave their
    // target alone in both cases.
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  static std::string_view AsString(std::string_view name, const json::value& v) {
    if (!v.is_string()) Bad(name, "not a string");
    // The view points into the parsed document, so it has to be used or copied before Decode
    // returns.
    return v.as_string();
  }
  const json::object* obj_ = nullptr;
};

// Parses `bytes` as one JSON object into `record` (whose versions the caller has set to
// 0 first); failures are "<prefix>: <why>".
template <typename T>
pellix::Result<T> Decode(std::string_view bytes, std::string_view prefix, T record = {}) {
  boost::system::error_code ec;
  const json::value v = pellix::jsonlimit::Parse(bytes, ec);
  if (ec) return pellix::Failf("{}: {}", prefix, ec.message());
  try {
    // JsonReader accepts null as an empty record, so without this test the document "null" would
    // parse as one.
    if (!v.is_object()) Bad("(document)", "not an object");
    JsonReader::Read(v, "", record);
  } catch (const DecodeError& e) {
    return pellix::Failf("{}: {}", prefix, e.message);
  }
  // Reached only when every member was accepted; after an error the half-filled record is dropped
  // and the caller gets the message alone.
  return record;
}

// A versioned record decoded, then refused unless its version is the one this build
// writes.
template <typename T>
pellix::Result<T> DecodeVersioned(std::string_view bytes, std::string_view prefix, std::string_view what,
                                  T record = {}) {
  // Clears any preset version, so a text without the member shows up as 0 in the comparison below
  // instead of passing on a default.
  record.schema_version = 0;
  auto got = Decode<T>(bytes, prefix, std::move(record));
  // A parse failure is left for the final return; only a record that was read has a version to
  // compare.
  if (got && got->schema_version != kSchemaVersion) {
    return pellix::Failf("xqsbackup: unsupported {} schema_version {} (this build supports {})", what,
                         got->schema_version, kSchemaVersion);
  }
  return got;
}

}  // namespace

pellix::Result<Snapshot> ParseSnapshot(std::string_view bytes) {
  return DecodeVersioned<Snapshot>(bytes, "xqsbackup: parse snapshot", "snapshot");
}

pellix::Result<SnapshotState> ParseSnapshotState(std::string_view bytes) {
  SnapshotState empty;
  // A state without a status must read as empty and not as the one a new record starts with.
  empty.status.clear();
  return DecodeVersioned<SnapshotState>(bytes, "xqsbackup: parse snapshot state", "snapshot state", empty);
}

pellix::Result<Tree> ParseTree(std::string_view bytes) {
  return DecodeVersioned<Tree>(bytes, "xqsbackup: parse tree", "tree");
}

pellix::Result<DriveEntry> ParseDriveEntry(std::string_view bytes) {
  // Drive entries have no version member, so there is nothing to compare and plain Decode is
  // enough.
  return Decode<DriveEntry>(bytes, "xqsbackup: parse drive entry");
}

pellix::Result<TaskConfig> ParseTaskConfig(std::string_view bytes) {
  TaskConfig empty;
  // The version is reported but not checked here: a config without one comes back with 0, and the
  // caller decides what to accept.
  empty.schema_version = 0;
  return Decode<TaskConfig>(bytes, "xqsbackup: parse task config", empty);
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

// Sorts the caller's vector in place, then hands the sink compressed pieces in order. If the sink
// or zstd fails midway, the pieces already delivered are an unfinished frame and must be
// discarded.
pellix::Status EncodeReach(const ByteSink& sink, std::vector<ReachEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ReachEntry& a, const ReachEntry& b) { return a.Less(b); });
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return pellix::Failf("xqsbackup: reach: new zstd writer: {}", "out of memory");
  std::string outbuf(ZSTD_CStreamOutSize(), '\0');
  // Feeds `in` through the compressor; with `end` set the frame is finished too.
  auto pump = [&](std::string_view in, ZSTD_EndDirective mode) -> pellix::Result<std::size_t> {
    // zstd advances input.pos as it reads, so the loop carries on where the last call stopped.
    // Feeding ends once all input is taken in, though output may still be held back; ending runs
    // until zstd reports nothing left to flush.
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
      remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(remaining)) return pellix::Fail(pellix::Error(ZSTD_getErrorName(remaining)));
      if (output.pos > 0) {
        // The view covers only the bytes produced by this call, and the buffer is overwritten by
        // the next one, so the sink must copy what it wants to keep.
        if (auto st = sink(std::string_view(outbuf.data(), output.pos)); !st) return pellix::Fail(st.error());
      }
    } while (mode == ZSTD_e_end ? remaining != 0 : input.pos < input.size);
    return remaining;
  };
  std::string chunk;
  chunk.reserve(kReachRecordSize * 1024);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A record is the type byte followed by the raw digest; kReachRecordSize has to equal that
    // sum, since the decoder cuts the stream by it.
    chunk += static_cast<char>(entries[i].type);
    chunk.append(reinterpret_cast<const char*>(entries[i].sha.data()), entries[i].sha.size());
    // Records are batched by 1024 to spare zstd a call for each. With 2500 entries the flushes
    // come after entries 1024, 2048 and 2500, the last with 452 records.
    if (chunk.size() >= kReachRecordSize * 1024 || i + 1 == entries.size()) {
      if (auto r = pump(chunk, ZSTD_e_continue); !r) {
        return pellix::Fail(pellix::Wrap(r.error(), "xqsbackup: reach: write entry"));
      }
      chunk.clear();
    }
  }
  // Also runs for an empty list, which therefore produces a valid empty frame and not zero bytes.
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

// Everything that has to survive between two Feed calls, as input pieces may end anywhere, even
// inside a record.
struct ReachDecoder::State {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx{ZSTD_createDCtx()};
  std::string outbuf = std::string(ZSTD_DStreamOutSize(), '\0');
  // The record being assembled; filled counts its bytes and goes back to 0 when an entry is
  // complete.
  std::array<std::uint8_t, kReachRecordSize> record{};
  std::size_t filled = 0;
  std::size_t remaining = 0;  // what the last call of the decompressor still expected
  bool any_input = false;
  std::vector<ReachEntry> out;
};

ReachDecoder::ReachDecoder(std::size_t max_entries) : s_(std::make_unique<State>()), max_entries_(max_entries) {}
ReachDecoder::~ReachDecoder() = default;

// Replaces the whole state, dropping entries, a half-read record and the decompressor's position.
// The entry limit stays. Needed before reading another list, and after a failure.
void ReachDecoder::Reset() { s_ = std::make_unique<State>(); }

pellix::Status ReachDecoder::Feed(std::string_view piece) {
  // A failed allocation in the State initialiser shows up here as an error result.
  if (!s_->dctx) return pellix::Failf("xqsbackup: reach: new zstd reader: {}", "out of memory");
  // An empty piece does not count as input, so feeding only empty pieces still ends as an empty
  // list.
  if (piece.empty()) return pellix::Ok();
  s_->any_input = true;
  ZSTD_inBuffer input{piece.data(), piece.size(), 0};
  while (true) {
    ZSTD_outBuffer output{s_->outbuf.data(), s_->outbuf.size(), 0};
    s_->remaining = ZSTD_decompressStream(s_->dctx.get(), &output, &input);
    if (ZSTD_isError(s_->remaining)) return pellix::Failf("xqsbackup: reach: read entry: {}", ZSTD_getErrorName(s_->remaining));
    for (std::size_t i = 0; i < output.pos; ++i) {
      // Goes byte by byte because the output buffer need not end on a record boundary; a record
      // may be spread over several rounds or calls.
      s_->record[s_->filled++] = static_cast<std::uint8_t>(s_->outbuf[i]);
      if (s_->filled == kReachRecordSize) {
        // Tested before adding, so exactly max_entries_ entries are accepted and the next one
        // fails. This bounds the memory that a small, highly compressed input can claim.
        if (s_->out.size() >= max_entries_) return pellix::Failf("xqsbackup: reach: more than {} entries", max_entries_);
        ReachEntry& e = s_->out.emplace_back();
        e.type = static_cast<ReachEntryType>(s_->record[0]);
        std::copy(s_->record.begin() + 1, s_->record.end(), e.sha.begin());
        s_->filled = 0;
      }
    }
    if (input.pos == input.size && output.pos < output.size) break;
  }
  return pellix::Ok();
}

pellix::Result<std::vector<ReachEntry>> ReachDecoder::Finish() {
  // No bytes at all count as an empty list, although EncodeReach itself writes a frame for one.
  if (!s_->any_input) return std::vector<ReachEntry>{};
  // A nonzero value from the last decompressor call is taken as a frame that has not ended, which
  // is reported before any leftover record bytes.
  if (s_->remaining != 0) return pellix::Failf("xqsbackup: reach: read entry: {}", "unexpected EOF");
  // The frame ended, but the decoded length is not a multiple of the record size.
  if (s_->filled != 0) {
    return pellix::Failf("xqsbackup: reach: truncated final entry ({}/{} bytes)", s_->filled, kReachRecordSize);
  }
  // The entries are moved out, so a second call would not return them again.
  return std::move(s_->out);
}

// For a list held in memory as a whole; a failed Feed is returned at once and Finish is not asked.
pellix::Result<std::vector<ReachEntry>> DecodeReach(std::string_view body, std::size_t max_entries) {
  ReachDecoder d(max_entries);
  PX_TRY(d.Feed(body));
  return d.Finish();
}

}  // namespace tavix::xqsbackup
