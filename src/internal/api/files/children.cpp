#include "internal/api/files/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include <boost/json.hpp>

#include "internal/api/jsontext.h"
#include "internal/api/listing/listing.h"
#include "internal/api/timeformat.h"
#include "internal/drives/folder.h"
#include "pellix/path/path.h"

namespace tavix::api::files {
namespace handlers {

// ---- listing ------------------------------------------------------------------------

// A listing's answer text in a buffer each thread keeps for its next listing: a few KiB
// taken anew for every answer go to the allocator's shared arena, for which the threads
// serving at once then queue. Buffers of up to 64 KiB are kept.
struct KeptText {
  KeptText() : text(std::move(Spare())) { text.clear(); }
  ~KeptText() {
    if (text.capacity() <= (64 << 10) && text.capacity() > Spare().capacity()) Spare() = std::move(text);
  }
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  static std::string& Spare() {
    thread_local std::string spare;
    return spare;
  }
  std::string text;
};

void API::ListChildren(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  std::int64_t limit = 0;
  if (q.ok && q.Has("limit")) {
    auto n = ParseInt(q.Get("limit"));
    if (!n) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
    limit = *n;
  }
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  std::string order = q.Get("orderBy");
  if (order.empty()) order = "name";
  if (!RequireACL(c, t, t.path, kTraverse)) return;
  // A folder reached without a link at its end passes the guard as it is opened.
  // Its watches' check also tells whether the kept statuses' watch reported anything.
  drives::PathWatch::Companion companion;
  if (d_.listing_statuses) companion = d_.listing_statuses->Companion();
  auto folder = drives::Folder::Open(t.drive, t.root, t.path, d_.listing_statuses ? &companion : nullptr);
  if (!(folder && folder->Plain()) && !Guard(c, t, t.root, t.path, false)) return;
  auto cursor = listing::ReadCursor(q.Get("nextToken"), order, limit);
  if (!cursor) return f_.AbortWithError(c, 400, cursor.error().message(), &cursor.error());
  if (order != "name") {  // the default order is known
    std::vector<std::string> unknown;
    (void)listing::ParseOrder(order, &unknown);
    for (const auto& k : unknown) d_.log->Warn("got unexpected sorting field '{}'", k);
  }

  Names names(d_);
  TrashRoot tr = t.root.is_trash ? TrashRootInfo(d_, t.drive, t.root, t.path) : TrashRoot{};
  listing::SelectOptions opts{.order_by = order, .after = cursor->after, .limit = cursor->limit};
  if (q.Has("types")) {
    opts.filter = listing::TypesFilter(q.Get("types"));
    opts.filter_key = q.Get("types");
    opts.filter_on_names = true;
  }
  if (d_.acl_visible) {
    if (auto visible = d_.acl_visible(c.Req.ctx, t)) {
      opts.filter = [types = std::move(opts.filter), visible = std::move(visible)](const listing::Child& ch) {
        return (!types || types(ch)) && visible(ch.info.name);
      };
      opts.filter_key += "|acl";
      opts.filter_on_names = false;  // access rights change without the folder's times moving
    }
  }
  opts.snapshots = d_.listing_snapshots.get();
  opts.statuses = d_.listing_statuses.get();
  opts.user = t.user_id;
  if (folder) {
    opts.folder = &*folder;
    opts.statuses_quiet = companion.quiet;
  }
  // A walk's next pages are read while the client takes this one: several small pages
  // (each costs a round trip besides its reading), two large ones. Small pages go to the
  // readers a few at a time, each run read in turn by one reader: with 2,000 entries
  // ahead, every reader has a run of its own while the client walks.
  constexpr std::int64_t kAheadEntries = 2000, kAheadPages = 24;
  if (cursor->limit > 0) {
    opts.ahead_pages = static_cast<std::size_t>(std::clamp(kAheadEntries / cursor->limit, std::int64_t{1}, kAheadPages));
  }
  const std::string fmt = TimeFormatOf(c.Req);
  // Entries that show no access views, attribute rights, retention blocks or deletions
  // are written as their statuses are read, part by part.
  const bool acl_shown = (d_.acl_page || d_.acl_attrs_hidden) && ACLViewed(t);
  const bool worm_shown = t.drive.IsSharedDrive() && t.root.snapshot_id.empty() && d_.db;
  // Files of a photo backup folder show their live-photo asset when asked.
  std::string listed_full;
  bool media_shown = false;
  if (!t.root.is_trash && t.root.snapshot_id.empty() && d_.in_photo_backup_folder && d_.media_asset && q.Has("expand")) {
    const auto expand = SplitComma(q.Get("expand"));
    if (std::find(expand.begin(), expand.end(), "mediaAsset") != expand.end()) {
      listed_full = t.drive.DrivePath()->GetDataPath(t.path).String();
      media_shown = d_.in_photo_backup_folder(listed_full);
    }
  }
  // What the options' functions read, reached through one pointer: a function holding
  // no more than that takes no memory of its own.
  struct Writing {
    const Target& t;
    Names& names;
    const std::string& fmt;
    const TrashRoot& tr;
  };
  const Writing writing{.t = t, .names = names, .fmt = fmt, .tr = tr};
  if (!t.root.is_trash && !acl_shown && !worm_shown && !media_shown) {
    opts.render = [w = &writing](std::span<const listing::Child> entries, std::string& text) {
      WriteEntries(text, entries, w->t.drive.id, w->names, w->fmt);
    };
    // The text shows the drive's entries in the caller's time format.
    opts.render_key.reserve(t.user_id.size() + t.drive.id.size() + fmt.size() + 2);
    opts.render_key = t.user_id;
    opts.render_key += '\0';
    opts.render_key += t.drive.id;
    opts.render_key += '\0';
    opts.render_key += fmt;
    // A page written before shows the owners' names of then: used only while they stay.
    opts.render_state = names.Map();
  }
  opts.complete = [w = &writing](std::vector<listing::Child>& batch) {
    const Target& t = w->t;
    const TrashRoot& tr = w->tr;
    Names& names = w->names;
    for (auto& ch : batch) {
      if (auto who = names.ByUID(ch.info.uid)) ch.owner = who->full_name;
      if (!t.root.is_trash) continue;
      ch.delete_time = tr.found ? tr.deleted_at : ch.info.ctime;
      const auto& by = tr.found && tr.deleted_by ? tr.deleted_by : ch.info.attr_delete_by;
      if (by) {
        if (auto who = names.ByUIDText(*by)) ch.deleted_by = who->full_name;
      }
    }
  };
  auto page = listing::SelectChildren(c.Req.ctx, t.drive, t.root, t.path, opts);
  if (!page) {
    if (pellix::Is(page.error(), listing::kNotDirectory)) {
      return f_.AbortWithError(c, 400, "path is not a directory", &page.error());
    }
    return FailStatus(c, page.error(), "list drive files failed");
  }
  // The page's items as the access-list service names them, for its batched reads.
  std::vector<std::string> paths;
  if (acl_shown && !page->children.empty()) {
    paths.reserve(page->children.size());
    const std::string_view folder = ServicePath(t.path);
    for (const auto& ch : page->children) {
      paths.push_back(folder.empty() ? ch.info.name : pellix::path::Join({folder, ch.info.name}));
    }
  }
  // Which entries hide their size and times, learnt for the whole page at once.
  std::vector<bool> hidden;
  if (d_.acl_attrs_hidden && !paths.empty()) {
    auto got = d_.acl_attrs_hidden(c.Req.ctx, t, paths);
    if (!got) return f_.AbortWithInternalError(c, 500, "list children: acl state failed", &got.error());
    hidden = std::move(*got);
  }
  auto hidden_of = [&](std::size_t i) { return i < hidden.size() && hidden[i]; };
  // The page's ACL views, read in one batch and serialized once each.
  std::vector<std::optional<std::string>> acls;
  if (d_.acl_page && !paths.empty()) {
    auto views = d_.acl_page(c.Req.ctx, t, paths);
    if (!views) return f_.AbortWithInternalError(c, 500, "list children: read acl failed", &views.error());
    acls.resize(page->children.size());
    for (std::size_t i = 0; i < views->size() && i < acls.size(); ++i) {
      if (!(*views)[i]) continue;
      // Neighbours mostly inherit alike: an equal view keeps the text made before.
      if (i > 0 && acls[i - 1] && (*views)[i - 1] == (*views)[i]) {
        acls[i] = acls[i - 1];
        continue;
      }
      acls[i] = json::serialize(*(*views)[i]);
    }
  }
  auto acl_of = [&](std::size_t i) -> const std::string* {
    return i < acls.size() && acls[i] ? &*acls[i] : nullptr;
  };
  // The retention state of every entry, read for the whole page at once.
  std::vector<std::optional<std::string>> worms;
  if (worm_shown && !page->children.empty()) {
    std::vector<const FileInfo*> infos;
    infos.reserve(page->children.size());
    for (const auto& ch : page->children) infos.push_back(&ch.info);
    worms = WormTexts(c.Req.ctx, d_, t, infos);
  }
  auto worm_of = [&](std::size_t i) -> const std::string* { return i < worms.size() && worms[i] ? &*worms[i] : nullptr; };
  // The live-photo asset of every file of the page, serialized once each.
  std::vector<std::optional<std::string>> assets;
  if (media_shown) {
    assets.resize(page->children.size());
    for (std::size_t i = 0; i < page->children.size(); ++i) {
      const auto& ch = page->children[i];
      if (ch.info.is_dir) continue;
      if (auto a = d_.media_asset(t.drive, pellix::path::Join({listed_full, ch.info.name}))) assets[i] = json::serialize(*a);
    }
  }
  // Puts the entry's asset in front of the closing brace AppendEntry wrote.
  auto add_asset = [&](std::string& text, std::size_t i) {
    if (i >= assets.size() || !assets[i] || text.empty() || text.back() != '}') return;
    text.pop_back();
    text += R"(,"mediaAsset":)";
    text += *assets[i];
    text += '}';
  };
  // The answer is written as text: a page holds up to thousands of entries.
  KeptText answer;
  std::string& out = answer.text;
  out.reserve(64 + page->children.size() * 400);
  out += '{';
  // A rendered page's parts' texts belong in `out` at `parts_at`: they are sent from where
  // they lie, not joined into it.
  std::size_t parts_at = std::string::npos;
  if (!page->children.empty()) {
    out += R"("files":[)";
    const auto& children = page->children;
    const std::size_t parts = t.root.is_trash ? 1 : listing::PartsOf(children.size());
    auto join = [&](const std::vector<std::string>& texts) {
      for (const auto& text : texts) {
        if (text.empty()) continue;
        if (out.back() != '[') out += ',';
        out += text;
      }
    };
    if (page->rendered) {
      parts_at = out.size();
    } else if (parts > 1) {
      // A large page is written in parts on several threads. A part runs on a page
      // helper, which would only log a throw: the throw fails the answer instead.
      std::vector<std::string> texts(parts);
      std::vector<std::optional<pellix::Error>> failed(parts);
      listing::ForEachPart(children.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
        try {
          PartOwners owners(names);
          std::string& text = texts[part];
          text.reserve((end - begin) * 400);
          for (std::size_t i = begin; i < end; ++i) {
            if (i > begin) text += ',';
            AppendEntry(text, t.drive.id, children[i].info, names, fmt, nullptr, &owners, acl_of(i), hidden_of(i),
                        worm_of(i));
            add_asset(text, i);
          }
        } catch (const std::exception& e) {
          failed[part] = pellix::Error(pellix::Kind::kInternal, e.what());
        }
      });
      for (const auto& err : failed) {
        if (err) return f_.AbortWithInternalError(c, 500, "list drive files failed", &*err);
      }
      join(texts);
    } else {
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (out.back() != '[') out += ',';
        AppendEntry(out, t.drive.id, children[i].info, names, fmt, t.root.is_trash ? &tr : nullptr, nullptr, acl_of(i),
                    hidden_of(i), worm_of(i));
        add_asset(out, i);
      }
    }
    out += ']';
  }
  if (page->more && page->last) {
    auto token = listing::EncodeNextToken(
        listing::TokenAfter(*page->last, order,
                            static_cast<std::int32_t>(std::min<std::int64_t>(cursor->limit, INT32_MAX))));
    if (!token) return f_.AbortWithInternalError(c, 500, "encode next token failed", &token.error());
    out += R"(,"nextToken":)";
    AppendJSONString(out, *token);
  }
  out += '}';
  // A page whose text is all in `out` (every small listing) is written as it is.
  std::vector<std::string_view> pieces;
  if (parts_at != std::string::npos) {
    const std::string_view whole(out);
    pieces.reserve(2 * page->texts.size() + 2);
    pieces.push_back(whole.substr(0, parts_at));
    for (const auto& text : page->texts) {
      if (text.empty()) continue;  // a part whose entries all vanished
      if (pieces.size() > 1) pieces.push_back(",");
      pieces.push_back(text);
    }
    pieces.push_back(whole.substr(parts_at));
  }
  std::size_t length = pieces.empty() ? out.size() : 0;
  for (const auto& piece : pieces) length += piece.size();
  c.Resp.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Declared, so that a large page is sent straight from its texts, not copied into a
  // chunk.
  c.Resp.Header().Set("Content-Length", std::to_string(length));
  c.Resp.WriteHeader(200);
  const bool sent = static_cast<bool>(pieces.empty() ? c.Resp.Write(out) : c.Resp.WriteParts(pieces));
  listing::Recycle(std::move(*page));  // its entries and texts are in the answer now
  if (!sent || page->ahead.empty() || !folder || !d_.listing_statuses) return;
  // A walk's next pages are read in the background while the client reads this one, and
  // found kept (or waited for) when they are asked for. They are written as this page
  // was, by names of their own: this request's are gone by then.
  listing::Render later;
  if (opts.render) {
    later = [deps = std::weak_ptr<const Deps>(deps_), drive = t.drive.id, fmt](std::span<const listing::Child> entries,
                                                                                std::string& text) {
      auto d = deps.lock();
      if (!d) throw std::runtime_error("the file routes are gone");
      Names names(*d);
      WriteEntries(text, entries, drive, names, fmt);
    };
  }
  d_.listing_statuses->ReadAheadLater(std::make_shared<const drives::Folder>(std::move(*folder)), page->ahead,
                                      static_cast<std::size_t>(cursor->limit), std::move(later), opts.render_key,
                                      page->ticket);
}

}  // namespace handlers

}  // namespace tavix::api::files
