// The stored layouts of the catalogue: every event's name, definition and the field
// numbers and types of its parts, against testdata/catalogue.golden. Stored rows are
// decoded with these layouts, so a change to one fails here. After adding events,
// rewrite the file with TAVIX_UPDATE_GOLDEN=1 and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
namespace {

namespace gp = ::google::protobuf;

std::string Q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The declared type as text: a message or enum by its short name, a scalar by its type_name().
// That keeps int32 and sint32 apart, which encode differently though both are int32 in C++. A
// repeated string field gives "repeated string".
std::string TypeName(const gp::FieldDescriptor& f) {
  std::string t = f.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE ? f.message_type()->name()
                  : f.cpp_type() == gp::FieldDescriptor::CPPTYPE_ENUM  ? f.enum_type()->name()
                                                                       : f.type_name();
  return f.is_repeated() ? "repeated " + t : t;
}

// Adds a line for each field of one part, in declaration order, so moving a field within its
// schema shows up even when its number stays. A null descriptor adds nothing. Nested messages
// appear by type name only; their own fields are not followed.
void Fields(std::string& out, const char* part, const Descriptor* d) {
  if (d == nullptr) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    out += fmt::format("  {} {} {} {}\n", part, f->number(), f->name(), TypeName(*f));
  }
}

std::string Layout() {
  std::string out;
  for (const auto& e : GetAllEventDefinitions()) {
    if (e.MessageType()->file()->name() == "testing_events.proto") continue;
    out += fmt::format("{} {}/{}/{}", e.EventName(), GetDefinition(e.GetCategory()).Name,
                       GetDefinition(e.GetType()).Name, SeverityToString(e.GetSeverity()));
    // The name is written only when the definition sets it, so adding or dropping an explicit name
    // changes the text even if GetName() gives the same result.
    if (e.Definition().has_name()) out += " name=" + Q(e.GetName());
    out += "\n";
    out += "  title " + Q(e.GetTitle()) + "\n  description " + Q(e.GetDescription()) + "\n";
    for (const auto& p : e.GetPanels()) {
      out += fmt::format("  panel {} {}\n", GetDefinition(p.label()).name(), Q(p.description()));
    }
    if (const auto* m = e.GetMailDefinition()) out += fmt::format("  mail {} {}\n", m->alarm_id(), m->template_name());
    for (int i = 0; i < e.MessageType()->field_count(); ++i) {
      const auto* f = e.MessageType()->field(i);
      out += fmt::format("  field {} {} {}\n", f->number(), f->name(), TypeName(*f));
    }
    Fields(out, "data", e.DataMessageType());
    Fields(out, "panel_data", e.PanelDataMessageType());
    Fields(out, "mail_data", e.MailDataMessageType());
  }
  return out;
}

TEST(Catalogue, LayoutsMatchTheGoldenFile) {
  const std::string path = std::string(TAVIX_SYSEVENT_TESTDATA) + "/catalogue.golden";
  const std::string got = Layout();
  // Only the presence of the variable counts, so an empty value also rewrites the file. The
  // temporary stream closes at the end of its statement, which puts the text on disk before it is
  // read back below; an updating run therefore compares the layout with itself.
  if (std::getenv("TAVIX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace tavix::sysevent
