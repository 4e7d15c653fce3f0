/*
 * Checks which message each reporting function sends and what it contains. A Recorder stands in
 * for the system event service and keeps the messages, which are then compared by descriptor name
 * and as JSON text. Further tests cover an empty task name, the choice of event by error code, and
 * a reporter that has no service.
 */
#include "internal/m365backup/events.h"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "settings_m365backups.pb.h"
#include <gtest/gtest.h>

namespace tavix::m365backup {
namespace {

// Takes ownership of each message, so a test can inspect it after the reporting function has
// returned. Messages stay in the order they were sent.
class Recorder final : public EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message> message) override { got.push_back(std::move(message)); }
  std::vector<std::unique_ptr<const sysevent::Message>> got;
};

std::string Json(const sysevent::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  // Keeps names as the proto file spells them: "panel_data" stays as it is and does not become
  // "panelData".
  options.preserve_proto_field_names = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, options).ok());
  return out;
}

using Fn = std::function<void(EventReporter&)>;

TEST(M365Events, EachFunctionSendsItsCatalogueMessage) {
  ASSERT_FALSE(sysevent::GetAllEventDefinitions().empty());  // readies the descriptors
  struct Case {
    std::string message;
    Fn report;
    std::string json;
  };
  // The JSON is compared as text, so key order counts. Empty fields are left out by the printer,
  // so a field filled by mistake shows up as a difference: "taskType" may appear only in the
  // paused event.
  const std::vector<Case> cases{
      {"M365BackupTaskCreatedV1",
       [](EventReporter& r) { ReportM365BackupTaskCreated(r, "cu-1", "Alice", "t-1", "Finance"); },
       R"({"data":{"user":"Alice","task":"Finance"},"panel_data":{"performedBy":{"id":"cu-1"},"backupTask":{"id":"t-1"}}})"},
      {"M365BackupTaskUpdatedV1",
       [](EventReporter& r) { ReportM365BackupTaskUpdated(r, "cu-1", "Alice", "t-1", "Finance"); },
       R"({"data":{"user":"Alice","task":"Finance"},"panel_data":{"performedBy":{"id":"cu-1"},"backupTask":{"id":"t-1"}}})"},
      {"M365BackupTaskDeletedV1",
       [](EventReporter& r) { ReportM365BackupTaskDeleted(r, "cu-2", "Bob", "t-2", "HR"); },
       R"({"data":{"user":"Bob","task":"HR"},"panel_data":{"performedBy":{"id":"cu-2"},"backupTask":{"id":"t-2"}}})"},
      {"M365UserBackupTaskFailedV1",
       [](EventReporter& r) { ReportM365UserBackupTaskFailed(r, "dir-9", "Carol", "t-3", "Sales"); },
       R"({"data":{"user":"Carol","task":"Sales"},"panel_data":{"targetUser":{"id":"dir-9"},"backupTask":{"id":"t-3"}}})"},
      {"M365UserAccountUnlicensedV1",
       [](EventReporter& r) { ReportM365UserAccountUnlicensed(r, "dir-9", "Carol", "t-3", "Sales"); },
       R"({"data":{"user":"Carol","task":"Sales"},"panel_data":{"targetUser":{"id":"dir-9"},"backupTask":{"id":"t-3"}}})"},
      {"M365SecondaryBackupPausedOwnerTransferV1",
       [](EventReporter& r) { ReportM365BackupTaskPausedOwnerTransfer(r, "t-4", "Legal"); },
       R"({"data":{"task":"Legal"},"panel_data":{"backupTask":{"id":"t-4","taskType":"m365"}},)"
       R"("mail_data":{"task_name":"Legal","task_id":"t-4"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh recorder for each case, so the count of one below also catches a function that
    // reports twice.
    Recorder rec;
    c.report(rec);
    ASSERT_EQ(rec.got.size(), 1u);
    const auto& m = *rec.got.front();
    EXPECT_EQ(m.GetDescriptor()->name(), c.message);
    EXPECT_NE(sysevent::GetEventDefinition(c.message), nullptr);  // the catalogue knows it
    EXPECT_EQ(Json(m), c.json);
  }
}

TEST(M365Events, EmptyTaskNameIsStillSent) {
  Recorder rec;
  ReportM365BackupTaskCreated(rec, "cu-1", "Alice", "t-1", "");
  ASSERT_EQ(rec.got.size(), 1u);
  // The recorder holds the base message type; the cast both checks the concrete type and gives
  // access to its fields.
  const auto* m = dynamic_cast<const ::tavix::drive::sysevent::M365BackupTaskCreatedV1*>(rec.got.front().get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().task(), "");
  EXPECT_EQ(m->panel_data().backuptask().id(), "t-1");
  // Task changes leave the type unset, and an unset protobuf string reads as empty.
  EXPECT_EQ(m->panel_data().backuptask().tasktype(), "");
}

TEST(M365Events, ErrorCodePicksTheUserEvent) {
  struct Case {
    BackupErrorCode code;
    std::string message;
  };
  // "unauthorized" is a real word close to "unlicensed" and the empty code carries nothing; both
  // must end as a plain failure.
  for (const auto& c : std::vector<Case>{{kErrCodeUnlicensed, "M365UserAccountUnlicensedV1"},
                                         {BackupErrorCode("unauthorized"), "M365UserBackupTaskFailedV1"},
                                         {BackupErrorCode(""), "M365UserBackupTaskFailedV1"}}) {
    Recorder rec;
    ReportM365UserBackupFailure(rec, c.code, "dir-1", "Dan", "t-1", "Ops");
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got.front()->GetDescriptor()->name(), c.message) << c.code.String();
  }
}

TEST(M365Events, ServiceReporterWithoutServiceDrops) {
  // The factory returns a working reporter even for a null service, so callers can dereference it
  // without a check.
  auto reporter = ServiceEventReporter(nullptr);
  ReportM365BackupTaskPausedOwnerTransfer(*reporter, "t", "n");  // must not crash
}

}  // namespace
}  // namespace tavix::m365backup
