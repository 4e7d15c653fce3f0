// The catalogue's schemas on first use: whichever thread first reads an event's
// descriptor, a label's definition or the catalogue itself, and in whatever order, each
// gets its answer. Every case runs in a fresh child process, so that nothing of the
// schemas is built yet; a child that does not finish is stuck on a lock and is killed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/sysevent/registry.h"
#include "storage_ssdCache.pb.h"
#include "storage_storagePool.pb.h"

namespace tavix::sysevent {
namespace {

namespace pbe = ::tavix::drive::sysevent;

// True when fn returns in a child process; false when the child fails or is still busy
// after half a minute (far past what building the schemas takes).
bool FinishesInChild(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    std::_Exit(0);
  }
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

void Catalogue() {
  if (GetEventDefinition("UserAddedV1") == nullptr) std::_Exit(2);
}

TEST(FirstUse, AnyOrderOnOneThread) {
  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"the catalogue first", [] { Catalogue(); }},
      {"an event's descriptor first",
       [] {
         if (pbe::UserAddedV1::descriptor()->name() != "UserAddedV1") std::_Exit(3);
         Catalogue();
       }},
      {"a storage event's part first",
       [] {
         pbe::SSDCacheAssignedOneSlotV1 m;
         if (m.data().GetDescriptor()->name() != "Data") std::_Exit(3);
         Catalogue();
       }},
      {"the panel labels first",
       [] {
         if (GetAllLabelDefinition().empty()) std::_Exit(3);
         Catalogue();
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(FinishesInChild(c.run)) << c.what;
}

TEST(FirstUse, ThreadsReadingDescriptorsWhileTheCatalogueIsBuilt) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(FinishesInChild([] {
      std::vector<std::thread> readers;
      readers.emplace_back([] { (void)pbe::StoragePoolCreatedV1::descriptor(); });
      readers.emplace_back([] { (void)pbe::SSDCacheRemovedV1::descriptor()->options(); });
      readers.emplace_back([] { (void)pbe::UserAddedV1::default_instance().GetReflection(); });
      readers.emplace_back([] { (void)GetAllLabelDefinition(); });
      readers.emplace_back(Catalogue);
      for (auto& t : readers) t.join();
    })) << "round " << round;
  }
}

}  // namespace
}  // namespace tavix::sysevent
