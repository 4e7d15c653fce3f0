// Test doubles of the manager's collaborators: an encryptor that sends the progress
// records a test chooses on its unbuffered channel (and can hold a run until released),
// quota figures by path, and recorders of notifications and hook calls. Plus a fixture
// with a real database and one pool laid out under a temporary host root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/encryption/drive/manager.h"
#include "internal/encryption/system/encryptortest/encryptortest.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/path_helpers.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive::testing {

namespace fs = std::filesystem;
using system::Encryption;
using system::Progress;

// The one text form of an id used for SQL parameters, recorded events and expected rows, so that
// all of them compare as plain strings.
inline std::string S(const Uuid& id) { return tvorm::ToString(id); }

// A logger whose lines a test reads back.
struct LogLines {
  // The writer has to stay declared before the logger: members are initialized in declaration
  // order, and the logger's initializer takes this pointer.
  std::shared_ptr<pellix::logger::MemoryWriter> writer = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  // Looks for the text inside single lines, so a text that spans two log lines is not found.
  [[nodiscard]] bool Contains(std::string_view text) const {
    for (const auto& l : writer->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

using Gate = pellix::testing::Gate;

// Each call is recorded first and then answered from the public maps. The records, errors and
// gates are read without the mutex, so a test fills them before it starts anything that calls in
// from another thread; `view` and `after_recover` are read under it.
class FakeEncryptor final : public system::encryptortest::IdleEncryptor {
 public:
  ~FakeEncryptor() override { JoinRuns(); }

  // What a run of the drive sends; no entry: one complete record.
  std::map<std::string, std::vector<Progress>> records;
  std::map<std::string, pellix::Error> start_errors;  // EncryptDrive/DecryptDrive refuse the drive
  std::map<std::string, std::shared_ptr<Gate>> gates;  // the run waits before its first record
  // Returned after the call is recorded, so a refused unlock still shows up in Calls().
  std::optional<pellix::Error> unlock_error;
  std::map<std::string, pellix::Error> recover_errors;  // by pool id
  // The encryptor's view of each pool's drives; Recover replaces a pool's entries by
  // `after_recover` when that has the pool.
  std::map<std::string, std::vector<Encryption>> view, after_recover;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes the threads out under the lock and joins them after it is released, when the local
  // vector of jthreads is destroyed. Joining under the lock would block every other call that
  // needs the mutex until the runs end, including one made by the reader a run is waiting for. A
  // run started after the swap is not waited for.
  void JoinRuns() {
    std::vector<std::jthread> runs;
    {
      std::lock_guard lock(mu_);
      runs.swap(runs_);
    }
  }

  pellix::Result<system::ProgressChannel> EncryptDrive(const pellix::Context& ctx, const std::string&,
                                                       const std::string& drive) override {
    return Start(ctx, "encrypt", drive);
  }
  pellix::Result<system::ProgressChannel> DecryptDrive(const pellix::Context& ctx, const std::string&,
                                                       const std::string& drive) override {
    return Start(ctx, "decrypt", drive);
  }
  pellix::Status Unlock(const pellix::Context&, const std::string&,
                        const std::vector<system::UnlockOption>& opts) override {
    // The options are functions that fill in a config, so they are applied to a fresh one to learn
    // the drive paths. Paths "/a" and "/b" give the single entry "unlock /a,/b".
    system::UnlockConfig cfg;
    for (const auto& o : opts) o(cfg);
    Record(fmt::format("unlock {}", fmt::join(cfg.drive_paths, ",")));
    if (unlock_error) return pellix::Fail(*unlock_error);
    return pellix::Ok();
  }
  pellix::Result<std::map<std::string, std::string>> Recover(const pellix::Context&, const std::string& pool) override {
    // Record takes and releases the mutex itself, so it has to run before the lock below; the
    // mutex is not recursive.
    Record("recover " + pool);
    // A failing recovery returns before the view is touched, so the pool keeps its earlier
    // entries.
    if (auto it = recover_errors.find(pool); it != recover_errors.end()) return pellix::Fail(it->second);
    std::lock_guard lock(mu_);
    // The replacement is copied and stays in `after_recover`, so a second recovery of the pool
    // sets the same entries again. A pool without a replacement reports its current ones.
    if (auto it = after_recover.find(pool); it != after_recover.end()) view[pool] = it->second;
    std::map<std::string, std::string> out;
    for (const auto& e : view[pool]) out[e.drive_path] = e.status;
    return out;
  }
  pellix::Result<std::vector<Encryption>> GetEncryptions() override {
    std::lock_guard lock(mu_);
    std::vector<Encryption> out;
    for (const auto& [_, list] : view) out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  pellix::Result<std::vector<Encryption>> GetStoragePoolEncryptions(const std::string& pool) override {
    std::lock_guard lock(mu_);
    // A pool the test never set gets an empty list here, which is a success and not an error.
    return view[pool];
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Shared by both directions, which differ only in the action word. The start is recorded before
  // it can be refused, so Calls() also lists refused drives. The caller's context is not used, so
  // cancelling it does not stop a run.
  pellix::Result<system::ProgressChannel> Start(const pellix::Context&, const std::string& action,
                                                const std::string& drive) {
    Record(action + " " + drive);
    if (auto it = start_errors.find(drive); it != start_errors.end()) return pellix::Fail(it->second);
    std::vector<Progress> send;
    // An entry with an empty list differs from no entry: that run closes its channel without
    // sending a record, while a drive without an entry sends one record at 100 that is complete.
    if (auto it = records.find(drive); it != records.end()) {
      send = it->second;
    } else {
      Progress done;
      done.progress = 100;
      done.is_complete = true;
      send.push_back(done);
    }
    std::shared_ptr<Gate> gate;
    if (auto it = gates.find(drive); it != gates.end()) gate = it->second;
    auto ch = system::MakeChannel<Progress>();
    std::lock_guard lock(mu_);
    // The thread owns its copy of the records and shares the channel and the gate, so it touches
    // no member of the fake and needs no lock while it waits or sends.
    runs_.emplace_back([ch, send = std::move(send), gate] {
      if (gate) (void)gate->Wait();
      for (const auto& p : send) {
        // A push that returns false ends the run early and drops the remaining records.
        if (!ch->Push(pellix::Context::Background(), p)) break;
      }
      // Reached after a broken-off push as well, so the channel is closed however the run ends.
      ch->Close();
    });
    return ch;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::jthread> runs_;
};

// A path without an entry is answered with an empty optional, a success without figures, which is
// a different case from the errors a test can set. An error set here applies to every path.
class FakeQuota final : public QuotaSource {
 public:
  std::map<std::string, drive_config::client::QuotaInfo> drives;  // by drive folder
  std::map<std::string, drive_config::client::QuotaInfo> pools;   // by service directory
  std::optional<pellix::Error> drive_error, pool_error;
  // For example "/srv/team-dir true". Queries are noted before the error check, so failed ones are
  // listed too.
  std::vector<std::string> asked;  // "<path> <uncommitted>"
  int pool_asks = 0;

  pellix::Result<std::optional<drive_config::client::QuotaInfo>> DriveQuota(const pellix::Context&,
                                                                            const std::string& path,
                                                                            bool uncommitted) override {
    std::lock_guard lock(mu_);
    asked.push_back(fmt::format("{} {}", path, uncommitted));
    if (drive_error) return pellix::Fail(*drive_error);
    if (auto it = drives.find(path); it != drives.end()) return std::optional(it->second);
    return std::optional<drive_config::client::QuotaInfo>();
  }
  pellix::Result<std::optional<drive_config::client::QuotaInfo>> PoolQuota(const pellix::Context&,
                                                                           const std::string& srv) override {
    std::lock_guard lock(mu_);
    ++pool_asks;
    if (pool_error) return pellix::Fail(*pool_error);
    if (auto it = pools.find(srv); it != pools.end()) return std::optional(it->second);
    return std::optional<drive_config::client::QuotaInfo>();
  }

 private:
  std::mutex mu_;
};

// Turns each callback into one line of text, in the order of arrival, with "sd" for a shared drive
// and "pd" for a personal one.
class RecordingNotifier final : public Notifier {
 public:
  void Started(bool shared, const Uuid& id, const EncryptionAction& action, std::chrono::nanoseconds eta) override {
    // The cast to seconds drops the fraction: an estimate of 90.9 seconds is recorded as "90s".
    Add(fmt::format("started {} {} {} {}s", shared ? "sd" : "pd", S(id), action,
                    std::chrono::duration_cast<std::chrono::seconds>(eta).count()));
  }
  void Progress(bool shared, const Uuid& id, const EncryptionAction& action, double progress,
                std::chrono::nanoseconds eta) override {
    Add(fmt::format("progress {} {} {} {} {}s", shared ? "sd" : "pd", S(id), action, progress,
                    std::chrono::duration_cast<std::chrono::seconds>(eta).count()));
  }
  void Finished(bool shared, const Uuid& id, const EncryptionAction& action,
                const model::EncryptionError& error) override {
    // Missing metadata is written as "null", and an empty error code as "ok" below, so a clean
    // finish ends in "ok null".
    std::string meta = error.metadata.value ? boost::json::serialize(*error.metadata.value) : "null";
    Add(fmt::format("finished {} {} {} {} {}", shared ? "sd" : "pd", S(id), action,
                    error.code.empty() ? "ok" : error.code, meta));
  }
  // Returns a copy made under the lock, so a test can look at it while callbacks keep coming.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The three hooks write to one list, so a test can check their order across drives. The path
// helper is not recorded.
class RecordingHook final : public Hook {
 public:
  void PostRun(const Uuid& id, const drivepath::PathHelper&) override { Add("postRun " + S(id)); }
  void PreQueue(const Uuid& id, const drivepath::PathHelper&) override { Add("preQueue " + S(id)); }
  void PreRun(const Uuid& id, const drivepath::PathHelper&) override { Add("preRun " + S(id)); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A database with the whole schema and pools laid out under a temporary host root: users
// "ann" and "bob" with personal drives, shared drive "Team" (folder "team-dir"), all on
// kPool; kOtherPool holds shared drive "Far".
class EncryptionDBTest : public model::modeltest::MigratedTest {
 protected:
  static constexpr std::string_view kPool = "7c1f0a52-3d0e-4b8a-9e61-5a2b7d9c0e11";
  static constexpr std::string_view kOtherPool = "8d2a1b63-4e1f-4c9b-8f72-6b3c8e0d1f22";

  void SetUp() override {
    MigratedTest::SetUp();
    // Records that name a drive or a policy go before the rows they name. The tables must start
    // empty because Personal() and Shared() read them whole, and a leftover row would show up in
    // every comparison.
    ExecScript("DELETE FROM personal_drive_encryptions; DELETE FROM shared_drive_encryptions; DELETE FROM users; "
               "DELETE FROM policies; DELETE FROM shared_drives;");
    // Set before the service paths are taken below, as the drive folders are created under those
    // paths.
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()),
                          [] { return pellix::Result<std::string>(std::string(kPool)); });
    srv_ = tvpath::GetServicePathByStoragePoolID(kPool).String();
    other_srv_ = tvpath::GetServicePathByStoragePoolID(kOtherPool).String();
    // `ann_` and `bob_` are the ids of the policies, which key the personal encryption records;
    // the users have the separate `ann_user_` and `bob_user_`. All are new for each test.
    for (auto* id : {&ann_, &bob_, &ann_user_, &bob_user_, &team_, &far_}) *id = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'p-ann', 'personal', true, 1, $3), ($2::uuid, 'p-bob', 'personal', true, 1, $3)",
         S(ann_), S(bob_), std::string(kPool));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'ann', $2::uuid), "
         "($3::uuid, 'bob', $4::uuid)",
         S(ann_user_), S(ann_), S(bob_user_), S(bob_));
    // The folder name differs from the display name on purpose of the lookup: TeamDir() ends in
    // "team-dir", so a path built from "Team" would miss the folder.
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
         "($1::uuid, 1, 'shared', 'Team', 'team-dir', $2), ($3::uuid, 1, 'shared', 'Far', 'far-dir', $4)",
         S(team_), std::string(kPool), S(far_), std::string(kOtherPool));
    for (const auto& d : {AnnDir(), BobDir(), TeamDir(), FarDir()}) {
      fs::create_directories(d + "/.data");
      fs::create_directories(d + "/.trashcan");
    }
  }
  // The host root is global state and would otherwise still point into this test's temporary
  // directory when the next test runs.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  std::string AnnDir() const { return srv_ + "/homes/ann"; }
  std::string BobDir() const { return srv_ + "/homes/bob"; }
  std::string TeamDir() const { return srv_ + "/team-dir"; }
  std::string FarDir() const { return other_srv_ + "/far-dir"; }

  // The helper of a personal (by profile) or shared drive.
  drivepath::PathHelper PersonalHelper(const Uuid& profile) {
    // The lookup takes a list of ids, so the one id is wrapped in an array.
    const Uuid ids[] = {profile};
    auto got = utils::GetPersonalDrivePathHelperMap(ctx_, *Db(), ids);
    // A failed lookup marks the test as failed but does not stop it; the caller then gets a
    // default-made helper.
    EXPECT_TRUE(got && got->helpers.contains(profile));
    return got ? got->helpers.at(profile) : drivepath::PathHelper{};
  }
  drivepath::PathHelper SharedHelper(const Uuid& drive) {
    const Uuid ids[] = {drive};
    auto got = utils::GetSharedDrivePathHelperMap(ctx_, *Db(), ids);
    EXPECT_TRUE(got && got->helpers.contains(drive));
    return got ? got->helpers.at(drive) : drivepath::PathHelper{};
  }

  // The (drive id, status, error code) of every record of a kind, sorted.
  static std::set<std::string> Personal() { return Rows("personal_drive_encryptions", "policy_id"); }
  static std::set<std::string> Shared() { return Rows("shared_drive_encryptions", "shared_drive_id"); }
  // Joins the columns with single spaces into the form Row() builds, so the two compare directly.
  // The result is a set, so identical rows count once.
  static std::set<std::string> Rows(const std::string& table, const std::string& key) {
    auto rows = Strings("SELECT " + key + " || ' ' || status || ' ' || error_code || ' ' || error_metadata::text FROM " +
                        table);
    return {rows.begin(), rows.end()};
  }
  // With the defaults the empty code leaves two spaces in a row: status "x" gives the id, then " x
  // null". Metadata has to be spelled as the database prints it, spaces included.
  static std::string Row(const Uuid& id, std::string_view status, std::string_view code = "",
                         std::string_view meta = "null") {
    return fmt::format("{} {} {} {}", S(id), status, code, meta);
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  pellix::testing::TempDir host_{"encdrive"};
  std::string srv_, other_srv_;
  Uuid ann_, bob_, ann_user_, bob_user_, team_, far_;
};

}  // namespace tavix::encryption::drive::testing
