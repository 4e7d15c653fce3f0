// The answer records of the system, console core, file service and iSCSI routes (src/internal/api/systemapi, services, iscsi; src/brevane/internal/core).
#include "brevane/internal/core/answers.h"
#include "internal/api/iscsi/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/services/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace {

namespace json = boost::json;

void AddISCSIAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace is = tavix::api::iscsi;
  r.push_back({"iscsi", {"createLUN"}, 201, "ISCSILUNAnswer", router::AnswerSchemaOf<is::LUNAnswer>(), "The LUN is made."});
  r.push_back({"iscsi", {"getLUN"}, 200, "ISCSILUNAnswer", router::AnswerSchemaOf<is::LUNAnswer>(), "The LUN."});
  r.push_back({"iscsi", {"updateLUN"}, 200, "ISCSILUNAnswer", router::AnswerSchemaOf<is::LUNAnswer>(), "The LUN as it is now."});
  r.push_back({"iscsi", {"listLUNs"}, 200, "ISCSILUNListAnswer", router::AnswerSchemaOf<is::LUNListAnswer>(),
               "Every LUN, with its status, its host groups and the initiators connected now."});
  r.push_back({"iscsi", {"deleteLUN"}, 204, "", {}, "The LUN is deleted; no body."});
  r.push_back({"iscsi", {"createHostGroup"}, 201, "ISCSIHostGroupAnswer", router::AnswerSchemaOf<is::HostGroupAnswer>(),
               "The host group is made."});
  r.push_back({"iscsi", {"getHostGroup"}, 200, "ISCSIHostGroupAnswer", router::AnswerSchemaOf<is::HostGroupAnswer>(),
               "The host group."});
  r.push_back({"iscsi", {"updateHostGroup"}, 200, "ISCSIHostGroupAnswer", router::AnswerSchemaOf<is::HostGroupAnswer>(),
               "The host group as it is now."});
  r.push_back({"iscsi", {"listHostGroups"}, 200, "ISCSIHostGroupListAnswer", router::AnswerSchemaOf<is::HostGroupListAnswer>(),
               "Every host group."});
  r.push_back({"iscsi", {"deleteHostGroup"}, 204, "", {}, "The host group is deleted; no body."});
}

void AddServiceAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace sv = tavix::api::services;
  const json::object kDone{{"type", "string"}, {"enum", json::array{"OK"}}};
  r.push_back({"services", {"getGlobalServiceSettings"}, 200, "GlobalServiceSettingsAnswer",
               router::AnswerSchemaOf<sv::GlobalServiceSettingsAnswer>(), "The console's network ports.", true});
  r.push_back({"services", {"getServiceSettings"}, 200, "ServiceSettingsAnswer", router::AnswerSchemaOf<sv::ServiceSettingsAnswer>(),
               "Whether the service is on.", true});
  r.push_back({"services", {"updateServiceSettings"}, 200, "", {}, "The service is switched; no body."});
  r.push_back({"services", {"getSMBAdvancedSettings"}, 200, "SMBAdvancedSettingsAnswer",
               router::AnswerSchemaOf<sv::SMBAdvancedSettingsAnswer>(), "The SMB recycle bin of personal drives.", true});
  r.push_back({"services", {"updateSMBAdvancedSettings", "updateNFSAdvancedSettings"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"services", {"getNFSAdvancedSettings"}, 200, "NFSSettingsAnswer", router::AnswerSchemaOf<sv::NFSSettingsAnswer>(),
               "The NFS settings, with each client and the drives exported to it.", true});
  r.push_back({"services", {"getNFSConnections"}, 200, "NFSActiveConnectionsAnswer",
               router::AnswerSchemaOf<sv::NFSActiveConnectionsAnswer>(), "The NFS clients connected now.", true});
  r.push_back({"services", {"testNFSHostnames"}, 200, "NFSHostnamesAnswer", router::AnswerSchemaOf<sv::NFSHostnamesAnswer>(),
               "Each name given, in order, and whether it resolves.", true});
}

void AddConsoleCoreAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace core = brevane::core;
  const json::object kDone{{"type", "string"}, {"enum", json::array{"OK"}}};
  r.push_back({"console", {"getStatus"}, 200, "AppStatusAnswer", router::AnswerSchemaOf<core::AppStatusAnswer>(),
               "The application's readiness."});
  r.push_back({"console", {"getManifest"}, 200, "AppManifestsAnswer", router::AnswerSchemaOf<core::AppManifestsAnswer>(),
               "The application's manifest."});
  r.push_back({"console", {"getDevices"}, 200, "DevicesAnswer", router::AnswerSchemaOf<core::DevicesAnswer>(),
               "The devices the application knows of (none: an empty list)."});
  r.push_back({"console", {"getSupportDumps", "storageClean", "getHealthStatus"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"console", {"getStorage"}, 200, "StorageSummaryOrDoneAnswer",
               json::object{{"anyOf", json::array{router::AnswerSchemaOf<core::StorageSummaryAnswer>(), kDone}}},
               "The console's storage summary as the core service last reported it; \"data\" is \"OK\" before its "
               "first report.",
               true});
  r.push_back({"console", {"getStorageState"}, 200, "StorageStateAnswer", router::AnswerSchemaOf<core::StorageStateAnswer>(),
               "Whether the console's storage is ready.", true});
  r.push_back({"console", {"cloudDM"}, 200, "", {},
               "The message's answer as the cloud's handler gave it: bytes (application/octet-stream), not JSON."});
}

}  // namespace

void AddSystemAnswers(std::vector<AnswerRecord>& r) {
  AddISCSIAnswers(r);
  AddServiceAnswers(r);
  AddConsoleCoreAnswers(r);
}

}  // namespace tavix::api::openapi
