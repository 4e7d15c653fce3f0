// Test helpers of the archive package: an archive's entries read back with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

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


}  // namespace tavix::archive
