/*
 * Builds small pictures byte by byte, damages some of them on purpose, and checks the date or the
 * error that comes out, first from ReadCaptureTime on bytes in memory and then from the program
 * run on files. Tiff writes the metadata block, and Jpeg, Png, Webp and Heif wrap such a block in
 * their container. The program tests keep their files in a temporary directory per test and
 * compare standard output and exit status. Several tests patch bytes at fixed positions that
 * follow from the builders' layout, so a change to a builder moves those positions too.
 */
#include "cmd/metaprobe/exif/capture_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/process/process.h"

namespace metaprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// One text tag of the Exif directory: its type and its raw value (NUL included if wanted).
struct TextTag {
  // The TIFF type code written into the entry. 2 is ASCII; the tests also use 7 (UNDEFINED) and 3
  // (SHORT) to see which types the reader takes for a date.
  std::uint16_t type = 2;
  std::string value;
};

// A TIFF structure as cameras write it: IFD0 with an Exif pointer (unless left out) and
// an Exif directory holding the given tags. Values over four bytes go after the directory.
struct TiffSpec {
  // Picks the "II" or "MM" header and the byte order of every number that follows it.
  bool little = true;
  // When false, IFD0 has one entry and nothing points to the Exif directory, though its bytes are
  // still written.
  bool exif_pointer = true;
  std::optional<TextTag> date;
  std::optional<TextTag> offset;
};

// Collects bytes in the byte order chosen at construction, so that Tiff can be written once for
// both orders.
class Writer {
 public:
  explicit Writer(bool little) : little_(little) {}
  // 0x8769 becomes 69 87 in little-endian order and 87 69 in big-endian order.
  void U16(std::uint16_t v) {
    if (little_) {
      b_.push_back(v & 0xFF), b_.push_back(v >> 8);
    } else {
      b_.push_back(v >> 8), b_.push_back(v & 0xFF);
    }
  }
  // The halves must swap as well as the bytes within them, so the half that comes first is chosen
  // here and U16 orders each one. The value 38 gives 26 00 00 00 or 00 00 00 26.
  void U32(std::uint32_t v) {
    if (little_) {
      U16(v & 0xFFFF), U16(v >> 16);
    } else {
      U16(v >> 16), U16(v & 0xFFFF);
    }
  }
  void Raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Refers to the writer's own buffer, so it is valid only while the writer lives. Tiff returns a
  // copy of it.
  Bytes& bytes() { return b_; }

 private:
  bool little_;
  Bytes b_;
};

// Lays out header, IFD0, Exif directory and long values in that order, with each offset worked out
// before the bytes it points to are written. With an Exif pointer, a date and an offset, the Exif
// directory starts at 38 and the values at 80: eight bytes of ExposureTime, the date at 88 and the
// offset text at 108.
Bytes Tiff(const TiffSpec& spec) {
  Writer w(spec.little);
  w.Raw(spec.little ? "II" : "MM");
  w.U16(42);
  // IFD0 follows directly on the 8-byte header.
  w.U32(8);
  // IFD0: ImageWidth and, when asked, the Exif pointer.
  const std::uint16_t n0 = spec.exif_pointer ? 2 : 1;
  w.U16(n0);
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order, hence
  // two 16-bit writes and not one U32.
  w.U16(0x0100), w.U16(3), w.U32(1), w.U16(640), w.U16(0);
  // Header, entry count, 12 bytes for each entry and the 4-byte link to the next directory: 8 + 2
  // + 24 + 4 = 38 with the pointer, 26 without it.
  const std::uint32_t exif_at = 8 + 2 + n0 * 12 + 4;
  if (spec.exif_pointer) w.U16(0x8769), w.U16(4), w.U32(1), w.U32(exif_at);
  w.U32(0);  // no next directory
  std::vector<std::pair<std::uint16_t, TextTag>> tags;
  // This entry is always there, so the date is never the first one and the reader has to walk the
  // directory. The tags are added in ascending order, as TIFF wants them.
  tags.emplace_back(0x829A, TextTag{5, std::string(8, '\1')});  // ExposureTime, a RATIONAL
  if (spec.date) tags.emplace_back(0x9003, *spec.date);
  if (spec.offset) tags.emplace_back(0x9011, *spec.offset);
  std::uint32_t data_at = exif_at + 2 + static_cast<std::uint32_t>(tags.size()) * 12 + 4;
  std::string data;
  w.U16(static_cast<std::uint16_t>(tags.size()));
  for (const auto& [tag, t] : tags) {
    // The count is in units of the type, not in bytes: one RATIONAL is eight bytes, while a text
    // counts each byte, its NUL included.
    const auto count = static_cast<std::uint32_t>(t.type == 5 ? 1 : t.value.size());
    w.U16(tag), w.U16(t.type), w.U32(count);
    // A value of up to four bytes stands in the entry itself, padded with zeros. An empty date
    // (just its NUL) and the offset "+2" take this way, a full date does not.
    if (t.value.size() <= 4) {
      std::string inline_value = t.value;
      inline_value.resize(4, '\0');
      w.Raw(inline_value);
    } else {
      // The size of `data` before the append is where this value will start, so the offset has to
      // be written first.
      w.U32(data_at + static_cast<std::uint32_t>(data.size()));
      data += t.value;
    }
  }
  w.U32(0);
  w.Raw(data);
  return w.bytes();
}

// The result is a new vector and the list holds copies, so a caller may pass the very variable it
// assigns to, as in out = Concat({out, ...}).
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A plain literal ends at its first NUL when it becomes a string_view. Literals with a NUL inside
// are therefore passed as std::string with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Keeps the low 16 bits only, so a segment built with it has to stay under 65,536 bytes.
Bytes Be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes Be32(std::size_t v) { return Concat({Be16(v >> 16), Be16(v & 0xFFFF)}); }
Bytes Le32(std::size_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A small baseline JPEG: JFIF header, the EXIF segment, a quantisation table, the scan.
Bytes Jpeg(const std::optional<Bytes>& tiff) {
  // A JPEG segment length counts its own two bytes but not the marker: 16 for the 14 bytes of JFIF
  // data.
  Bytes app0 = Concat({B("\xFF\xE0"), Be16(16), B(std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14))});
  Bytes out = Concat({B("\xFF\xD8"), app0});
  // An XMP segment is APP1 too and must be passed over.
  const Bytes xmp = B(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
  out = Concat({out, B("\xFF\xE1"), Be16(xmp.size() + 2), xmp});
  // The 8 added to the size are the two length bytes and the six of the "Exif" prefix. Offsets
  // inside the block count from the TIFF header after that prefix, not from the segment.
  if (tiff) out = Concat({out, B("\xFF\xE1"), Be16(tiff->size() + 8), B(std::string("Exif\0\0", 6)), *tiff});
  out = Concat({out, B("\xFF\xDB"), Be16(67), Bytes(65, 1), B("\xFF\xDA"), Be16(8), Bytes(6, 0), Bytes(32, 0x55), B("\xFF\xD9")});
  return out;
}

// The length covers the data alone, without type and checksum. The checksum is written as zero, so
// the PNG cases that expect a date also require the reader not to insist on it.
Bytes PngChunk(std::string_view type, const Bytes& data) { return Concat({Be32(data.size()), B(type), data, Be32(0)}); }
Bytes Png(const std::optional<Bytes>& tiff) {
  Bytes out = Concat({B("\x89PNG\r\n\x1A\n"), PngChunk("IHDR", Bytes(13, 1))});
  // The image data comes before eXIf, so a reader that stopped at IDAT would miss the date.
  out = Concat({out, PngChunk("IDAT", Bytes(20, 7))});
  if (tiff) out = Concat({out, PngChunk("eXIf", *tiff)});
  return Concat({out, PngChunk("IEND", {})});
}

Bytes WebpChunk(std::string_view type, const Bytes& data) {
  Bytes out = Concat({B(type), Le32(data.size()), data});
  // RIFF chunks start at even positions. The padding byte is not counted in the chunk's length, so
  // a reader must skip it: the 21-byte "VP8 " chunk here takes 22 bytes before EXIF.
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}
Bytes Webp(const std::optional<Bytes>& exif) {
  Bytes body = Concat({B("WEBP"), WebpChunk("VP8X", Bytes(10, 0)), WebpChunk("VP8 ", Bytes(21, 3))});
  if (exif) body = Concat({body, WebpChunk("EXIF", *exif)});
  // The RIFF size counts the "WEBP" word as well, which is why that word is part of `body`.
  return Concat({B("RIFF"), Le32(body.size()), body});
}

// The size of a box includes its own 8 bytes of size and type, unlike the lengths of PNG and WebP
// chunks.
Bytes Box(std::string_view type, const Bytes& body) { return Concat({Be32(body.size() + 8), B(type), body}); }
Bytes FullBox(std::string_view type, std::uint8_t version, const Bytes& body) {
  return Box(type, Concat({Bytes{version, 0, 0, 0}, body}));
}
// A HEIF file: ftyp, meta (hdlr, iinf with an image item and, when asked, an Exif item,
// iloc version 1) and the items' data in mdat. `exif_extent` overrides where the Exif
// item is said to lie (offset, length); `iloc_box` replaces the whole location box.
Bytes Heif(const std::optional<Bytes>& tiff, std::optional<std::pair<std::uint32_t, std::uint32_t>> exif_extent = {},
           const std::optional<Bytes>& iloc_box = {}) {
  const Bytes ftyp = Box("ftyp", Concat({B("heic"), Be32(0), B("mif1heic")}));
  const Bytes hdlr = FullBox("hdlr", 0, Concat({Be32(0), B("pict"), Bytes(12, 0), Bytes{0}}));
  Bytes exif_item;
  // The item starts with the number of bytes between that 4-byte field and the TIFF header, here
  // the six of "Exif" and its two NULs.
  if (tiff) exif_item = Concat({Be32(6), B(std::string("Exif\0\0", 6)), *tiff});
  const Bytes image_item(16, 0x42);
  auto infe = [](std::uint16_t id, std::string_view type) {
    return FullBox("infe", 2, Concat({Be16(id), Be16(0), B(type), Bytes{0}}));
  };
  Bytes iinf_body = Concat({Be16(tiff ? 2 : 1), infe(1, "hvc1")});
  if (tiff) iinf_body = Concat({iinf_body, infe(2, "Exif")});
  const Bytes iinf = FullBox("iinf", 0, iinf_body);
  // iloc: 4-byte offsets and lengths, no base offset.
  auto iloc = [&](std::uint32_t data_at) {
    auto item = [](std::uint16_t id, std::uint32_t off, std::uint32_t len) {
      return Concat({Be16(id), Be16(0), Be16(0), Be16(1), Be32(off), Be32(len)});
    };
    // 0x44 says that offsets and lengths take four bytes each, and 0x00 that there is neither a
    // base offset nor an extent index.
    Bytes body = Concat({Bytes{0x44, 0x00}, Be16(tiff ? 2 : 1), item(1, data_at, image_item.size())});
    if (tiff) {
      // The Exif item follows the 16 bytes of the image item in mdat, hence data_at + 16. Given
      // extents are written unchecked, which lets a test point outside the file.
      const auto [off, len] = exif_extent.value_or(
          std::pair<std::uint32_t, std::uint32_t>{data_at + 16, static_cast<std::uint32_t>(exif_item.size())});
      body = Concat({body, item(2, off, len)});
    }
    return FullBox("iloc", 1, body);
  };
  // The 12 are the size, type, version and flags of the meta box. The 8 added below are the header
  // of mdat, so data_at is the file position of the first item's first byte.
  const std::size_t meta_size = 12 + hdlr.size() + iinf.size() + (iloc_box ? iloc_box->size() : iloc(0).size());
  const auto data_at = static_cast<std::uint32_t>(ftyp.size() + meta_size + 8);
  const Bytes meta = FullBox("meta", 0, Concat({hdlr, iinf, iloc_box ? *iloc_box : iloc(data_at)}));
  return Concat({ftyp, meta, Box("mdat", Concat({image_item, exif_item}))});
}

// A version 2 location box: `items` items of another id, each declaring `extents`
// extents with fields of `field_size` bytes (index, offset and length alike), then the
// Exif item (id 2) in one extent at `exif_at`, to the end of the file.
Bytes IlocOfForeignItems(std::size_t items, std::uint16_t extents, std::uint8_t field_size, std::uint32_t exif_at = 0) {
  // One byte holds two sizes, offset in the high half and length in the low one: 4 gives 0x44. In
  // the next byte the base offset has size 0 and the extent index `field_size`.
  const auto sizes = static_cast<std::uint8_t>(field_size << 4 | field_size);
  Bytes body = Concat({Bytes{sizes, field_size}, Be32(items + 1)});
  // With a field size of 0 the extents take no bytes at all, so the length of the box puts no
  // bound on the count an item may declare.
  const Bytes item = Concat({Be32(1), Be16(0), Be16(0), Be16(extents), Bytes(std::size_t{extents} * 3 * field_size, 0)});
  body.reserve(body.size() + items * item.size() + 24);
  for (std::size_t i = 0; i < items; ++i) body.insert(body.end(), item.begin(), item.end());
  body = Concat({body, Be32(2), Be16(0), Be16(0), Be16(1), Bytes(field_size, 0)});
  // A length of zero stands for "to the end of the file". The offset is written only for 4-byte
  // fields; other sizes get zeros.
  body = Concat({body, field_size == 4 ? Be32(exif_at) : Bytes(field_size, 0), Bytes(field_size, 0)});
  return FullBox("iloc", 2, body);
}

TextTag Date(std::string s) { return TextTag{2, s + std::string(1, '\0')}; }

// The source only refers to `b`. That is enough, since the result holds plain values and nothing
// that points into the picture.
std::expected<std::optional<CaptureTime>, std::string> Read(const Bytes& b) {
  MemorySource src(b);
  return ReadCaptureTime(src);
}

// What the probe makes of one picture: the printed value, "" for none, or an error.
struct Outcome {
  std::string datetime;  // FormatRFC3339 of the date, empty when there is none
  bool error = false;
};
Outcome Probe(const Bytes& b) {
  auto r = Read(b);
  if (!r) return {"", true};
  // No date and the zero time come out alike, which is also how the program treats them: it prints
  // nothing and exits with 0.
  if (!*r || IsZero(**r)) return {"", false};
  return {FormatRFC3339(**r), false};
}

TEST(CaptureTime, DateAndOffsetInEveryContainer) {
  const TiffSpec with_zone{.date = Date("2021:07:04 10:20:30"), .offset = Date("+02:00")};
  const TiffSpec without_zone{.date = Date("2021:07:04 10:20:30")};
  struct Case {
    const char* name;
    Bytes image;
    std::string want;
  };
  // The TIFF cases have no container around the block. The last WebP case puts the JPEG prefix
  // before the TIFF header, so both forms of the chunk have to be read.
  const Case cases[] = {
      {"jpeg, offset", Jpeg(Tiff(with_zone)), "2021-07-04T10:20:30+02:00"},
      {"jpeg, no offset", Jpeg(Tiff(without_zone)), "2021-07-04T10:20:30Z"},
      {"tiff little-endian", Tiff(with_zone), "2021-07-04T10:20:30+02:00"},
      {"tiff big-endian", Tiff({.little = false, .date = Date("2021:07:04 10:20:30"), .offset = Date("-05:30")}),
       "2021-07-04T10:20:30-05:30"},
      {"png", Png(Tiff(with_zone)), "2021-07-04T10:20:30+02:00"},
      {"webp", Webp(Tiff(without_zone)), "2021-07-04T10:20:30Z"},
      {"heif", Heif(Tiff(with_zone)), "2021-07-04T10:20:30+02:00"},
      {"webp with Exif prefix", Webp(Concat({B(std::string("Exif\0\0", 6)), Tiff(with_zone)})), "2021-07-04T10:20:30+02:00"},
  };
  for (const auto& c : cases) {
    const Outcome got = Probe(c.image);
    EXPECT_FALSE(got.error) << c.name;
    EXPECT_EQ(got.datetime, c.want) << c.name;
  }
}

TEST(CaptureTime, ValuesOfTheDateAndOffsetTags) {
  struct Case {
    const char* name;
    std::optional<TextTag> date;
    std::optional<TextTag> offset;
    std::string want;  // "" no date
    bool error = false;
  };
  // A blank or all-zero date means "unknown" and gives none, while a date that is filled in but
  // impossible is an error. The time counts as zero only together with offset zero: year 1 with
  // +01:00 is printed.
  const Case cases[] = {
      {"offset +00:00 is Z", Date("2021:07:04 10:20:30"), Date("+00:00"), "2021-07-04T10:20:30Z"},
      {"offset -00:00 is Z", Date("2021:07:04 10:20:30"), Date("-00:00"), "2021-07-04T10:20:30Z"},
      {"sub-seconds dropped", Date("2021:07:04 10:20:30.457"), std::nullopt, "2021-07-04T10:20:30Z"},
      {"many sub-second digits", Date("2021:07:04 10:20:30." + std::string(44, '9')), std::nullopt, "2021-07-04T10:20:30Z"},
      {"sub-seconds not digits", Date("2021:07:04 10:20:30.45x"), std::nullopt, "", true},
      {"no terminating NUL", TextTag{2, "2021:07:04 10:20:30"}, std::nullopt, "2021-07-04T10:20:30Z"},
      {"stored as UNDEFINED", TextTag{7, std::string("2021:07:04 10:20:30\0", 20)}, std::nullopt, "2021-07-04T10:20:30Z"},
      {"padded with spaces", Date("2021:07:04 10:20:30   "), std::nullopt, "2021-07-04T10:20:30Z"},
      {"leap day", Date("2024:02:29 23:59:59"), Date("+14:00"), "2024-02-29T23:59:59+14:00"},
      {"zero date, no offset", Date("0001:01:01 00:00:00"), std::nullopt, ""},
      {"zero date, offset zero", Date("0001:01:01 00:00:00"), Date("+00:00"), ""},
      {"zero date with an offset is a date", Date("0001:01:01 00:00:00"), Date("+01:00"), "0001-01-01T00:00:00+01:00"},
      {"blank date (unknown)", Date("    :  :     :  :  "), std::nullopt, ""},
      {"all zeros (unknown)", Date("0000:00:00 00:00:00"), Date("+02:00"), ""},
      {"empty date", Date(""), std::nullopt, ""},
      {"blank offset is no offset", Date("2021:07:04 10:20:30"), Date("   :  "), "2021-07-04T10:20:30Z"},
      {"offset without a date", std::nullopt, Date("+02:00"), ""},
      {"malformed date", Date("yesterday noon"), std::nullopt, "", true},
      {"month 13", Date("2021:13:04 10:20:30"), std::nullopt, "", true},
      {"30 February", Date("2021:02:30 10:20:30"), std::nullopt, "", true},
      {"29 February of a common year", Date("2023:02:29 10:20:30"), std::nullopt, "", true},
      {"hour 24", Date("2021:07:04 24:00:00"), std::nullopt, "", true},
      {"second 60", Date("2021:07:04 10:20:60"), std::nullopt, "", true},
      {"trailing zone in the date", Date("2021:07:04 10:20:30+02:00"), std::nullopt, "", true},
      {"malformed offset", Date("2021:07:04 10:20:30"), Date("+2"), "", true},
      {"offset minutes 60", Date("2021:07:04 10:20:30"), Date("+01:60"), "", true},
      {"date of a number type", TextTag{3, "ab"}, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    const Outcome got = Probe(Jpeg(Tiff({.date = c.date, .offset = c.offset})));
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.datetime, c.want) << c.name;
  }
}

// Having no date is a success with an empty value, not an error. In no_exif_dir the date's bytes
// are in the file but unreachable, so a reader that searched for them instead of following the
// pointer would fail here.
TEST(CaptureTime, PicturesWithoutACaptureTimeGiveNone) {
  const Bytes no_tag = Tiff({});
  const Bytes no_exif_dir = Tiff({.exif_pointer = false, .date = Date("2021:07:04 10:20:30")});
  // A directory may hold no entries at all.
  const Bytes empty_ifd0 = B(std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14));
  for (const Bytes& image : {Jpeg(std::nullopt), Jpeg(no_tag), Jpeg(no_exif_dir), Png(std::nullopt), Png(no_tag),
                             Webp(std::nullopt), Heif(std::nullopt), Heif(no_tag), no_tag, no_exif_dir, empty_ifd0}) {
    auto r = Read(image);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(CaptureTime, DamagedOrForeignDataIsAnError) {
  const Bytes good = Tiff({.date = Date("2021:07:04 10:20:30")});
  Bytes bad_order = good;
  bad_order[0] = 'X', bad_order[1] = 'X';
  Bytes bad_mark = good;
  bad_mark[2] = 7;
  Bytes ifd_outside = good;
  // Bytes 4 to 7 hold the offset of IFD0, little-endian, so it becomes 0xFFF0 (65,520), far past
  // the end of the block.
  ifd_outside[4] = 0xF0, ifd_outside[5] = 0xFF;
  Bytes exif_outside = good;  // the Exif pointer's value (IFD0's second entry)
  // The second entry starts at 8 + 2 + 12 = 22 and its value 8 bytes further on, at 30 and 31. The
  // pointer becomes 65,535.
  exif_outside[8 + 2 + 12 + 8] = 0xFF, exif_outside[8 + 2 + 12 + 9] = 0xFF;
  Bytes value_outside = good;  // the date's offset (the Exif directory's second entry)
  // Holds for two entries in IFD0. The date is the second entry after ExposureTime, so its value
  // field is at 38 + 2 + 12 + 8 = 60.
  const std::size_t exif_at = 8 + 2 + 24 + 4;
  value_outside[exif_at + 2 + 12 + 8] = 0xFF;
  value_outside[exif_at + 2 + 12 + 9] = 0xFF;
  Bytes jpeg_cut = Jpeg(good);
  // The XMP segment runs from 20 to 57, so the cut falls inside it and before the EXIF segment.
  jpeg_cut.resize(40);
  Bytes jpeg_no_marker = Jpeg(std::nullopt);
  // The first two segments end at 20 (2 bytes of start marker, 18 of APP0), so this overwrites the
  // 0xFF of the next marker.
  jpeg_no_marker[20] = 0x00;
  Bytes png_cut = Png(good);
  // The last 20 bytes are IEND (12), the checksum of eXIf (4) and the last four bytes of its data,
  // so the chunk promises more than the file holds.
  png_cut.resize(png_cut.size() - 20);
  Bytes heif_cut = Heif(good);
  heif_cut.resize(40);  // inside the meta box
  Bytes extents_past_box = IlocOfForeignItems(1, 1, 4);
  // Box header and version take 12 bytes, the sizes 2, the item count 4, and the item's id and two
  // fields 8, which puts the extent count at 26. 65,535 extents of 12 bytes run far past the box.
  extents_past_box[26] = 0xFF, extents_past_box[27] = 0xFF;  // the first item's extent count
  struct Case {
    const char* name;
    Bytes image;
    std::string text;  // part of the error's text
  };
  // The video case starts with an ftyp box just as HEIF does, so the box alone must not be enough
  // to accept a file.
  const Case cases[] = {
      {"empty file", {}, "unknown image format"},
      {"plain text", B("hello, this is not a picture"), "unknown image format"},
      {"GIF", B("GIF89a\x01\0\x01\0\0\0\0;"), "unknown image format"},
      {"tiff with a bad byte order", Jpeg(bad_order), "byte order"},
      {"tiff with a bad mark", bad_mark, "TIFF header"},
      {"IFD0 outside", ifd_outside, "outside"},
      {"Exif directory outside", Jpeg(exif_outside), "outside"},
      {"date value outside", Jpeg(value_outside), "outside"},
      {"short EXIF segment", Jpeg(Bytes{'I', 'I', 42}), "truncated"},
      {"jpeg cut short", jpeg_cut, "truncated"},
      {"jpeg without a marker", jpeg_no_marker, "marker"},
      {"png cut short", png_cut, "truncated"},
      {"only a jpeg start", B("\xFF\xD8\xFF"), "truncated"},
      {"heif item past the end", Heif(good, std::pair{100000u, 40u}), "outside the file"},
      {"heif item longer than the file", Heif(good, std::pair{60u, 100000u}), "outside the file"},
      {"heif box longer than the file", heif_cut, "malformed box"},
      {"heif extents of another item past the box", Heif(good, {}, extents_past_box), "malformed item location box"},
      {"heif extents without any field", Heif(good, {}, IlocOfForeignItems(1, 1, 0)), "malformed item location box"},
      {"video file", Concat({Box("ftyp", Concat({B("isom"), Be32(0), B("isomavc1")})), Box("mdat", Bytes(8, 0))}),
       "unknown image format"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.image);
    // Stops the test here, because reading the error of a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error(), testing::HasSubstr(c.text)) << c.name;
  }
}

TEST(CaptureTime, ItemTablesOfManyEmptyExtentsAreRefusedAtOnce) {
  // Two hundred thousand items of 65,535 extents each, none with a byte to read: once
  // billions of passes over nothing.
  auto r = Read(Heif(Tiff({.date = Date("2021:07:04 10:20:30")}), {}, IlocOfForeignItems(200000, 0xFFFF, 0)));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), testing::HasSubstr("malformed item location box"));
}

TEST(CaptureTime, ExtentsOfOtherItemsArePassedOverWhole) {
  // Foreign items of several 4-byte extents before the Exif item, which lies last in the file.
  const Bytes tiff = Tiff({.date = Date("2021:07:04 10:20:30"), .offset = Date("+02:00")});
  // Built once only to find out where the Exif item lies. The second build differs just in the
  // value of a fixed-width field, so the position found here still holds. An extent skipped
  // wrongly would make the reader take the Exif item's entry from the wrong place.
  const Bytes placed = Heif(tiff, {}, IlocOfForeignItems(3, 5, 4));
  const Bytes mark = Concat({Be32(6), B(std::string("Exif\0\0", 6))});  // the item's start
  const auto at = std::search(placed.begin(), placed.end(), mark.begin(), mark.end()) - placed.begin();
  auto r = Read(Heif(tiff, {}, IlocOfForeignItems(3, 5, 4, static_cast<std::uint32_t>(at))));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(FormatRFC3339(**r), "2021-07-04T10:20:30+02:00");
}

TEST(JsonLine, EscapesAsStandardJsonWithMarkupCharactersEscaped) {
  EXPECT_EQ(JsonLine("datetime", "2021-07-04T10:20:30Z"), "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n");
  EXPECT_EQ(JsonLine("error", "a <b> & \"c\" \\ d\n\t\x01"),
            "{\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\" \\\\ d\\n\\t\\u0001\"}\n");
  // Valid text beyond ASCII passes unchanged, while U+2028 is escaped although it is valid UTF-8.
  EXPECT_EQ(JsonLine("error", "caf\xC3\xA9 \xE2\x80\xA8"), "{\"error\":\"caf\xC3\xA9 \\u2028\"}\n");
  // Bytes that are not UTF-8 (a path of another encoding) still give valid JSON.
  EXPECT_EQ(JsonLine("error", "a\xFF\xC3(b\xED\xA0\x80"), "{\"error\":\"a\\ufffd\\ufffd(b\\ufffd\\ufffd\\ufffd\"}\n");
}

// The program itself, run as the photo backup runs it.
class MetaprobeProgram : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/metaprobe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const Bytes& b) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // program finds the whole file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }

  pellix::process::Finished Run(std::vector<std::string> args) {
    pellix::process::Command cmd{.name = METAPROBE_PATH, .args = std::move(args)};
    auto fin = pellix::process::Run(pellix::Context::Background(), cmd);
    // The error cases rely on a nonzero exit still coming back as a value. If there is none, the
    // check fails and a default result lets the caller go on.
    EXPECT_TRUE(fin.has_value());
    return fin.has_value() ? *fin : pellix::process::Finished{};
  }

  std::string dir_;
};

TEST_F(MetaprobeProgram, OutputLineAndExitStatus) {
  const std::string dated = File("dated.jpg", Jpeg(Tiff({.date = Date("2021:07:04 10:20:30"), .offset = Date("+02:00")})));
  const std::string utc = File("utc.tif", Tiff({.date = Date("2021:07:04 10:20:30")}));
  const std::string undated = File("undated.jpg", Jpeg(Tiff({})));
  const std::string zero = File("zero.jpg", Jpeg(Tiff({.date = Date("0001:01:01 00:00:00")})));
  const std::string garbled = File("garbled.jpg", Jpeg(Tiff({.date = Date("2021:99:04 10:20:30")})));
  const std::string text = File("notes.jpg", B("just some notes\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // exact output; "{error}" for any one error line
    int code;
  };
  // Only errors whose text is given in full are compared exactly; "{error}" cases check for one
  // line of the right shape.
  const Case cases[] = {
      {"no argument", {}, "", 2},
      {"date with offset", {dated}, "{\"datetime\":\"2021-07-04T10:20:30+02:00\"}\n", 0},
      {"date without offset", {utc}, "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n", 0},
      {"only the first argument counts", {utc, "/nonexistent", dated}, "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n", 0},
      {"no capture date", {undated}, "", 0},
      {"zero date", {zero}, "", 0},
      {"malformed date", {garbled}, "{error}", 1},
      {"not an image", {text}, "{\"error\":\"unknown image format\"}\n", 1},
      {"missing file", {dir_ + "/missing.jpg"}, "{\"error\":\"open " + dir_ + "/missing.jpg: No such file or directory\"}\n", 1},
      {"a folder", {dir_}, "{error}", 1},
      {"error text escaped",
       {dir_ + "/none<&>.jpg"},
       "{\"error\":\"open " + dir_ + "/none\\u003c\\u0026\\u003e.jpg: No such file or directory\"}\n",
       1},
  };
  for (const auto& c : cases) {
    const auto fin = Run(c.args);
    EXPECT_EQ(fin.status.code, c.code) << c.name;
    if (c.out == "{error}") {
      EXPECT_THAT(fin.out, testing::MatchesRegex("\\{\"error\":\"[^\n]+\"\\}\n")) << c.name;
    } else {
      EXPECT_EQ(fin.out, c.out) << c.name;
    }
  }
}

TEST_F(MetaprobeProgram, UnreadableFileIsAnErrorLine) {
  const std::string path = File("locked.jpg", Jpeg(Tiff({.date = Date("2021:07:04 10:20:30")})));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // mkdtemp makes the directory accessible to its owner alone. Without this, the unprivileged user
  // would be refused at the directory and the file's own mode would not be tested.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Root reads any file: the probe then runs as nobody.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The group is changed first, since a process that has given up root may no longer change it.
    // 126 and 127 keep a failed setup apart from the expected status 1, and _exit leaves the test
    // program's exit handlers and buffers alone.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execl(METAPROBE_PATH, METAPROBE_PATH, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // The loop ends when the child exits, because the parent has closed its own copy of the write
  // end; with that copy open, read would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(got, "{\"error\":\"open " + path + ": Permission denied\"}\n");
}

TEST_F(MetaprobeProgram, ReadsAtNiceTenWithATwoMebibyteStack) {
  // The limits are read off the running probe, held in writing its error line to a pipe
  // already full.
  const std::string path = File("notes.jpg", B("not a picture"));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Lets the filling loop below end with an error when the pipe is full, where a blocking write
  // would hang the test.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(out[1], fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
  // The flag belongs to the open pipe and is shared with the child after fork, so it has to be
  // cleared before. Otherwise the probe's write would fail at once instead of waiting.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(METAPROBE_PATH, METAPROBE_PATH, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The process id stays the same across execl, and the entry in /proc remains until waitpid, so
  // these reads refer to the probe.
  auto proc = [pid](const std::string& file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto nice_of = [&] {
    const std::string line = proc("stat");
    // Field 19, counted after the command name in parentheses.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    return f.size() > 16 ? f[16] : "";
  };
  std::string nice;
  // Waits up to five seconds (500 times 10 ms), since the child needs time to start and set its
  // priority. If the value never comes, the loop just ends and the check at the end of the test
  // fails.
  for (int i = 0; i < 500 && (nice = nice_of()) != "10"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to happen before the pipe is drained, because draining lets the probe finish its write and
  // exit.
  const std::string limits_text = proc("limits");
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The filler written by the test comes out first, so the probe's line starts after `filled`
  // bytes.
  EXPECT_EQ(got.substr(filled), "{\"error\":\"unknown image format\"}\n");

  EXPECT_EQ(nice, "10");
  // The two numbers are the soft and the hard limit; both must be 2 MiB.
  EXPECT_THAT(limits_text, testing::ContainsRegex("Max stack size +2097152 +2097152 +bytes"));
}

TEST_F(MetaprobeProgram, FifosAndDevicesAreRefusedAtOnce) {
  const std::string fifo = dir_ + "/pending.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, opening the FIFO for reading would wait for one forever.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const auto fin = Run({path});
    EXPECT_EQ(fin.status.code, 1) << path;
    EXPECT_EQ(fin.out, "{\"error\":\"read " + path + ": not a regular file\"}\n");
  }
}

TEST_F(MetaprobeProgram, ReadsWhatAnotherWriterRecorded) {
  // Pictures made by the transcoder (and vips) and dated by exiftool, tools the media
  // features use themselves.
  struct Case {
    const char* file;
    const char* offset_arg;  // exiftool argument, or nullptr
    std::string out;
  };
  // The cases without an offset argument expect Z, the same output as a recorded +00:00.
  const Case cases[] = {
      {"shot.jpg", "-OffsetTimeOriginal=+02:00", "{\"datetime\":\"2021-07-04T10:20:30+02:00\"}\n"},
      {"shot.tif", "-OffsetTimeOriginal=-03:00", "{\"datetime\":\"2021-07-04T10:20:30-03:00\"}\n"},
      {"shot.png", nullptr, "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n"},
      {"shot.webp", "-OffsetTimeOriginal=+00:00", "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n"},
      {"shot.heic", "-OffsetTimeOriginal=+09:00", "{\"datetime\":\"2021-07-04T10:20:30+09:00\"}\n"},
      {"shot.avif", nullptr, "{\"datetime\":\"2021-07-04T10:20:30Z\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.file;
    // The transcoder writes no HEIF: vips converts its PNG.
    const bool heif = path.ends_with(".heic") || path.ends_with(".avif");
    pellix::process::Command make{
        .name = "ffmpeg",
        .args = {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", heif ? path + ".png" : path}};
    auto made = pellix::process::Run(pellix::Context::Background(), make);
    // A tool that is missing or fails ends the test as a failure; it is not skipped.
    ASSERT_TRUE(made.has_value() && made->status.Success()) << c.file;
    if (heif) {
      pellix::process::Command convert{.name = "vips", .args = {"copy", path + ".png", path}};
      auto converted = pellix::process::Run(pellix::Context::Background(), convert);
      ASSERT_TRUE(converted.has_value() && converted->status.Success()) << c.file;
    }
    // Shows that the fresh picture has no date of its own, so the one read later can only come
    // from exiftool.
    EXPECT_EQ(Run({path}).out, "") << c.file << " before dating";
    pellix::process::Command date{.name = "exiftool",
                                  .args = {"-q", "-overwrite_original", "-DateTimeOriginal=2021:07:04 10:20:30"}};
    if (c.offset_arg != nullptr) date.args.emplace_back(c.offset_arg);
    date.args.push_back(path);
    auto dated = pellix::process::Run(pellix::Context::Background(), date);
    ASSERT_TRUE(dated.has_value() && dated->status.Success()) << c.file << (dated ? dated->err : "");
    const auto fin = Run({path});
    EXPECT_EQ(fin.status.code, 0) << c.file;
    EXPECT_EQ(fin.out, c.out) << c.file;
  }
}

}  // namespace
}  // namespace metaprobe
