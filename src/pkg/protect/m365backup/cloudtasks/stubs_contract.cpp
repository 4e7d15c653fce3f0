// Placeholder bodies until the components land.
#include <boost/json.hpp>

#include "pkg/protect/m365backup/cloudtasks/deleter.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/reporter.h"
#include "pkg/protect/m365backup/cloudtasks/restorer.h"

namespace tavix::m365backup::cloudtasks {
namespace {
pellix::Error Unbuilt() { return pellix::Error(pellix::Kind::kInternal, "not built yet"); }
}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudTaskListing& l) {
  v = boost::json::object{{"cloudTaskId", l.cloud_task_id},
                          {"name", l.name},
                          {"tenantId", l.tenant_id},
                          {"tenantName", l.tenant_name},
                          {"services", boost::json::value_from(l.services)}};
}
CloudTaskListing tag_invoke(const boost::json::value_to_tag<CloudTaskListing>&, const boost::json::value&) {
  return {};
}

struct CloudTaskImporter::Impl {};
CloudTaskImporter::CloudTaskImporter(CloudTaskImporterOptions) : impl_(std::make_unique<Impl>()) {}
CloudTaskImporter::~CloudTaskImporter() = default;
void CloudTaskImporter::SetReportSink(std::shared_ptr<CloudReportSink>) {}
void CloudTaskImporter::SetWakeDeletions(std::function<void()>) {}
pellix::Result<std::vector<CloudTaskListing>> CloudTaskImporter::ListCloudTasks(const pellix::Context&) {
  return pellix::Fail(Unbuilt());
}
pellix::Result<ImportCloudTaskResult> CloudTaskImporter::ImportCloudTask(const pellix::Context&,
                                                                         const ImportCloudTaskRequest&) {
  return pellix::Fail(Unbuilt());
}
pellix::Status CloudTaskImporter::RecoverCloudBackupStates(const pellix::Context&, const Uuid&) {
  return pellix::Fail(Unbuilt());
}

}  // namespace tavix::m365backup::cloudtasks
