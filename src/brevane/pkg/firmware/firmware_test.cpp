/*
 * Pins the JSON form of a release by comparing serialized text, so a renamed, moved or reformatted
 * key fails the test even when the values are equal.
 */
#include "brevane/pkg/firmware/firmware.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace brevane::firmware {
namespace {

TEST(SemVerWire, PinsTheBytes) {
  // Every field has a non-default value. The time is midnight on 2 January 2027 plus three hours,
  // hence 03:00:00Z.
  SemVer s{.id = "r2", .product = "camera", .platform = "cam", .channel = "release", .major = 2, .minor = 4, .patch = 1,
           .filename = "camera/cam.bin", .size = 10, .sha256_hex = "ab", .sha256_base64 = "qw==", .md5 = "m",
           .link = "https://h/data/camera/cam.bin", .version = *ParseVersion("2.4.1"),
           .queried_at = std::chrono::sys_days{std::chrono::January / 2 / 2027} + std::chrono::hours(3)};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(s)),
            R"({"id":"r2","product":"camera","platform":"cam","channel":"release","major":2,"minor":4,"patch":1,)"
            R"("filename":"camera/cam.bin","size":10,"sha256_hex":"ab","sha256_base64":"qw==","md5":"m",)"
            R"("link":"https://h/data/camera/cam.bin","version":"2.4.1","queried_at":"2027-01-02T03:00:00Z"})");
}

}  // namespace
}  // namespace brevane::firmware
