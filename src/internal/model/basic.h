// What every entity of the main database shares: the identifier and row times with
// their write hooks, the fixed identifiers of built-in rows, the drive kind column,
// the generated account names, schedule day lists and rendering helpers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/table.h"

namespace tavix::model {

using tvorm::kZeroTime;
using tvorm::Time;
using tvorm::Uuid;
namespace db = pellix::database;

// The identifier (drawn at random on insert when nil) and the row times.
struct Basic {
  Uuid id{};
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;

  // A nil id becomes a new random one; an id already set stays. The creation time is
  // set when still zero.
  [[nodiscard]] pellix::Status BeforeCreate();
  // The update time becomes the current time.
  void BeforeSave();
  bool operator==(const Basic&) const = default;
};

// Row times of tables keyed by other columns (join tables).
struct Timestamps {
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
  [[nodiscard]] pellix::Status BeforeCreate();
  void BeforeSave();
  bool operator==(const Timestamps&) const = default;
};

// The columns of Basic, of Timestamps, and the concatenation of column lists.
template <typename T>
std::vector<tvorm::Column<T>> BasicColumns() {
  return {tvorm::Col<T>("id", tvorm::kPrimaryKey, &T::id), tvorm::Col<T>("created_at", tvorm::kNoUpdate, &T::created_at),
          tvorm::Col<T>("updated_at", &T::updated_at)};
}
template <typename T>
std::vector<tvorm::Column<T>> TimestampColumns() {
  return {tvorm::Col<T>("created_at", tvorm::kNoUpdate, &T::created_at), tvorm::Col<T>("updated_at", &T::updated_at)};
}
template <typename T>
std::vector<tvorm::Column<T>> Concat(std::vector<tvorm::Column<T>> a, std::vector<tvorm::Column<T>> b) {
  for (auto& c : b) a.push_back(std::move(c));
  return a;
}

// A uuid from its canonical text at compile time.
consteval Uuid FixedUuid(std::string_view text) {
  Uuid id{};
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    id.data[byte++] = static_cast<std::uint8_t>(hex(text[i]) << 4 | hex(text[i + 1]));
    ++i;
  }
  return id;
}

// Built-in rows that exist on every console.
inline constexpr Uuid kManagerGroupID = FixedUuid("26e6e0b2-53fc-4b59-a5a3-01f644778383");
inline constexpr Uuid kConsoleOwnerRoleID = FixedUuid("a66506d2-a4d0-4f8d-8df8-78f7f1109d9f");
inline constexpr Uuid kAdminRoleID = FixedUuid("f22a210c-01ed-490f-abc8-86d26c0295a7");
inline constexpr Uuid kOwnerRoleID = FixedUuid("c4657e88-ff2d-44f5-8c44-2d838bae7e49");
inline constexpr Uuid kEditorRoleID = FixedUuid("9ffe20a8-70d1-4717-830a-5935c5737f3a");
inline constexpr Uuid kViewerRoleID = FixedUuid("6b6a37e5-d7f6-4316-98d1-93dab88a9472");

// A drive permission (its text form is the canonical identifier text).
struct Permission {
  Uuid id{};
  std::string String() const { return tvorm::ToString(id); }
  bool operator==(const Permission&) const = default;
};
inline constexpr Permission kPermissionEditDriveQuota{FixedUuid("41853ab5-2e71-440e-9cf7-97d6614ceae8")};
inline constexpr Permission kPermissionDeleteDrive{FixedUuid("f9b76e9b-8841-4979-b572-6e9c0df894e0")};
inline constexpr Permission kPermissionEditDriveSettings{FixedUuid("fa6452a0-a32b-4518-a94d-d9414b127f11")};
inline constexpr Permission kPermissionEditDriveMembers{FixedUuid("98139261-041b-4d77-a9f0-08b9aeb9ebee")};
inline constexpr Permission kPermissionEditDriveSecurity{FixedUuid("6c2102e9-3528-401b-99be-252e2fc82933")};
inline constexpr Permission kPermissionViewFiles{FixedUuid("eda2f3ad-90d4-458f-9004-26c311279fcf")};
inline constexpr Permission kPermissionEditFiles{FixedUuid("e6ddf4fa-4ef4-47a7-a951-e0138a5019e4")};
inline constexpr Permission kPermissionDeleteFiles{FixedUuid("f51cd412-484e-4bef-a591-76ca865dd404")};
inline constexpr Permission kPermissionUploadFiles{FixedUuid("1d58ff64-bc7f-4e57-8310-49a6305dd15f")};
inline constexpr Permission kPermissionDownloadFiles{FixedUuid("73c275a2-499f-498b-992c-c7c12d0b7b4b")};
inline constexpr Permission kPermissionEditGroupPermissions{FixedUuid("a1b2c3d4-e5f6-4789-a012-bcdef0123456")};

// Stored-secret rows.
inline constexpr Uuid kDriveMagicPasswordSecretID = FixedUuid("b4b5fee1-5e53-446c-94e1-b96388eaf00e");
inline constexpr Uuid kLegacyDriveMagicPasswordSecretID = FixedUuid("c10aa30f-847b-4284-98ff-de0f095e44af");
inline constexpr Uuid kSMBAdminPasswordSecretID = FixedUuid("01faa237-a518-4ba0-9466-9e633c7f3264");

// The kind of a drive, kept in text columns: "shared", "personal" or "usb".
using DriveTypeColumn = std::string;
inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeUSB = "usb";
// USB drives are never exposed over SMB; every other kind (the empty one included) is.
[[nodiscard]] inline bool SupportSMB(std::string_view drive_type) { return drive_type != kDriveTypeUSB; }

// Generated account names: the system login of a user without local credentials and
// the per-user shadow SMB account.
inline constexpr std::string_view kSysUsernamePrefix = "qxsys-";
inline constexpr std::string_view kShadowUsernamePrefix = "qxshd-";
[[nodiscard]] std::string GenSysUsername(const Uuid& id);
[[nodiscard]] std::string GenShadowUsername(const Uuid& id);
[[nodiscard]] bool IsSysGenUsername(std::string_view name);
[[nodiscard]] bool IsShadowUsername(std::string_view name);
// The user id encoded in a generated name; false (and the nil id) when there is none.
[[nodiscard]] std::pair<Uuid, bool> GetUserIDFromPrefixGeneratedUser(std::string_view name);

// Schedule day lists ("1,3", "*", "1,15,L"). Every failure is a kInvalidSchedule.
inline constexpr pellix::Sentinel kInvalidSchedule{"invalid schedule"};
[[nodiscard]] pellix::Result<std::vector<int>> GetWeekdays(std::string_view text);
struct Monthdays {
  std::vector<int> days;
  bool last_day = false;
};
[[nodiscard]] pellix::Result<Monthdays> GetMonthdays(std::string_view text);

// Text in double quotes with backslash escapes, as messages quote a bad value.
using pellix::strconv::Quote;

// Rendering helpers: RFC 3339 in UTC (fraction up to nine digits, trailing zeros
// dropped), and null for the zero time or the nil id.
[[nodiscard]] std::string FormatRFC3339(Time t);
// The text of a time that may be absent (absent stays absent).
[[nodiscard]] std::optional<std::string> FormatRFC3339(const std::optional<Time>& t);
[[nodiscard]] boost::json::value TimeOrNull(Time t);
[[nodiscard]] boost::json::value UuidOrNull(const Uuid& id);
[[nodiscard]] inline boost::json::value IdValue(const Uuid& id) { return boost::json::value(tvorm::ToString(id)); }
// A list of texts as a JSON array.
[[nodiscard]] boost::json::array TextArray(const std::vector<std::string>& list);
// A list of ids, or null for an absent list.
[[nodiscard]] boost::json::value IdsOrNull(const std::optional<std::vector<Uuid>>& ids);

}  // namespace tavix::model
