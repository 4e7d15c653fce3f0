// The kernel target stand-ins through a running simulator: the configfs-like tree the
// commands build, the refusals the service tolerates, sessions, and save and restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "pellix/process/process.h"
#include "sim/testing/sim.h"

namespace tavsim::iscsi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class ISCSISimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    // A failed ASSERT leaves SetUp with sim_ still null, which is why TearDown checks the pointer
    // before it stops the simulator.
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info);
    tools_ = std::string(info->at("folder").as_string());
    file_ = sim_->sandbox() + "/lun";
    // The backing file holds one byte. Creating a storage object needs an existing regular file,
    // and a later size of 5000000000 can then only come from the command that sets it.
    std::ofstream(file_) << "x";
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // Runs a stand-in through the stand-in sudo by its bare name, as the service does.
  std::pair<int, std::string> Sudo(std::vector<std::string> args) {
    // The first argument names the tool that sudo runs. Both output streams are captured together,
    // so a test can search a refusal text without knowing which stream carried it.
    pellix::process::Command c{.name = tools_ + "/sudo", .args = std::move(args)};
    auto fin = pellix::process::Run(pellix::Context::Background(), c, pellix::process::Streams::kCombined);
    EXPECT_TRUE(fin);
    // Folds every failure into 1, so a tool's exit code 2 also reads as 1 here. A test that needs
    // the exact code runs the tool itself.
    return {fin && fin->status.Success() ? 0 : 1, fin ? fin->out : ""};
  }
  // The path of an entry in the target tree, with rel starting at "core" or "iscsi".
  std::string T(const std::string& rel) const { return sim_->sandbox() + "/config/target/" + rel; }
  std::string Read(const std::string& p) const {
    std::ifstream in(p);
    // A missing file reads as an empty string, just as an empty one does. The newline that ends an
    // attribute file is dropped, so values compare without it.
    std::string s((std::istreambuf_iterator<char>(in)), {});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string tools_, file_;
};

TEST_F(ISCSISimTest, CommandsBuildTheTreeAndRefuseLikeTheKernelTarget) {
  const std::string iqn = "iqn.2024-01.com.example:t";
  EXPECT_EQ(Sudo({"targetcli", "/backstores/fileio", "create", "obj", file_, "wwn=obj"}).first, 0);
  EXPECT_EQ(Read(T("core/fileio_0/obj/udev_path")), file_);
  EXPECT_EQ(Sudo({"targetcli", "/iscsi", "create", iqn}).first, 0);
  EXPECT_EQ(Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/portals", "create", "10.0.0.2"}).first, 0);
  // The command gave no port, so the portal's directory carries the default 3260.
  EXPECT_TRUE(fs::exists(T("iscsi/" + iqn + "/tpgt_1/np/10.0.0.2:3260")));
  EXPECT_EQ(Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/acls", "create", "iqn.i"}).first, 0);
  EXPECT_EQ(Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/luns", "create", "/backstores/fileio/obj", "1"}).first, 0);
  // LUN 2 is free, but the object already is LUN 1 of this target. The refusal is therefore about
  // the object, not about the number.
  auto again = Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/luns", "create", "/backstores/fileio/obj", "2"});
  EXPECT_EQ(again.first, 1);
  EXPECT_NE(again.second.find("lun for storage object fileio/obj already exists"), std::string::npos) << again.second;
  EXPECT_EQ(Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/acls/iqn.i", "create", "1", "/backstores/fileio/obj"}).first, 0);
  auto dup = Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/acls/iqn.i", "create", "1", "/backstores/fileio/obj"});
  EXPECT_NE(dup.second.find("This MappedLUN already exists in configFS"), std::string::npos) << dup.second;
  // The mapped LUN links to the target's LUN directory, not straight to the storage object, so the
  // link's last element is "lun_1".
  EXPECT_EQ(fs::read_symlink(T("iscsi/" + iqn + "/tpgt_1/acls/iqn.i/lun_1/tvx_mapped")).filename(), "lun_1");
  auto missing = Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/luns", "delete", "7"});
  EXPECT_NE(missing.second.find("Invalid LUN"), std::string::npos);
  // Only the recorded size changes. The backing file keeps its single byte.
  EXPECT_EQ(Sudo({tools_ + "/configfs.sh", "update-lun-size", "obj", "5000000000"}).first, 0);
  EXPECT_NE(Read(T("core/fileio_0/obj/info")).find(" Size: 5000000000 "), std::string::npos);
  // The argument does not start with "/backstores/fileio/", so it is refused before any path is
  // built from it.
  EXPECT_EQ(Sudo({"targetcli", "/iscsi/" + iqn + "/tpg1/acls/iqn.i", "create", "1", "../../x"}).first, 1);
  // Saved and restored, the tree comes back as it was.
  EXPECT_EQ(Sudo({"targetcli", "saveconfig"}).first, 0);
  // The restore below has to rebuild the object, its LUN and its mapped LUN, because this one
  // delete takes away all three.
  EXPECT_EQ(Sudo({"targetcli", "/backstores/fileio", "delete", "obj"}).first, 0);
  EXPECT_FALSE(fs::exists(T("iscsi/" + iqn + "/tpgt_1/lun/lun_1"))) << "deleting the object unmaps it";
  EXPECT_FALSE(fs::exists(T("iscsi/" + iqn + "/tpgt_1/acls/iqn.i/lun_1")));
  EXPECT_EQ(Sudo({"targetctl", "restore"}).first, 0);
  EXPECT_EQ(Read(T("core/fileio_0/obj/udev_path")), file_);
  EXPECT_EQ(fs::read_symlink(T("iscsi/" + iqn + "/tpgt_1/lun/lun_1/tvx_lun")).filename(), "obj");
  EXPECT_TRUE(fs::exists(T("iscsi/" + iqn + "/tpgt_1/acls/iqn.i/lun_1/tvx_mapped")));
  // The size set earlier survives because the info text itself is saved. Worked out again from the
  // file it would be 1.
  EXPECT_NE(Read(T("core/fileio_0/obj/info")).find(" Size: 5000000000 "), std::string::npos);
}

// A console whose kernel target never saved a configuration (a fresh one) restores
// nothing, and that is no failure.
TEST_F(ISCSISimTest, ARestoreWithoutASavedConfigurationLoadsNothingAndSucceeds) {
  // The precondition of the test: a save made by start-up code would turn this into an ordinary
  // restore.
  ASSERT_FALSE(fs::exists(sim_->sandbox() + "/etc/target/saveconfig.json"));
  auto restored = Sudo({"targetctl", "restore"});
  EXPECT_EQ(restored.first, 0) << restored.second;
  EXPECT_NE(restored.second.find("No saved config file at /etc/target/saveconfig.json"), std::string::npos)
      << restored.second;
}

TEST_F(ISCSISimTest, SessionsGiveStaticSessionsAndSessionLines) {
  const std::string iqn = "iqn.2024-01.com.example:s";
  // The target comes first, because the session list is written into the directories of existing
  // targets.
  ASSERT_EQ(Sudo({"targetcli", "/iscsi", "create", iqn}).first, 0);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "iscsi.sessions"},
                         {"sessions", json::array{json::object{
                                          {"target", iqn}, {"initiator", "iqn.i"}, {"remote", "10.0.0.9"}, {"local", "10.0.0.2"}}}}}));
  // The file holds one initiator per line. Read drops the last newline, so a single session
  // compares as the bare name.
  EXPECT_EQ(Read(T("iscsi/" + iqn + "/tpgt_1/static_sessions")), "iqn.i");
  auto line = Sudo({tools_ + "/configfs.sh", "get-session-info", iqn, "iqn.i"});
  EXPECT_EQ(line.second, "Remote=10.0.0.9,Local=10.0.0.2\n");
  EXPECT_EQ(Sudo({"bash", "-c", "true"}).first, 1) << "sudo runs only the stand-ins";
}

// The host checks the daemon makes before it offers iSCSI, run by the tools folder's
// names with the daemon's arguments: a console without the fact "iscsiTarget" has neither
// the kernel module nor the packages; one with it has both, at versions the state may
// change or take away.
TEST_F(ISCSISimTest, HostChecksFollowTheISCSITargetFact) {
  // Unlike Sudo, this starts the tool directly and keeps its exact exit code, which tells "not
  // found" (1) from wrong usage (2). A tool that could not be run gives -1.
  const auto run = [&](const std::string& tool, std::vector<std::string> args) {
    pellix::process::Command c{.name = tools_ + "/" + tool, .args = std::move(args)};
    auto fin = pellix::process::Run(pellix::Context::Background(), c, pellix::process::Streams::kCombined);
    EXPECT_TRUE(fin) << tool;
    return std::pair<int, std::string>{fin ? fin->status.code : -1, fin ? fin->out : ""};
  };
  const auto modinfo = [&] { return run("modinfo", {"target_core_mod"}); };
  const auto package = [&](const std::string& name) {
    return run("dpkg-query", {"-W", "--showformat=${Status} ${Version}", "--", name});
  };
  using Got = std::pair<int, std::string>;
  // The fact "iscsiTarget" is not set yet, so module and packages are both unknown.
  EXPECT_EQ(modinfo().first, 1);
  EXPECT_EQ(package("targetcli-fb"), (Got{1, "dpkg-query: no packages found matching targetcli-fb\n"}));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "iscsiTarget"}, {"value", true}}));
  auto mod = modinfo();
  EXPECT_EQ(mod.first, 0);
  EXPECT_NE(mod.second.find("name:           target_core_mod\n"), std::string::npos) << mod.second;
  // The fact adds just the one module, and other names stay unknown.
  EXPECT_EQ(run("modinfo", {"dm_mod"}).first, 1);
  EXPECT_EQ(package("targetcli-fb"), (Got{0, "install ok installed 1:2.1.53-1.2"}));
  EXPECT_EQ(package("python3-rtslib-fb"), (Got{0, "install ok installed 2.1.76-1"}));
  EXPECT_EQ(package("samba").first, 1);
  // The doubled backslash in this literal passes a backslash and the letter n to the tool, which
  // turns the two characters into a newline itself.
  EXPECT_EQ(run("dpkg-query", {"-W", "-f", "${Package}=${Version}\\n", "targetcli-fb"}),
            (Got{0, "targetcli-fb=1:2.1.53-1.2\n"}));
  EXPECT_EQ(run("dpkg-query", {"--showformat=x", "--", "targetcli-fb"}).first, 2) << "-W is required";
  EXPECT_EQ(run("dpkg-query", {"-W", "--", "a", "b"}).first, 2);
  EXPECT_EQ(run("dpkg-query", {"-W", "--frobnicate", "a"}).first, 2);

  // The given versions are laid over the built-in ones: a string replaces a version and null takes
  // the package away.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"},
                         {"key", "iscsiPackages"},
                         {"value", {{"python3-rtslib-fb", "2.1.70-1"}, {"targetcli-fb", nullptr}}}}));
  EXPECT_EQ(package("python3-rtslib-fb"), (Got{0, "install ok installed 2.1.70-1"}));
  EXPECT_EQ(package("targetcli-fb").first, 1);

  // Each call is journaled like the kernel target tools'.
  auto calls = sim_->Ctl({{"cmd", "tools.calls"}});
  ASSERT_TRUE(calls);
  int seen = 0;
  for (const auto& c : calls->at("calls").as_array()) seen += c.at("tool") == "modinfo" ? 1 : 0;
  // One modinfo call came before the fact was set and two after it, the last of them for dm_mod.
  // Refused calls count too.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace tavsim::iscsi
