// The archive steps the unused-drive routes share: a background build of a drive's tree
// owned by the manager who asked, and the download and removal of built archives.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/api/bodydecode.h"
#include "internal/api/storage/requests.h"
#include "internal/api/failures.h"
#include "internal/api/storage/common.h"
#include "internal/archive/download.h"
#include "internal/archive/manager.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pellix/restclient/restclient.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::storage::internal {

namespace json = boost::json;
namespace fio = pellix::fileio;

namespace {

// Create, Check and Remove are all given this string as the owner, so a build is looked up under
// the same spelling it was made with.
std::string Owner(const model::Uuid& caller) { return "user:" + tvorm::ToString(caller); }

// Where a built archive is fetched: the request's path (its query left out) with the
// archive's id and name.
std::string Location(std::string base, const archive::ArchivePath& p) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes were dropped, so a base of "/d/archives/" and one of "/d/archives" both give
  // "/d/archives/<id>/<name>". Id and name are escaped one at a time, which keeps the slash
  // between them the only separator added here.
  return base + "/" + pellix::restclient::EscapeSegment(p.id) + "/" + pellix::restclient::EscapeSegment(p.name);
}

// Null means the 500 has been answered already, so the callers just return. Two things can be
// absent: the holder the store points at, or the manager inside it.
archive::Manager* Store(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store) {
  archive::Manager* m = store.manager ? store.manager->get() : nullptr;
  if (m == nullptr) {
    log.Error("no archive store");
    c.JSON(500, nullptr);
  }
  return m;
}

// Turns the route's "archivePath" text into an id and a name. Text of the wrong shape ends in 403
// here, whereas a well-formed path the manager does not know gets its 404 later, from Check or
// Remove.
std::optional<archive::ArchivePath> Named(Context& c, const pellix::logger::Logger& log) {
  const std::string text = c.Req.vars["archivePath"];
  auto p = archive::VerifyArchivePath(text);
  if (!p) {
    log.Warn("failed to verify archive path {}: {}", text, p.error());
    c.Forbidden();
    return std::nullopt;
  }
  return *p;
}

}  // namespace

// Checks the caller, then "asyncId", then the body, and answers the first failure itself; after
// nullopt nothing more may be written.
std::optional<ArchiveRequest> ReadArchiveRequest(Context& c) {
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  ArchiveRequest out{.caller = *caller};
  // Only the first "asyncId" counts. A query that does not parse leaves the id empty, just as an
  // absent parameter does.
  if (auto params = boost::urls::parse_query(c.Req.raw_query)) {
    for (const auto& p : *params) {
      if (p.key == "asyncId") {
        out.async_id = p.value.decode();
        break;
      }
    }
  }
  if (!out.async_id.empty()) {
    auto parsed = tvorm::ParseUuid(out.async_id);
    if (!parsed) {
      c.BadRequest(pellix::Errorf("invalid async ID"));
      return std::nullopt;
    }
    // Written back from the parsed value, so that spellings of one UUID that parse alike give the
    // build one id.
    out.async_id = tvorm::ToString(*parsed);
  }
  auto body = c.ReadJSON();
  // An Algo that is no text counts as missing.
  DriveArchiveReq req;
  if (body && body->is_object() && !bodies::Bind(*body, req)) req.Algo.clear();
  // A body that is JSON but no object skipped Bind and left Algo empty, so it is told "Algo is
  // required"; only a body that failed to read reports its own error.
  if (!body || pellix::http::router::IsBlank(req.Algo)) {
    c.BadRequest(body ? pellix::Errorf("Algo is required") : body.error());
    return std::nullopt;
  }
  out.algo = req.Algo;
  return out;
}

void CreateDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller,
                        const std::string& root, const std::string& name, const std::vector<std::string>& files,
                        const std::map<std::string, std::string>& names, const std::string& algo,
                        const std::string& async_id) {
  auto* m = Store(c, log, store);
  if (m == nullptr) return;
  // ReadArchiveRequest saw only that the text is not blank; whether it names a format is decided
  // here.
  auto format = archive::ParseFormat(algo);
  if (!format) {
    log.Error("create drive archive, parse algorithm err: {}", format.error());
    return c.JSON(500, nullptr);
  }
  // The selection is planned against this descriptor and the same one is then moved into the
  // build, so both work on one directory even if the path is renamed in between.
  auto fd = fio::OpenRoot(root);
  if (!fd) {
    log.Error("open drive {} for archive: {}", root, fd.error());
    return c.JSON(pellix::Is(fd.error(), pellix::kNotFound) ? 404 : 500, nullptr);
  }
  auto plan = archive::PlanSelection(fd->get(), "/", files);
  if (!plan.refused.empty()) log.Warn("{}", archive::RefusalText(plan.refused, files.size(), root));
  // Refused entries stop nothing while one is left: of three asked for with one refused, two are
  // archived. With none left the answer is 403.
  if (plan.selected.empty()) return c.JSON(403, nullptr);
  std::string base = name;
  // Without a name the last part of the root is used: "/pool/ann/" is cut to "/pool/ann" and gives
  // "ann".
  if (base.empty()) {
    std::string_view b = root;
    while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
    base = std::string(b.substr(b.rfind('/') + 1));
  }
  archive::Build b;
  b.owner = Owner(caller);
  b.id = async_id;
  // The count is 0 when no entries were asked for, although the plan then holds a selection too;
  // otherwise it is the number that passed the plan, not the number asked for.
  b.name = archive::FileName(base, archive::Extension(*format), files.empty() ? 0 : plan.selected.size(),
                             std::chrono::system_clock::now());
  b.format = *format;
  b.root = std::move(*fd);
  // The names given are relative to the drive's root, as the entries inside the archive.
  b.selection.common_dir = names.empty() ? plan.common : std::string("/");
  b.selection.selected = plan.selected;
  b.selection.custom_names = names;
  b.source = root;
  // The callbacks belong to the build and can run after this request has been answered, so they
  // capture copies of the user, the path and the notifier, never the context.
  const std::string user = tvorm::ToString(caller);
  const std::string url = c.Req.raw_path;
  if (auto notify = store.notify) {
    b.on_progress = [notify, user](const archive::Progress& p, const std::string& id) {
      notify("ARCHIVE_CREATE_PROGRESS", user,
             json::object{{"id", id}, {"eta", p.eta_seconds}, {"speed", p.speed}, {"progress", p.percent}});
    };
    b.on_complete = [notify, user, url](const archive::ArchivePath& p, const std::optional<pellix::Error>& err,
                                        const std::string& id) {
      json::object data{{"id", id}, {"location", Location(url, p)}};
      if (err) data["errorCode"] = "E_INTERNAL";
      notify(err ? "ARCHIVE_CREATE_FAILED" : "ARCHIVE_CREATED", user, std::move(data));
    };
  }
  auto made = m->Create(std::move(b));
  if (!made) {
    log.Error("failed to create drive archive: {}", made.error());
    // The tests run on without an else, so a later match replaces an earlier one: an error that
    // carries both "busy" and ENOSPC is answered 507.
    int status = 500;
    if (pellix::Is(made.error(), archive::kArchiveExists)) status = 409;
    if (pellix::Is(made.error(), archive::kArchiveBusy)) status = 503;
    if (HasSystemError(made.error(), ENOSPC)) status = 507;
    return c.JSON(status, nullptr);
  }
  c.Resp.Header().Set("Location", Location(url, *made));
  c.JSON(202, nullptr);
}

void DownloadDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller) {
  auto p = Named(c, log);
  if (!p) return;
  auto* m = Store(c, log, store);
  if (m == nullptr) return;
  // The state is asked for before the file is touched: an unfinished build answers 202 and a
  // failed one 500, so only an archive in neither state is opened.
  auto state = m->Check(Owner(caller), *p);
  if (!state) return c.JSON(404, nullptr);
  if (state->state == archive::State::kBuilding) return c.JSON(202, nullptr);
  if (state->state == archive::State::kFailed) return c.JSON(500, nullptr);
  const std::string full = m->FullPath(*p);
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. Type, size and time are then
  // read from the open descriptor, so they describe the very file that is served.
  fio::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log.Info("failed to download archive: {}: {}", full, std::strerror(errno));
    return c.JSON(404, nullptr);
  }
  c.Resp.Header().Set("Content-Disposition",
                      "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(p->name));
  c.Resp.Header().Set("Cache-Control", "private");
  // The seconds and nanoseconds are added first and then cast to the clock's own tick, which may
  // be coarser: 5 s and 250000000 ns make 5.25 s.
  const auto modtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  pellix::http::ServeContent(c.Resp, c.Req, p->name, modtime, fd.get(), static_cast<std::uint64_t>(st.st_size));
}

void DeleteDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller) {
  auto p = Named(c, log);
  if (!p) return;
  auto* m = Store(c, log, store);
  if (m == nullptr) return;
  if (auto st = m->Remove(Owner(caller), *p); !st) {
    // An archive the manager calls unavailable is an ordinary 404 and is not logged; other
    // failures are logged and answered 500.
    if (pellix::Is(st.error(), archive::kArchiveUnavailable)) return c.JSON(404, nullptr);
    log.Error("failed to delete archive {}: {}", p->Key(), st.error());
    return c.JSON(500, nullptr);
  }
  c.JSON(200, nullptr);
}

}  // namespace tavix::api::storage::internal
