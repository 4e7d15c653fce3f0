#include "internal/fileactivity/record.h"

#include <gtest/gtest.h>

namespace tavix::fileactivity {
namespace {

class Decoders : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    SetDecodeLogger(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_));
  }
  void TearDown() override { SetDecodeLogger(pellix::logger::Discard()); }
  std::size_t Warnings() const { return logs_->Lines().size(); }
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
};

FileActivity With(Action action, std::int32_t sub, const google::protobuf::Message& m) {
  FileActivity a;
  a.ID = 42;
  a.action = action;
  a.SubAction = sub;
  a.Data = m.SerializeAsString();
  return a;
}

// Readers not bound to an action decode whatever bytes are there; the bound ones give
// nothing for another action, without a word.
TEST_F(Decoders, BoundAndUnboundReaders) {
  Info_Copied copied;
  copied.set_dst_drive_id("d");
  copied.set_dst_path("/x");
  // Another action's payload read as a create-copy: the same wire fields.
  auto as_copy = With(ACTION_INFO, Info_Action_COPIED, copied).GetCreateCopy();
  EXPECT_EQ(as_copy.src_drive_id(), "d");
  EXPECT_EQ(as_copy.src_path(), "/x");
  ItemRetentionExtended ext;
  ext.set_expired_at(5);
  auto rec = With(ACTION_ITEM_RETENTION_EXTENDED, 0, ext);
  EXPECT_FALSE(rec.GetItemLocked());
  ASSERT_TRUE(rec.GetItemRetentionExtended());
  EXPECT_EQ(rec.GetItemRetentionExtended()->expired_at(), 5);
  EXPECT_EQ(Warnings(), 0u);
  // Empty details: every field at its zero value.
  FileActivity empty;
  empty.action = ACTION_TAKE_SNAPSHOT;
  EXPECT_EQ(empty.GetTakeSnapshot().snapshot_id(), "");
  EXPECT_EQ(empty.GetPermissionUpdate().entries_size(), 0);
}

// Bytes that do not decode: a warning naming the reader and the record, a partial or
// empty message from the unbound readers, nothing from the bound ones.
TEST_F(Decoders, BrokenBytesAreLogged) {
  FileActivity a;
  a.ID = 7;
  a.action = ACTION_ITEM_LOCKED;
  a.Data = std::string("\x0a\xff\xff\xff", 4);  // a length past the end
  EXPECT_FALSE(a.GetItemLocked());
  ASSERT_EQ(Warnings(), 1u);
  EXPECT_NE(logs_->Lines()[0].find("fileactivity: failed to unmarshal ItemLocked data for activity 7"),
            std::string::npos)
      << logs_->Lines()[0];
  (void)a.GetCreateXQSBackupRestore();
  ASSERT_EQ(Warnings(), 2u);
  EXPECT_NE(logs_->Lines()[1].find("CreateXQSBackupRestore"), std::string::npos);
}

TEST_F(Decoders, GuestAttribution) {
  Create_Upload guest;
  guest.set_guest_name("Gina");
  Create_Create nameless;
  struct Case {
    std::string name;
    FileActivity a;
    bool guest;
  };
  FileActivity bare_upload;
  bare_upload.action = ACTION_CREATE;
  bare_upload.SubAction = Create_Action_UPLOAD;
  const std::vector<Case> cases = {
      {"guest upload", With(ACTION_CREATE, Create_Action_UPLOAD, guest), true},
      {"upload without details", bare_upload, false},
      {"folder with an empty guest name", With(ACTION_CREATE, Create_Action_UNSPECIFIED, nameless), false},
      {"guest folder", With(ACTION_CREATE, Create_Action_UNSPECIFIED, guest), true},  // same wire field
      {"copy", With(ACTION_CREATE, Create_Action_COPY, guest), false},
      {"not a create", With(ACTION_EDIT, 0, guest), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.isGuestAttributed(), c.guest) << c.name;
}

TEST_F(Decoders, NamesOfValues) {
  EXPECT_EQ(DisplayName(SOURCE_WEB), "Web");
  EXPECT_EQ(DisplayName(SOURCE_SYSTEM), "System");
  EXPECT_EQ(DisplayName(SOURCE_SMB), "SMB");
  EXPECT_EQ(DisplayName(SOURCE_UNSPECIFIED), "");
  EXPECT_EQ(String(ACTION_CREATE), "ACTION_CREATE");
  EXPECT_EQ(String(static_cast<Action>(99)), "99");
  EXPECT_EQ(String(Create_Action_RESTORE_FROM_SNAPSHOT), "RESTORE_FROM_SNAPSHOT");
  // The schema as stored: every enumeration and message, nested ones included.
  const auto* file = ItemLocked::descriptor()->file();
  int enums = file->enum_type_count(), messages = file->message_type_count(), nested = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    enums += file->message_type(i)->enum_type_count();
    nested += file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(enums, 9);
  EXPECT_EQ(messages, 17);
  EXPECT_EQ(nested, 8);
  EXPECT_EQ(Create_Create::descriptor()->full_name(), "fileactivity.Create.Create");
}

}  // namespace
}  // namespace tavix::fileactivity
