#include "pkg/kvstore/kvstore.h"

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::pkg::kvstore {
namespace {

namespace fs = std::filesystem;
using engine::Code;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

// A module that cannot be used is an error of the open, with the reason, and nothing is
// made in the database's folder.
TEST(KvModule, AModuleThatCannotBeLoadedFailsTheOpenWithItsReason) {
  pellix::testing::TempDir tmp("kvmodule");
  tmp.Write("not-a-library.so", "this is no shared object\n");
  struct Case {
    std::string name, module, reason;
  } cases[] = {
      {"absent", (tmp.path() / "absent" / std::string(kModuleName)).string(), "No such file"},
      {"not a library", (tmp.path() / "not-a-library.so").string(), "not-a-library.so"},
      {"a library without the entry", "/usr/lib/x86_64-linux-gnu/libz.so.1", "no entry tavix_kv_module"},
      // A module left from another build: refused before anything of it is used.
      {"another entry table version", TAVIX_TEST_STALE_KV_MODULE,
       fmt::format("entry table version {} (", engine::kAbi + 1)},
      // A bare name would be looked up by the loader's search path: refused.
      {"a relative name", std::string(kModuleName), "not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / ("db-" + c.name);
    auto db = Open(dir.string(), {}, c.module);
    ASSERT_FALSE(db);
    EXPECT_THAT(db, ErrorIs(kErrModuleUnavailable));
    EXPECT_THAT(db.error().message(), HasSubstr(c.reason));
    EXPECT_FALSE(fs::exists(dir));
    // Asked again, it answers the same (nothing of a refused module stays loaded).
    EXPECT_THAT(Load(c.module), ErrorIs(kErrModuleUnavailable));
  }
}

TEST(KvModule, TheBuildsModuleIsTheTestProgramsDefaultAndLoadsOnce) {
  const std::string module = DefaultModule();
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(fs::path(module).filename(), kModuleName);
  auto first = Load(module);
  ASSERT_THAT(first, IsOk());
  auto again = Load(module);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*first, *again);
  EXPECT_THAT(std::string((*first)->engine), HasSubstr("RocksDB"));
}

// Outside the build's test programs the module is the one beside the executable, never
// one of the working folder.
TEST(KvModule, TheDaemonsModuleIsTheOneBesideItsExecutable) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(ModuleBesideExecutable(), (exe.parent_path() / "tavix-drive-rocksdb.so").string());
  // The test program has no module beside it; the working folder holds one, which is not
  // used.
  ASSERT_FALSE(fs::exists(exe.parent_path() / kModuleName));
  const fs::path cwd = fs::current_path();
  fs::current_path(fs::path(DefaultModule()).parent_path());
  ASSERT_TRUE(fs::exists(kModuleName));
  pellix::testing::TempDir tmp("kvmodule-beside");
  auto db = Open((tmp.path() / "db").string(), {}, ModuleBesideExecutable());
  fs::current_path(cwd);
  EXPECT_THAT(db, ErrorIs(kErrModuleUnavailable));
}

class KvEngine : public ::testing::Test {
 protected:
  std::unique_ptr<engine::Db> OpenDb(const engine::Options& o, const std::string& name = "db") {
    auto db = Open((tmp_ / name).string(), o);
    EXPECT_THAT(db, IsOk());
    return db ? std::move(*db) : nullptr;
  }
  static std::string Get(engine::Db& db, const engine::Snapshot* snap, std::string_view key) {
    std::string v;
    auto o = db.Get(snap, key, &v);
    if (o.code == Code::kNotFound) return "<missing>";
    EXPECT_TRUE(o.ok()) << o.message;
    return v;
  }
  pellix::testing::TempDir tmp_{"kvengine"};
};

// What is committed is kept across a close; a snapshot keeps its view; iteration is in
// byte order; the library writes no log file beside the data.
TEST_F(KvEngine, CommitsAreKeptAndSnapshotsKeepTheirView) {
  auto db = OpenDb({});
  ASSERT_TRUE(db);
  {
    auto txn = db->BeginTransaction({});
    ASSERT_TRUE(txn->Put("b", "2").ok());
    ASSERT_TRUE(txn->Put("a", "1").ok());
    ASSERT_TRUE(txn->Put(std::string_view("c\0x", 3), "3").ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  auto snap = db->NewSnapshot();
  {
    auto txn = db->BeginTransaction({});
    ASSERT_TRUE(txn->Delete("a").ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  EXPECT_EQ(Get(*db, snap.get(), "a"), "1");
  EXPECT_EQ(Get(*db, nullptr, "a"), "<missing>");
  std::vector<std::string> keys;
  auto it = db->NewIterator(snap.get());
  for (it->Seek(""); it->Valid(); it->Next()) keys.emplace_back(it->key());
  EXPECT_TRUE(it->status().ok());
  EXPECT_THAT(keys, ::testing::ElementsAre("a", "b", std::string("c\0x", 3)));
  it.reset();
  snap.reset();
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  EXPECT_FALSE(fs::exists(tmp_ / "db" / "LOG"));

  db = OpenDb({});
  ASSERT_TRUE(db);
  EXPECT_EQ(Get(*db, nullptr, "b"), "2");
  EXPECT_EQ(Get(*db, nullptr, "a"), "<missing>");
}

// Optimistic transactions: the later commit over a key both read fails as busy and
// applies nothing.
TEST_F(KvEngine, AnOptimisticConflictFailsTheLaterCommit) {
  auto db = OpenDb({.concurrency = engine::Concurrency::kOptimistic});
  ASSERT_TRUE(db);
  auto t1 = db->BeginTransaction({.set_snapshot = true});
  auto t2 = db->BeginTransaction({.set_snapshot = true});
  std::string v;
  EXPECT_EQ(t1->GetForUpdate("k", &v).code, Code::kNotFound);
  EXPECT_EQ(t2->GetForUpdate("k", &v).code, Code::kNotFound);
  ASSERT_TRUE(t1->Put("k", "one").ok());
  ASSERT_TRUE(t2->Put("k", "two").ok());
  ASSERT_TRUE(t1->Commit().ok());
  auto second = t2->Commit();
  EXPECT_TRUE(second.code == Code::kBusy || second.code == Code::kTryAgain) << second.message;
  EXPECT_EQ(Get(*db, nullptr, "k"), "one");
}

// Pessimistic transactions: a writer waits for a key another holds as long as its lock
// time-out, then fails as timed out.
TEST_F(KvEngine, APessimisticWriterGivesUpAfterItsLockTimeout) {
  auto db = OpenDb({.concurrency = engine::Concurrency::kPessimistic});
  ASSERT_TRUE(db);
  auto holder = db->BeginTransaction({.lock_timeout_ms = 10000});
  ASSERT_TRUE(holder->Put("k", "held").ok());
  auto waiter = db->BeginTransaction({.lock_timeout_ms = 1});
  auto put = waiter->Put("k", "other");
  EXPECT_EQ(put.code, Code::kTimedOut) << put.message;
  ASSERT_TRUE(holder->Commit().ok());
  EXPECT_EQ(Get(*db, nullptr, "k"), "held");
}

// A database records its order's name: opened under another name it is refused.
TEST_F(KvEngine, ADatabaseOfAnotherOrderNameIsRefused) {
  {
    auto db = OpenDb({.comparator_name = "tavix.test.order-1"});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close().ok());
  }
  auto other = Open((tmp_ / "db").string(), {.comparator_name = "tavix.test.order-2"});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("tavix.test.order-1"));
  EXPECT_FALSE(pellix::Is(other.error(), kErrModuleUnavailable));
}

// The library's warnings reach the caller's function, at the level asked for and above.
TEST_F(KvEngine, TheLibrarysLinesGoToTheCallersLog) {
  std::vector<std::string> lines;
  std::mutex mu;
  engine::Options o{.log_level = engine::LogLevel::kInfo,
                    .log = [&](engine::LogLevel, const char* line) {
                      std::lock_guard lock(mu);
                      lines.emplace_back(line);
                    }};
  auto db = OpenDb(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close().ok());
  std::lock_guard lock(mu);
  EXPECT_FALSE(lines.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "db" / "LOG"));
}

}  // namespace
}  // namespace tavix::pkg::kvstore
