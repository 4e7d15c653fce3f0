// Test support of the backup-run tests: the one-file drive the Graph stand-in serves to
// user u1 ("A/one.txt", 5 bytes; later runs see no change), and the log lines of a failed
// test printed for its reader.
#pragma once

#include <iostream>

#include <gtest/gtest.h>

#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/onedrive/graph_standin_test.h"

namespace tavix::m365backup::taskrun::testdata {

namespace od = protect::m365backup::onedrive::testdata;

inline void ServeOneFileDrive(od::GraphStandIn& graph) {
  graph.SetPage("", {{od::Folder("root", "root", "", "er"), od::Folder("A", "A", "root", "eA")}, "p2", ""});
  graph.SetPage("p2", {{od::File("f1", "one.txt", "A", "e1", "c1", 5, "/drive/root:/A")}, "", "d1"});
  graph.SetPage("d1", {{}, "", "d1"});
  graph.SetContent("f1", "hello");
}

inline void PrintLinesOnFailure(const od::Lines& lines) {
  if (!::testing::Test::HasFailure()) return;
  for (const auto& l : lines.Matching("")) std::cerr << l;
}

}  // namespace tavix::m365backup::taskrun::testdata
