// Destination folder rules: the console-name placeholder, the final folder of each
// remote type, file-name-safe texts and the classification of remote names.
#include "internal/remotebackup/destination.h"

#include <gtest/gtest.h>

#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

TEST(ResolveDestinationDir, Table) {
  struct Case {
    std::string dir, console, want;
  };
  const std::vector<Case> cases{
      {"backups/Tavix Drive_{consoleName}", "Office", "backups/Tavix Drive_Office"},
      {"Tavix Drive_{consoleName}", "Office", "Tavix Drive_Office"},
      {"/share//x/Tavix Drive_{consoleName}", "Lab", "/share/x/Tavix Drive_Lab"},
      {"/Tavix Drive_{consoleName}", "Lab", "/Tavix Drive_Lab"},
      {"backups/Tavix Drive_{consoleName}/more", "Office", "backups/Tavix Drive_{consoleName}/more"},
      {"backups/Tavix Drive_Lab", "Office", "backups/Tavix Drive_Lab"},
      {"backups//a/", "Office", "backups//a/"},  // any other folder is left exactly as stored
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDestinationDir(c.dir, c.console), c.want) << c.dir;
}

TEST(GenFinalDestinationDir, Table) {
  struct Case {
    std::string type, name, dir, console, want;
  };
  const std::vector<Case> cases{
      {"s3", "Daily", "bucket/Tavix Drive_Lab", "Office", "bucket/Tavix Drive_Lab/Lab_Daily"},
      {"wasabi", "Daily", "bucket/Tavix Drive_Lab", "Office", "bucket/Tavix Drive_Lab/Lab_Daily"},
      {"b2", "Daily", "bucket/Other", "Office", "bucket/Other/Other_Daily"},
      {"s3", "Daily", "bucket", "Office", "bucket/Office_Daily"},
      {"smb", "Daily", "bucket/Tavix Drive_Lab", "Office", "bucket/Tavix Drive_Lab/Office_Daily"},
      {"smb", "a/b:c", "share", "Office", "share/Office_a_b_c"},
      {"local", "Daily", "d1/Tavix Drive_{consoleName}", "Office", "d1/Tavix Drive_Office/Office_Daily"},
      {"s3", "Daily", "bucket/Tavix Drive_{consoleName}", "Office", "bucket/Tavix Drive_Office/Office_Daily"},
      {"smb", "Daily", "share/", "Office", "share/Office_Daily"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenFinalDestinationDir(c.type, c.name, c.dir, c.console), c.want) << c.type << " " << c.dir;
  }
}

TEST(SafeFilename, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"Office_Daily", "Office_Daily"},
      {R"(a!b"c*d/e:f<g>h?i\j|k)", "a_b_c_d_e_f_g_h_i_j_k"},
      {"tab\there\nnew", "tabherenew"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"bad\xff\xfe"
       "byte",
       "badbyte"},
      {"repl\xef\xbf\xbd"
       "aced",
       "replaced"},
      {"zero\xe2\x80\x8bwidth", "zerowidth"},  // a format character is not graphic
      {"\x01\x7f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFilename(c.in), c.want) << c.in;
}

TEST(RemoteNames, StaticNamesAreTaskIds) {
  const auto id = tvorm::NewUuid();
  EXPECT_EQ(TaskRemoteName(id), "task-" + tvorm::ToString(id));
  EXPECT_TRUE(IsStaticRemoteName(TaskRemoteName(id)));
  EXPECT_FALSE(IsStaticRemoteName("tmp-0a1b2c"));
  EXPECT_FALSE(IsStaticRemoteName("task-"));
  EXPECT_FALSE(IsStaticRemoteName("task-not-a-uuid-at-all-000000000000"));
  EXPECT_FALSE(IsStaticRemoteName("x" + TaskRemoteName(id)));
  EXPECT_EQ(FirstPathSegment("/d1/a/b"), "d1");
  EXPECT_EQ(FirstPathSegment("d1"), "d1");
  EXPECT_EQ(FirstPathSegment(""), "");
}

}  // namespace
}  // namespace tavix::remotebackup
