// Test helpers of the archive package: an archive's entries read back with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <locale.h>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavix::archive {

struct Entry {
  std::string name;
  std::string content;  // "/" for a folder
  bool operator==(const Entry&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.name << "=" << e.content; }

// Every entry of the archive in `bytes` (any format libarchive reads), in order.
inline std::vector<Entry> Decode(const std::string& bytes) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  std::vector<Entry> out;
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry item{archive_entry_pathname(e), ""};
    if (archive_entry_filetype(e) == AE_IFDIR) {
      item.content = "/";
    } else {
      EXPECT_EQ(archive_entry_filetype(e), AE_IFREG) << item.name;
      char buf[4096];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) item.content.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(item));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Decode with the entry names read as UTF-8 (the reader runs under a UTF-8 locale, as
// extractors do); the calling thread's locale is left as it was.
inline std::vector<Entry> DecodeUTF8(const std::string& bytes) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  EXPECT_NE(utf8, static_cast<locale_t>(nullptr));
  locale_t before = ::uselocale(utf8);
  auto out = Decode(bytes);
  ::uselocale(before);
  ::freelocale(utf8);
  return out;
}

struct TimedEntry {
  Entry entry;
  std::int64_t mtime = 0;
  bool operator==(const TimedEntry&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const TimedEntry& e) { return os << e.entry << " @" << e.mtime; }

// Every entry of the zip file at `path`, read through its central directory as extractors
// do, with its modification time.
inline std::vector<TimedEntry> DecodeZipFileTimed(const std::string& path) {
  // The reader hands names out in the process's locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  std::vector<TimedEntry> out;
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname_utf8(e);
    TimedEntry item{{name != nullptr ? name : "", ""}, archive_entry_mtime(e)};
    if (archive_entry_filetype(e) == AE_IFDIR) {
      item.entry.content = "/";
    } else {
      char buf[4096];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) item.entry.content.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(item));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

inline std::vector<Entry> DecodeZipFile(const std::string& path) {
  std::vector<Entry> out;
  for (auto& e : DecodeZipFileTimed(path)) out.push_back(std::move(e.entry));
  return out;
}

}  // namespace tavix::archive
