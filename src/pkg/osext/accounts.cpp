/*
 * Looks up users and groups by reading the passwd and group files as text, without going through
 * the C library's user database. A look-up loads the whole file, splits it into lines, parses one
 * line at a time and stops at the first match, while a listing keeps each line that parses.
 * Entries own their strings, so nothing returned points into the text that was read. An object
 * holds just the two paths and keeps no answers between calls.
 */
#include "pkg/osext/accounts.h"

#include <algorithm>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "pellix/strconv/strconv.h"

namespace tavix::osext {

namespace {

// The files are small; a larger one is no account file.
constexpr std::size_t kMaxFile = 64u << 20;

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "a::b" gives
// three, and an empty s gives one empty piece, which lets callers check the exact field count.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const auto at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so the end is compared too: "1x"
  // stops after the 1 and is refused. A minus sign fails for an unsigned T, and a value too large
  // for T sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

pellix::Result<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellix::Failf("read {}: cannot open", path);
  std::string text;
  char buf[65536];
  // The last block is short and fails the read, yet its bytes count: a file of 70000 bytes comes
  // as 65536 and then 4464 with the stream failed. A further read gives 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFile) return pellix::Failf("read {}: larger than {} bytes", path, kMaxFile);
  }
  return text;
}

template <typename Entry, typename Parse, typename Match>
pellix::Result<Entry> Find(const std::string& path, Parse parse, Match match, std::string_view what) {
  PX_ASSIGN_OR_RETURN(std::string text, Read(path));
  for (std::string_view line : Split(text, '\n')) {
    auto e = parse(line);
    // Of several entries that match, the first in the file wins.
    if (e && match(*e)) return std::move(*e);
  }
  return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("{}: not found in {}", what, path)));
}

template <typename Entry, typename Parse>
pellix::Result<std::vector<Entry>> All(const std::string& path, Parse parse) {
  PX_ASSIGN_OR_RETURN(std::string text, Read(path));
  std::vector<Entry> out;
  for (std::string_view line : Split(text, '\n')) {
    if (auto e = parse(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::string Under(const std::string& root, std::string_view rel) {
  std::string r = root.empty() ? "/" : root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // A root of "/" adds nothing, so the path does not start with two slashes; "/host/" gives
  // "/host/etc/passwd".
  return (r == "/" ? "" : r) + std::string(rel);
}

}  // namespace

std::optional<Account> ParsePasswdLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto f = Split(line, ':');
  if (f.size() != 7 || f[0].empty()) return std::nullopt;
  auto uid = Number<uid_t>(f[2]);
  auto gid = Number<gid_t>(f[3]);
  if (!uid || !gid) return std::nullopt;
  return Account{std::string(f[0]), *uid, *gid, std::string(f[5]), std::string(f[6])};
}

std::optional<GroupEntry> ParseGroupLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto f = Split(line, ':');
  if (f.size() != 4 || f[0].empty()) return std::nullopt;
  auto gid = Number<gid_t>(f[2]);
  if (!gid) return std::nullopt;
  GroupEntry g{std::string(f[0]), *gid, {}};
  if (!f[3].empty()) {
    for (auto m : Split(f[3], ',')) {
      // "ann,,bob" gives two members, not three.
      if (!m.empty()) g.members.emplace_back(m);
    }
  }
  return g;
}

AccountFiles::AccountFiles(std::string root) : passwd_(Under(root, "/etc/passwd")), group_(Under(root, "/etc/group")) {}

pellix::Result<Account> AccountFiles::UserByName(std::string_view name) const {
  // The formatted text is a temporary that Find sees as a view; it lives until the call returns,
  // by when any error has its own copy.
  return Find<Account>(passwd_, ParsePasswdLine, [&](const Account& a) { return a.name == name; }, fmt::format("user {}", name));
}

pellix::Result<Account> AccountFiles::UserByID(uid_t uid) const {
  return Find<Account>(passwd_, ParsePasswdLine, [&](const Account& a) { return a.uid == uid; }, fmt::format("uid {}", uid));
}

pellix::Result<GroupEntry> AccountFiles::GroupByName(std::string_view name) const {
  return Find<GroupEntry>(group_, ParseGroupLine, [&](const GroupEntry& g) { return g.name == name; },
                          fmt::format("group {}", name));
}

pellix::Result<GroupEntry> AccountFiles::GroupByID(gid_t gid) const {
  return Find<GroupEntry>(group_, ParseGroupLine, [&](const GroupEntry& g) { return g.gid == gid; }, fmt::format("gid {}", gid));
}

pellix::Result<std::vector<Account>> AccountFiles::Users() const { return All<Account>(passwd_, ParsePasswdLine); }

pellix::Result<std::vector<GroupEntry>> AccountFiles::Groups() const { return All<GroupEntry>(group_, ParseGroupLine); }

pellix::Result<bool> AccountFiles::HasUser(std::string_view name) const {
  auto a = UserByName(name);
  if (a) return true;
  // A file that was read and lacks the name gives false; other failures are passed on, so an
  // unreadable file is not taken for a missing user.
  if (pellix::Is(a.error(), pellix::kNotFound)) return false;
  return pellix::Fail(a.error());
}

pellix::Result<bool> AccountFiles::HasUserInAnyCase(std::string_view name) const {
  PX_ASSIGN_OR_RETURN(std::vector<Account> users, Users());
  const std::string folded = pellix::strconv::ToLower(name);
  return std::any_of(users.begin(), users.end(),
                     [&](const Account& a) { return pellix::strconv::ToLower(a.name) == folded; });
}

pellix::Result<std::string> AccountFiles::UserID(const std::string& name) const {
  PX_ASSIGN_OR_RETURN(Account a, UserByName(name));
  return std::to_string(a.uid);
}

pellix::Result<std::string> AccountFiles::UserName(uid_t uid) const {
  PX_ASSIGN_OR_RETURN(Account a, UserByID(uid));
  return a.name;
}

}  // namespace tavix::osext
