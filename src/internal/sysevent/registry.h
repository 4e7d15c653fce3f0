// The event catalogue: every event is a message of the schema package
// tavix.drive.sysevent whose options carry its definition (category, type, severity,
// title, description template, panel rows, mail). The registry finds them all on first
// use, in the catalogue files' order, and answers lookups by message name and by general
// name; beside it the fixed tables of categories, types, severities and panel labels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "panel.pb.h"
#include "pellix/error.h"
#include "sysevent.pb.h"

namespace tavix::sysevent {

namespace pb = ::tavix::drive::sysevent;
using Message = ::google::protobuf::Message;
using Descriptor = ::google::protobuf::Descriptor;

// One event of the catalogue: its message name ("UserAddedV1"), its definition and the
// types of the message and of its three parts (null where the event has none).
class EventDefinitionWithName {
 public:
  EventDefinitionWithName(std::string name, pb::EventDefinition def, const Descriptor* message,
                          const Descriptor* data, const Descriptor* panel_data, const Descriptor* mail_data)
      : name_(std::move(name)), def_(std::move(def)), message_(message), data_(data), panel_data_(panel_data),
        mail_data_(mail_data) {}

  const std::string& EventName() const { return name_; }
  const pb::EventDefinition& Definition() const { return def_; }
  const Descriptor* MessageType() const { return message_; }
  const Descriptor* DataMessageType() const { return data_; }
  const Descriptor* PanelDataMessageType() const { return panel_data_; }
  const Descriptor* MailDataMessageType() const { return mail_data_; }

  [[nodiscard]] std::unique_ptr<Message> NewMessage() const;
  // A new empty part, or null when the event has no such part.
  [[nodiscard]] std::unique_ptr<Message> NewDataMessage() const;
  [[nodiscard]] std::unique_ptr<Message> NewPanelDataMessage() const;
  [[nodiscard]] std::unique_ptr<Message> NewMailDataMessage() const;

  pb::Category GetCategory() const { return def_.category(); }
  pb::Type GetType() const { return def_.type(); }
  pb::Severity GetSeverity() const { return def_.severity(); }
  const std::string& GetTitle() const { return def_.title(); }
  const std::string& GetDescription() const { return def_.description(); }
  const google::protobuf::RepeatedPtrField<pb::Panel>& GetPanels() const { return def_.panels(); }
  // The mail definition, or null when the event sends no mail.
  const pb::MailDefinition* GetMailDefinition() const {
    return def_.has_mail_definition() ? &def_.mail_definition() : nullptr;
  }
  // The explicit `name` option ("" when unset); not the derived general name.
  const std::string& GetName() const { return def_.name(); }

 private:
  std::string name_;
  pb::EventDefinition def_;
  const Descriptor* message_;
  const Descriptor* data_;
  const Descriptor* panel_data_;
  const Descriptor* mail_data_;
};

// Events grouped under one general name ("UserAdded": UserAddedV1, UserAddedWithStorageV1).
struct GeneralEventName {
  std::string Name;
  std::string Title;  // the title of the first event registered under the name
  std::vector<std::string> MessageNames;  // in registration order
};

// The definition of a message name, or null when the catalogue has no such event.
[[nodiscard]] const EventDefinitionWithName* GetEventDefinition(std::string_view name);
// Every event, in registration order. Building the catalogue also readies the schemas
// of its options: call this (or any lookup) before reading an event message's
// descriptor, which otherwise waits for good on the descriptor pool's lock.
[[nodiscard]] const std::vector<EventDefinitionWithName>& GetAllEventDefinitions();
// The events of one schema file ("storage_drive.proto"), in registration order.
[[nodiscard]] std::vector<const EventDefinitionWithName*> GetEventDefinitionsOfFile(std::string_view file);
// Every general name, in order of first registration.
[[nodiscard]] const std::vector<GeneralEventName>& GetAllGeneralEventNames();
[[nodiscard]] const GeneralEventName* GetGeneralEventNameByName(std::string_view name);
// Calls fn with the message type and definition of every event, in registration order.
void RangeEventMessageTypes(const std::function<void(const Descriptor&, const EventDefinitionWithName&)>& fn);

// The general name of a message name without an explicit `name` option: the part before
// the last "V" that is followed by digits only, or the whole name when there is none.
[[nodiscard]] std::string ParseGeneralEventName(std::string_view message_name);

// Categories, types and severities.
struct CategoryDefinition {
  std::string Name;         // the key ("activity")
  std::string Description;  // the display name ("Activity")
  bool operator==(const CategoryDefinition&) const = default;
};
struct TypeDefinition {
  std::string Name;
  std::string Description;
  bool operator==(const TypeDefinition&) const = default;
};
[[nodiscard]] CategoryDefinition GetDefinition(pb::Category c);
[[nodiscard]] std::vector<CategoryDefinition> GetAllCategoryDefinition();
[[nodiscard]] pb::Category GetCategoryEnum(std::string_view key);
[[nodiscard]] std::vector<TypeDefinition> GetCategoryTypes(pb::Category c);
[[nodiscard]] TypeDefinition GetDefinition(pb::Type t);
[[nodiscard]] std::vector<TypeDefinition> GetAllTypeDefinition();
[[nodiscard]] pb::Type GetTypeEnum(std::string_view key);
[[nodiscard]] std::string SeverityToString(int severity);
[[nodiscard]] pb::Severity SeverityStringToEnum(std::string_view key);

// Panel labels: the key and display name of a label; empty for 0 and unknown values.
[[nodiscard]] pb::LabelDefinition GetDefinition(pb::Label l);
// The 36 labels 1..36.
[[nodiscard]] const std::map<int, pb::LabelDefinition>& GetAllLabelDefinition();

// RootType as JSON: "trash" for the trash, "data" for any other value; reading accepts
// exactly "data" and "trash".
[[nodiscard]] boost::json::value RootTypeToJson(int root_type);
[[nodiscard]] pellix::Result<pb::PanelDataDriveFile::RootType> RootTypeFromJson(const boost::json::value& v);

// A panel reference record as JSON: its fields by name, empty values left out.
[[nodiscard]] boost::json::object PanelRecordJson(const Message& record);
// The kind name of a panel record type ("user"), "" when it has none.
[[nodiscard]] std::string PanelDataType(const Descriptor& record);

// Builds an event message by name from the JSON forms of its parts (field names as in
// the schema, texts for strings); unknown names give kNotFound, bad parts (and a mail part
// for an event that mails nothing) kInvalid.
inline constexpr pellix::Sentinel kUnknownEvent{"event definition not found", pellix::Kind::kNotFound};
[[nodiscard]] pellix::Result<std::unique_ptr<Message>> BuildEvent(std::string_view name, const boost::json::object& data,
                                                                  const boost::json::object& panel_data,
                                                                  const boost::json::object& mail_data = {});

}  // namespace tavix::sysevent
