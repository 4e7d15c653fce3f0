// What the translator tests share: a reporter that keeps every hand-over, and flat
// views of a legacy event and a catalogue message to compare whole.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "internal/storageevent/translator.h"
#include "internal/sysevent/registry.h"

namespace tavix::storageevent::testing {

using Flat = std::map<std::string, std::string>;

// A message's set fields below its parts, "data.drive", "panel_data.drive.id",
// "panel_data.drives.drives.1.name", "mail_data.pool_name"; bools as "true".
inline void FlattenInto(Flat& out, const std::string& prefix, const google::protobuf::Message& m) {
  namespace gp = ::google::protobuf;
  const auto* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    const std::string key = prefix.empty() ? f->name() : prefix + "." + f->name();
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        FlattenInto(out, key + "." + std::to_string(i), r->GetRepeatedMessage(m, f, i));
      }
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      const auto& sub = r->GetMessage(m, f);
      FlattenInto(out, key, sub);
      if (sub.ByteSizeLong() == 0) out[key] = "{}";  // a present, empty part
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_BOOL) {
      out[key] = r->GetBool(m, f) ? "true" : "false";
    } else {
      out[key] = r->GetString(m, f);
    }
  }
}

inline Flat Flatten(const google::protobuf::Message& m) {
  Flat out;
  FlattenInto(out, "", m);
  return out;
}

// A legacy event: "type", each parameter's text under its name, its id under
// "<name>.id" and its entries' texts joined by "|" under "<name>.sub" (when any).
inline Flat FlattenLegacy(const model::SysEvent& e) {
  Flat out;
  if (!e.type.empty()) out["type"] = e.type;
  for (const auto& [k, p] : e.data) {
    out[k] = p.value.text;
    if (!p.value.id.empty()) out[k + ".id"] = p.value.id;
    if (!p.sub_text_ids.empty()) {
      std::string s;
      for (const auto& t : p.sub_text_ids) s += (s.empty() ? "" : "|") + t.id + ":" + t.text + ":" + t.type;
      out[k + ".sub"] = s;
    }
  }
  return out;
}

struct Report {
  std::optional<Flat> legacy;  // absent for a catalogue message alone
  std::string message;
  Flat fields;
  bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& r, std::ostream* os) {
  *os << (r.legacy ? "pair " : "alone ") << r.message << " {";
  for (const auto& [k, v] : r.fields) *os << k << "=" << v << "; ";
  *os << "}";
  if (r.legacy) {
    *os << " legacy {";
    for (const auto& [k, v] : *r.legacy) *os << k << "=" << v << "; ";
    *os << "}";
  }
}

class RecordingReporter final : public Reporter {
 public:
  // Reading a catalogue message's descriptor needs the catalogue built first.
  RecordingReporter() { (void)sysevent::GetAllEventDefinitions(); }
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> m) override {
    std::lock_guard lock(mu_);
    got_.push_back({FlattenLegacy(legacy), m ? m->GetDescriptor()->name() : "", m ? Flatten(*m) : Flat{}});
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> m) override {
    std::lock_guard lock(mu_);
    got_.push_back({std::nullopt, m ? m->GetDescriptor()->name() : "", m ? Flatten(*m) : Flat{}});
  }
  std::vector<Report> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Report> got_;
};

namespace st = pkg::storage;
namespace ev = pkg::storage::events;

using pkg::storage::DiskName;
const DiskName kHdd1{"HDD", "1", "main", 0};
const DiskName kHdd2{"HDD", "2", "main", 0};
const DiskName kSsd3{"SSD", "3", "main", 0};
const DiskName kExp25{"HDD", "exp-2-5", "expansion", 2};

inline Report Pair(Flat legacy, std::string message, Flat fields) { return {std::move(legacy), std::move(message), std::move(fields)}; }
inline Report Alone(std::string message, Flat fields) { return {std::nullopt, std::move(message), std::move(fields)}; }

const Flat kPool7Fields{{"data.storagePool", "Storage Pool 7"}, {"panel_data.storagePool.id", "p7"}};
// The base with the other fields added or replaced.
inline Flat With(Flat base, const Flat& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

struct Case;
inline void PrintTo(const Case& c, std::ostream* os);

struct Case {
  std::string name;
  std::function<void(const st::EventBus&)> publish;
  std::vector<Report> want;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Publishes the case on a fresh bus of the stack's subjects that the translator follows.
inline std::vector<Report> Translate(const Case& c, bool zfs) {
  st::EventBus::Builder b;
  auto bus = (zfs ? st::AddZfsSubjects(b) : st::AddLvmSubjects(b)).Build();
  auto rec = std::make_shared<RecordingReporter>();
  TranslatorDeps deps{.reporter = rec, .log = nullptr};
  if (zfs) {
    OnZFSStorageV2Changed(std::move(deps), *bus);
  } else {
    OnStorageV2Changed(std::move(deps), *bus);
  }
  c.publish(*bus);
  return rec->Take();
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (char c : info.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

inline st::DiskStateChangedEvent Disk(DiskName d, std::string old_state, std::string new_state) {
  st::DiskStateChangedEvent e;
  e.type = d.type;
  e.slot_id = d.slot_id;
  e.enclosure_type = d.enclosure_type;
  e.enclosure_index = d.enclosure_index;
  e.old_state = std::move(old_state);
  e.new_state = std::move(new_state);
  e.pool_number = 7;
  e.pool_id = "p7";
  e.recommended_disk_size = 4'000'000'000'000ULL;
  return e;
}

inline st::DiskSmartTestUpdatedEvent Smart(std::string status, std::string result, std::string type = "quick") {
  st::DiskSmartTestUpdatedEvent e{.slot_id = "3", .type = "HDD", .is_cache_slots = false, .serial = "SN-9", .smart_test = {}};
  st::SmartTestDB t;
  t.type = std::move(type);
  t.status = std::move(status);
  t.result = std::move(result);
  e.smart_test = t;
  return e;
}

const Flat kHdd3Legacy{{"disk", "HDD 3 on console"}, {"disk.id", "3"}};
const Flat kSmartHdd3{{"data.drive", "HDD 3"},     {"data.smartTestType", "Quick"}, {"data._slotId", "3"},
                      {"data._serial", "SN-9"},    {"panel_data.drive.id", "3"}};
const Flat kDriveHdd3{{"data.drive", "HDD 3 on console"}, {"panel_data.drive.id", "3"}};
// Pool 7 expanded by HDD 1 of the console.
const Flat kExpandedByHdd1 = With(kPool7Fields, {{"data.drives", "HDD 1 on console"},
                                                 {"panel_data.drives.drives.0.name", "HDD 1"},
                                                 {"panel_data.drives.drives.0.id", "1"},
                                                 {"mail_data.pool_name", "Storage Pool 7"},
                                                 {"mail_data.disk_names", "HDD 1"},
                                                 {"mail_data.location", "Console"}});
const Flat kAction{{"action", "Control Plane / Storage"}};
const Flat kPool7Legacy{{"pool", "Storage Pool 7"}, {"pool.id", "p7"}};
const DiskName kHdd3{"HDD", "3", "main", 0};

}  // namespace tavix::storageevent::testing
