/*
 * Builds and parses the binary keys of the store, and turns the migration state into JSON and
 * back. A key is one prefix byte, then big-endian numbers of fixed width, then at most one raw id
 * or name; with the variable part last, no separator is needed. The UnmarshalKey methods check the
 * length but not the prefix byte, so they must be given keys found under the matching prefix. The
 * time helpers serve the JSON half, where encoding formats and decoding parses.
 */
#include "keys.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/json.hpp>

namespace tavix::repository::v2 {

// Writes the highest byte first, so that keys compared byte by byte sort in numeric order: 258
// becomes 00 00 00 00 00 00 01 02. With the lowest byte first, 256 would sort before 1.
void AppendUint64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void AppendUint32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads the first eight bytes and ignores what follows. The length is not checked, so the caller
// must make sure that eight are there.
std::uint64_t ReadUint64(std::string_view b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  return v;
}

// Needs at least four bytes, under the same terms as ReadUint64.
std::uint32_t ReadUint32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  return v;
}

namespace {

// The reserve value is the expected length of the finished key; it saves reallocations and does
// not limit the key.
std::string WithPrefix(std::uint8_t prefix, std::size_t reserve) {
  std::string k;
  k.reserve(reserve);
  k.push_back(static_cast<char>(prefix));
  return k;
}

}  // namespace

std::string ActivePackKey(std::uint64_t pack_id) {
  std::string k = WithPrefix(kPrefixActivePack, 9);
  AppendUint64(k, pack_id);
  return k;
}

std::string ActivePackPrefix() { return WithPrefix(kPrefixActivePack, 1); }

std::string ChunkIndexKey(const ChunkID& id) {
  std::string k = WithPrefix(kPrefixChunkIndex, 33);
  k.append(ChunkIDView(id));
  return k;
}

std::string DeletedChunkKey(std::uint64_t pack_id, const ChunkID& id) {
  std::string k = DeletedChunkPrefix(pack_id);
  k.append(ChunkIDView(id));
  return k;
}

// Reserves 41 bytes, 1 for the prefix, 8 for the pack and 32 for the chunk id, because
// DeletedChunkKey appends the id to this string.
std::string DeletedChunkPrefix(std::uint64_t pack_id) {
  std::string k = WithPrefix(kPrefixDeletedChunk, 41);
  AppendUint64(k, pack_id);
  return k;
}

// An empty name would give the same bytes as BucketPrefix, a key that BucketEntry::UnmarshalKey
// refuses.
std::string BucketKey(std::string_view name) {
  std::string k = WithPrefix(kPrefixBucket, 1 + name.size());
  k.append(name);
  return k;
}

std::string BucketPrefix() { return WithPrefix(kPrefixBucket, 1); }

// Metadata and manifest keys share this layout and differ in the first byte. The four-byte bucket
// id keeps the objects of one bucket together and apart from those of others.
std::string ObjectPrefix(std::uint8_t prefix, std::uint32_t bucket_id) {
  std::string k = WithPrefix(prefix, 5);
  AppendUint32(k, bucket_id);
  return k;
}

std::string ObjectMetaKey(std::uint32_t bucket_id, std::string_view object_id) {
  std::string k = ObjectPrefix(kPrefixObjectMeta, bucket_id);
  k.append(object_id);
  return k;
}

std::string ObjectManifestKey(std::uint32_t bucket_id, std::string_view object_id) {
  std::string k = ObjectPrefix(kPrefixObjectManifest, bucket_id);
  k.append(object_id);
  return k;
}

// Keys sort by seq, so walking the prefix in key order meets the lowest number first.
std::string PendingReleaseKey(std::uint64_t seq) {
  std::string k = WithPrefix(kPrefixPendingRelease, 9);
  AppendUint64(k, seq);
  return k;
}

std::string PendingReleasePrefix() { return WithPrefix(kPrefixPendingRelease, 1); }

// The prefix byte is the whole key, so there is room for a single state per store.
std::string MigrationStateKey() { return WithPrefix(kPrefixMigrationState, 1); }

// The view points into id, which must outlive it.
std::string_view ChunkIDView(const ChunkID& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

// Missing bytes stay 0 and surplus ones are ignored; callers that need a full id check the length
// first, as DeletedChunkEntry::UnmarshalKey does.
ChunkID ChunkIDFromBytes(std::string_view b) {
  ChunkID id{};
  for (std::size_t i = 0; i < id.size() && i < b.size(); ++i) id[i] = static_cast<std::uint8_t>(b[i]);
  return id;
}

std::string HexBytes(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (char c : b) {
    // A plain char may be signed, and a byte such as 0xa5 would then give a negative index. As
    // unsigned it splits into 10 and 5, giving "a5".
    auto u = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0xf]);
  }
  return out;
}

std::string ChunkIDHex(const ChunkID& id) { return HexBytes(ChunkIDView(id)); }

// Sixteen digits from the first eight bytes, meant for messages: different chunks can share them.
std::string ChunkIDShortHex(const ChunkID& id) { return HexBytes(ChunkIDView(id).substr(0, 8)); }

pellix::Status ObjectManifest::UnmarshalKey(std::string_view key) {
  // One prefix byte and four bucket bytes make 5, so a valid key has at least one byte of object
  // id after them.
  if (key.size() <= 5) return pellix::Failf("invalid object manifest key length: {}", key.size());
  bucket_id = ReadUint32(key.substr(1));
  object_id = std::string(key.substr(5));
  return pellix::Ok();
}

pellix::Status BucketEntry::UnmarshalKey(std::string_view key) {
  if (key.size() <= 1) return pellix::Failf("invalid bucket key length: {}", key.size());
  name = std::string(key.substr(1));
  return pellix::Ok();
}

pellix::Status ActivePackEntry::UnmarshalKey(std::string_view key) {
  if (key.size() != 9) return pellix::Failf("invalid active pack key length: {}", key.size());
  pack_id = ReadUint64(key.substr(1));
  return pellix::Ok();
}

pellix::Status DeletedChunkEntry::UnmarshalKey(std::string_view key) {
  // The exact length guarantees both reads below: the pack at bytes 1 to 8, the chunk id at 9 to
  // 40.
  if (key.size() != 41) return pellix::Failf("invalid deleted chunk key length: {}", key.size());
  pack_id = ReadUint64(key.substr(1));
  chunk_id = ChunkIDFromBytes(key.substr(9));
  return pellix::Ok();
}

namespace {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTime(MigrationState::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative rest. For -1.5 s it
  // gives -1 and -500000000, which becomes -2 and +500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // 5000000 ns prints as ".005000000" and is cut to ".005". Because the value is not 0, the
  // cutting stops at a digit before it reaches the dot.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

// Reads exactly n digits and accepts no sign or blank. On failure out may hold a partial value.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

pellix::Result<MigrationState::Time> ParseTime(std::string_view s) {
  auto bad = [&] { return pellix::Failf("invalid time {:?}", std::string(s)); };
  int year, mon, day, hour, min, sec;
  // The length test comes before the single characters are indexed. 20 is the shortest form, 19
  // characters up to the seconds plus a zone letter, as in 2024-05-06T07:08:09Z.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped without rounding, as they are finer than a nanosecond.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 with two digits, and seven
    // steps make it 250000000.
    for (int i = digits; i < 9; ++i) frac_ns *= 10;
  }
  std::int64_t offset_secs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // The offset is subtracted further down, so 12:00 at +02:00 gives 7200 here and ends as 10:00
    // UTC.
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the time invalid.
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC; mktime would apply the local zone of the machine.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset_secs;
  // Times kept in nanoseconds reach from 1677 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // Tested before the conversion, which could overflow. The limit is 9223372035 seconds, one below
  // the whole seconds that fit, which leaves room for the fraction.
  if (secs < -kLimit || secs > kLimit) return pellix::Failf("time {:?} out of range", std::string(s));
  return MigrationState::Time(std::chrono::duration_cast<MigrationState::Time::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

}  // namespace

// Optional fields are left out when unset, empty or 0, and DecodeMigrationState then keeps their
// defaults, so the state survives the round trip.
std::string EncodeMigrationState(const MigrationState& state) {
  boost::json::object o;
  o["target_encrypted"] = state.target_encrypted;
  o["status"] = state.status;
  o["total_packs"] = state.total_packs;
  o["processed_packs"] = state.processed_packs;
  o["started_at"] = FormatTime(state.started_at);
  if (state.completed_at) o["completed_at"] = FormatTime(*state.completed_at);
  if (!state.last_error.empty()) o["last_error"] = state.last_error;
  if (state.last_processed_at) o["last_processed_at"] = FormatTime(*state.last_processed_at);
  if (state.cached_eta_seconds != 0) o["cached_eta_seconds"] = state.cached_eta_seconds;
  return boost::json::serialize(o);
}

// Unknown keys are ignored and absent ones keep their defaults, but a known key of the wrong type
// fails the whole decode.
pellix::Result<MigrationState> DecodeMigrationState(std::string_view json) {
  boost::system::error_code ec;
  // With the error code passed in, malformed JSON is reported through ec and not thrown.
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return pellix::Failf("decode migration state: {}", ec.message());
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return pellix::Failf("decode migration state: not an object");
  MigrationState st;
  auto type_error = [](std::string_view key) { return pellix::Failf("decode migration state: {} has the wrong type", key); };
  for (const auto& [key, val] : *o) {
    if (key == "target_encrypted") {
      if (!val.is_bool()) return type_error(key);
      st.target_encrypted = val.get_bool();
    } else if (key == "status") {
      if (!val.is_string()) return type_error(key);
      st.status = std::string(val.get_string());
    } else if (key == "total_packs" || key == "processed_packs" || key == "cached_eta_seconds") {
      // The parser keeps integers apart from floating-point numbers, so 5 is accepted and 5.0 is
      // not.
      if (!val.is_int64() && !val.is_uint64()) return type_error(key);
      std::int64_t n = val.is_int64() ? val.get_int64() : static_cast<std::int64_t>(val.get_uint64());
      if (key == "total_packs") st.total_packs = n;
      else if (key == "processed_packs") st.processed_packs = n;
      else st.cached_eta_seconds = n;
    } else if (key == "started_at" || key == "completed_at" || key == "last_processed_at") {
      // Null counts as absent, which leaves an optional time unset.
      if (val.is_null()) continue;
      if (!val.is_string()) return type_error(key);
      auto t = ParseTime(val.get_string());
      if (!t) return pellix::Fail(pellix::Wrapf(t.error(), "decode migration state: {}", std::string_view(key)));
      if (key == "started_at") st.started_at = *t;
      else if (key == "completed_at") st.completed_at = *t;
      else st.last_processed_at = *t;
    } else if (key == "last_error") {
      if (!val.is_string()) return type_error(key);
      st.last_error = std::string(val.get_string());
    }
  }
  return st;
}

}  // namespace tavix::repository::v2
