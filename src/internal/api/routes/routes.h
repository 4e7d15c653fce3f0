// The daemon's two route tables as data: the legacy rows that the framework's router
// serves under "/api" (or "/public/api"), and the rows of the daemon's own router under
// "/api". Handler families register their handlers against these rows; a row whose
// family is not built answers 501, so what is missing stays visible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::api::routes {

// A row of the legacy table. `path` is relative to the mount prefix; each "%s" in it
// stands for the UUID pattern of the framework's router.
struct LegacyRow {
  std::string_view method;
  std::string_view path;
  bool is_public = false;
  std::string_view family;
  std::string_view handler;
  // The drives the row reaches, as the drive gate reads them (internal/api/gate.h);
  // empty for a row that reaches no drive.
  std::string_view drive = {};
};

// The 214 legacy rows in registration order: the first row that matches wins.
const std::vector<LegacyRow>& LegacyRows();

// The row's path with every "%s" replaced by the UUID pattern.
std::string LegacyPath(const LegacyRow& row);

// A legacy row by method, path (as in the table, "%s" unexpanded) and mount.
struct LegacyRowKey {
  std::string_view method;
  std::string_view path;
  bool is_public = false;
};

// The legacy rows meant for callers without a console user, whose handlers check their
// callers themselves: the public rows (health, sign-up and activation, the public system
// and cloud-storage status) and the console's own event callback. Every other legacy row
// is served only to a request whose "X-UserId" names a console user.
const std::vector<LegacyRowKey>& LegacyRowsWithoutUser();
bool TakesCallerWithoutUser(const LegacyRow& row);

// A row of the daemon's router: the full path (":name" one segment, "*name" the rest),
// the filters that run before the handler, in order, and when the row exists at all.
struct TreeRow {
  std::string_view method;
  std::string_view path;
  std::vector<std::string_view> filters;
  std::string_view family;
  std::string_view handler;
  // "" always; "testing" with the configuration flag; "zfs" / "not-zfs" by storage
  // kind; "instant-support" with an instant-support manager.
  std::string_view condition;
  // The drives the row reaches, as the drive gate reads them (internal/api/gate.h);
  // empty for a row that reaches no drive.
  std::string_view drive = {};
};

// Every row of the daemon's router in registration order.
const std::vector<TreeRow>& TreeRows();

// What decides which conditional rows exist.
struct Conditions {
  bool testing = false;
  bool zfs = false;
  bool instant_support = false;
};

bool Exists(const TreeRow& row, const Conditions& c);

}  // namespace tavix::api::routes
