// Writes the OpenAPI document of the daemon's HTTP API to stdout.
//
//   tavix-openapi [--facts FILE]
//
// FILE is what scripts/api-doc --facts reads from the handlers' source (the body keys of
// handlers that read their bodies by hand).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/api/openapi/openapi.h"

int main(int argc, char** argv) {
  tavix::api::openapi::Facts facts;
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
    } else {
      std::cerr << "usage: tavix-openapi [--facts FILE]\n";
      return 2;
    }
  }
  try {
    std::cout << tavix::api::openapi::Pretty(tavix::api::openapi::Document(facts));
  } catch (const std::exception& e) {
    std::cerr << "tavix-openapi: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
