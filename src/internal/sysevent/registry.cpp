/*
 * Builds the catalogue of event types from the options on the compiled protobuf messages and
 * answers lookups against it. Get constructs the shared Registry on first use, and the event
 * lookups go through it; afterwards it is never changed. Definitions hold descriptors for the
 * whole message and its nested parts, from which empty messages are created for decoding or, in
 * BuildEvent, for filling from JSON. Small constant tables translate categories, types and
 * severities between numbers, keys and display names. PanelRecordJson gives panel records their
 * JSON form, leaving out what is unset.
 */
#include "internal/sysevent/registry.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <mutex>
#include <unordered_map>

#include <boost/json/serialize.hpp>

#include "internal/sysevent/catalogue_files.h"

namespace tavix::sysevent {

namespace {

namespace gp = ::google::protobuf;

// The maps hold positions in the two vectors, not copies. Pointers to elements can be handed out
// because the vectors don't change after Get has built them.
struct Registry {
  std::vector<EventDefinitionWithName> events;
  std::vector<GeneralEventName> general;
  std::unordered_map<std::string, std::size_t> by_name;
  std::unordered_map<std::string, std::size_t> by_general;
};

// Returns null if the message declares no nested type of that simple name, which NewOf later turns
// into a null message.
const Descriptor* Nested(const Descriptor& d, std::string_view name) {
  for (int i = 0; i < d.nested_type_count(); ++i) {
    if (d.nested_type(i)->name() == name) {
      return gp::DescriptorPool::generated_pool()->FindMessageTypeByName(d.nested_type(i)->full_name());
    }
  }
  return nullptr;
}

const Registry& Get() {
  // Initialisation of a local static runs once even when several threads arrive together. The
  // object is never deleted, so pointers into it hold until the process ends.
  static const Registry* reg = [] {
    auto* r = new Registry();
    const auto* pool = gp::DescriptorPool::generated_pool();
    for (const auto& file_name : CatalogueFiles()) {
      const gp::FileDescriptor* file = pool->FindFileByName(file_name);
      // Files that aren't linked in or belong to another package are passed over without an error.
      if (file == nullptr || file->package() != "tavix.drive.sysevent") continue;
      for (int i = 0; i < file->message_type_count(); ++i) {
        const Descriptor* d = pool->FindMessageTypeByName(file->message_type(i)->full_name());
        // Messages without the option are helpers, not events.
        if (d == nullptr || !d->options().HasExtension(pb::event_definition)) continue;
        const pb::EventDefinition& def = d->options().GetExtension(pb::event_definition);
        r->events.emplace_back(d->name(), def, d, Nested(*d, "Data"), Nested(*d, "PanelData"), Nested(*d, "MailData"));
        // A name given in the option wins; otherwise the version suffix is cut off, so
        // TestingRenamedV1 is filed under TestingRenamed.
        const std::string general = def.has_name() ? def.name() : ParseGeneralEventName(d->name());
        // A linear search keeps the general names in the order they are first met. The first
        // message also supplies the title, and later versions only add their names.
        auto it = std::find_if(r->general.begin(), r->general.end(),
                               [&](const GeneralEventName& g) { return g.Name == general; });
        if (it == r->general.end()) {
          r->general.push_back({general, def.title(), {d->name()}});
        } else {
          it->MessageNames.push_back(d->name());
        }
      }
    }
    // The indexes are filled once both vectors are complete. emplace keeps the first entry if a
    // name occurs twice.
    for (std::size_t i = 0; i < r->events.size(); ++i) r->by_name.emplace(r->events[i].EventName(), i);
    for (std::size_t i = 0; i < r->general.size(); ++i) r->by_general.emplace(r->general[i].Name, i);
    return r;
  }();
  return *reg;
}

// The prototype belongs to the factory; the caller owns the fresh, empty message made from it.
std::unique_ptr<Message> NewOf(const Descriptor* d) {
  if (d == nullptr) return nullptr;
  const Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
  return proto == nullptr ? nullptr : std::unique_ptr<Message>(proto->New());
}

// One line of a translation table: the enum number, the key used in lookups and the display name.
struct Row {
  int value;
  const char* key;
  const char* name;
};

constexpr Row kCategories[] = {{1, "activity", "Activity"}, {2, "storage", "Storage"}, {3, "settings", "Settings"}};
// The numbers are cast to and from pb::Type, so they must agree with the enum in the schema.
constexpr Row kTypes[] = {
    {1, "userAccess", "User Access"},
    {2, "userAndDriveManagement", "User and Drive Management"},
    {3, "usbActivity", "USB Activity"},
    {4, "fileActivity", "File Activity"},
    {5, "storagePool", "Storage Pool"},
    {6, "drive", "Drive"},
    {7, "hotSpare", "Hot Spare"},
    {8, "ssdCache", "SSD Cache"},
    {9, "backups", "Backups"},
    {10, "snapshots", "Snapshots"},
    {11, "sharedLinks", "Shared Links"},
    {12, "fileServices", "File Services"},
    {13, "driveEncryption", "Drive Encryption"},
    {14, "fanMode", "Fan Mode"},
    {15, "directoryIntegration", "Directory Integration"},
    {16, "m365Backups", "Microsoft 365 Backups"},
    {17, "iscsi", "iSCSI"},
    {18, "diskEnclosure", "Disk Enclosure"},
    {19, "scrubbing", "Data Scrubbing"},
    {20, "tavixCloudStorage", "Tavix Cloud Storage"},
};
// Indexed by severity number, with 0 standing for whatever is out of range.
constexpr const char* kSeverities[] = {"unknown", "low", "medium", "high", "very_high"};

// Sets which types a category offers and in what order. Types 16 and 20 are in no list, so
// GetCategoryTypes and GetAllTypeDefinition leave them out, though GetDefinition and GetTypeEnum
// still know them.
const std::vector<int>& CategoryTypeList(pb::Category c) {
  static const std::vector<int> activity{1, 2, 3, 4, 17}, storage{5, 6, 7, 8, 18, 19},
      settings{9, 10, 11, 12, 13, 14, 15}, none;
  switch (c) {
    case pb::CATEGORY_ACTIVITY: return activity;
    case pb::CATEGORY_STORAGE: return storage;
    case pb::CATEGORY_SETTINGS: return settings;
    default: return none;
  }
}

}  // namespace

std::unique_ptr<Message> EventDefinitionWithName::NewMessage() const { return NewOf(message_); }
std::unique_ptr<Message> EventDefinitionWithName::NewDataMessage() const { return NewOf(data_); }
// Null when the event declares no such part, as with the data and mail variants; callers have to
// check before parsing.
std::unique_ptr<Message> EventDefinitionWithName::NewPanelDataMessage() const { return NewOf(panel_data_); }
std::unique_ptr<Message> EventDefinitionWithName::NewMailDataMessage() const { return NewOf(mail_data_); }

// Returns null for an unknown name. A pointer that is returned stays valid for the life of the
// process.
const EventDefinitionWithName* GetEventDefinition(std::string_view name) {
  const auto& r = Get();
  auto it = r.by_name.find(std::string(name));
  return it == r.by_name.end() ? nullptr : &r.events[it->second];
}

const std::vector<EventDefinitionWithName>& GetAllEventDefinitions() { return Get().events; }

std::vector<const EventDefinitionWithName*> GetEventDefinitionsOfFile(std::string_view file) {
  std::vector<const EventDefinitionWithName*> out;
  for (const auto& e : GetAllEventDefinitions()) {
    // Compares the schema file's full name as the descriptor reports it, so a bare base name won't
    // match a file in a directory.
    if (e.MessageType()->file()->name() == file) out.push_back(&e);
  }
  return out;
}
const std::vector<GeneralEventName>& GetAllGeneralEventNames() { return Get().general; }

const GeneralEventName* GetGeneralEventNameByName(std::string_view name) {
  const auto& r = Get();
  auto it = r.by_general.find(std::string(name));
  return it == r.by_general.end() ? nullptr : &r.general[it->second];
}

void RangeEventMessageTypes(const std::function<void(const Descriptor&, const EventDefinitionWithName&)>& fn) {
  for (const auto& e : Get().events) fn(*e.MessageType(), e);
}

// Cuts a trailing V followed by digits: UserAddedV1 gives UserAdded. The digits must reach the
// end, so FooV2Bar comes back whole, as does a name that merely ends in V.
std::string ParseGeneralEventName(std::string_view name) {
  // Going backwards finds the last version mark first, so V1V2 becomes V1. The decrement inside
  // the condition lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] != 'V' || i + 1 == name.size()) continue;
    const std::string_view rest = name.substr(i + 1);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(name.substr(0, i));
    }
  }
  return std::string(name);
}

CategoryDefinition GetDefinition(pb::Category c) {
  for (const auto& row : kCategories) {
    if (row.value == static_cast<int>(c)) return {row.key, row.name};
  }
  return {"unknown", "Unknown"};
}

std::vector<CategoryDefinition> GetAllCategoryDefinition() {
  std::vector<CategoryDefinition> out;
  for (const auto& row : kCategories) out.push_back({row.key, row.name});
  return out;
}

// Keys are matched exactly, including case; anything else gives the unspecified value.
pb::Category GetCategoryEnum(std::string_view key) {
  for (const auto& row : kCategories) {
    if (key == row.key) return static_cast<pb::Category>(row.value);
  }
  return pb::CATEGORY_UNSPECIFIED;
}

TypeDefinition GetDefinition(pb::Type t) {
  for (const auto& row : kTypes) {
    if (row.value == static_cast<int>(t)) return {row.key, row.name};
  }
  return {"unknown", "Unknown"};
}

std::vector<TypeDefinition> GetCategoryTypes(pb::Category c) {
  std::vector<TypeDefinition> out;
  for (int t : CategoryTypeList(c)) out.push_back(GetDefinition(static_cast<pb::Type>(t)));
  return out;
}

// Ordered by category, then by each category's own list, not by type number.
std::vector<TypeDefinition> GetAllTypeDefinition() {
  std::vector<TypeDefinition> out;
  for (auto c : {pb::CATEGORY_ACTIVITY, pb::CATEGORY_STORAGE, pb::CATEGORY_SETTINGS}) {
    for (auto& t : GetCategoryTypes(c)) out.push_back(std::move(t));
  }
  return out;
}

pb::Type GetTypeEnum(std::string_view key) {
  for (const auto& row : kTypes) {
    if (key == row.key) return static_cast<pb::Type>(row.value);
  }
  return pb::TYPE_UNSPECIFIED;
}

std::string SeverityToString(int severity) {
  // Checked before indexing, since the number comes from a stored row. Both 0 and 5 give
  // "unknown".
  if (severity < 1 || severity > 4) return kSeverities[0];
  return kSeverities[severity];
}

pb::Severity SeverityStringToEnum(std::string_view key) {
  // Starts at 1, so the word "unknown" isn't matched and ends at the unspecified value like any
  // other unmatched text.
  for (int i = 1; i <= 4; ++i) {
    if (key == kSeverities[i]) return static_cast<pb::Severity>(i);
  }
  return pb::SEVERITY_UNSPECIFIED;
}

const std::map<int, pb::LabelDefinition>& GetAllLabelDefinition() {
  static const std::map<int, pb::LabelDefinition> table = [] {
    std::map<int, pb::LabelDefinition> t;
    const gp::EnumDescriptor* e = pb::Label_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      const gp::EnumValueDescriptor* v = e->value(i);
      // The zero value is the enum's unspecified entry and carries no label to show.
      if (v->number() != 0) t.emplace(v->number(), v->options().GetExtension(pb::label));
    }
    return t;
  }();
  return table;
}

// Returns a copy; a label that isn't in the table gives an empty definition.
pb::LabelDefinition GetDefinition(pb::Label l) {
  const auto& t = GetAllLabelDefinition();
  auto it = t.find(static_cast<int>(l));
  return it == t.end() ? pb::LabelDefinition() : it->second;
}

// Anything but trash reads as "data", the unspecified value included. PanelRecordJson drops that
// value before calling here.
boost::json::value RootTypeToJson(int root_type) {
  return root_type == pb::PanelDataDriveFile::ROOT_TYPE_TRASH ? "trash" : "data";
}

// Accepts exactly the two words RootTypeToJson writes. Another string and a value that is no
// string fail with different messages; for the number 5 the text quotes 5 as it was sent.
pellix::Result<pb::PanelDataDriveFile::RootType> RootTypeFromJson(const boost::json::value& v) {
  if (!v.is_string()) {
    return pellix::Failf("json: cannot unmarshal {} into Go value of type RootType", boost::json::serialize(v));
  }
  const auto& s = v.as_string();
  if (s == "data") return pb::PanelDataDriveFile::ROOT_TYPE_DATA;
  if (s == "trash") return pb::PanelDataDriveFile::ROOT_TYPE_TRASH;
  return pellix::Failf("invalid RootType value: {}", std::string_view(s));
}

std::string PanelDataType(const Descriptor& record) {
  return record.options().HasExtension(pb::panel_data_type) ? record.options().GetExtension(pb::panel_data_type) : "";
}

// Unlike ProtoToMap, it leaves out empty strings, zero enums, empty lists and unset submessages,
// so a reader must treat a missing key as the default. Nested records follow the same rules
// through recursion.
boost::json::object PanelRecordJson(const Message& record) {
  boost::json::object out;
  const auto* refl = record.GetReflection();
  const auto* d = record.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      const int n = refl->FieldSize(record, f);
      if (n == 0) continue;
      boost::json::array items;
      for (int j = 0; j < n; ++j) {
        if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
          items.push_back(PanelRecordJson(refl->GetRepeatedMessage(record, f, j)));
        } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
          items.push_back(boost::json::string(refl->GetRepeatedString(record, f, j)));
        }
      }
      out[f->name()] = std::move(items);
      continue;
    }
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        std::string s = refl->GetString(record, f);
        if (!s.empty()) out[f->name()] = s;
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        const int v = refl->GetEnumValue(record, f);
        // The root type is the one enum written as a word; others are written as their number. The
        // enums are compared by full name.
        if (v != 0) out[f->name()] = f->enum_type()->full_name() == pb::PanelDataDriveFile::RootType_descriptor()->full_name()
                                         ? RootTypeToJson(v)
                                         : boost::json::value(v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        // Presence decides here, not content: a submessage that is set but empty is written as an
        // empty object.
        if (refl->HasField(record, f)) out[f->name()] = PanelRecordJson(refl->GetMessage(record, f));
        break;
      default:
        break;
    }
  }
  return out;
}

// Creates the named event and fills its parts from JSON. An unknown name, a part the event doesn't
// declare or JSON that doesn't fit the schema gives an error instead of a partly filled message.
pellix::Result<std::unique_ptr<Message>> BuildEvent(std::string_view name, const boost::json::object& data,
                                                    const boost::json::object& panel_data,
                                                    const boost::json::object& mail_data) {
  const EventDefinitionWithName* def = GetEventDefinition(name);
  if (def == nullptr) return pellix::Fail(pellix::Wrap(pellix::Error(kUnknownEvent), std::string(name)));
  auto msg = def->NewMessage();
  const auto* d = msg->GetDescriptor();
  gp::util::JsonParseOptions opts;
  // A misspelt key must be an error; ignoring it would drop the value without notice.
  opts.ignore_unknown_fields = false;
  auto fill = [&](const char* field, const boost::json::object& part) -> pellix::Status {
    const gp::FieldDescriptor* f = d->FindFieldByName(field);
    if (f == nullptr || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      // An empty object for a part the event lacks is fine, so callers can pass all three parts
      // for any event.
      if (part.empty()) return pellix::Ok();
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("event {} has no {}", name, field)));
    }
    // Returns before MutableMessage, which would mark the part as present. An empty part thus
    // stays unset.
    if (part.empty()) return pellix::Ok();
    Message* sub = msg->GetReflection()->MutableMessage(msg.get(), f);
    auto st = gp::util::JsonStringToMessage(boost::json::serialize(part), sub, opts);
    if (!st.ok()) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("event {} {}: {}", name, field, st.ToString())));
    }
    return pellix::Ok();
  };
  PX_TRY(fill("data", data));
  PX_TRY(fill("panel_data", panel_data));
  PX_TRY(fill("mail_data", mail_data));
  return msg;
}

}  // namespace tavix::sysevent
