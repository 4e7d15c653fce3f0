/*
 * Pins down how ApplyOptions folds a list of option setters into one Options value: later entries
 * win, write and read-only exclude each other, and optional fields record being set apart from
 * what they hold.
 */
#include <gtest/gtest.h>

#include "tavix-drive-config/client/client.h"

namespace tavix::drive_config::client {
namespace {

TEST(OptionsTest, AppliedInOrderSkippingEmptyEntries) {
  // The null entry must be passed over, not called; "/b" then replaces "/a", and fields no entry
  // touched stay unset.
  Options o = ApplyOptions({WithRootPath("/a"), nullptr, WithRootPath("/b"), WithDeferredDeletion()});
  EXPECT_EQ(o.root_path, "/b");
  EXPECT_TRUE(o.deferred_deletion);
  EXPECT_FALSE(o.custom_destination.has_value());
  EXPECT_FALSE(o.mount_type.has_value());
}

TEST(OptionsTest, WritableAndReadOnlyClearEachOther) {
  Options w_then_r = ApplyOptions({WithWritePerm(), WithReadOnlyPerm()});
  EXPECT_FALSE(w_then_r.write_perm);
  EXPECT_TRUE(w_then_r.read_only_perm);
  Options r_then_w = ApplyOptions({WithReadOnlyPerm(), WithWritePerm()});
  EXPECT_TRUE(r_then_w.write_perm);
  EXPECT_FALSE(r_then_w.read_only_perm);
}

TEST(OptionsTest, PresenceIsKeptForEmptyValues) {
  Options o = ApplyOptions({WithCustomDeferredDeletionName(""), WithCustomDestination(""),
                            WithMountType(EcryptfsMountType::kUnspecified), WithFieldMask({})});
  EXPECT_TRUE(o.custom_deferred_deletion_name.has_value());
  EXPECT_TRUE(o.custom_destination.has_value());
  EXPECT_TRUE(o.mount_type.has_value());
  // ASSERT rather than EXPECT, since the next line dereferences the optional and must not run
  // without a value.
  ASSERT_TRUE(o.field_mask.has_value());
  EXPECT_TRUE(o.field_mask->empty());
  // A second mask replaces the first whole instead of merging, so "sync" is gone.
  Options mask = ApplyOptions({WithFieldMask({"sync"}), WithFieldMask({"readonly", "worm"})});
  EXPECT_EQ(*mask.field_mask, (std::vector<std::string>{"readonly", "worm"}));
}

}  // namespace
}  // namespace tavix::drive_config::client
