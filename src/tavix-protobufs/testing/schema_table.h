// Checks generated schema descriptors against a table written by hand, so that a
// renumbered field, a changed type or a lost `optional` fails a test instead of
// changing the wire format unseen.
//
// The table is text, one entry a line:
//
//   package tavix.firmware.storage.v2        sets the package for the names below
//   message DiskStateRequest                 starts a message; its fields follow
//     1 mask .google.protobuf.FieldMask       number, name, type, label (default singular)
//     1 slot SlotDisk repeated                labels: optional, repeated, packed (a packed
//     8 hdd DiskSmartInfoHDD oneof:type_info  repeated scalar), list (either), oneof:<name>
//   message SDCardStateRequest               a message with no lines has no fields
//   enum CachePolicy = CACHE_POLICY_UNSPECIFIED 0, CACHE_POLICY_LVM_SMQ 1, ...
//   service StorageAPI = DiskState DiskStateRequest stream DiskStateResponse, ...
//
// Types are the scalar keywords (uint32, string, ...), a name in the current package, or
// a full name with a leading dot. A message or enumeration listed must match exactly:
// no field or value more or less. CheckPackageCovered then asks that every message and
// enumeration a package's files define is listed.
#pragma once

#include <cctype>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

namespace tavix::protobufs::testing {

struct SchemaTable {
  std::set<std::string> messages;  // full names checked
  std::set<std::string> enums;
  std::set<std::string> services;
};

namespace detail {

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

inline std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

inline bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-'))) return false;
  }
  return true;
}

inline std::string FieldType(const google::protobuf::FieldDescriptor* f) {
  if (f->message_type() != nullptr) return "." + f->message_type()->full_name();
  if (f->enum_type() != nullptr) return "." + f->enum_type()->full_name();
  return f->type_name();
}

inline std::string FieldLabel(const google::protobuf::FieldDescriptor* f) {
  if (f->is_repeated()) return f->is_packed() ? "packed" : "repeated";
  if (f->has_optional_keyword()) return "optional";
  if (const auto* oneof = f->real_containing_oneof()) return "oneof:" + oneof->name();
  return "singular";
}

inline std::string Qualify(const std::string& package, const std::string& name) {
  if (!name.empty() && name[0] == '.') return name;
  static const std::set<std::string> kScalars = {"double", "float",  "int64",  "uint64",   "int32",    "fixed64",
                                                 "fixed32", "bool",  "string", "bytes",    "uint32",   "sfixed32",
                                                 "sfixed64", "sint32", "sint64"};
  if (kScalars.contains(name)) return name;
  return "." + package + "." + name;
}

}  // namespace detail

// Checks every entry of the table against the generated pool; returns what was checked.
inline SchemaTable CheckSchemaTable(const std::string& table) {
  namespace pb = google::protobuf;
  const auto* pool = pb::DescriptorPool::generated_pool();
  SchemaTable checked;
  std::string package;
  const pb::Descriptor* message = nullptr;
  std::set<int> seen_fields;
  auto finish_message = [&] {
    if (message == nullptr) return;
    for (int i = 0; i < message->field_count(); ++i) {
      EXPECT_TRUE(seen_fields.contains(message->field(i)->number()))
          << message->full_name() << " has field " << message->field(i)->number() << " "
          << message->field(i)->name() << " that the table does not list";
    }
    message = nullptr;
    seen_fields.clear();
  };
  std::istringstream in(table);
  for (std::string raw; std::getline(in, raw);) {
    std::string line = detail::Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(line);
    auto words = detail::Words(line);
    if (words[0] == "package") {
      finish_message();
      package = words.at(1);
    } else if (words[0] == "message") {
      finish_message();
      std::string name = detail::Qualify(package, words.at(1)).substr(1);
      message = pool->FindMessageTypeByName(name);
      EXPECT_NE(message, nullptr) << "no message " << name;
      checked.messages.insert(name);
    } else if (words[0] == "enum") {
      finish_message();
      std::string name = detail::Qualify(package, words.at(1)).substr(1);
      const auto* e = pool->FindEnumTypeByName(name);
      checked.enums.insert(name);
      if (e == nullptr) {
        ADD_FAILURE() << "no enum " << name;
        continue;
      }
      auto values = detail::SplitCommas(line.substr(line.find('=') + 1));
      EXPECT_EQ(e->value_count(), static_cast<int>(values.size())) << name;
      for (const auto& v : values) {
        auto pair = detail::Words(v);
        if (pair.size() != 2) {
          ADD_FAILURE() << "not a name and a number: " << v;
          continue;
        }
        bool first_is_number = detail::IsNumber(pair[0]);
        int number = std::stoi(first_is_number ? pair[0] : pair[1]);
        const std::string& value_name = first_is_number ? pair[1] : pair[0];
        const auto* value = e->FindValueByName(value_name);
        if (value == nullptr) {
          ADD_FAILURE() << name << " has no value " << value_name;
          continue;
        }
        EXPECT_EQ(value->number(), number) << name << "." << value_name;
      }
    } else if (words[0] == "service") {
      finish_message();
      std::string name = detail::Qualify(package, words.at(1)).substr(1);
      const auto* s = pool->FindServiceByName(name);
      checked.services.insert(name);
      if (s == nullptr) {
        ADD_FAILURE() << "no service " << name;
        continue;
      }
      auto methods = detail::SplitCommas(line.substr(line.find('=') + 1));
      EXPECT_EQ(s->method_count(), static_cast<int>(methods.size())) << name;
      for (int i = 0; i < std::min(s->method_count(), static_cast<int>(methods.size())); ++i) {
        // "<name> <request> [stream] <response>", in declaration order.
        auto m = detail::Words(methods[i]);
        if (m.size() < 3) {
          ADD_FAILURE() << "not a method: " << methods[i];
          continue;
        }
        const auto* method = s->method(i);
        EXPECT_EQ(method->name(), m[0]) << name << " method " << i;
        EXPECT_EQ("." + method->input_type()->full_name(), detail::Qualify(package, m[1])) << method->full_name();
        bool streaming = m.size() == 4 && m[2] == "stream";
        EXPECT_EQ(method->server_streaming(), streaming) << method->full_name();
        EXPECT_FALSE(method->client_streaming()) << method->full_name();
        EXPECT_EQ("." + method->output_type()->full_name(), detail::Qualify(package, m.back())) << method->full_name();
      }
    } else {
      if (message == nullptr || words.size() < 3) {
        ADD_FAILURE() << "not a field of a known message";
        continue;
      }
      int number = std::stoi(words[0]);
      seen_fields.insert(number);
      const auto* f = message->FindFieldByNumber(number);
      if (f == nullptr) {
        ADD_FAILURE() << message->full_name() << " has no field " << number;
        continue;
      }
      EXPECT_EQ(f->name(), words[1]) << message->full_name() << " field " << number;
      EXPECT_EQ(detail::FieldType(f), detail::Qualify(package, words[2])) << f->full_name();
      std::string want = words.size() > 3 ? words[3] : "singular";
      std::string got = detail::FieldLabel(f);
      // "list": a repeated field, packed or not, where the description does not say.
      if (want == "list" && got == "packed") got = "list";
      if (want == "list" && got == "repeated") got = "list";
      EXPECT_EQ(got, want) << f->full_name();
    }
  }
  finish_message();
  return checked;
}

// Every top-level message, nested message, enumeration and service defined in the files
// of `package` is one the table lists.
inline void CheckPackageCovered(const SchemaTable& checked, const std::vector<std::string>& files) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& name : files) {
    const auto* file = pool->FindFileByName(name);
    if (file == nullptr) {
      ADD_FAILURE() << "no schema file " << name;
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_TRUE(checked.messages.contains(file->message_type(i)->full_name()))
          << name << ": message " << file->message_type(i)->full_name() << " is not in the table";
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_TRUE(checked.enums.contains(file->enum_type(i)->full_name()))
          << name << ": enum " << file->enum_type(i)->full_name() << " is not in the table";
    }
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_TRUE(checked.services.contains(file->service(i)->full_name()))
          << name << ": service " << file->service(i)->full_name() << " is not in the table";
    }
  }
}

}  // namespace tavix::protobufs::testing
