// The schema files of the event catalogue in the order the registry walks them: the
// files built into this program in their fixed order, then any file a test program adds.
#pragma once

#include <string>
#include <vector>

namespace tavix::sysevent {

// The files' registered names ("panel.proto", ...). Only files linked into the program
// are listed; a file of the fixed order that is not built yet is simply absent.
[[nodiscard]] std::vector<std::string> CatalogueFiles();

// Appends a file to the walk (test schemas, at static initialisation, before any lookup).
void AddCatalogueFile(std::string name);

}  // namespace tavix::sysevent
