// tavix-eventlog: prints the event log of a database as JSON lines, newest first, each
// with its rendered description; with --definitions, the catalogue instead.
//
//   tavix-eventlog --dsn "host=... port=... user=postgres dbname=tavix_drive" [--limit N]
//                  [--name GeneralOrMessageName]... [--keyword word]...
//   tavix-eventlog --definitions
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"
#include "pellix/database/database.h"

namespace {

using namespace tavix::sysevent;
namespace json = boost::json;

int Definitions() {
  for (const auto& e : GetAllEventDefinitions()) {
    json::array panels;
    for (const auto& p : e.GetPanels()) {
      panels.push_back(json::object{{"label", GetDefinition(p.label()).name()}, {"description", p.description()}});
    }
    json::object o{{"name", e.EventName()},
                   {"category", GetDefinition(e.GetCategory()).Name},
                   {"type", GetDefinition(e.GetType()).Name},
                   {"severity", SeverityToString(e.GetSeverity())},
                   {"title", e.GetTitle()},
                   {"description", e.GetDescription()},
                   {"panels", std::move(panels)}};
    std::printf("%s\n", json::serialize(o).c_str());
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tavix-eventlog --dsn DSN [--limit N] [--name NAME]... [--keyword WORD]...\n"
               "       tavix-eventlog --definitions\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn;
  int limit = 100;
  std::vector<std::string> names, keywords;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--definitions") return Definitions();
    const char* v = next();
    if (v == nullptr) return Usage();
    if (a == "--dsn") {
      dsn = v;
    } else if (a == "--limit") {
      limit = std::atoi(v);
    } else if (a == "--name") {
      names.emplace_back(v);
    } else if (a == "--keyword") {
      keywords.emplace_back(v);
    } else {
      return Usage();
    }
  }
  if (dsn.empty()) return Usage();
  auto db = pellix::database::Open({.dsn = dsn, .max_open_conns = 2});
  if (!db) {
    std::fprintf(stderr, "tavix-eventlog: %s\n", db.error().message().c_str());
    return 1;
  }
  LogQuery q(*db, nullptr);
  q.WithLimit(limit).WithKeywords(keywords);
  if (!names.empty()) q.WithGeneralEventNames(names);
  auto entries = q.Execute();
  if (!entries) {
    std::fprintf(stderr, "tavix-eventlog: %s\n", entries.error().message().c_str());
    return 1;
  }
  for (const auto& e : *entries) {
    const auto* def = GetEventDefinition(e.Name);
    json::object panels;
    for (const auto& [field, p] : e.PanelData) panels[field] = json::object{{"type", p.Type}, {"data", p.Data}};
    json::object o{{"id", e.ID},
                   {"createdAt", std::chrono::duration_cast<std::chrono::milliseconds>(e.CreatedAt.time_since_epoch()).count()},
                   {"name", e.Name},
                   {"category", GetDefinition(e.Category).Name},
                   {"type", GetDefinition(e.Type).Name},
                   {"severity", e.Severity},
                   {"title", def != nullptr ? def->GetTitle() : ""},
                   {"description", def != nullptr ? RenderDescription(def->GetDescription(), e.Data) : ""},
                   {"data", e.Data},
                   {"panelData", std::move(panels)}};
    std::printf("%s\n", json::serialize(o).c_str());
  }
  (*db)->Stop();
  return 0;
}
