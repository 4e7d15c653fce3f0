// Runs a test in another local time zone: sets TZ for the scope and restores it after.
// Code that formats or stores times must not depend on the process's zone; tests show it
// by running under a zone far from UTC.
//
//   pellix::testing::ZoneFor zone("America/New_York");
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pellix::testing {

class ZoneFor {
 public:
  explicit ZoneFor(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneFor() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneFor(const ZoneFor&) = delete;
  ZoneFor& operator=(const ZoneFor&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pellix::testing
