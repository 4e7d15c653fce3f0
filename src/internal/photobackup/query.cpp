// File lookups: which of a device's photos are already in its backup folder, by checksum
// (from the index, checked against the disk) or by name (read from the folder, allowing
// the numbered copies the console makes when names clash).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>
#include <set>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/mediafiles/walk.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"

namespace tavix::photobackup {

namespace {

// ---- Unicode lower case ----

const std::ctype<wchar_t>* WideCType() {
  // Set up once, on the first call, and shared from then on. The locale is static as well because
  // the facet is valid only as long as a locale that holds it exists. Null means the system has no
  // C.UTF-8 locale, and Lower then falls back to ASCII.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

// The code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 is 110xxxxx, so 2. A stray continuation byte
    // (10xxxxxx), or a byte from 0xF8 up, gives 0.
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits. For C3 A9 the lead leaves 0x03, and 0x03 << 6 | 0x29
      // gives 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      // Just the lead byte is consumed here, so the bytes after it are decoded again on their own
      // and none is lost.
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Maps one code point to one code point, so positions in the result count code points, which
// match_name relies on when it cuts a name at the length Walk returns.
std::u32string Lower(std::string_view s) {
  std::u32string cps = Decode(s);
  const auto* ct = WideCType();
  for (auto& cp : cps) {
    // Four-byte sequences can decode to values above the last Unicode code point; those are kept
    // out of the facet and pass unchanged.
    if (ct != nullptr && cp <= 0x10FFFF) {
      cp = static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp)));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp = cp - 'A' + 'a';
    }
  }
  return cps;
}

// Base name and extension at the last "." after the last "/" (the extension keeps its dot).
std::pair<std::string_view, std::string_view> SplitExt(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot inside a directory name is no extension: "a.b/c" gives "a.b/c" and nothing. A leading
  // dot does count, so ".x" has an empty base and the extension ".x".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Accepts nothing at all (the plain name) or a space and digits in parentheses. " (12)" passes; "
// ()" is below the four-character minimum, and " (a)" fails on its digit.
bool SuffixIsCopyNumber(std::u32string_view rest) {
  if (rest.empty()) return true;
  if (rest.size() < 4 || rest[0] != U' ' || rest[1] != U'(' || rest.back() != U')') return false;
  for (std::size_t i = 2; i + 1 < rest.size(); ++i) {
    if (rest[i] < U'0' || rest[i] > U'9') return false;
  }
  return true;
}

// ---- The name tree ----

class Trie {
 public:
  void Insert(const std::u32string& key) {
    Node* n = &root_;
    for (char32_t c : key) {
      auto& child = n->children[c];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    // Marks a whole key, since nodes also exist for each shorter beginning of it. Inserting the
    // same key twice changes nothing.
    n->end_of_key = true;
  }
  // The longest walk along `s`: its length, and whether the node it stops at ends a key.
  std::pair<std::size_t, bool> Walk(const std::u32string& s) const {
    const Node* n = &root_;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      auto it = n->children.find(s[i]);
      if (it == n->children.end()) break;
      n = it->second.get();
    }
    return {i, n->end_of_key};
  }

 private:
  struct Node {
    bool end_of_key = false;
    std::map<char32_t, std::unique_ptr<Node>> children;
  };
  Node root_;
};

// A file on disk and the indexes into `lookups` that it may answer. These are proposals: size and
// time are compared at the very end of QueryFiles.
struct Candidate {
  FoundFile file;
  std::vector<std::size_t> positions;
};

std::chrono::nanoseconds Abs(std::chrono::nanoseconds d) { return d < d.zero() ? -d : d; }

// Equal within the tolerance: less than one second apart.
bool TimesMatch(drives::FileTime file, std::int64_t unix_seconds) {
  // The bound is strict and works both ways: for a wanted time of 10 s, files at 9.001 s and
  // 10.999 s match, and one at 11 s does not.
  return Abs(file.time_since_epoch() - std::chrono::seconds(unix_seconds)) < std::chrono::seconds(1);
}

}  // namespace

// Collects candidates by hash from the index, then by name from the folder, and at the end filters
// both by size and time. The result has one map per lookup, in the order of `lookups`; a lookup
// without a match keeps an empty map.
pellix::Result<QueryResult> PhotoBackup::QueryFiles(const pellix::Context& ctx, const model::User& user,
                                                    const std::string& device_id, const std::string& sub_folder,
                                                    bool recursive, const std::vector<FileQuery>& lookups) {
  PX_TRY(EnsureDriveUnlocked(user));
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  const std::string folder_path = folder.String();
  scans_.WaitForFirstScan(folder_path);
  auto searched = folder.NewJoinedPath(sub_folder);
  const std::string searched_path = searched.String();
  std::string prefix;
  // The closing slash matters: with "/Camera/" a record under "/Camera2" fails the starts_with
  // test. Searching the backup folder itself leaves the prefix empty, which lets all paths
  // through.
  if (searched_path.size() > folder_path.size()) prefix = searched_path.substr(folder_path.size()) + "/";

  // Sorting the lookups.
  std::map<std::string, std::vector<std::size_t>> by_hash;
  std::map<std::pair<std::u32string, std::u32string>, std::vector<std::size_t>> by_name;
  Trie tree;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    const auto& q = lookups[i];
    // A hash takes precedence over a name. A lookup with neither is filed nowhere and so gets an
    // empty answer.
    if (!q.hash.empty()) {
      by_hash[q.hash].push_back(i);
    } else if (!q.filename.empty()) {
      auto [base, ext] = SplitExt(q.filename);
      auto lb = Lower(base);
      auto le = Lower(ext);
      tree.Insert(lb);
      by_name[{lb, le}].push_back(i);
    }
  }
  auto match_name = [&](std::string_view name) -> const std::vector<std::size_t>* {
    auto [base, ext] = SplitExt(name);
    auto lb = Lower(base);
    auto [walked, ends] = tree.Walk(lb);
    // For a lookup "IMG_1.JPG" and a file "img_1 (2).jpg", the walk covers the 5 characters of
    // "img_1", ends on a key, and leaves " (2)" to be checked as a copy number. A walk of length 0
    // is refused, so names with an empty base do not match.
    if (!ends || walked == 0) return nullptr;
    // The tree knows base names alone; this search makes the extension agree as well.
    auto it = by_name.find({lb.substr(0, walked), Lower(ext)});
    if (it == by_name.end()) return nullptr;
    if (!SuffixIsCopyNumber(std::u32string_view(lb).substr(walked))) return nullptr;
    return &it->second;
  };

  // Keyed by the path below the backup folder, with its leading slash, so a file found both by
  // hash and by name stays a single entry.
  std::map<std::string, Candidate> candidates;
  const std::string uid = UserID(user);
  const std::string pool = PoolOf(user);

  // A record's path is only trusted as far as it names a file below the backup folder
  // reached without a link: a ".." element or a link planted on the way never leads the
  // lookup (which hashes and marks what it finds) out of the folder.
  auto inside = [&](int root, const std::string& rel) {
    if (root < 0 || !rel.starts_with('/') || pellix::path::Clean(rel) != rel) return false;
    return static_cast<bool>(pellix::fileio::OpenBeneath(root, std::string_view(rel).substr(1), O_PATH | O_NOFOLLOW,
                                                         pellix::fileio::Links::kNone));
  };
  auto root = pellix::fileio::OpenRoot(folder_path);
  // With -1 `inside` refuses each record, and the folder walk further down returns an error.
  const int root_fd = root ? root->get() : -1;
  auto lookup_hashes = [&](const std::vector<std::string>& hashes) -> pellix::Status {
    if (hashes.empty()) return pellix::Ok();
    auto records = db_.GetFileHash(ctx, uid, pool, device_id, hashes);
    if (!records) {
      return pellix::Fail(pellix::Wrapf(records.error(), "get file hash from db, user {}, device id {}", uid, device_id));
    }
    for (const auto& r : *records) {
      if (!r.path.starts_with(prefix)) continue;
      // Without recursion, what follows the prefix must hold no slash. With an empty prefix one
      // character is still skipped, the leading slash: "/a.jpg" stays and "/2024/a.jpg" goes. The
      // min keeps substr from throwing on a path shorter than that.
      if (!recursive && r.path.substr(std::min(r.path.size(), std::max<std::size_t>(prefix.size(), 1))).find('/') !=
                            std::string::npos) {
        continue;
      }
      const std::string file_path = pellix::path::Join({folder_path, r.path});
      if (!inside(root_fd, r.path)) {
        log_->Error("quick query files: failed to stat file {}: not a file of the backup folder", file_path);
        continue;
      }
      auto st = drives::Stat(file_path);
      if (!st) {
        log_->Error("quick query files: failed to stat file {}: {}", file_path, st.error());
        continue;
      }
      // Same time and size as recorded means the stored hash is taken as current and the file is
      // not hashed again.
      if (TimesMatch(st->mtime, r.meta.mtime) && st->size == r.meta.size) {
        candidates[r.path] = Candidate{FoundFile{*st, r.hash, {}}, by_hash[r.hash]};
        continue;
      }
      auto fresh = GetOrUpdateFileHash(file_path, std::chrono::floor<std::chrono::seconds>(st->mtime).time_since_epoch().count(),
                                       st->size, nullptr);
      if (!fresh) {
        log_->Error("quick query files: hash update: failed to get photo backup file hash of file {}: {}", file_path,
                    fresh.error());
        continue;
      }
      // The new record takes time, size and hash from the fresh result but keeps the old creation
      // time. A failure to store it is logged, and the file can still be a candidate.
      FileHashEntry entry{{fresh->mtime, fresh->size, r.meta.create_time}, r.path, fresh->hash};
      if (auto s = db_.AddFileHash(ctx, uid, pool, device_id, {entry}); !s) {
        log_->Error(
            "quick query files: hash update: failed to add file hash entry to db, user {}, pool {}, device id {}, file {}: {}",
            uid, pool, device_id, file_path, s.error());
      }
      // The content has changed, so the file counts only if its new hash is one that was asked
      // for.
      if (auto it = by_hash.find(fresh->hash); it != by_hash.end()) {
        candidates[r.path] = Candidate{FoundFile{*st, fresh->hash, {}}, it->second};
      }
    }
    return pellix::Ok();
  };
  // Works from `candidates` as they stand at the call, so a hash drops out as soon as a file with
  // it is found.
  auto missing_hashes = [&] {
    std::set<std::string> found;
    for (const auto& [_, c] : candidates) found.insert(c.file.hash);
    std::vector<std::string> out;
    for (const auto& [h, _] : by_hash) {
      if (!found.contains(h)) out.push_back(h);
    }
    return out;
  };

  if (!by_hash.empty()) {
    std::vector<std::string> all;
    for (const auto& [h, _] : by_hash) all.push_back(h);
    PX_TRY(lookup_hashes(all));
    if (!missing_hashes().empty()) {
      // Both callbacks compute the missing set anew, so a repeated lookup asks just for hashes
      // that still have no file.
      PX_TRY(WaitForPendingHashes(
          ctx, folder_path, device_id, [&] { return lookup_hashes(missing_hashes()); },
          [&] { return missing_hashes().size(); }));
    }
  }

  // Lookups by name.
  auto visit = [&](const std::string& dir, const std::string& rel_dir, const std::string& name) {
    const auto* positions = match_name(name);
    if (positions == nullptr) return;
    const std::string rel = rel_dir + "/" + name;
    // Already found by hash, so the lookups are added to that entry without a second stat and
    // hash.
    if (auto it = candidates.find(rel); it != candidates.end()) {
      it->second.positions.insert(it->second.positions.end(), positions->begin(), positions->end());
      return;
    }
    const std::string file_path = pellix::path::Join({dir, name});
    auto st = drives::Stat(file_path);
    if (!st) {
      log_->Error("quick query files: failed to stat file {}: {}", file_path, st.error());
      return;
    }
    if (!st->is_regular || st->is_symlink) return;
    auto h = GetOrUpdateFileHash(file_path, std::chrono::floor<std::chrono::seconds>(st->mtime).time_since_epoch().count(),
                                 st->size, nullptr);
    if (!h) {
      log_->Error("quick query files: failed to get photo backup file hash of file {}: {}", file_path, h.error());
      return;
    }
    FoundFile f{*st, h->hash, {}};
    // Time and size are taken from the hash result, so the final filter compares the state the
    // hash belongs to. The time is in whole seconds, which the tolerance of TimesMatch absorbs.
    f.info.mtime = drives::FileTime(std::chrono::seconds(h->mtime));
    f.info.size = h->size;
    candidates[rel] = Candidate{std::move(f), *positions};
  };
  // The prefix without its closing slash, "/Camera/" to "/Camera", so that joining it with "/" and
  // a name gives the same form of key as the records have.
  const std::string rel_root = prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1);
  // The searched folder is reached from the backup folder without a link, and the walk
  // below it never follows one.
  const std::string_view failed = recursive ? "walk dir" : "read dir";
  if (root_fd < 0) return pellix::Failf("{} {}: open {}: backup folder not open", failed, searched_path, searched_path);
  auto top = pellix::fileio::OpenDirBeneath(root_fd, rel_root.empty() ? std::string() : rel_root.substr(1),
                                            pellix::fileio::Links::kNone);
  if (!top) {
    return pellix::Fail(
        pellix::Wrapf(pellix::Wrapf(top.error(), "open {}", searched_path), "{} {}", failed, searched_path));
  }
  auto walked = WalkTreeAt(
      top->get(),
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        if (recursive && ctx.Done()) return pellix::Fail(ctx.Check().error());
        // Skipping directories here is what limits a search without recursion to one level. An
        // entry whose stat failed goes on to `visit`, which does its own stat if the name matches
        // and logs the error.
        if (!e.stat_error && e.info.is_dir && !e.info.is_symlink) {
          return recursive ? WalkStep::kContinue : WalkStep::kSkipDir;
        }
        // Removes the name and the slash before it: "/2024/a.jpg" has 11 characters, less 5 and 1
        // leaves "/2024". For a file at the top the parent is empty.
        const std::string parent = e.rel.substr(0, e.rel.size() - e.name.size() - 1);
        visit(searched_path + parent, rel_root + parent, e.name);
        return WalkStep::kContinue;
      },
      [&](const std::string& rel, const pellix::Error& err) -> pellix::Status {
        // Logged and answered with Ok, so this handler does not itself turn a walk error into a
        // failed query.
        log_->Warn("quick query files: walk dir error at {}{}: {}", searched_path, rel, err);
        return pellix::Ok();
      });
  if (!walked) {
    // Cancellation is passed on unwrapped, without the text about the folder.
    if (ctx.Done()) return pellix::Fail(walked.error());
    return pellix::Fail(pellix::Wrapf(walked.error(), "{} {}", failed, searched_path));
  }

  // The answer.
  QueryResult out(lookups.size());
  const std::string drive_prefix = folder.FilePath();
  for (auto& [rel, c] : candidates) {
    const std::string file_path = pellix::path::Join({folder_path, rel});
    auto local = GetAttr(file_path, kAttrClientLocalID);
    if (local) {
      c.file.local_id = *local;
    } else if (!pellix::Is(local.error(), pellix::kNotFound)) {
      log_->Warn("failed to get xattr {} of file {}: {}", kAttrClientLocalID, file_path, local.error());
    }
    for (std::size_t pos : c.positions) {
      const auto& q = lookups[pos];
      // The size must be equal in each case, for hash lookups too; the time is compared only if
      // the lookup gives one above zero.
      if (q.size != c.file.info.size) continue;
      if (q.mtime > 0 && !TimesMatch(c.file.info.mtime, q.mtime)) continue;
      // A position listed twice for one file just writes the same map key again. The file is
      // copied because it may answer several lookups.
      out[pos][pellix::path::Join({drive_prefix, rel})] = c.file;
    }
  }
  return out;
}

}  // namespace tavix::photobackup
