// The capture time of a picture, read from its EXIF data: DateTimeOriginal of the Exif
// directory, in the zone of OffsetTimeOriginal when the picture records one.
//
// metaprobe's own reader. It finds the EXIF block of a JPEG (APP1 "Exif"), a TIFF file or
// a TIFF-structured raw file, a PNG (eXIf chunk), a WebP file (EXIF chunk) or a HEIF file
// (HEIC, AVIF: the "Exif" item), and reads only the two directories that lead to the two
// tags; every offset is checked against the block it belongs to. It is kept free of the daemon's libraries (the program links
// nothing of it), so failures are plain texts: they are printed unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace metaprobe {

// The recorded wall-clock time and its offset from UTC. Sub-seconds are not kept.
struct CaptureTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC; 0 also when no offset was recorded

  bool operator==(const CaptureTime&) const = default;
};

// The zero time (0001-01-01 00:00:00 UTC): what a picture without a usable date gives.
bool IsZero(const CaptureTime& t);

// RFC 3339 at whole seconds: "2021-07-04T10:20:30+02:00", or "...Z" for offset zero.
std::string FormatRFC3339(const CaptureTime& t);

// Random access to the bytes of one image.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Fills `out` from `offset`; fewer bytes than asked (the end of the data) is an error
  // of the caller's making and is reported by ReadCaptureTime as a truncated file.
  virtual std::expected<std::size_t, std::string> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Bytes held in memory (tests, fuzzing).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t Size() const override { return data_.size(); }
  std::expected<std::size_t, std::string> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
};

// The capture time of the image, nullopt when it records none (no EXIF block, no Exif
// directory, no DateTimeOriginal, or a blank one), or the text of why it cannot be read.
std::expected<std::optional<CaptureTime>, std::string> ReadCaptureTime(ByteSource& src);

// Opens `path`, reads its capture time through that one handle and closes it.
std::expected<std::optional<CaptureTime>, std::string> Extract(const char* path);

// One JSON object line, {"key":"text"} and a line feed. The text is escaped as a JSON
// string with "<", ">" and "&" (and U+2028, U+2029) written as \u escapes; bytes that are
// not UTF-8 become U+FFFD, so the line is always valid JSON.
std::string JsonLine(std::string_view key, std::string_view text);

}  // namespace metaprobe
