// The listener fed by tavsim's SMB audit writer, as in the local run: `smbaudit.send`
// writes records to the daemon's socket as root.
#include <gtest/gtest.h>

#include "internal/smbaudit/fixture_test.h"
#include "sim/testing/sim.h"

namespace tavix::smbaudit {
namespace {

using pellix::testing::Eventually;

TEST(TavsimWriter, AConnectRecordSentByTavsimRaisesAnAccessEvent) {
  if (std::getenv("TAVIX_BUILD_DIR") == nullptr) GTEST_SKIP() << "runs through scripts/test (needs the tavsim binary)";
  testing::Listener l;
  l.Start();
  ASSERT_TRUE(Eventually([&] { return l.Logged("smb audit service listening on "); }));
  auto sim = tavsim::testing::Sim::Start({.args = {"--smbaudit-socket", l.Socket()}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto reply = (*sim)->Ctl({{"cmd", "smbaudit.send"},
                            {"records", boost::json::array{boost::json::object{
                                            {"kind", "full_audit"},
                                            {"pid", 321},
                                            {"msg", "alice|10.0.0.8|laptop|connect|ok|team"}}}}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(Eventually([&] { return l.rec->Count() == 1; }));
  EXPECT_EQ(l.rec->Lines().front(),
            "TavixDriveAccessedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.8 target=id-alice");
  // Lines given as they are reach the listener too; a malformed one is dropped there.
  reply = (*sim)->Ctl({{"cmd", "smbaudit.send"}, {"lines", boost::json::array{"not json"}}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(Eventually([&] { return l.Logged("dropping malformed audit envelope: "); }));
  // Nothing to send is refused by the writer.
  EXPECT_FALSE((*sim)->Ctl({{"cmd", "smbaudit.send"}}));
  l.svc->Stop();
}

}  // namespace
}  // namespace tavix::smbaudit
