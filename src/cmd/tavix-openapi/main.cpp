// Writes the OpenAPI document of the daemon's HTTP API to stdout.
//
//   tavix-openapi [--facts FILE] [--undocumented-bodies | --untyped-answers]
//
// FILE is what scripts/api-doc --facts reads from the handlers' source (the body keys of
// handlers that read their bodies by hand, the package folder of each handler).
// --undocumented-bodies lists, instead of the document, the operations that take a body
// the document does not describe ("none": no schema; "keys": only key names, no types),
// one a line: the handler's package folder, "none" or "keys", method, path, operation id;
// sorted by folder. --untyped-answers lists the operations whose success the document
// gives as JSON of any shape (no answer record yet), one a line: folder, method, path,
// operation id.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/api/openapi/openapi.h"

int main(int argc, char** argv) {
  tavix::api::openapi::Facts facts;
  bool undocumented = false;
  bool untyped = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--facts" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::cerr << "tavix-openapi: cannot read " << argv[i] << "\n";
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = tavix::api::openapi::ParseFacts(text.str());
      if (!parsed) {
        std::cerr << "tavix-openapi: " << parsed.error().message() << "\n";
        return 1;
      }
      facts = std::move(*parsed);
    } else if (arg == "--undocumented-bodies") {
      undocumented = true;
    } else if (arg == "--untyped-answers") {
      untyped = true;
    } else {
      std::cerr << "usage: tavix-openapi [--facts FILE] [--undocumented-bodies | --untyped-answers]\n";
      return 2;
    }
  }
  try {
    if (undocumented) {
      const auto doc = tavix::api::openapi::Document(facts);
      for (const auto& u : tavix::api::openapi::UndocumentedBodies(doc, facts)) {
        std::cout << (u.dir.empty() ? "?" : u.dir) << " " << (u.keys_only ? "keys" : "none") << " " << u.method << " " << u.path
                  << " " << u.operation_id << "\n";
      }
      return 0;
    }
    if (untyped) {
      const auto doc = tavix::api::openapi::Document(facts);
      for (const auto& u : tavix::api::openapi::UntypedAnswers(doc, facts)) {
        std::cout << (u.dir.empty() ? "?" : u.dir) << " " << u.method << " " << u.path << " " << u.operation_id << "\n";
      }
      return 0;
    }
    std::cout << tavix::api::openapi::Pretty(tavix::api::openapi::Document(facts));
  } catch (const std::exception& e) {
    std::cerr << "tavix-openapi: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
