// Adds the testing schema file to the catalogue's walk, after every real file.
#include "internal/sysevent/catalogue_files.h"

namespace {
const bool registered = [] {
  tavix::sysevent::AddCatalogueFile("testing_events.proto");
  return true;
}();
}  // namespace
