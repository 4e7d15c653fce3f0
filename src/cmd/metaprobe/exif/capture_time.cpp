/*
 * Finds when a picture was taken by locating its EXIF block and reading the original date from it.
 * ReadCaptureTime picks a walker by the leading bytes; the JPEG, PNG, WebP and HEIF walkers find
 * the TIFF structure inside their container, and TiffBlock reads the date and offset from it.
 * Results have three states: a time, nothing when the picture carries no date, and an error text
 * for malformed or unreadable data. Input goes through ByteSource, so files and memory take the
 * same path, and lengths found in the data are checked before use.
 */
#include "cmd/metaprobe/exif/capture_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace metaprobe {
namespace {

using Failure = std::unexpected<std::string>;
template <typename T>
using Result = std::expected<T, std::string>;
using MaybeTime = std::optional<CaptureTime>;

constexpr std::uint16_t kTagExifIfd = 0x8769;
constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint16_t kTagOffsetTimeOriginal = 0x9011;
// Enough for any date text a camera writes ("YYYY:MM:DD HH:MM:SS" plus sub-seconds).
constexpr std::size_t kMaxTextRead = 64;

// Reads exactly out.size() bytes at `offset`, or says the file ends too early.
Result<void> ReadExact(ByteSource& src, std::uint64_t offset, std::span<std::uint8_t> out, std::string_view what) {
  // Compares by subtraction after the first test, so an offset near the 64-bit limit cannot wrap
  // around and pass.
  if (offset > src.Size() || out.size() > src.Size() - offset) {
    return Failure(std::string(what) + " is truncated");
  }
  auto n = src.ReadAt(offset, out);
  if (!n) return Failure(n.error());
  // The source may deliver less than its size promised, for example when the file shrinks after it
  // was opened.
  if (*n != out.size()) return Failure(std::string(what) + " is truncated");
  return {};
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// One TIFF structure: the header and its directories, with every offset relative to
// `base` and confined to `length` bytes.
class TiffBlock {
 public:
  TiffBlock(ByteSource& src, std::uint64_t base, std::uint64_t length) : src_(src), base_(base), length_(length) {}

  // A directory entry in host byte order, except for value. Those four bytes stay raw because they
  // hold either the data itself or an offset to it, depending on type and count.
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::array<std::uint8_t, 4> value;
  };

  // Follows the chain from TIFF header to first directory, to the Exif directory, to the date tag.
  // A missing link ends in an empty result, a broken one in an error.
  Result<MaybeTime> CaptureTime() {
    std::array<std::uint8_t, 8> head{};
    if (length_ < head.size()) return Failure("EXIF data is truncated");
    if (auto r = Read(0, head); !r) return Failure(r.error());
    if (head[0] == 'I' && head[1] == 'I') {
      little_ = true;
    } else if (head[0] == 'M' && head[1] == 'M') {
      little_ = false;
    } else {
      return Failure("EXIF data has no valid byte order mark");
    }
    // 42 is TIFF's own mark; some raw formats keep the structure under marks of their own.
    const std::uint16_t mark = U16(&head[2]);
    if (mark != 42 && mark != 0x4F52 && mark != 0x5352 && mark != 0x55) {
      return Failure("EXIF data has no valid TIFF header");
    }
    auto ifd0 = Directory(U32(&head[4]));
    if (!ifd0) return Failure(ifd0.error());
    const Entry* pointer = Find(*ifd0, kTagExifIfd);
    if (pointer == nullptr) return MaybeTime{};
    // Types 4 and 13 are TIFF's 32-bit offset types. With either, the single value fits in the
    // entry and is the directory's offset.
    if ((pointer->type != 4 && pointer->type != 13) || pointer->count < 1) {
      return Failure("EXIF data has a malformed Exif directory pointer");
    }
    auto exif = Directory(U32(pointer->value.data()));
    if (!exif) return Failure(exif.error());

    const Entry* date_tag = Find(*exif, kTagDateTimeOriginal);
    if (date_tag == nullptr) return MaybeTime{};
    auto date_text = Text(*date_tag, "DateTimeOriginal");
    if (!date_text) return Failure(date_text.error());
    auto date = ParseDate(*date_text);
    if (!date) return Failure(date.error());
    // An unknown date ends the search before the offset tag is looked at, so a malformed offset
    // does not matter then.
    if (!*date) return MaybeTime{};

    // Without this tag, or with a blank one, the offset stays zero and the time is later printed
    // with "Z".
    if (const Entry* offset_tag = Find(*exif, kTagOffsetTimeOriginal)) {
      auto offset_text = Text(*offset_tag, "OffsetTimeOriginal");
      if (!offset_text) return Failure(offset_text.error());
      auto offset = ParseOffset(*offset_text);
      if (!offset) return Failure(offset.error());
      (*date)->offset_minutes = offset->value_or(0);
    }
    return *date;
  }

 private:
  // Only the end of the file is checked here. Callers must first compare the range with length_,
  // or a read could run into the data after the EXIF block.
  Result<void> Read(std::uint64_t offset, std::span<std::uint8_t> out) {
    return ReadExact(src_, base_ + offset, out, "EXIF data");
  }
  std::uint16_t U16(const std::uint8_t* p) const { return little_ ? static_cast<std::uint16_t>(p[1] << 8 | p[0]) : Be16(p); }
  std::uint32_t U32(const std::uint8_t* p) const { return little_ ? Le32(p) : Be32(p); }

  Result<std::vector<Entry>> Directory(std::uint32_t offset) {
    // A directory is a two-byte entry count followed by 12 bytes per entry. At offset 8 with 3
    // entries it needs 8 + 2 + 36 = 46 bytes. The sums are done in 64 bits because a 32-bit offset
    // near its maximum would wrap.
    if (std::uint64_t{offset} + 2 > length_) return Failure("EXIF directory lies outside the EXIF data");
    std::array<std::uint8_t, 2> n{};
    if (auto r = Read(offset, n); !r) return Failure(r.error());
    const std::uint16_t count = U16(n.data());
    if (std::uint64_t{offset} + 2 + std::uint64_t{count} * 12 > length_) {
      return Failure("EXIF directory lies outside the EXIF data");
    }
    // The 16-bit count keeps this below 800 KB, and the range was checked before the memory is
    // taken.
    std::vector<std::uint8_t> raw(std::size_t{count} * 12);
    if (auto r = Read(std::uint64_t{offset} + 2, raw); !r) return Failure(r.error());
    std::vector<Entry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = raw.data() + i * 12;
      entries[i] = Entry{U16(e), U16(e + 2), U32(e + 4), {e[8], e[9], e[10], e[11]}};
    }
    return entries;
  }

  // The first entry wins when a tag is repeated. The pointer leads into the vector and is valid
  // only as long as that is.
  static const Entry* Find(const std::vector<Entry>& entries, std::uint16_t tag) {
    for (const auto& e : entries) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }

  // A text tag's value up to its first NUL, at most kMaxTextRead bytes of it.
  Result<std::string> Text(const Entry& e, std::string_view name) {
    // ASCII as the standard has it; BYTE and UNDEFINED as some writers store it.
    if (e.type != 2 && e.type != 1 && e.type != 7) {
      return Failure("EXIF tag " + std::string(name) + " is not text");
    }
    std::string out;
    // Up to four bytes are stored in the entry itself; longer text lies at the offset held there.
    if (e.count <= 4) {
      out.assign(reinterpret_cast<const char*>(e.value.data()), e.count);
    } else {
      const std::uint32_t at = U32(e.value.data());
      // The full declared length must lie inside the block, even though at most kMaxTextRead bytes
      // of it are read.
      if (std::uint64_t{at} + e.count > length_) {
        return Failure("EXIF tag " + std::string(name) + " lies outside the EXIF data");
      }
      std::vector<std::uint8_t> buf(std::min<std::size_t>(e.count, kMaxTextRead));
      if (auto r = Read(at, buf); !r) return Failure(r.error());
      out.assign(buf.begin(), buf.end());
    }
    // Cutting at the NUL comes before trimming spaces; otherwise spaces in front of the terminator
    // would stay.
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  // Reads exactly n digits at a fixed place and refuses signs and spaces, which the usual library
  // conversions would let through. After a failure, out may hold part of the number and must not
  // be used.
  static bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  }

  // An empty text counts as blank too.
  static bool Blank(std::string_view s) { return s.find_first_not_of(" :") == std::string_view::npos; }

  // The month must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000 but
  // 28 in 1900.
  static int DaysIn(int year, int month) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  }

  // "YYYY:MM:DD HH:MM:SS", sub-seconds after the seconds dropped. Blank (the standard's
  // "unknown") and all-zero texts are no date.
  static Result<MaybeTime> ParseDate(std::string_view s) {
    if (Blank(s) || s == "0000:00:00 00:00:00") return MaybeTime{};
    auto bad = [&] { return Failure("EXIF tag DateTimeOriginal holds no valid date: \"" + std::string(s) + "\""); };
    metaprobe::CaptureTime t;
    auto sep = [&](std::size_t i, std::string_view allowed) {
      return i < s.size() && allowed.find(s[i]) != std::string_view::npos;
    };
    // Fields are read by position: in "2024:06:01 12:30:45" the month is at 5, the day at 8 and
    // the hour at 11. Hyphens in the date and a "T" before the time are accepted as well. Digits
    // and sep check the length themselves, so a short text simply fails.
    if (!Digits(s, 0, 4, t.year) || !sep(4, ":-") || !Digits(s, 5, 2, t.month) || !sep(7, ":-") || !Digits(s, 8, 2, t.day) ||
        !sep(10, " T") || !Digits(s, 11, 2, t.hour) || !sep(13, ":") || !Digits(s, 14, 2, t.minute) || !sep(16, ":") ||
        !Digits(s, 17, 2, t.second)) {
      return bad();
    }
    if (s.size() > 19) {
      // A length of 20 means a dot with no digits after it.
      if (s[19] != '.' || s.size() == 20) return bad();
      // Any number of sub-second digits; only their form matters.
      if (s.find_first_not_of("0123456789", 20) != std::string_view::npos) return bad();
    }
    // The month's range is tested before DaysIn is called, which keeps its table index valid. A
    // leap second written as 60 is refused.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month) || t.hour > 23 || t.minute > 59 ||
        t.second > 59) {
      return bad();
    }
    return MaybeTime{t};
  }

  // "+HH:MM" or "-HH:MM" in minutes east of UTC; blank is no offset.
  static Result<std::optional<int>> ParseOffset(std::string_view s) {
    if (Blank(s)) return std::optional<int>{};
    int h = 0;
    int m = 0;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !Digits(s, 1, 2, h) || s[3] != ':' || !Digits(s, 4, 2, m) || h > 23 ||
        m > 59) {
      return Failure("EXIF tag OffsetTimeOriginal holds no valid offset: \"" + std::string(s) + "\"");
    }
    // The sign applies to hours and minutes together: "-04:30" gives 4 * 60 + 30 = 270, returned
    // as -270.
    const int minutes = h * 60 + m;
    return std::optional<int>{s[0] == '-' ? -minutes : minutes};
  }

  // Borrowed, so the source must outlive the block.
  ByteSource& src_;
  std::uint64_t base_;
  std::uint64_t length_;
  bool little_ = false;
};

// Walks the segments from marker to marker until the EXIF segment or the image data. Each round
// starts with pos on the 0xFF in front of a marker code.
Result<MaybeTime> FromJpeg(ByteSource& src) {
  const std::uint64_t size = src.Size();
  std::uint64_t pos = 2;  // past the start-of-image marker
  // Real pictures carry a few dozen segments before their image data and hardly any fill
  // bytes: a file made of millions of either is refused instead of read byte by byte.
  constexpr int kMaxSegments = 4096;
  constexpr int kMaxFillBytes = 4096;
  for (int segments = 0;; ++segments) {
    if (segments > kMaxSegments) return Failure("JPEG file has too many segments");
    std::array<std::uint8_t, 1> b{};
    if (auto r = ReadExact(src, pos, b, "JPEG file"); !r) return Failure(r.error());
    if (b[0] != 0xFF) return Failure("JPEG file has a malformed segment marker");
    int fill = 0;
    // The first pass steps over the marker's own 0xFF, so the loop body must run at least once. It
    // ends with the code in b and pos still on it.
    do {  // fill bytes before the marker code
      if (++fill > kMaxFillBytes) return Failure("JPEG file has a malformed segment marker");
      ++pos;
      if (auto r = ReadExact(src, pos, b, "JPEG file"); !r) return Failure(r.error());
    } while (b[0] == 0xFF);
    const std::uint8_t marker = b[0];
    ++pos;
    // The image data (or its end) comes after all metadata segments: there is no EXIF block.
    if (marker == 0xDA || marker == 0xD9) return MaybeTime{};
    if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) continue;  // no length field
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto r = ReadExact(src, pos, len_bytes, "JPEG file"); !r) return Failure(r.error());
    // The length counts its own two bytes but not the marker, so pos + len is where the next
    // marker starts. A value below 2 would contradict that.
    const std::uint16_t len = Be16(len_bytes.data());
    if (len < 2) return Failure("JPEG file has a malformed segment length");
    if (pos + len > size) return Failure("JPEG file is truncated");
    // Eight bytes are the length field plus the six-byte identifier. With len 100, the TIFF data
    // starts at pos + 8 and has 92 bytes. Segments of this kind with another identifier are passed
    // over like the rest.
    if (marker == 0xE1 && len >= 8) {
      std::array<std::uint8_t, 6> id{};
      if (auto r = ReadExact(src, pos + 2, id, "JPEG file"); !r) return Failure(r.error());
      if (std::memcmp(id.data(), "Exif\0\0", 6) == 0) return TiffBlock(src, pos + 8, len - 8u).CaptureTime();
    }
    pos += len;
  }
}

Result<MaybeTime> FromPng(ByteSource& src) {
  const std::uint64_t size = src.Size();
  std::uint64_t pos = 8;  // past the signature
  for (;;) {
    std::array<std::uint8_t, 8> head{};
    if (auto r = ReadExact(src, pos, head, "PNG file"); !r) return Failure(r.error());
    const std::uint64_t len = Be32(head.data());
    // The 12 bytes are length, type and CRC, four each. Since len came from 32 bits, the sum
    // cannot wrap, and each round moves at least 12 bytes ahead.
    if (pos + 12 + len > size) return Failure("PNG file is truncated");
    if (std::memcmp(&head[4], "eXIf", 4) == 0) return TiffBlock(src, pos + 8, len).CaptureTime();
    if (std::memcmp(&head[4], "IEND", 4) == 0) return MaybeTime{};
    pos += 12 + len;  // length, type, data, CRC
  }
}

Result<MaybeTime> FromWebp(ByteSource& src) {
  const std::uint64_t size = src.Size();
  std::uint64_t pos = 12;  // past "RIFF", the size and "WEBP"
  // Fewer than eight bytes left cannot hold a chunk header; the walk then ends without a date
  // instead of an error.
  while (pos + 8 <= size) {
    std::array<std::uint8_t, 8> head{};
    if (auto r = ReadExact(src, pos, head, "WebP file"); !r) return Failure(r.error());
    const std::uint64_t len = Le32(&head[4]);
    // The padding byte is not counted here, so a last chunk of odd length may lack it.
    if (pos + 8 + len > size) return Failure("WebP file is truncated");
    if (std::memcmp(head.data(), "EXIF", 4) == 0) {
      std::uint64_t base = pos + 8;
      std::uint64_t n = len;
      // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF header.
      std::array<std::uint8_t, 6> id{};
      // A failed read is not reported here: the prefix then counts as absent, and TiffBlock meets
      // the same data itself.
      if (n >= 6 && ReadExact(src, base, id, "WebP file") && std::memcmp(id.data(), "Exif\0\0", 6) == 0) {
        base += 6;
        n -= 6;
      }
      return TiffBlock(src, base, n).CaptureTime();
    }
    pos += 8 + len + (len & 1);  // chunks are padded to an even size
  }
  return MaybeTime{};
}

// Bytes of one box held in memory, read from the front; every read is checked.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  // The subtraction cannot wrap, because pos_ moves only after this test and so stays within the
  // box.
  bool Has(std::size_t n) const { return n <= b_.size() - pos_; }
  // A big-endian number of n bytes (0, 1, 2, 4 or 8); false when the box ends first.
  bool Uint(std::size_t n, std::uint64_t& out) {
    // A width of 0 succeeds with the value 0 and moves nothing, which is how ItemExtent reads
    // fields that the box leaves out.
    if (!Has(n)) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = out << 8 | b_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::span<const std::uint8_t> Rest() const { return b_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// One ISO base media box: its type and where its body lies.
struct Box {
  // Four characters without a terminator, so compare them with memcmp and a length.
  std::array<char, 4> type{};
  // Both are positions in the file, not in the parent box; end is one past the last byte.
  std::uint64_t body = 0;
  std::uint64_t end = 0;
};

// The box at `pos` of a sequence of boxes ending at `end`.
Result<Box> BoxAt(ByteSource& src, std::uint64_t pos, std::uint64_t end) {
  std::array<std::uint8_t, 16> head{};
  // pos must not be past end, or this difference wraps.
  if (end - pos < 8) return Failure("HEIF file has a malformed box");
  if (auto r = ReadExact(src, pos, std::span(head).first(8), "HEIF file"); !r) return Failure(r.error());
  Box box;
  std::memcpy(box.type.data(), &head[4], 4);
  std::uint64_t size = Be32(head.data());
  box.body = pos + 8;
  if (size == 1) {  // a 64-bit size follows the type
    if (end - pos < 16) return Failure("HEIF file has a malformed box");
    if (auto r = ReadExact(src, pos + 8, std::span(head).subspan(8, 8), "HEIF file"); !r) return Failure(r.error());
    size = std::uint64_t{Be32(&head[8])} << 32 | Be32(&head[12]);
    box.body = pos + 16;
  } else if (size == 0) {  // to the end
    size = end - pos;
  }
  // The size includes the header. At position 100 with size 24, the body starts at 108 and the box
  // ends at 124. Refusing a size smaller than the header keeps body at or before end and makes
  // FindBox advance with every box.
  if (size < box.body - pos || size > end - pos) return Failure("HEIF file has a malformed box");
  box.end = pos + size;
  return box;
}

// The first box of `type` among those in [pos, end); nullopt when there is none.
Result<std::optional<Box>> FindBox(ByteSource& src, std::uint64_t pos, std::uint64_t end, std::string_view type) {
  // Boxes after the match are not looked at, so damage behind it goes unnoticed. The type passed
  // in must have at least four characters.
  while (pos < end) {
    auto box = BoxAt(src, pos, end);
    if (!box) return Failure(box.error());
    if (std::memcmp(box->type.data(), type.data(), 4) == 0) return std::optional<Box>(*box);
    pos = box->end;
  }
  return std::optional<Box>{};
}

Result<std::vector<std::uint8_t>> BoxBody(ByteSource& src, const Box& box) {
  // Item tables are a few hundred bytes; anything near this is not a picture's.
  if (box.end - box.body > (16u << 20)) return Failure("HEIF file has an oversized item table");
  std::vector<std::uint8_t> body(box.end - box.body);
  if (auto r = ReadExact(src, box.body, body, "HEIF file"); !r) return Failure(r.error());
  return body;
}

// The id of the item of type "Exif" in the item information box, nullopt if none.
Result<std::optional<std::uint32_t>> ExifItem(std::span<const std::uint8_t> iinf) {
  const auto bad = [] { return Failure("HEIF file has a malformed item information box"); };
  Cursor c(iinf);
  std::uint64_t version = 0;
  std::uint64_t count = 0;
  // Version 0 stores the number of entries in two bytes, later versions in four.
  if (!c.Uint(1, version) || !c.Skip(3) || !c.Uint(version == 0 ? 2 : 4, count)) return bad();
  // A huge count does no harm to the running time, as each round needs at least 12 bytes of the
  // box or fails.
  for (std::uint64_t i = 0; i < count; ++i) {
    // The entry gets its own cursor while c stays at its start. Skipping by the declared size then
    // works however much of the entry was read.
    Cursor entry(c.Rest());
    std::uint64_t size = 0;
    std::uint64_t infe_version = 0;
    if (!entry.Uint(4, size) || size < 12 || !c.Has(size) || !entry.Skip(4) || !entry.Uint(1, infe_version) || !entry.Skip(3)) {
      return bad();
    }
    // Entries before version 2 have no item type at this place and are skipped.
    if (infe_version >= 2) {
      std::uint64_t id = 0;
      std::array<std::uint8_t, 4> item_type{};
      // This cursor can see beyond the entry, so the type is also checked against size. In version
      // 2 it starts at byte 12, and the entry needs at least 16.
      if (!entry.Uint(infe_version == 2 ? 2 : 4, id) || !entry.Skip(2) || !entry.Has(4) || entry.pos() + 4 > size) {
        return bad();
      }
      std::memcpy(item_type.data(), entry.Rest().data(), 4);
      if (std::memcmp(item_type.data(), "Exif", 4) == 0) return std::optional<std::uint32_t>(id);
    }
    (void)c.Skip(size);
  }
  return std::optional<std::uint32_t>{};
}

// Where item `id` lies in the file (offset and length), from the item location box.
Result<std::pair<std::uint64_t, std::uint64_t>> ItemExtent(std::span<const std::uint8_t> iloc, std::uint32_t id,
                                                           std::uint64_t file_size) {
  const auto bad = [] { return Failure("HEIF file has a malformed item location box"); };
  Cursor c(iloc);
  std::uint64_t version = 0, sizes = 0, sizes2 = 0, count = 0;
  if (!c.Uint(1, version) || version > 2 || !c.Skip(3) || !c.Uint(1, sizes) || !c.Uint(1, sizes2) ||
      !c.Uint(version < 2 ? 2 : 4, count)) {
    return bad();
  }
  // Each half byte is the width of one field: 0x44 means four-byte offsets and four-byte lengths,
  // and 0 means the field is left out.
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 0xF, base_size = sizes2 >> 4;
  // Version 0 has no index field, so its half byte is ignored.
  const std::size_t index_size = version == 0 ? 0 : sizes2 & 0xF;
  auto valid = [](std::size_t n) { return n == 0 || n == 4 || n == 8; };
  if (!valid(offset_size) || !valid(length_size) || !valid(base_size) || !valid(index_size)) return bad();
  // An extent with no fields at all says nothing, and would let a small box declare
  // billions of them.
  const std::size_t extent_size = index_size + offset_size + length_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t item = 0, method = 0, base = 0, extents = 0;
    if (!c.Uint(version < 2 ? 2 : 4, item) || (version > 0 && !c.Uint(2, method)) || !c.Skip(2) || !c.Uint(base_size, base) ||
        !c.Uint(2, extents)) {
      return bad();
    }
    if (extents > 0 && extent_size == 0) return bad();
    if (item != id) {
      // Another item's extents are passed over in one step.
      if (!c.Skip(extents * extent_size)) return bad();
      continue;
    }
    // Only one unbroken piece addressed from the start of the file can be handed to TiffBlock as a
    // base and a length.
    if ((method & 0xF) != 0 || extents != 1) return Failure("HEIF file stores its EXIF item in an unsupported way");
    std::uint64_t offset = 0, length = 0;
    if (!c.Skip(index_size) || !c.Uint(offset_size, offset) || !c.Uint(length_size, length)) return bad();
    // Checked in two steps, because base and offset may both be full 64-bit numbers whose sum
    // would wrap.
    if (base > file_size || offset > file_size - base) return Failure("HEIF EXIF item lies outside the file");
    const std::uint64_t at = base + offset;
    if (length == 0) length = file_size - at;  // to the end of the file
    if (length > file_size - at) return Failure("HEIF EXIF item lies outside the file");
    return std::pair{at, length};
  }
  return Failure("HEIF file has no location for its EXIF item");
}

// The "meta" box holds two tables: "iinf" says which item is the EXIF data and "iloc" where it
// lies. Without the first there is simply no EXIF, but an item that is listed and has no location
// is an error.
Result<MaybeTime> FromHeif(ByteSource& src) {
  const std::uint64_t size = src.Size();
  auto meta = FindBox(src, 0, size, "meta");
  if (!meta) return Failure(meta.error());
  if (!*meta) return MaybeTime{};
  const std::uint64_t children = (*meta)->body + 4;  // past the version and flags
  if (children > (*meta)->end) return Failure("HEIF file has a malformed box");
  auto iinf = FindBox(src, children, (*meta)->end, "iinf");
  if (!iinf) return Failure(iinf.error());
  if (!*iinf) return MaybeTime{};
  auto iinf_body = BoxBody(src, **iinf);
  if (!iinf_body) return Failure(iinf_body.error());
  auto item = ExifItem(*iinf_body);
  if (!item) return Failure(item.error());
  if (!*item) return MaybeTime{};
  auto iloc = FindBox(src, children, (*meta)->end, "iloc");
  if (!iloc) return Failure(iloc.error());
  if (!*iloc) return Failure("HEIF file has no location for its EXIF item");
  auto iloc_body = BoxBody(src, **iloc);
  if (!iloc_body) return Failure(iloc_body.error());
  auto extent = ItemExtent(*iloc_body, **item, size);
  if (!extent) return Failure(extent.error());
  // The item starts with the offset of the TIFF header after these four bytes.
  const auto [at, length] = *extent;
  std::array<std::uint8_t, 4> skip{};
  if (length < 4) return Failure("HEIF EXIF item is truncated");
  if (auto r = ReadExact(src, at, skip, "HEIF file"); !r) return Failure(r.error());
  const std::uint64_t header = Be32(skip.data());
  // With length 1000 and a stored offset of 6, the TIFF header is at at + 10 and 990 bytes remain.
  // The test keeps that last subtraction from wrapping.
  if (header > length - 4) return Failure("HEIF EXIF item is truncated");
  return TiffBlock(src, at + 4 + header, length - 4 - header).CaptureTime();
}

// HEIF's brands, major or compatible: HEIC, AVIF and the generic image brands.
bool IsHeif(ByteSource& src) {
  std::array<std::uint8_t, 64> head{};
  const std::size_t n = std::min<std::uint64_t>(src.Size(), head.size());
  // A failed read also answers no, which the caller then reports as an unknown format.
  if (n < 12 || !ReadExact(src, 0, std::span(head).first(n), "HEIF file")) return false;
  if (std::memcmp(&head[4], "ftyp", 4) != 0) return false;
  // Brands are looked for only inside the first box and the bytes read, whichever ends first.
  const std::size_t box_end = std::min<std::size_t>(Be32(head.data()), n);
  // Positions run 8, 16, 20, 24 and so on; the four bytes at 12 are the version.
  for (std::size_t at = 8; at + 4 <= box_end; at += at == 8 ? 8 : 4) {  // major brand, then past the version
    for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
      if (std::memcmp(&head[at], brand, 4) == 0) return true;
    }
  }
  return false;
}

// Reads a file through a descriptor it does not own; Extract closes it. The size is the one taken
// at opening.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  std::uint64_t Size() const override { return size_; }
  std::expected<std::size_t, std::string> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // pread may return less than asked for or be interrupted by a signal, so it is repeated until
    // the buffer is full or the file ends. A short count is returned as it is, and ReadExact turns
    // it into an error.
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("read " + path_ + ": " + std::strerror(errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string path_;
};

}  // namespace

bool IsZero(const CaptureTime& t) { return t == CaptureTime{}; }

std::string FormatRFC3339(const CaptureTime& t) {
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because -30 / 60 is 0 and would lose it: -30 becomes
    // "-00:30".
    const int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::size_t, std::string> MemorySource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Reading past the end gives a count of 0, not an error, and keeps the subtraction below from
  // wrapping.
  if (offset >= data_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - offset);
  if (n > 0) std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

std::expected<std::optional<CaptureTime>, std::string> ReadCaptureTime(ByteSource& src) {
  std::array<std::uint8_t, 12> magic{};
  // Short files are compared with what they have; an empty one matches no format and ends in the
  // last error.
  const std::size_t have = std::min<std::uint64_t>(src.Size(), magic.size());
  if (auto r = ReadExact(src, 0, std::span(magic).first(have), "image file"); !r) return Failure(r.error());
  auto starts = [&](std::string_view m, std::size_t at = 0) {
    return have >= at + m.size() && std::memcmp(magic.data() + at, m.data(), m.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return FromJpeg(src);
  // Two letters are a weak sign, but TiffBlock checks the mark behind them. Here the whole file is
  // the block, so offsets count from its start.
  if (starts("II") || starts("MM")) return TiffBlock(src, 0, src.Size()).CaptureTime();
  if (starts("\x89PNG\r\n\x1A\n")) return FromPng(src);
  if (starts("RIFF") && starts("WEBP", 8)) return FromWebp(src);
  if (IsHeif(src)) return FromHeif(src);
  return Failure("unknown image format");
}

std::expected<std::optional<CaptureTime>, std::string> Extract(const char* path) {
  // Non-blocking, so a FIFO or a device at the path cannot hold the open; only regular
  // files are read, in blocking mode again.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure(std::string("open ") + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may change errno.
    auto err = Failure(std::string("stat ") + path + ": " + std::strerror(errno));
    ::close(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Failure(std::string("read ") + path + ": " + std::strerror(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failure(std::string("read ") + path + ": not a regular file");
  }
  // Clears only the non-blocking flag and keeps the others that were set.
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    auto err = Failure(std::string("read ") + path + ": " + std::strerror(errno));
    ::close(fd);
    return err;
  }
  FileSource src(fd, static_cast<std::uint64_t>(st.st_size), path);
  // The result holds its own values, so the descriptor can be closed before it is returned.
  auto result = ReadCaptureTime(src);
  ::close(fd);
  return result;
}

// Builds a one-member JSON object with a line break at the end. Key and text go through the same
// escaping, so neither can end its string early or break the line.
std::string JsonLine(std::string_view key, std::string_view text) {
  std::string out = "{\"";
  auto put = [&out](std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
              out += "\\u00";
              out += kHex[c >> 4];
              out += kHex[c & 0xF];
            } else {
              out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD.
      std::size_t n = 0;
      std::uint32_t cp = 0;
      // The first byte gives the length and the top bits of the code point. Stray continuation
      // bytes, 0xC0, 0xC1 and values above 0xF4 match no range and leave n at 0.
      if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
      }
      // The length test comes before the loop, so a sequence cut off at the end of the text is not
      // read past it.
      bool ok = n != 0 && i + n <= s.size();
      for (std::size_t k = 1; ok && k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = cp << 6 | (cc & 0x3F);
      }
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
        ok = false;
      }
      if (!ok) {
        out += "\\ufffd";
        // Moves on by a single byte, so the next one is judged afresh: after a broken 0xE2, a
        // following "(" is still copied.
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // JSON allows these two separators, but older JavaScript treats them as line ends inside a
        // string, so they are escaped.
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  };
  put(key);
  out += "\":\"";
  put(text);
  out += "\"}\n";
  return out;
}

}  // namespace metaprobe
