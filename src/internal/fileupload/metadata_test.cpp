/*
 * Runs one client map, mixing permitted keys with ones that name paths, an owner or a thumbnail,
 * through the filter with and without the right to replace files.
 */
#include "internal/fileupload/metadata.h"

#include <gtest/gtest.h>

namespace tavix::fileupload {
namespace {

TEST(FilterClientMetadata, KeepsOnlyWhitelistedKeys) {
  const MetaData client = {
      {"filename", "a.txt"},
      {"dir", "docs"},
      {"shared-drive", "team"},
      {"modify-time", "2024-01-02T03:04:05Z"},
      {"checksum", "abc"},
      {"task-id", "t1"},
      {"photo-backup-local-id", "L1"},
      {"is-thumbnail", "true"},
      {"thumbnail-final-path", "/etc/passwd"},
      {"upload-final-path", "/etc/shadow"},
      {"upload-bin-path", "/tmp/x"},
      {"owner", "root"},
      {"conflict-handling", "overwrite"},
  };
  struct Case {
    const char* name;
    bool may_replace;
    bool keeps_conflict_handling;
  };
  // "conflict-handling" is the one key whose fate differs between the two cases.
  for (const Case& c : {Case{"caller may not replace", false, false}, Case{"caller may replace", true, true}}) {
    SCOPED_TRACE(c.name);
    MetaData kept = FilterClientMetadata(client, {.may_replace = c.may_replace});
    for (const char* dropped : {"is-thumbnail", "thumbnail-final-path", "upload-final-path", "upload-bin-path", "owner"}) {
      EXPECT_FALSE(kept.contains(dropped)) << dropped;
    }
    for (const char* key : {"filename", "dir", "shared-drive", "modify-time", "checksum", "task-id", "photo-backup-local-id"}) {
      // kept[key] inserts an empty value when the key was dropped; as no client value here is
      // empty, the comparison then fails. The insertion cannot disturb the check below, which asks
      // for a key outside this list.
      EXPECT_EQ(kept[key], client.at(key)) << key;
    }
    EXPECT_EQ(kept.contains("conflict-handling"), c.keeps_conflict_handling);
  }
}

}  // namespace
}  // namespace tavix::fileupload
