// The answer records of the system, console core, file service and iSCSI routes (src/internal/api/systemapi, services, iscsi; src/brevane/internal/core).
#include "brevane/internal/core/answers.h"
#include "internal/api/iscsi/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/services/answers.h"
#include "internal/api/systemapi/answers.h"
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
  const json::object kDone = DoneSchema();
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
  const json::object kDone = DoneSchema();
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

// `data` in the legacy envelope, as a schema of its own (for a row whose answer is
// enveloped on one of its routes only).
// `also` names further members the envelope always carries here, with their schemas.
json::object InEnvelope(json::object data, json::object also = {}) {
  json::array required{"data"};
  json::object props{{"data", std::move(data)}};
  for (auto& [k, v] : also) {
    required.push_back(json::string(k));
    props[k] = std::move(v);
  }
  return {{"allOf", json::array{json::object{{"$ref", "#/components/schemas/LegacyEnvelope"}},
                                json::object{{"properties", std::move(props)}, {"required", std::move(required)}}}}};
}

void AddSystemRouteAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace sy = tavix::api::systemapi;
  const json::object kDone = DoneSchema();
  const json::object kNull = NullSchema();
  r.push_back({"system", {"getPublicSystemInfo"}, 200, "PublicSystemInfoAnswer", router::AnswerSchemaOf<sy::PublicSystemInfoAnswer>(),
               "Whether the console has been set up.", true});
  r.push_back({"system", {"getSystemInfo"}, 200, "SystemInfoAnswer", router::AnswerSchemaOf<sy::SystemInfoAnswer>(),
               "The console, its model and the features it offers.", true});
  const json::object device = router::AnswerSchemaOf<sy::DeviceInfoAnswer>();
  r.push_back({"system", {"getDeviceInfo"}, 200, "DeviceInfoAnswer",
               json::object{{"anyOf", json::array{InEnvelope(device), device}}},
               "The console's hardware now: GET /api/v1/systems/device-info in the legacy envelope (\"data\"), with the "
               "rates of the first pool; GET /api/v2/systems/device-info as it is, with \"sfpAggregation\"."});
  r.push_back({"system", {"getSystemLogs"}, 200, "SystemLogsAnswer",
               json::object{{"anyOf",
                             json::array{InEnvelope(json::object{{"type", "array"}, {"items", router::AnswerSchemaOf<sy::SysLogRowAnswer>()}},
                                                    json::object{{"offset", json::object{{"type", "integer"}}},
                                                                 {"limit", json::object{{"type", "integer"}}},
                                                                 {"total", json::object{{"type", "integer"}}}}),
                                         router::AnswerSchemaOf<sy::ActivityLogPageAnswer>(),
                                         router::AnswerSchemaOf<sy::SystemLogPageAnswer>()}}},
               "GET /api/v1/systems/logs: a page of the older log in the legacy collection envelope (\"offset\", \"limit\", "
               "\"total\"); with \"category=fileActivity\", the shared drives' file activities as its entries "
               "({\"type\": \"collection\", \"data\", \"nextToken\"}). GET /api/v2/systems/logs: a page of the system log, "
               "typed events and the older rows merged, newest first."});
  r.push_back({"system", {"recommendSysLogKeywords"}, 200, "SysLogKeywordsAnswer",
               json::object{{"type", "array"}, {"items", router::AnswerSchemaOf<sy::SysLogKeywordAnswer>()}},
               "Words of the older log that hold the keyword, with how many rows hold each.", true});
  r.push_back({"system", {"getFileOperationPerfStatus"}, 200, "FileOperationPerfAnswer",
               router::AnswerSchemaOf<sy::FileOperationPerfAnswer>(), "Whether file operations are slowed now.", true});
  r.push_back({"system", {"getOnlineUsers"}, 200, "OnlineUsersAnswer", router::AnswerSchemaOf<sy::OnlineUsersAnswer>(),
               "The users connected now.", true});
  r.push_back({"system", {"getRecentSignIns"}, 200, "RecentSignInsAnswer", router::AnswerSchemaOf<sy::RecentSignInsAnswer>(),
               "The sign-ins of the last 24 hours, by platform.", true});
  r.push_back({"system", {"handleEvent", "updateSettingSummary", "updatePreferenceSetting"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"system", {"getBlacklist"}, 200, "BlacklistAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"type", "string"}}}},
               "The names on the block list, lower-cased, in the list's order.", true});
  r.push_back({"system", {"startCleanup"}, 200, "CleanupRunAnswer",
               json::object{{"anyOf", json::array{router::AnswerSchemaOf<sy::CleanupAnswer>(), kNull}}},
               "The clean-up run; null when there is no storage pool to clean (nothing ran).", true});
  r.push_back({"system", {"restoreDrivesAccess"}, 501, "NotImplementedAnswer",
               json::object{{"$ref", "#/components/schemas/LegacyEnvelope"}},
               "Drive access is not restored through this route: it always answers 501, \"err.msg\" \"unimplemented\"."});
  r.push_back({"system", {"getSystemAssets"}, 200, "", {},
               "The asset's bytes (\"images/1024.png\": image/png; \"custom/dashboard.mp4\": video/mp4), not JSON."});
  r.push_back({"system", {"getSystemAssets"}, 206, "", {}, "The part of the asset's bytes a Range header asked for."});
  r.push_back({"system", {"getIdentityInfo"}, 200, "IdentityInfoAnswer", router::AnswerSchemaOf<sy::IdentityInfoAnswer>(),
               "The identity service's settings for the drives.", true});
  r.push_back({"system", {"getIdentityEnterpriseInfo"}, 200, "IdentityEnterpriseAnswer",
               router::AnswerSchemaOf<sy::IdentityEnterpriseAnswer>(), "Whether the console belongs to an organisation.", true});
  r.push_back({"system", {"getSettingSummary"}, 200, "SettingSummaryAnswer", router::AnswerSchemaOf<sy::SettingSummaryAnswer>(),
               "The steps of the first-run guide that were done.", true});
  r.push_back({"system", {"getPreferenceSetting"}, 200, "PreferenceAnswer", router::AnswerSchemaOf<sy::PreferenceAnswer>(),
               "The console's preferences.", true});
  r.push_back({"system", {"getStorageIOStats"}, 200, "IOStatHistoryAnswer", router::AnswerSchemaOf<sy::IOStatHistoryAnswer>(),
               "The pool's rates over the window, one value a sample.", true});
  r.push_back({"system", {"getDiskStats"}, 200, "DiskStatsHistoryAnswer", router::AnswerSchemaOf<sy::DiskStatsHistoryAnswer>(),
               "The disks' temperature, rates and wear over the window, one series a slot."});
  r.push_back({"system", {"getStoragePoolIO"}, 200, "StorageIOAnswer", router::AnswerSchemaOf<sy::StorageIOAnswer>(),
               "The pool's latest rates."});
  r.push_back({"system", {"getNetworkIO"}, 200, "NetworkIOAnswer", router::AnswerSchemaOf<sy::NetworkIOAnswer>(),
               "The console's latest network rates."});
  r.push_back({"system", {"getActiveConnections"}, 200, "ActiveConnectionsAnswer",
               router::AnswerSchemaOf<sy::ActiveConnectionsAnswer>(), "How many clients are connected now, by kind."});
  r.push_back({"system", {"getFanControl"}, 200, "FanControlAnswer", router::AnswerSchemaOf<sy::FanControlAnswer>(),
               "The fans' profile and the profiles offered."});
  r.push_back({"system", {"setFanControl"}, 200, "FanProfileAnswer", router::AnswerSchemaOf<sy::FanProfileAnswer>(),
               "The fans run the profile now."});
  r.push_back({"system", {"getSystemLogDefinitions"}, 200, "LogDefinitionsAnswer", router::AnswerSchemaOf<sy::LogDefinitionsAnswer>(),
               "The catalogue of the system log (of \"scope\" when given): categories, types, events and the names to "
               "filter by."});
}

}  // namespace

void AddSystemAnswers(std::vector<AnswerRecord>& r) {
  AddISCSIAnswers(r);
  AddServiceAnswers(r);
  AddConsoleCoreAnswers(r);
  AddSystemRouteAnswers(r);
}

}  // namespace tavix::api::openapi
