// Test support: the process's time zone pinned for one test, restored afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavix::systemevent {

class PinnedZoneTest : public ::testing::Test {
 protected:
  explicit PinnedZoneTest(std::string zone) : zone_(std::move(zone)) {}
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_ = tz;
    setenv("TZ", zone_.c_str(), 1);
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string zone_;
  std::optional<std::string> old_;
};

}  // namespace tavix::systemevent
