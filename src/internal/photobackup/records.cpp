// The encodings of the index's keys and values.
#include <time.h>

#include <boost/json.hpp>
#include <boost/uuid/string_generator.hpp>
#include <cstring>
#include <limits>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "brevane/pkg/util/rfc3339.h"
#include "internal/photobackup/index.h"
#include "pellix/path/path.h"

namespace tavix::photobackup {

namespace {

// ---- The typed record stream ----

constexpr std::int64_t kBoolType = 1;
// These ids are written into stored records as field types, so changing a number would make
// existing records unreadable.
constexpr std::int64_t kIntType = 2;
constexpr std::int64_t kUintType = 3;
constexpr std::int64_t kFloatType = 4;
constexpr std::int64_t kBytesType = 5;
constexpr std::int64_t kStringType = 6;
constexpr std::int64_t kWrittenType = 65;  // the id this writer gives its struct types

// Values below 128 take one byte. Larger ones take a byte holding 256 minus the byte count, then
// the bytes from high to low: 300 is 0x012C, written FE 01 2C. With 1 to 8 bytes the first one
// lies in F8 to FF and cannot be mistaken for a small value.
void PutUint(std::string& out, std::uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<char>(u));
    return;
  }
  unsigned char be[8];
  int n = 0;
  for (std::uint64_t x = u; x != 0; x >>= 8) be[n++] = static_cast<unsigned char>(x & 0xff);
  out.push_back(static_cast<char>(static_cast<unsigned char>(256 - n)));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(be[i]));
}

// The sign goes into the lowest bit, so small negative numbers stay short: 3 becomes 6, and -3
// becomes 5 (complement 2, shifted, plus 1). Using the complement instead of negation keeps the
// smallest 64-bit value from overflowing.
void PutInt(std::string& out, std::int64_t v) {
  std::uint64_t u = v < 0 ? ((~static_cast<std::uint64_t>(v)) << 1) | 1 : static_cast<std::uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

// The length in front lets ReadStream cut the stream into messages and give each its own bounded
// reader.
void PutMessage(std::string& out, const std::string& body) {
  PutUint(out, body.size());
  out.append(body);
}

// A field's place in its list is its number on the wire; it has no number of its own here.
struct FieldDef {
  std::string name;
  std::int64_t type = 0;
};

// Builds the message that describes a struct type and precedes its value. Field numbers are
// written as the distance from the previous one, starting at -1, so 0x03 means field 2 and 0x01
// the next field; 0x00 closes a struct. ReadDefinition reads the same nesting back, so the two
// must change together.
std::string TypeDefinition(std::string_view type_name, const std::vector<FieldDef>& fields) {
  std::string body;
  // The negative id is what tells a definition from a value; ReadStream branches on this sign.
  PutInt(body, -kWrittenType);
  body.push_back(0x03);  // field 2 of the definition: a struct type
  body.push_back(0x01);  // its common part
  body.push_back(0x01);
  PutString(body, type_name);
  body.push_back(0x01);
  PutInt(body, kWrittenType);
  body.push_back(0x00);
  body.push_back(0x01);  // its fields
  PutUint(body, fields.size());
  for (const auto& f : fields) {
    // One entry per field: 0x01 for the name, 0x01 for the type, 0x00 to end. Each entry starts
    // counting from -1 again.
    body.push_back(0x01);
    PutString(body, f.name);
    body.push_back(0x01);
    PutInt(body, f.type);
    body.push_back(0x00);
  }
  body.push_back(0x00);  // end of the struct type
  body.push_back(0x00);  // end of the definition
  std::string out;
  PutMessage(out, body);
  return out;
}

pellix::Error Corrupt(std::string_view what) {
  return pellix::Error(pellix::Kind::kInvalid, fmt::format("decode record: {}", what));
}

// Reads the stream from a bounded buffer; every length is checked against what is left.
class Reader {
 public:
  // Keeps a view, not a copy, so the buffer must outlive the reader and the views that Bytes hands
  // out.
  explicit Reader(std::string_view b) : b_(b) {}
  [[nodiscard]] bool Empty() const { return pos_ >= b_.size(); }
  // Cannot wrap below zero, because the read methods check what is left before they move the
  // position.
  [[nodiscard]] std::size_t Left() const { return b_.size() - pos_; }

  // The inverse of PutUint: the first byte FE means 256 - 254 = 2 more bytes. First bytes from
  // 0x80 to 0xF7 would mean more than 8 and are refused, since they cannot fit in 64 bits.
  pellix::Result<std::uint64_t> Uint() {
    if (Empty()) return pellix::Fail(Corrupt("unexpected end"));
    auto c = static_cast<unsigned char>(b_[pos_++]);
    if (c < 128) return c;
    int n = 256 - c;
    if (n > 8) return pellix::Fail(Corrupt("integer too long"));
    if (Left() < static_cast<std::size_t>(n)) return pellix::Fail(Corrupt("unexpected end"));
    std::uint64_t u = 0;
    for (int i = 0; i < n; ++i) u = (u << 8) | static_cast<unsigned char>(b_[pos_++]);
    return u;
  }
  pellix::Result<std::int64_t> Int() {
    PX_ASSIGN_OR_RETURN(std::uint64_t u, Uint());
    // Undoes PutInt: 5 has its low bit set, 5 >> 1 is 2, and the complement of 2 is -3.
    if (u & 1) return static_cast<std::int64_t>(~(u >> 1));
    return static_cast<std::int64_t>(u >> 1);
  }
  pellix::Result<std::string_view> Bytes() {
    PX_ASSIGN_OR_RETURN(std::uint64_t n, Uint());
    // Compared with what is left, not as position plus length, because that sum could wrap for a
    // huge length and pass.
    if (n > Left()) return pellix::Fail(Corrupt("length past the end"));
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  pellix::Status Skip(std::size_t n) {
    if (n > Left()) return pellix::Fail(Corrupt("length past the end"));
    pos_ += n;
    return pellix::Ok();
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Skips one value of a predefined type.
pellix::Status SkipValue(Reader& r, std::int64_t type) {
  switch (type) {
    case kBoolType:
    case kIntType:
    case kUintType:
    case kFloatType: {
      // The four scalar types are skipped alike, as a single unsigned integer, since the value
      // itself does not matter here.
      PX_TRY(r.Uint());
      return pellix::Ok();
    }
    case kBytesType:
    case kStringType: {
      PX_TRY(r.Bytes());
      return pellix::Ok();
    }
    default:
      // Without knowing the type there is no way to tell where its value ends, so the rest of the
      // record could not be read either.
      return pellix::Fail(Corrupt(fmt::format("field of unsupported type {}", type)));
  }
}

// Walks the fields of a struct: fn(field number) reads the value.
pellix::Status Fields(Reader& r, const std::function<pellix::Status(std::int64_t field)>& fn) {
  // Starting at -1 makes the first field, number 0, a distance of 1, which leaves 0 free as the
  // end mark.
  std::int64_t field = -1;
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::uint64_t delta, r.Uint());
    if (delta == 0) return pellix::Ok();
    if (delta > 1024) return pellix::Fail(Corrupt("field delta out of range"));
    field += static_cast<std::int64_t>(delta);
    // `fn` must read the whole value and no more, because the next byte is taken as the distance
    // to the next field.
    PX_TRY(fn(field));
  }
}

struct TypeDef {
  std::int64_t id = 0;
  std::string name;
  std::vector<FieldDef> fields;
};

// Reads what TypeDefinition writes, after the caller has taken the leading id off. Unknown members
// are errors here, not skipped as in values, because a definition does not say what type its own
// members have.
pellix::Result<TypeDef> ReadDefinition(Reader& r, std::int64_t id) {
  TypeDef def;
  def.id = id;
  bool is_struct = false;
  PX_TRY(Fields(r, [&](std::int64_t f) -> pellix::Status {
    if (f != 2) return pellix::Fail(Corrupt("type definition is no struct type"));
    is_struct = true;
    return Fields(r, [&](std::int64_t sf) -> pellix::Status {
      if (sf == 0) {  // the common part: name and id
        return Fields(r, [&](std::int64_t cf) -> pellix::Status {
          if (cf == 0) {
            PX_ASSIGN_OR_RETURN(auto name, r.Bytes());
            def.name = std::string(name);
            return pellix::Ok();
          }
          if (cf == 1) {
            PX_ASSIGN_OR_RETURN(auto got, r.Int());
            // The id stands twice in a definition, once in front and once here, and the two must
            // agree.
            if (got != id) return pellix::Fail(Corrupt("type id differs from its definition"));
            return pellix::Ok();
          }
          return pellix::Fail(Corrupt("unknown member of a type's common part"));
        });
      }
      if (sf == 1) {  // the fields
        PX_ASSIGN_OR_RETURN(std::uint64_t n, r.Uint());
        // An entry takes at least one byte, its end mark, so a count above the bytes left cannot
        // be true. This also bounds the loop and the growth of the list.
        if (n > r.Left()) return pellix::Fail(Corrupt("field count past the end"));
        for (std::uint64_t i = 0; i < n; ++i) {
          FieldDef fd;
          PX_TRY(Fields(r, [&](std::int64_t ff) -> pellix::Status {
            if (ff == 0) {
              PX_ASSIGN_OR_RETURN(auto name, r.Bytes());
              fd.name = std::string(name);
              return pellix::Ok();
            }
            if (ff == 1) {
              PX_ASSIGN_OR_RETURN(fd.type, r.Int());
              return pellix::Ok();
            }
            return pellix::Fail(Corrupt("unknown member of a field definition"));
          }));
          def.fields.push_back(std::move(fd));
        }
        return pellix::Ok();
      }
      return pellix::Fail(Corrupt("unknown member of a struct type"));
    });
  }));
  // A definition that ends at once never calls the callback above, so the flag is needed to notice
  // it.
  if (!is_struct) return pellix::Fail(Corrupt("type definition is no struct type"));
  return def;
}

// Reads a stream of a definition and a value of one struct type; `field(name, type, r)`
// reads the value of a field it knows and returns false for one it does not.
pellix::Status ReadStream(std::string_view bytes, std::string_view want_name,
                          const std::function<pellix::Result<bool>(const FieldDef&, Reader&)>& field) {
  // Splits the stream into messages. Each body is read through its own Reader, so a damaged length
  // inside one message cannot reach into the next.
  Reader outer(bytes);
  std::optional<TypeDef> def;
  bool have_value = false;
  while (!outer.Empty()) {
    PX_ASSIGN_OR_RETURN(auto body, outer.Bytes());
    Reader r(body);
    PX_ASSIGN_OR_RETURN(std::int64_t id, r.Int());
    if (id < 0) {
      // Ids below 65 are refused for definitions, so a record cannot give a new meaning to the
      // built-in types.
      if (-id < kWrittenType) return pellix::Fail(Corrupt("definition of a predefined type"));
      if (def) return pellix::Fail(Corrupt("more than one type definition"));
      PX_ASSIGN_OR_RETURN(auto d, ReadDefinition(r, -id));
      if (d.name != want_name) return pellix::Fail(Corrupt(fmt::format("record of type {:?}", d.name)));
      def = std::move(d);
      continue;
    }
    // The definition must come before the value, because the value carries field numbers and no
    // names or types.
    if (!def || id != def->id) return pellix::Fail(Corrupt("value of an undefined type"));
    if (have_value) return pellix::Fail(Corrupt("more than one value"));
    have_value = true;
    PX_TRY(Fields(r, [&](std::int64_t f) -> pellix::Status {
      if (f < 0 || static_cast<std::size_t>(f) >= def->fields.size()) {
        return pellix::Fail(Corrupt("field number out of range"));
      }
      // Numbers are resolved through the definition stored in the record itself. Fields are then
      // recognised by name, so a record whose fields stand in another order still decodes.
      const FieldDef& fd = def->fields[static_cast<std::size_t>(f)];
      PX_ASSIGN_OR_RETURN(bool known, field(fd, r));
      // A field the callback does not know is stepped over by its declared type. For this to work
      // the callback must return false without having read anything.
      if (!known) return SkipValue(r, fd.type);
      return pellix::Ok();
    }));
  }
  // Covers an empty stream as well as one with a definition and nothing after it.
  if (!have_value) return pellix::Fail(Corrupt("no value"));
  return pellix::Ok();
}

// Built on first use and then reused, since the bytes are the same for each record. The names in
// it are compared when decoding, so they are part of the stored format.
const std::string& FileMetadataDefinition() {
  static const std::string d =
      TypeDefinition("fileMetadataEntry", {{"Mtime", kIntType}, {"Size", kIntType}, {"CreateTime", kIntType}});
  return d;
}

const std::string& DevicePreferencesDefinition() {
  static const std::string d = TypeDefinition("devicePreferencesEntry", {{"OrganizeEnabled", kBoolType}});
  return d;
}

bool IsUUID(std::string_view s) {
  // The length is limited before the text is copied for the parser, which reports bad input by
  // throwing; the catch turns that into false.
  if (s.empty() || s.size() > 64) return false;
  try {
    (void)boost::uuids::string_generator()(std::string(s));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Writes the shared definition followed by one value message. For a size of 5 and zero times the
// body is FF 82 (id 65), 02 (from -1 to field 1), 0A (5 shifted left), 00. A record of zeros has
// just the id and the end mark.
std::string EncodeFileMetadata(const FileMetadata& m) {
  std::string body;
  PutInt(body, kWrittenType);
  std::int64_t last = -1;
  auto field = [&](std::int64_t n, std::int64_t v) {
    // Zero is left out, and `last` must then stay as it is, because the next distance counts from
    // the last field really written.
    if (v == 0) return;
    PutUint(body, static_cast<std::uint64_t>(n - last));
    PutInt(body, v);
    last = n;
  };
  field(0, m.mtime);
  field(1, m.size);
  field(2, m.create_time);
  body.push_back(0x00);
  std::string out = FileMetadataDefinition();
  PutMessage(out, body);
  return out;
}

// A field missing from the record leaves its member as FileMetadata initialises it, which has to
// agree with the encoder leaving out zeros.
pellix::Result<FileMetadata> DecodeFileMetadata(std::string_view bytes) {
  FileMetadata m;
  PX_TRY(ReadStream(bytes, "fileMetadataEntry", [&](const FieldDef& f, Reader& r) -> pellix::Result<bool> {
    std::int64_t* dst = f.name == "Mtime" ? &m.mtime : f.name == "Size" ? &m.size : f.name == "CreateTime" ? &m.create_time : nullptr;
    if (dst == nullptr) return false;
    // The type is checked because signed and unsigned integers use the same bytes with different
    // meaning: 6 read as signed is 3.
    if (f.type != kIntType) return pellix::Fail(Corrupt(fmt::format("field {} is no integer", f.name)));
    PX_ASSIGN_OR_RETURN(*dst, r.Int());
    return true;
  }));
  return m;
}

// Off is written as no field at all, on as the bytes 01 01 before the end mark.
std::string EncodeDevicePreferences(bool organize_enabled) {
  std::string body;
  PutInt(body, kWrittenType);
  if (organize_enabled) {
    body.push_back(0x01);
    PutUint(body, 1);
  }
  body.push_back(0x00);
  std::string out = DevicePreferencesDefinition();
  PutMessage(out, body);
  return out;
}

pellix::Result<bool> DecodeDevicePreferences(std::string_view bytes) {
  // Must start as false, since a stored "off" has no field that would set it.
  bool on = false;
  PX_TRY(ReadStream(bytes, "devicePreferencesEntry", [&](const FieldDef& f, Reader& r) -> pellix::Result<bool> {
    if (f.name != "OrganizeEnabled") return false;
    if (f.type != kBoolType) return pellix::Fail(Corrupt("field OrganizeEnabled is no boolean"));
    PX_ASSIGN_OR_RETURN(auto u, r.Uint());
    on = u != 0;
    return true;
  }));
  return on;
}

// ---- Times ----

namespace {
// That is 719162 days of 86400 seconds.
constexpr std::int64_t kSecondsToUnix = 62135596800;  // from 0001-01-01 to 1970-01-01
}

// Lays out a version byte, 8 bytes of seconds since year 1, 4 bytes of nanoseconds and 2 bytes of
// zone offset in minutes, high bytes first: 15 bytes. Version 2 adds a sixteenth byte for the
// seconds of the offset.
std::string EncodeTime(const ZonedTime& t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.at.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. A quarter second
  // before the epoch gives 0 s and -250000000 ns, which becomes -1 s and 750000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  sec += kSecondsToUnix;
  // -1 in the minutes field stands for UTC. A local zone with offset zero writes 0, so the two
  // remain distinct after decoding.
  std::int16_t offset_min = -1;
  std::int8_t offset_sec = 0;
  bool v2 = false;
  if (!t.utc) {
    offset_min = static_cast<std::int16_t>(t.offset_seconds / 60);
    offset_sec = static_cast<std::int8_t>(t.offset_seconds % 60);
    // An offset of 1172 s is 19 minutes and 32 seconds, so it needs version 2; 19800 s is exactly
    // 330 minutes and stays with version 1.
    v2 = offset_sec != 0;
  }
  std::string out;
  out.push_back(static_cast<char>(v2 ? 2 : 1));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(sec) >> (8 * i)) & 0xff));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(frac) >> (8 * i)) & 0xff));
  out.push_back(static_cast<char>((static_cast<std::uint16_t>(offset_min) >> 8) & 0xff));
  out.push_back(static_cast<char>(static_cast<std::uint16_t>(offset_min) & 0xff));
  if (v2) out.push_back(static_cast<char>(offset_sec));
  return out;
}

pellix::Result<ZonedTime> DecodeTime(std::string_view b) {
  if (b.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "decode time: no data"));
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  const int version = u8(0);
  // The length is fixed by the version, and checking it here is what lets the fixed indexes below
  // read without further tests.
  if ((version == 1 && b.size() != 15) || (version == 2 && b.size() != 16) || (version != 1 && version != 2)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "decode time: invalid length or version"));
  }
  std::uint64_t sec = 0;
  for (int i = 1; i <= 8; ++i) sec = (sec << 8) | u8(i);
  std::uint32_t frac = 0;
  for (int i = 9; i <= 12; ++i) frac = (frac << 8) | u8(i);
  // The cast to 16 bits brings the sign back: FF FF becomes -1, the UTC marker.
  auto offset_min = static_cast<std::int16_t>((u8(13) << 8) | u8(14));
  if (frac >= 1000000000) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "decode time: invalid nanoseconds"));
  // Beyond what a time point holds in nanoseconds (years 1678 to 2262); checked on the
  // unsigned count, before any signed arithmetic can overflow.
  constexpr std::uint64_t kSpan = 9200000000ULL;
  const auto to_unix = static_cast<std::uint64_t>(kSecondsToUnix);
  // The lower bound is written as a sum because subtracting the span could go below zero, which an
  // unsigned count cannot hold. The sum on the right cannot wrap, since very large counts have
  // already failed the test on the left.
  if (sec > to_unix + kSpan || sec + kSpan < to_unix) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "decode time: out of range"));
  }
  const auto unix_sec = static_cast<std::int64_t>(sec) - kSecondsToUnix;
  ZonedTime t;
  t.at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_sec) +
                                                                      std::chrono::nanoseconds(frac)));
  if (offset_min == -1) {
    t.utc = true;
  } else {
    t.offset_seconds = offset_min * 60;
    if (version == 2) {
      // The seconds of an offset lie within its minute and share its sign; any other byte
      // names an offset the encoder writes otherwise (one of -60..-119 s would come back
      // as the UTC marker), so the value would change when it is stored again.
      const int sec_part = static_cast<std::int8_t>(u8(15));
      // With zero minutes either sign is accepted: an offset of -30 s is stored as 0 minutes and
      // -30 seconds.
      if (sec_part <= -60 || sec_part >= 60 || (offset_min > 0 && sec_part < 0) || (offset_min < 0 && sec_part > 0)) {
        return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "decode time: invalid zone offset"));
      }
      t.offset_seconds += sec_part;
    }
  }
  return t;
}

ZonedTime LocalNow() {
  ZonedTime t;
  t.at = std::chrono::system_clock::now();
  std::time_t now = std::chrono::system_clock::to_time_t(t.at);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The offset is the one in force at this instant, seconds east of UTC, with summer time
  // included.
  t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

// ---- Keys ----

std::string DeviceKey(std::string_view prefix, std::string_view user_id, std::string_view device_id) {
  // Gives the prefix, the user id, a colon and the device id. The 1 in the reserved size is that
  // colon.
  std::string k;
  k.reserve(prefix.size() + user_id.size() + device_id.size() + 1);
  k.append(prefix).append(user_id).append(":").append(device_id);
  return k;
}

std::string FileHashKey(std::string_view user_id, std::string_view device_id, std::string_view hash,
                        std::string_view path) {
  // Extends the device key to user:device:hash:path, so the records of one device and hash share a
  // beginning. The path comes last because it may itself contain colons.
  std::string k = DeviceKey(kFileHashPrefix, user_id, device_id);
  k.append(":").append(hash).append(":").append(path);
  return k;
}

std::string AssetKey(std::string_view asset_id) { return std::string(kAssetPrefix) + std::string(asset_id); }

DeviceKeyParts ParseDeviceKey(std::string_view prefix, std::string_view key) {
  // A key without the prefix is accepted and parsed from its start.
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  DeviceKeyParts p;
  // Cut at the first colon, so further colons stay in the device id, while the user id must have
  // none. A key with no colon is taken as a user id alone.
  auto colon = key.find(':');
  if (colon == std::string_view::npos) {
    p.user_id = std::string(key);
    return p;
  }
  p.user_id = std::string(key.substr(0, colon));
  p.device_id = std::string(key.substr(colon + 1));
  return p;
}

FileHashKeyParts ParseFileHashKey(std::string_view key) {
  if (key.starts_with(kFileHashPrefix)) key.remove_prefix(kFileHashPrefix.size());
  std::vector<std::string_view> parts;
  // At most three cuts, so "u:d:ab:/x:y.jpg" gives u, d, ab and "/x:y.jpg". This holds as long as
  // the two ids and the hash contain no colon.
  while (parts.size() < 3) {
    auto colon = key.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(key.substr(0, colon));
    key.remove_prefix(colon + 1);
  }
  parts.push_back(key);
  FileHashKeyParts p;
  if (!parts.empty()) p.user_id = std::string(parts[0]);
  if (parts.size() > 1) p.device_id = std::string(parts[1]);
  // With fewer than four parts the key is incomplete, and hash and path are left empty for the
  // caller to notice.
  if (parts.size() == 4) {
    p.hash = std::string(parts[2]);
    p.path = std::string(parts[3]);
  }
  return p;
}

// ---- Pending-index markers ----

pellix::Status Validate(const PendingIndexEntry& e) {
  // Makes the one kind of error used below. The first rule broken decides the text, and later ones
  // are not looked at.
  auto bad = [](std::string_view text) { return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::string(text))); };
  if (e.upload_id.empty() || e.upload_id.size() > 1024) return bad("empty or too long upload id");
  // Comparing with the cleaned form refuses "..", doubled slashes and a trailing slash in one
  // test.
  if (e.final_path.empty() || e.final_path.size() > 4096 || e.final_path.front() != '/' ||
      pellix::path::Clean(e.final_path) != e.final_path) {
    return bad("final path must be absolute, clean and bounded");
  }
  if (e.local_id.size() > 64) return bad("local id too long");
  if (e.create_date.size() > 64) return bad("create date too long");
  // Optional fields are checked only when present; here an empty asset id is valid, a malformed
  // one is not.
  if (!e.asset_id.empty() && !IsUUID(e.asset_id)) return bad("invalid asset id");
  if (!e.asset_type.empty() && e.asset_type != kAssetTypeLivePhoto) return bad("unsupported asset type");
  if (e.size < 0) return bad("negative size");
  // At most 16 hex digits. Shorter ones pass, as does an empty checksum, and capital letters are
  // refused by the loop below.
  if (e.checksum.size() > 16) return bad("checksum too long");
  for (char c : e.checksum) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad("checksum must be lowercase hex");
  }
  if (!e.asset_role.empty() && e.asset_role != kRoleStillPhoto) return bad("unsupported asset role");
  // A default time point means "not set", so a marker dated exactly at the epoch is refused as
  // well.
  if (e.created_at == std::chrono::system_clock::time_point{}) return bad("zero created time");
  if (!e.instance_id.empty() && !IsUUID(e.instance_id)) return bad("invalid instance id");
  return pellix::Ok();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PendingIndexEntry& e) {
  // The keys are the stored format and must match, letter for letter, those the reader below asks
  // for. A new member has to be added in both places.
  brevane::jsonwire::Writer(v)
      .Always("uploadId", e.upload_id)
      .Always("finalPath", e.final_path)
      .Always("size", e.size)
      .OmitEmpty("checksum", e.checksum)
      .OmitEmpty("localId", e.local_id)
      .OmitEmpty("createDate", e.create_date)
      .OmitEmpty("assetId", e.asset_id)
      .OmitEmpty("assetType", e.asset_type)
      .OmitEmpty("assetRole", e.asset_role)
      .Time("createdAt", e.created_at)
      .Always("attempts", e.attempts)
      .OmitEmpty("inode", e.inode)
      .OmitEmpty("panics", e.panics)
      .OmitEmpty("instanceId", e.instance_id);
}

PendingIndexEntry tag_invoke(const boost::json::value_to_tag<PendingIndexEntry>&, const boost::json::value& v) {
  PendingIndexEntry e;
  brevane::jsonwire::Reader(v)
      .Get("uploadId", e.upload_id)
      .Get("finalPath", e.final_path)
      .Get("size", e.size)
      .Get("checksum", e.checksum)
      .Get("localId", e.local_id)
      .Get("createDate", e.create_date)
      .Get("assetId", e.asset_id)
      .Get("assetType", e.asset_type)
      .Get("assetRole", e.asset_role)
      .Time("createdAt", e.created_at)
      .Get("attempts", e.attempts)
      .Get("inode", e.inode)
      .Get("panics", e.panics)
      .Get("instanceId", e.instance_id);
  return e;
}

// value_from reaches the tag_invoke overload above through the argument's type, which is why the
// two share a namespace.
std::string EncodePendingIndex(const PendingIndexEntry& e) { return boost::json::serialize(boost::json::value_from(e)); }

pellix::Result<PendingIndexEntry> DecodePendingIndex(std::string_view json) {
  // A marker is small; a huge value is no marker this code wrote.
  if (json.size() > 64 * 1024) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "pending index entry too large"));
  // This parses and converts but does not apply the rules of Validate, which is a separate call.
  return brevane::jsonwire::DecodeText<PendingIndexEntry>(json);
}

// ---- Asset records ----

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AssetResource& r) {
  // Also serves the resource list of an asset, whose elements are converted through this overload.
  brevane::jsonwire::Writer(v).Always("role", r.role).Always("path", r.path).Always("size", r.size);
}

AssetResource tag_invoke(const boost::json::value_to_tag<AssetResource>&, const boost::json::value& v) {
  AssetResource r;
  brevane::jsonwire::Reader(v).Get("role", r.role).Get("path", r.path).Get("size", r.size);
  return r;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AssetValue& a) {
  // The resource list goes through NullIfEmpty, so the key is treated apart from the two written
  // with Always.
  brevane::jsonwire::Writer(v).Always("type", a.type).Always("primaryPath", a.primary_path).NullIfEmpty("resources", a.resources);
}

AssetValue tag_invoke(const boost::json::value_to_tag<AssetValue>&, const boost::json::value& v) {
  AssetValue a;
  brevane::jsonwire::Reader(v).Get("type", a.type).Get("primaryPath", a.primary_path).Get("resources", a.resources);
  return a;
}

std::string EncodeAsset(const AssetValue& a) { return boost::json::serialize(boost::json::value_from(a)); }

pellix::Result<AssetValue> DecodeAsset(std::string_view json) {
  // The limit is 1 MiB, sixteen times that of a pending marker, as an asset carries a list of
  // resources.
  if (json.size() > 1024 * 1024) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "asset record too large"));
  return brevane::jsonwire::DecodeText<AssetValue>(json);
}

// ---- Preferences on the wire ----

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DevicePreferences& p) {
  // This JSON form is separate from EncodeDevicePreferences, which leaves the flag out when it is
  // off; here the key is written either way.
  brevane::jsonwire::Writer(v).Always("organizeEnabled", p.organize_enabled);
}

DevicePreferences tag_invoke(const boost::json::value_to_tag<DevicePreferences>&, const boost::json::value& v) {
  DevicePreferences p;
  brevane::jsonwire::Reader(v).Get("organizeEnabled", p.organize_enabled);
  return p;
}

}  // namespace tavix::photobackup
