// The answers of the system routes (the legacy rows under "/api/v1" and the rows under
// "/api/v2/systems"). The API document's schemas are made from these records: the handlers
// of the small answers write them, and a test holds the answers the helpers render (the
// system and device summaries, the features, the statistics, the logs and their
// definitions) to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/api/network_port_answer.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::systemapi {

namespace answer_rules = pellix::http::router;

struct PublicSystemInfoAnswer {
  bool isSetup = false;
  // The keys are plain string literals, so the compiler does not tie them to the members. Renaming
  // isSetup without changing the key here would leave the description attached to a name the
  // record no longer has.
  static answer_rules::BodyRules Rules() { return {.about = {{"isSetup", "whether the console has been set up"}}}; }
};
// Boost.Describe sees just the members listed here; the empty parentheses mean no base classes. A
// member added to the struct but not to this list still compiles, yet code that walks the
// described members passes over it. The macro has to stay in the namespace of its struct.
BOOST_DESCRIBE_STRUCT(PublicSystemInfoAnswer, (), (isSetup))

struct AppVersionsAnswer {
  // The versions are strings, so a plain string comparison would order them wrongly: "1.10.0"
  // sorts before "1.9.0" although it is the newer one.
  std::string minVersion;
  std::string optVersion;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"minVersion", "the oldest version of the app that may connect"},
                      {"optVersion", "the version the app is asked to update to"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AppVersionsAnswer, (), (minVersion, optVersion))

struct MobileAppsAnswer {
  // Both platforms share one record, so the descriptions of minVersion and optVersion are written
  // once and a change to AppVersionsAnswer reaches the mobile and the desktop apps alike.
  AppVersionsAnswer ios;
  AppVersionsAnswer android;
};
BOOST_DESCRIBE_STRUCT(MobileAppsAnswer, (), (ios, android))

struct DesktopAppsAnswer {
  AppVersionsAnswer macos;
  AppVersionsAnswer windows;
};
BOOST_DESCRIBE_STRUCT(DesktopAppsAnswer, (), (macos, windows))

struct WebInterfaceAnswer {
  std::string dir;
  std::string cdn;
  std::string index;
  std::string portal;
  std::int64_t swaiVersion = 0;
};
BOOST_DESCRIBE_STRUCT(WebInterfaceAnswer, (), (dir, cdn, index, portal, swaiVersion))

struct ConsoleIdentityAnswer {
  std::string deviceId;
  std::string name;
  // Decimal text, not a number: a model with id 0x1F is written "31". The unknown case is the text
  // "0", while model then is empty, so a test for an unknown console differs between the two
  // fields.
  std::string sysId;
  std::string model;
  std::string timezone;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"sysId", "the model's system id in decimal; \"0\" when the hardware is not known"},
                      {"model", "the model's short name; empty when the hardware is not known"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ConsoleIdentityAnswer, (), (deviceId, name, sysId, model, timezone))

struct StorageSpecsAnswer {
  std::string fileSystem;
  bool multiplePools = false;
  bool ssdCache = false;
  bool ssdDisk = false;
  bool globalHotSpare = false;
  // Nullable is the type used where the descriptions speak of null, std::optional where they speak
  // of a field left out. Swapping one for the other changes what clients receive. Here null says
  // the model is unknown, which an empty list would not: that would read as a known model with no
  // levels.
  answer_rules::Nullable<std::vector<std::string>> preferRaidLevels;
  answer_rules::Nullable<std::vector<std::string>> displayableRaidLevels;
  // Keyed by RAID level, so a client looks up the level it is about to use. The limit counts the
  // groups of one pool and not those of the whole console.
  answer_rules::Nullable<std::map<std::string, std::int64_t>> raidGroupCountLimit;
  std::int64_t slotCount = 0;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"fileSystem", "\"ZFS\", …; empty for a model the table does not know"},
                      {"preferRaidLevels", "null for a model the table does not know"},
                      {"displayableRaidLevels", "null for a model the table does not know"},
                      {"raidGroupCountLimit", "the most RAID groups of a pool, by RAID level; null for a model the table does not know"},
                      {"slotCount", "the disk slots of the model"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageSpecsAnswer, (),
                      (fileSystem, multiplePools, ssdCache, ssdDisk, globalHotSpare, preferRaidLevels, displayableRaidLevels,
                       raidGroupCountLimit, slotCount))

struct ModelSpecsAnswer {
  StorageSpecsAnswer storage;
  bool encryption = false;
  static answer_rules::BodyRules Rules() { return {.about = {{"encryption", "whether the model can encrypt its storage"}}}; }
};
BOOST_DESCRIBE_STRUCT(ModelSpecsAnswer, (), (storage, encryption))

// Whether the console offers a feature, and if not, why.
struct FeatureFlagAnswer {
  // The flag to decide by. An absent unsupportedCode does not prove that a feature is offered,
  // because a feature can be unsupported with no reason given; the three cases are true without a
  // code, false with a code and false without one.
  bool supported = false;
  std::optional<std::string> unsupportedCode;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"unsupportedCode",
                       "why it is not offered: \"E_TAVIX_OS_OUTDATED\" (the firmware or a service is too old) or "
                       "\"E_INTERNAL\" (it could not be checked); left out when it is offered or no reason applies"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FeatureFlagAnswer, (), (supported, unsupportedCode))

struct DeviceLayoutAnswer {
  std::string version;
  // The outer list holds rows and the inner one the elements of a row. An element is an untyped
  // JSON value because it may be an object or a list of objects, so its shape is stated in the
  // description alone and a new element type has to be added there by hand. A row of one slot and
  // a group of two USB ports has two elements: the slot's object, then a list of two objects.
  std::vector<std::vector<boost::json::value>> data;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"version", "\"v1\""},
                      {"data",
                       "the front panel's rows, top first; each element an object with \"type\" (\"lcd\"; \"slot\" or "
                       "\"cacheSlot\" with \"slotId\"; \"usb\" with \"portId\"; \"network\" with \"interfaceName\" and "
                       "\"interface\"), and last in a row, where the panel groups elements, a list of such objects"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceLayoutAnswer, (), (version, data))

struct SystemInfoAnswer {
  std::string firmwareVersion;
  std::string version;
  MobileAppsAnswer mobile;
  DesktopAppsAnswer desktop;
  bool hasInternet = false;
  bool remoteAccessEnabled = false;
  bool sshEnabled = false;
  WebInterfaceAnswer ui;
  // A default-constructed boost::json::value is null, so leaving this member untouched already
  // gives the answer for an entry that was not read. The content belongs to another service, which
  // is why no typed record describes it.
  boost::json::value qxdb;
  ConsoleIdentityAnswer console;
  ModelSpecsAnswer modelSpecs;
  // Two lookups lead to a flag: the area first, then the feature in that area. The same feature
  // name can therefore stand under two areas without a clash. Both levels are std::map, which
  // iterates by key and not in the order of insertion.
  std::map<std::string, std::map<std::string, FeatureFlagAnswer>> features;
  // Null stands for the whole layout at once. When a layout is given, its version and data come
  // together.
  answer_rules::Nullable<DeviceLayoutAnswer> deviceLayout;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"firmwareVersion", "the console's firmware version; empty when the hardware is not known"},
                      {"version", "this application's version"},
                      {"mobile", "the versions of the mobile apps that may connect"},
                      {"desktop", "the versions of the desktop apps that may connect"},
                      {"ui", "where the web interface is served from"},
                      {"qxdb", "the device database's entry of the model, as that service gives it; null when it is not read"},
                      {"modelSpecs", "what the model's storage can do"},
                      {"features", "the features the console offers, by area, then by feature"},
                      {"deviceLayout", "the model's front panel; null for a model the table does not know"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SystemInfoAnswer, (),
                      (firmwareVersion, version, mobile, desktop, hasInternet, remoteAccessEnabled, sshEnabled, ui, qxdb, console,
                       modelSpecs, features, deviceLayout))

struct USBPortAnswer {
  std::string portId;
  bool connected = false;
  static answer_rules::BodyRules Rules() { return {.about = {{"connected", "whether external storage is attached"}}}; }
};
BOOST_DESCRIBE_STRUCT(USBPortAnswer, (), (portId, connected))

// A pool's read and write rates.
struct StorageIOAnswer {
  double readKBPS = 0;
  double writeKBPS = 0;
  // Whole seconds as a number, unlike NetworkIOAnswer, whose timestamp is RFC 3339 text. Zero
  // marks the absence of a sample, so the rates beside it are not a measurement of an idle pool.
  std::int64_t timestamp = 0;
  // This zero says nothing about the load. The history answer, IOSeriesAnswer, expresses the same
  // lack of a measurement with nulls, so the two cannot be read by one rule.
  std::int64_t readIOPS = 0;
  std::int64_t writeIOPS = 0;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"timestamp", "Unix seconds of the sample; 0 when there is none"},
                      {"readIOPS", "always 0 (not measured)"},
                      {"writeIOPS", "always 0 (not measured)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageIOAnswer, (), (readKBPS, writeKBPS, timestamp, readIOPS, writeIOPS))

struct MemoryAnswer {
  // 64-bit because the unit is bytes: 8 GiB is 8589934592, beyond what a 32-bit integer holds.
  std::int64_t free = 0;
  std::int64_t total = 0;
  std::int64_t available = 0;
  static answer_rules::BodyRules Rules() { return {.about = {{"free", "bytes"}, {"total", "bytes"}, {"available", "bytes"}}}; }
};
BOOST_DESCRIBE_STRUCT(MemoryAnswer, (), (free, total, available))

struct CPUAnswer {
  double currentload = 0;
  double temperature = 0;
  static answer_rules::BodyRules Rules() { return {.about = {{"currentload", "percent"}, {"temperature", "°C"}}}; }
};
BOOST_DESCRIBE_STRUCT(CPUAnswer, (), (currentload, temperature))

// The device summary: GET /api/v1/systems/device-info writes it with the rates of the
// first pool ("realtimeStorageIOStat"), GET /api/v2/systems/device-info with
// "sfpAggregation" instead.
struct DeviceInfoAnswer {
  std::vector<NetworkPortAnswer> networkInterfaces;
  // A model without USB ports gives null and not an empty list, so a client has to test for null
  // before it walks the ports.
  answer_rules::Nullable<std::vector<USBPortAnswer>> usbs;
  std::string version;
  std::string name;
  std::string fabricName;
  std::string fabricId;
  std::string model;
  std::string startupTime;
  // Optional because one record serves both routes and the v2 answer omits this key. On the v1
  // route the object is present even without a pool; a default StorageIOAnswer has the required
  // zeros, its timestamp included.
  std::optional<StorageIOAnswer> realtimeStorageIOStat;
  MemoryAnswer memory;
  CPUAnswer cpu;
  std::string firmwareVersion;
  std::string status;
  // Three states: absent on the v1 route, otherwise true or false. Testing the optional itself
  // just tells whether a value is held, so an optional holding false still passes as true in a
  // condition.
  std::optional<bool> sfpAggregation;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"usbs", "the model's USB ports; null for a model without one"},
                      {"version", "this application's version"},
                      {"startupTime", "RFC 3339"},
                      {"realtimeStorageIOStat", "the rates of the first pool (all 0 without one); only the /api/v1 row has it"},
                      {"status", "the console's state (\"STATE_RUNNING\", …)"},
                      {"sfpAggregation", "whether the SFP ports are aggregated; only the /api/v2 row has it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceInfoAnswer, (),
                      (networkInterfaces, usbs, version, name, fabricName, fabricId, model, startupTime, realtimeStorageIOStat,
                       memory, cpu, firmwareVersion, status, sfpAggregation))

// A row of the older system log.
struct SysLogRowAnswer {
  std::string id;
  std::string category;
  // Kept as raw JSON because the content of "data" differs from one kind of event to another. The
  // message template needs it: the placeholders take their values from here.
  boost::json::value event;
  std::int64_t templateRevision = 0;
  // "template" is a reserved word in C++ and cannot name a member. The names entry in Rules() maps
  // this member to the key that clients see.
  std::string templateText;
  std::string createdAt;
  static answer_rules::BodyRules Rules() {
    // The message is described under "template", the name in the answer, and not under
    // templateText. Designated initialisers must follow the declaration order of BodyRules, so
    // about has to stay ahead of names, and allowed ahead of both where it is used.
    return {.about = {{"id", "UUID"},
                      {"event", "the event as it was kept: {\"type\", \"data\"}"},
                      {"template", "the message, its placeholders to be filled from the event's data"},
                      {"createdAt", "RFC 3339"}},
            .names = {{"templateText", "template"}}};
  }
};
// The macro takes C++ member names, hence templateText here although the answer's key is
// "template".
BOOST_DESCRIBE_STRUCT(SysLogRowAnswer, (), (id, category, event, templateRevision, templateText, createdAt))

struct ActivityValueAnswer {
  // Each part is optional by itself, so a reader has to check for the one it wants. For noLink, an
  // absent value and false are distinct in this record.
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<bool> noLink;
};
BOOST_DESCRIBE_STRUCT(ActivityValueAnswer, (), (id, text, noLink))

struct ActivityEventAnswer {
  // A placeholder called "file" in the entry's template finds its value at data["file"]. The keys
  // must match the names used in templateText, or the message cannot be filled in.
  std::map<std::string, ActivityValueAnswer> data;
  static answer_rules::BodyRules Rules() { return {.about = {{"data", "the values of the template's placeholders, by name"}}}; }
};
BOOST_DESCRIBE_STRUCT(ActivityEventAnswer, (), (data))

// A file activity of a shared drive as an entry of the older log.
struct ActivityLogEntryAnswer {
  // "fileActivity" is the one allowed value, and a default-constructed string is empty, so whoever
  // fills this record has to set it explicitly.
  std::string category;
  std::string createdAt;
  ActivityEventAnswer event;
  std::string templateText;
  std::int64_t templateRevision = 0;
  static answer_rules::BodyRules Rules() {
    return {.allowed = {{"category", {"fileActivity"}}},
            .about = {{"createdAt", "RFC 3339"}},
            .names = {{"templateText", "template"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActivityLogEntryAnswer, (), (category, createdAt, event, templateText, templateRevision))

struct ActivityLogPageAnswer {
  // Must be set to "collection"; the empty default is not in the allowed list.
  std::string type;
  std::vector<ActivityLogEntryAnswer> data;
  // The absence of the key is the sign to stop. A client repeats the request with the token it was
  // given until an answer comes without one.
  std::optional<std::string> nextToken;
  static answer_rules::BodyRules Rules() {
    return {.allowed = {{"type", {"collection"}}},
            .about = {{"data", "newest first"}, {"nextToken", "asks for the next page; left out on the last"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActivityLogPageAnswer, (), (type, data, nextToken))

struct LogPanelAnswer {
  std::string type;
  // An object by type, so it starts as {} and cannot be null, a list or a bare value.
  boost::json::object data;
};
BOOST_DESCRIBE_STRUCT(LogPanelAnswer, (), (type, data))

struct LogPanelDataAnswer {
  // Adds one level named "data" around a panel. From an entry, a field of a panel is thus reached
  // through panels, the panel's key, data, data and then the field: the first data is this member,
  // the second that of LogPanelAnswer, next to its type.
  LogPanelAnswer data;
};
BOOST_DESCRIBE_STRUCT(LogPanelDataAnswer, (), (data))

struct LogRowAnswer {
  std::string label;
  std::string labelText;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(LogRowAnswer, (), (label, labelText, text))

struct LegacyLogTextAnswer {
  std::string title;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(LegacyLogTextAnswer, (), (title, description))

// An entry of the system log: a typed event, or a row of the older log ("legacy").
struct SystemLogEntryAnswer {
  // The plain strings from here to severity are not optional. They are part of a legacy entry as
  // well, and are empty there unless the writer sets them.
  std::string id;
  std::string category;
  std::string type;
  std::string name;
  // The possible values stand in the description and not in an allowed list, so a new severity has
  // to be written into that text. "unknown" is a value of its own, which readers must expect.
  std::string severity;
  // An event without values has no "data" key at all, as opposed to an empty object.
  std::optional<boost::json::object> data;
  std::optional<std::map<std::string, LogPanelDataAnswer>> panels;
  // Can be absent for a typed event, so a client that shows titles needs another text to fall back
  // on; name is a plain string and not subject to this.
  std::optional<std::string> title;
  // Already filled in, unlike the description inside legacy, which is still a template. Showing
  // the two in the same way would put raw placeholders before the user.
  std::optional<std::string> description;
  std::optional<std::vector<LogRowAnswer>> rows;
  std::string createdAt;
  // Its presence marks a row of the older log. The title and template of such a row are nested
  // here, apart from the title and description members above.
  std::optional<LegacyLogTextAnswer> legacy;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"severity", "\"low\", \"medium\", \"high\", \"very_high\" or \"unknown\""},
                      {"data", "the event's values; left out when it has none"},
                      {"panels", "the records the event names (who did it, to whom, …), by panel"},
                      {"title", "the event's title; left out when the catalogue does not know it"},
                      {"description", "the event's message with its values filled in"},
                      {"rows", "the detail rows of the event, their values filled in"},
                      {"createdAt", "RFC 3339"},
                      {"legacy", "a row of the older log: its title and its message template"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SystemLogEntryAnswer, (),
                      (id, category, type, name, severity, data, panels, title, description, rows, createdAt, legacy))

struct SystemLogPageAnswer {
  std::vector<SystemLogEntryAnswer> logs;
  // Works as in ActivityLogPageAnswer: a missing key, and not a short or empty page, marks the
  // end.
  std::optional<std::string> nextToken;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"logs", "newest first"}, {"nextToken", "asks for the next page; left out on the last"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SystemLogPageAnswer, (), (logs, nextToken))

struct LogEventPanelAnswer {
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(LogEventPanelAnswer, (), (name, description))

struct LogEventDefinitionAnswer {
  std::string title;
  std::string description;
  // Optional, so an event can be defined without any panels being listed for it.
  std::optional<std::vector<LogEventPanelAnswer>> panels;
};
BOOST_DESCRIBE_STRUCT(LogEventDefinitionAnswer, (), (title, description, panels))

struct GeneralEventNameAnswer {
  std::string name;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(GeneralEventNameAnswer, (), (name, title))

struct LogDefinitionsAnswer {
  // The maps refer to each other by key. To list the types of a category with their texts, take
  // its entry in categoryTypes and look each key found there up in types. A key missing from types
  // would leave that type without a description.
  std::map<std::string, std::string> categories;
  std::map<std::string, std::string> panelLabels;
  std::map<std::string, std::string> types;
  // Depends on the hardware, so the lists can differ between two consoles; a type absent here is
  // not necessarily absent from types.
  std::map<std::string, std::vector<std::string>> categoryTypes;
  std::map<std::string, LogEventDefinitionAnswer> events;
  // A list and not a map, so the writer decides the order of the names, whereas the maps above
  // iterate by key.
  std::vector<GeneralEventNameAnswer> generalEventNames;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"categories", "the categories' descriptions, by key"},
                      {"panelLabels", "the panel labels' descriptions, by key"},
                      {"types", "the types' descriptions, by key"},
                      {"categoryTypes", "the keys of each category's types (the console's hardware permitting)"},
                      {"events", "each event's title, message template and panels, by event name"},
                      {"generalEventNames", "the names a client may filter the log by"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LogDefinitionsAnswer, (), (categories, panelLabels, types, categoryTypes, events, generalEventNames))

struct SysLogKeywordAnswer {
  // Both members are optional, so neither the word nor its count may be assumed to be there. The
  // count is of rows, not of occurrences: a row holding the word twice adds one.
  std::optional<std::string> keyword;
  std::optional<std::int64_t> count;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"keyword", "a word of the log's messages"}, {"count", "how many rows hold it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SysLogKeywordAnswer, (), (keyword, count))

struct FileOperationPerfAnswer {
  bool busy = false;
  static answer_rules::BodyRules Rules() { return {.about = {{"busy", "whether file operations are slowed by other work"}}}; }
};
BOOST_DESCRIBE_STRUCT(FileOperationPerfAnswer, (), (busy))

struct OnlineUsersAnswer {
  std::vector<std::string> users;
  static answer_rules::BodyRules Rules() { return {.about = {{"users", "the ids of the users connected now (on the web or over SMB)"}}}; }
};
BOOST_DESCRIBE_STRUCT(OnlineUsersAnswer, (), (users))

struct SignInCountAnswer {
  // Has to be one of the five allowed values; the default empty string is none of them. Platforms
  // outside the first four are counted under "others".
  std::string type;
  // Nothing in the record derives total from remote and local, so the writer has to fill the three
  // consistently. With 2 remote and 3 local sign-ins, a total of 5 has to be stored explicitly.
  std::int64_t total = 0;
  std::int64_t remote = 0;
  std::int64_t local = 0;
  static answer_rules::BodyRules Rules() {
    return {.allowed = {{"type", {"windows", "macos", "ios", "android", "others"}}},
            .about = {{"remote", "sign-ins through the cloud"},
                      {"local", "sign-ins on the local network (with \"others\": every file-service sign-in too)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SignInCountAnswer, (), (type, total, remote, local))

struct RecentSignInsAnswer {
  std::int64_t count = 0;
  // The order carries meaning, so a writer must not sort by count or append platforms as they turn
  // up.
  std::vector<SignInCountAnswer> statistics;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"count", "the sign-ins of the last 24 hours"}, {"statistics", "the sign-ins by platform, in a fixed order"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RecentSignInsAnswer, (), (count, statistics))

struct CleanupAnswer {
  std::string startedAt;
  // The key stays in the answer with the value null during a run, unlike nextToken, which
  // disappears. A client tells a running cleanup from a finished one by testing for null.
  answer_rules::Nullable<std::string> finishedAt;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"startedAt", "RFC 3339"}, {"finishedAt", "RFC 3339; null while it runs"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CleanupAnswer, (), (startedAt, finishedAt))

struct IdentityInfoAnswer {
  bool fileAccessEnabled = false;
  bool autoSendInvitations = false;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"fileAccessEnabled", "whether the identity service lets its users reach the drives"},
                      {"autoSendInvitations", "whether new users are sent an invitation by mail"}}};
  }
};
BOOST_DESCRIBE_STRUCT(IdentityInfoAnswer, (), (fileAccessEnabled, autoSendInvitations))

struct IdentityEnterpriseAnswer {
  bool adopted = false;
  std::string adminPortal;
  bool xqsAdopted = false;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"adopted", "whether the console belongs to an organisation"},
                      {"adminPortal", "the address of the organisation's portal"},
                      {"xqsAdopted", "whether the console is adopted by the cloud storage service"}}};
  }
};
BOOST_DESCRIBE_STRUCT(IdentityEnterpriseAnswer, (), (adopted, adminPortal, xqsAdopted))

struct SettingSummaryAnswer {
  bool invoked = false;
  // Speaks of the guide's step and not of the console's present state: users added outside the
  // guide do not by themselves make this true. The two flags below follow the same rule.
  bool createdUsers = false;
  bool createdStorageProfiles = false;
  bool createdSharedDrives = false;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"invoked", "whether the first-run guide was opened"},
                      {"createdUsers", "whether its step that adds users was done"},
                      {"createdStorageProfiles", "whether its step that makes storage profiles was done"},
                      {"createdSharedDrives", "whether its step that makes shared drives was done"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SettingSummaryAnswer, (), (invoked, createdUsers, createdStorageProfiles, createdSharedDrives))

struct PreferenceAnswer {
  bool showHiddenFiles = false;
};
BOOST_DESCRIBE_STRUCT(PreferenceAnswer, (), (showHiddenFiles))

struct IOSeriesAnswer {
  // The four series run in parallel: index i means the same sample in each. A gap is kept as null
  // so that later values do not shift; three samples with the middle one missing read [12.5, null,
  // 8.0].
  std::vector<answer_rules::Nullable<double>> readKBPS;
  std::vector<answer_rules::Nullable<double>> writeKBPS;
  // Has as many elements as the measured series, each of them null. Three samples give [null,
  // null, null] and not an empty list, so charts can index the series alike.
  std::vector<answer_rules::Nullable<double>> readIOPS;
  std::vector<answer_rules::Nullable<double>> writeIOPS;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"readKBPS", "one value a sample, oldest first; null where there was none"},
                      {"readIOPS", "null at every sample (not measured)"},
                      {"writeIOPS", "null at every sample (not measured)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(IOSeriesAnswer, (), (readKBPS, writeKBPS, readIOPS, writeIOPS))

struct StatsWindowAnswer {
  // The length that each series beside this window must have. Gaps count too: [12.5, null, 8.0] is
  // 3 samples.
  std::int64_t samples = 0;
  static answer_rules::BodyRules Rules() { return {.about = {{"samples", "how many values each series holds"}}}; }
};
BOOST_DESCRIBE_STRUCT(StatsWindowAnswer, (), (samples))

struct IOStatHistoryAnswer {
  IOSeriesAnswer series;
  StatsWindowAnswer window;
};
BOOST_DESCRIBE_STRUCT(IOStatHistoryAnswer, (), (series, window))

struct DiskSeriesAnswer {
  std::string slotId;
  std::string type;
  // Ties the series to one physical disk. If a disk was swapped after the second of four samples,
  // the first two values belong to the old disk and become null, as in [null, null, 35, 36], so
  // two disks never blend into one curve.
  std::string serial;
  std::vector<answer_rules::Nullable<double>> temperatures;
  std::vector<answer_rules::Nullable<double>> readKBPS;
  std::vector<answer_rules::Nullable<double>> writeKBPS;
  // Two kinds of absence meet here. The outer optional drops the whole series for a disk that is
  // not an HDD, while an inner null marks a single sample without a value.
  std::optional<std::vector<answer_rules::Nullable<std::int64_t>>> badSectorCount;
  // Counts down as the disk wears: 98 means that 2 percent has been used. Dropped as a whole for a
  // disk that is not an SSD.
  std::optional<std::vector<answer_rules::Nullable<std::int64_t>>> lifeSpan;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"type", "\"HDD\", \"SSD\", …"},
                      {"serial", "the disk in the slot at the latest sample; another disk's samples are null"},
                      {"temperatures", "°C, one value a sample, oldest first; null where there was none"},
                      {"badSectorCount", "an HDD's only"},
                      {"lifeSpan", "an SSD's only: percent of its life left"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DiskSeriesAnswer, (), (slotId, type, serial, temperatures, readKBPS, writeKBPS, badSectorCount, lifeSpan))

struct DiskSeriesListAnswer {
  std::vector<DiskSeriesAnswer> disks;
  // Uses the same record as disks but stays a separate list, so code that goes through all drives
  // has to visit both.
  std::vector<DiskSeriesAnswer> cacheSlots;
};
BOOST_DESCRIBE_STRUCT(DiskSeriesListAnswer, (), (disks, cacheSlots))

struct DiskStatsHistoryAnswer {
  DiskSeriesListAnswer series;
  // The one sample count applies to the series of both lists, disks and cacheSlots.
  StatsWindowAnswer window;
};
BOOST_DESCRIBE_STRUCT(DiskStatsHistoryAnswer, (), (series, window))

struct ActiveConnectionsAnswer {
  std::int64_t web = 0;
  std::int64_t identity = 0;
  std::int64_t fileServices = 0;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"web", "web sessions"}, {"identity", "the identity service's apps"}, {"fileServices", "SMB, NFS and rsync clients"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActiveConnectionsAnswer, (), (web, identity, fileServices))

struct NetworkIOAnswer {
  double receiveKBPS = 0;
  double transmitKBPS = 0;
  // Text in UTC, whereas StorageIOAnswer gives its timestamp as a number of seconds; the two need
  // different parsing before they can be compared.
  std::string timestamp;
  static answer_rules::BodyRules Rules() { return {.about = {{"timestamp", "RFC 3339 (UTC) of the sample"}}}; }
};
BOOST_DESCRIBE_STRUCT(NetworkIOAnswer, (), (receiveKBPS, transmitKBPS, timestamp))

struct FanControlAnswer {
  // The description leaves the set of names open, so a client should take its choices from
  // availableProfiles and not from a fixed list.
  std::string currentProfile;
  std::vector<std::string> availableProfiles;
  static answer_rules::BodyRules Rules() {
    return {.about = {{"currentProfile", "\"quiet\", \"default\", \"cooling\", …"}, {"availableProfiles", "the profiles the console offers"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FanControlAnswer, (), (currentProfile, availableProfiles))

struct FanProfileAnswer {
  std::string profile;
  static answer_rules::BodyRules Rules() { return {.about = {{"profile", "the profile the fans run now"}}}; }
};
BOOST_DESCRIBE_STRUCT(FanProfileAnswer, (), (profile))

}  // namespace tavix::api::systemapi
