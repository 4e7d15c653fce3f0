/*
 * Exercises parsing of the tool's listing, the label rules, and a Manager working against a real
 * database and a simulated console. The fixture points the manager at the simulator's tool folder,
 * so each action runs through a recorded tool call and shows up again in the listing. Tests change
 * the simulated disks, synchronise, then compare the reported ids with the rows in shared_drives.
 * Plugging or pulling a disk alters no row by itself; a synchronisation has to follow before the
 * rows are read.
 */
#include "internal/usb/usb.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"

namespace tavix::usb {
namespace {

namespace json = boost::json;

TEST(ParseList, ReadsDisksAndVolumesWithSizesAsNumbersOrTexts) {
  // Mixes the accepted forms on purpose: the disk size is a number and the volume size a text,
  // fssize is a number although Child keeps it as text, and mountpoint is null.
  auto got = ParseList(R"([{"disk_info": {"path": "/dev/sdb", "model": "Blade ", "vendor": " Acme", "size": 64,
                            "serial": "S1"},
                            "children": [{"path": "/dev/sdb1", "size": "512", "uuid": "AB-CD", "fstype": "vfat",
                                          "label": "EFI", "fssize": 100, "mountpoint": null}]}])");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // The parser keeps the surrounding space; trimming happens later, when a drive name is built.
  EXPECT_EQ(got->front().disk_info.vendor, " Acme");
  EXPECT_EQ(got->front().children.at(0).size, 512u);
  EXPECT_EQ(got->front().children.at(0).fssize, "100");
  EXPECT_TRUE(got->front().children.at(0).IsEFI());
  // In turn: empty text, an object in place of the array, a disk that is no object, a child that
  // is no object, and nesting that never closes.
  for (const char* bad : {"", "{}", "[1]", "[{\"children\": [2]}]", "[[[[[["}) EXPECT_FALSE(ParseList(bad)) << bad;
}

// Pairs of labels sit on either side of each limit: 11 bytes pass and 12 fail on vfat, 15 pass and
// 16 fail on exfat, 16 pass and 17 fail on ext4. The same 16-character label therefore fails on
// one file system and passes on another.
TEST(ValidateLabel, RefusesWhatATerminalOrAToolWouldMisread) {
  struct Case {
    std::string label, fstype;
    bool ok;
  } cases[] = {
      {"Photos", "exfat", true},
      {"-rf", "exfat", false},
      {"--", "ext4", false},
      {"a\nb", "exfat", false},
      {std::string("a\x01", 2), "vfat", false},
      {"", "exfat", false},
      {"ELEVENCHARS", "vfat", true},
      {"TWELVECHARSS", "vfat", false},
      {"fifteen-chars-x", "exfat", true},
      {"sixteen-chars-xy", "exfat", false},
      {"sixteen-chars-xy", "ext4", true},
      {"seventeen-chars-x", "ext4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateLabel(c.label, c.fstype).has_value(), c.ok) << c.label << " " << c.fstype;
}

// USB disks plugged into the simulator, listed by its external-storage tool.
class USBTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Leaves no USB rows behind, so the row counts and the numbered names below depend only on
    // what a test plugs in.
    Exec("DELETE FROM shared_drives WHERE type = 'usb'");
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info);
    auto tools = std::make_shared<const pkg::storage::Tools>(
        std::vector<std::string>{std::string(info->at("folder").as_string())});
    mgr_ = std::make_unique<Manager>(Deps{.db = Db(), .tools = tools, .log = pellix::logger::Discard()});
  }
  void TearDown() override {
    mgr_.reset();
    // TearDown runs even when an assertion in SetUp failed, so the simulator may never have been
    // stored. The manager is let go first, while its tools still exist.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  void Plug(json::object disk) {
    auto r = sim_->Ctl({{"cmd", "usb.plug"}, {"disk", std::move(disk)}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // Maps each drive id to its name and status. EXPECT is used because ASSERT cannot return from a
  // function that yields a value.
  std::map<std::string, std::pair<std::string, std::string>> Rows() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto rows = Db()->Query(ctx_, "SELECT id::text, name, status FROM shared_drives WHERE type = 'usb'");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) out[std::string(r[0].Text())] = {std::string(r[1].Text()), std::string(r[2].Text())};
    return out;
  }
  // Returns the whole argument list of each matching call as JSON text, so a comparison also
  // covers the order of arguments and the "--". The size is checked before the subcommand is read
  // because at() throws when out of range.
  std::vector<std::string> ToolCalls(std::string_view sub) {
    std::vector<std::string> out;
    auto calls = sim_->Ctl({{"cmd", "tools.calls"}});
    for (const auto& c : calls->at("calls").as_array()) {
      const auto& argv = c.at("argv").as_array();
      if (argv.at(0) == "tavextstorage" && argv.size() > 1 && argv.at(1).as_string() == sub) out.push_back(json::serialize(argv));
    }
    return out;
  }
  static json::object Volume(std::string dev, std::string uuid, std::string fs, std::string label = "") {
    return {{"path", dev}, {"uuid", uuid}, {"fstype", fs}, {"label", label}, {"size", 1000}};
  }

  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(USBTest, SynchronisationFollowsPlugsAndPulls) {
  Plug({{"path", "/dev/sdb"}, {"vendor", " Acme "}, {"model", "Blade"}, {"serial", "S1"},
        {"children", json::array{Volume("/dev/sdb1", "EFI-1", "vfat", "EFI"), Volume("/dev/sdb2", "V-2", "exfat"),
                                 Volume("/dev/sdb3", "V-3", "ext4"), Volume("/dev/sdb4", "V-4", "exfat", "Photos"),
                                 Volume("/dev/sdb5", "V-5", "btrfs")}}});
  auto r = mgr_->SyncUSBDriveStatus(ctx_);
  ASSERT_TRUE(r.error) << r.error.error().message();
  EXPECT_EQ(r.injected, (std::vector<std::string>{DriveID("V-2"), DriveID("V-3"), DriveID("V-4")}));
  EXPECT_EQ(r.not_recognized, std::vector<std::string>{DriveID("V-5")});
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 4u) << "the EFI partition is no drive";
  // Without a label the name is vendor and model, trimmed: " Acme " and "Blade" give "Acme Blade".
  // V-3 would get the same name, so it takes the suffix " (1)", while V-4 uses its own label.
  EXPECT_EQ(rows[DriveID("V-2")], (std::pair<std::string, std::string>{"Acme Blade", "active"}));
  EXPECT_EQ(rows[DriveID("V-3")].first, "Acme Blade (1)");
  EXPECT_EQ(rows[DriveID("V-4")].first, "Photos");
  EXPECT_EQ(rows[DriveID("V-5")].second, "not_recognized");
  // Nothing changed: nothing written but the drive that stays unusable.
  auto again = mgr_->SyncUSBDriveStatus(ctx_);
  EXPECT_TRUE(again.injected.empty());
  EXPECT_EQ(again.not_recognized, std::vector<std::string>{DriveID("V-5")});
  // Pulled without an eject.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "usb.pull"}, {"path", "/dev/sdb"}}));
  auto pulled = mgr_->SyncUSBDriveStatus(ctx_);
  // The unusable V-5 counts too, so all four rows are reported as pulled without an eject.
  EXPECT_EQ(pulled.ejected_unsafely.size(), 4u);
  EXPECT_TRUE(pulled.ejected.empty());
  for (const auto& [id, row] : Rows()) EXPECT_EQ(row.second, "ejected") << row.first;
  // Back again, then ejected by the user.
  Plug({{"path", "/dev/sdb"}, {"vendor", "Acme"}, {"model", "Blade"}, {"children", json::array{Volume("/dev/sdb2", "V-2", "exfat")}}});
  // The id derives from the volume's UUID, so the returning volume takes up its old row and is
  // reported as injected again.
  EXPECT_EQ(mgr_->SyncUSBDriveStatus(ctx_).injected, std::vector<std::string>{DriveID("V-2")});
  ASSERT_TRUE(mgr_->EjectUSBDrive(ctx_, DriveID("V-2")));
  // Ejecting only marks the row "ejecting". That mark lets the next synchronisation report the
  // missing volume under ejected instead of ejected_unsafely.
  EXPECT_EQ(Rows()[DriveID("V-2")].second, "ejecting");
  EXPECT_EQ(mgr_->SyncUSBDriveStatus(ctx_).ejected, std::vector<std::string>{DriveID("V-2")});
  EXPECT_EQ(Rows()[DriveID("V-2")].second, "ejected");
  EXPECT_FALSE(mgr_->EjectUSBDrive(ctx_, DriveID("V-2")));
}

TEST_F(USBTest, FormatGivesANewVolumeWhoseDriveKeepsTheMembers) {
  Plug({{"path", "/dev/sdc"}, {"vendor", "Acme"}, {"model", "Stick"},
        {"children", json::array{Volume("/dev/sdc1", "OLD-1", "vfat", "OLD")}}});
  ASSERT_TRUE(mgr_->SyncUSBDriveStatus(ctx_).error);
  const std::string old_id = DriveID("OLD-1");
  const auto user = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'una')", tvorm::ToString(user));
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       old_id, tvorm::ToString(user), tvorm::ToString(model::kEditorRoleID));
  // FormatDrive waits for the new volume's drive, and sync_while_waiting is off here, so it needs
  // its own thread while this one synchronises. The lambda borrows old_id; the future's destructor
  // waits for the task, which keeps that reference valid even if an assertion leaves the test
  // early.
  auto format = std::async(std::launch::async, [&] { return mgr_->FormatDrive(ctx_, old_id, "exfat"); });
  // The console's mount hook synchronises once the new file system is mounted.
  std::string new_id;
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto r = mgr_->SyncUSBDriveStatus(ctx_);
    // A drive is listed as injected only by the synchronisation that brings it in, so its id must
    // be caught inside the loop.
    if (!r.injected.empty()) new_id = r.injected.front();
    return format.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  auto st = format.get();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(new_id.empty());
  EXPECT_NE(new_id, old_id);
  EXPECT_FALSE(Rows().contains(old_id));
  EXPECT_EQ(Rows()[new_id].second, "active");
  auto role = Db()->QueryRow(ctx_, "SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id::text = $1", new_id);
  // The one role row inserted under the old id now belongs to the new one.
  EXPECT_EQ(*(**role)[0].Int(), 1);
  EXPECT_EQ(ToolCalls("mkfs"), std::vector<std::string>{R"(["tavextstorage","mkfs","--","/dev/sdc1","exfat"])"});
}

TEST_F(USBTest, ALabelIsCheckedBeforeAnyToolRuns) {
  Plug({{"path", "/dev/sdd"}, {"vendor", "Acme"}, {"model", "Stick"},
        {"children", json::array{Volume("/dev/sdd1", "L-1", "vfat")}}});
  ASSERT_TRUE(mgr_->SyncUSBDriveStatus(ctx_).error);
  const std::string id = DriveID("L-1");
  // Each label breaks a different rule: a leading dash, a control character, and 12 bytes where
  // vfat takes 11.
  for (const std::string& bad : std::vector<std::string>{"-o", "bad\tname", "TWELVECHARSS"}) {
    auto st = mgr_->RenameUSBDrive(ctx_, id, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(pellix::Is(st.error(), kInvalidLabel)) << st.error().message();
  }
  // The check comes before the unmount as well, so a refused label leaves the volume mounted.
  EXPECT_TRUE(ToolCalls("unmount").empty());
  EXPECT_TRUE(ToolCalls("label").empty());
  ASSERT_TRUE(mgr_->RenameUSBDrive(ctx_, id, "HOLIDAYS"));
  EXPECT_EQ(ToolCalls("label"), std::vector<std::string>{R"(["tavextstorage","label","--","/dev/sdd1","HOLIDAYS"])"});
  // The name follows the label once the volume is mounted again and synchronised.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.run"}, {"tool", "tavextstorage"}, {"argv", json::array{"mount", "--", "/dev/sdd1"}}}));
  ASSERT_TRUE(mgr_->SyncUSBDriveStatus(ctx_).error);
  // Relabelling keeps the UUID, so the row is found under the same id and only its name changes,
  // from "Acme Stick" to the label.
  EXPECT_EQ(Rows()[id].first, "HOLIDAYS");
}

}  // namespace
}  // namespace tavix::usb
