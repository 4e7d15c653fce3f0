/*
 * Brings the simulator up and takes it down, and answers the control commands in between. Start
 * fills in the paths, loads the state, prepares each pool's folder, collects the commands, starts
 * the modules and opens the control socket last; Stop runs the other way round. The record
 * commands edit the state document through State::Update, and those for pools also mount or
 * release the loop images behind them. Handlers run on the control server's threads, so module
 * starts and stops are serialised by modules_mu_ and image work by images_mu_.
 */
#include "sim/core/host.h"

#include <algorithm>
#include <filesystem>

#include <boost/json/array.hpp>

#include "sim/core/image.h"

namespace tavsim::core {
namespace {

// How long a stop waits for each image pool's loop device to go.
constexpr std::chrono::milliseconds kStopReleaseWait{1000};

// The record kinds of the state that the control API edits, by command prefix.
struct RecordKind {
  // Doubles as the request key of the add command: "pool" gives pool.add, which reads its record
  // from "pool".
  std::string_view command;
  std::string_view section;
};
constexpr RecordKind kRecordKinds[] = {
    {"user", kUsers}, {"group", kGroups}, {"pool", kPools}, {"disk", kDisks}, {"expansion", kExpansions}};

// Indexing a missing key inserts null, which like any other non-array value is replaced by an
// empty array, so callers can append at once. The reference points into doc.
boost::json::array& SectionArray(boost::json::object& doc, std::string_view section) {
  auto& v = doc[section];
  if (!v.is_array()) v = boost::json::array();
  return v.as_array();
}

// Removes the records whose "id" is id; returns how many went.
std::size_t RemoveById(boost::json::array& records, const std::string& id) {
  // Kept records move to the front in their old order. Those that are not objects or have no "id"
  // are kept; for ids a, b, a and the id a, 2 go and b stays.
  auto end = std::remove_if(records.begin(), records.end(), [&](const boost::json::value& r) {
    return r.is_object() && r.as_object().contains("id") && r.as_object().at("id") == id.c_str();
  });
  auto n = static_cast<std::size_t>(records.end() - end);
  records.erase(end, records.end());
  return n;
}

}  // namespace

pellix::Result<Pool> PoolFromRecord(const boost::json::object& record, const std::string& sandbox_root) {
  PX_ASSIGN_OR_RETURN(std::string id, GetString(record, "id"));
  // The id becomes part of the default mount point and of the image file's name, so it is checked
  // before either path is built.
  if (!SafeSegment(id)) return pellix::Failf("pool id {:?} is not a folder name", id);
  PX_ASSIGN_OR_RETURN(std::string mount, GetString(record, "mountPoint", sandbox_root + "/volume/" + id));
  PX_ASSIGN_OR_RETURN(std::string fs, GetString(record, "fsType", "btrfs"));
  PX_ASSIGN_OR_RETURN(bool image, GetBool(record, "image", false));
  PX_ASSIGN_OR_RETURN(std::int64_t image_bytes, GetInt(record, "imageBytes", 0));
  if (image && fs != "btrfs" && fs != "zfs") return pellix::Failf("pool {}: a {} pool cannot be an image pool", id, fs);
  if (image_bytes < 0) return pellix::Failf("pool {}: imageBytes must not be negative", id);
  // The cleaned path is compared, with a slash after the root: for the root /run/sb,
  // /run/sb/volume/a passes, while /run/sb2/a differs at the eighth character and is refused. The
  // root itself is refused too, so a pool never covers the whole sandbox.
  std::string clean = CleanAbsolute(mount);
  if (mount.empty() || mount.front() != '/' || clean == sandbox_root ||
      clean.compare(0, sandbox_root.size() + 1, sandbox_root + "/") != 0) {
    return pellix::Failf("pool {} mount point {:?} must lie inside the sandbox {}", id, mount, sandbox_root);
  }
  return Pool{std::move(id), std::move(clean), std::move(fs), image, image_bytes};
}

// The discarding logger keeps log_ usable until Start opens the real one.
Host::Host() : log_(pellix::logger::Discard()) {}

// Also runs after an explicit Stop or a Start that failed halfway, so a module's Stop can be
// called twice, or without a Start before it.
Host::~Host() { Stop(); }

// Modules start in the order they are added and stop in reverse. Add them before AddOptions and
// Start, which go through the list once.
void Host::AddModule(std::unique_ptr<Module> module) { modules_.push_back(std::move(module)); }

void Host::AddOptions(CLI::App& app) {
  app.add_option("--dir", paths_.dir, "run folder; the defaults of the other paths lie in it");
  app.add_option("--state", paths_.state, "state file (default <dir>/state.json)");
  app.add_option("--sandbox", paths_.sandbox, "folder that holds every file the modules touch (default <dir>/sandbox)");
  app.add_option("--control", paths_.control, "control socket (default <dir>/control.sock)");
  app.add_option("--log", paths_.log, "log file (default <dir>/tavsim.log)");
  app.add_option("--log-level", paths_.log_level, "log level")->capture_default_str();
  for (auto& m : modules_) m->AddOptions(app);
}

// Before Start this uses the run folder as typed; afterwards it uses the root that Start stored.
std::string Host::SocketPath(std::string_view module) const { return fmt::format("{}/{}.sock", paths_.dir, module); }

pellix::Status Host::Start() {
  if (paths_.dir.empty()) return pellix::Failf("--dir is required");
  // The root replaces the typed folder before any default is derived from it, so a relative --dir
  // such as "run" is resolved against the working directory once. Other paths given explicitly
  // stay as typed.
  PX_ASSIGN_OR_RETURN(Tree dir, Tree::Open(std::filesystem::absolute(paths_.dir).string(), true));
  paths_.dir = dir.root();
  if (paths_.state.empty()) paths_.state = paths_.dir + "/state.json";
  if (paths_.sandbox.empty()) paths_.sandbox = paths_.dir + "/sandbox";
  if (paths_.control.empty()) paths_.control = paths_.dir + "/control.sock";
  if (paths_.log.empty()) paths_.log = paths_.dir + "/tavsim.log";
  log_ = pellix::logger::New(paths_.log_level, paths_.log, 100, 3, 0);

  PX_ASSIGN_OR_RETURN(state_, State::Load(paths_.state));
  PX_ASSIGN_OR_RETURN(Tree sandbox, Tree::Open(paths_.sandbox, true));
  sandbox_ = std::make_unique<Tree>(std::move(sandbox));
  // Image pools are mounted before any module starts, so a module does not open files in a folder
  // that a mount would then cover.
  PX_TRY(MakePoolFolders());

  // Every command is added before the control server exists, since its threads read commands_
  // through a reference.
  RegisterCoreCommands();
  for (auto& m : modules_) m->RegisterCommands(commands_);
  for (auto& m : modules_) {
    // Modules already started keep running when a later one fails; Stop or the destructor ends
    // them.
    if (auto st = m->Start(); !st) return pellix::Fail(pellix::Wrapf(st.error(), "start {}", m->Name()));
    log_->Info("module {} started", m->Name());
  }
  control_ = std::make_unique<ControlServer>(commands_, log_);
  return control_->Start(paths_.control);
}

void Host::Stop() {
  // Goes first because it joins the connection threads: after it no request can start a module or
  // mount a pool. The images go last, when the modules that may hold files open on them have
  // stopped.
  if (control_) control_->Stop();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->Stop();
  DetachImagePools();
}

std::string Host::ImagePath(std::string_view pool_id) const { return fmt::format("{}/images/{}.img", paths_.dir, pool_id); }

pellix::Status Host::PreparePool(const Pool& pool) {
  PX_TRY(sandbox_->MakeDirs(pool.mount_point));
  if (!pool.image) return pellix::Ok();
  std::error_code ec;
  std::filesystem::create_directories(paths_.dir + "/images", ec);
  if (ec) return pellix::Failf("create {}/images: {}", paths_.dir, ec.message());
  const std::string image = ImagePath(pool.id);
  // Held from the mount until the image is listed, so DetachImagePools cannot run between the two.
  // The mutex is not recursive: callers must not hold it.
  std::lock_guard lock(images_mu_);
  // The size counts only when the image file has to be made, and 0 then selects the default; an
  // existing file is mounted as it is.
  PX_TRY(AttachImage(image, pool.mount_point, pool.image_bytes));
  // Preparing a pool again remounts its image, which must still be listed only once.
  if (std::find(attached_.begin(), attached_.end(), image) == attached_.end()) attached_.push_back(image);
  log_->Info("pool {}: image {} mounted on {}", pool.id, image, pool.mount_point);
  return pellix::Ok();
}

void Host::DetachImagePools() {
  std::lock_guard lock(images_mu_);
  for (const auto& image : attached_) {
    // A stop waits only a moment for the loop device: one held by a copy of the pool's
    // mount in another program's mount namespace (a file server the run stopped just
    // now, a test's namespace) goes by itself when that copy does, and the stop has its
    // deadline to keep.
    if (auto st = DetachImage(image, kStopReleaseWait); !st) {
      log_->Error("detach {}: {}", image, st.error().message());
    } else {
      log_->Info("image {} detached", image);
    }
  }
  // Images whose detach failed are dropped from the list too, so a second Stop does not try them
  // again.
  attached_.clear();
}

pellix::Status Host::ReleasePoolImage(std::string_view pool_id, bool drop) {
  if (!SafeSegment(pool_id)) return pellix::Ok();
  const std::string image = ImagePath(pool_id);
  std::lock_guard lock(images_mu_);
  // The file, not the record, tells whether there is an image. This also works once the record is
  // gone, and for an image left by an earlier run.
  if (!std::filesystem::exists(image)) return pellix::Ok();
  // Must come before the removal: loop devices are looked up through the image file, and with the
  // file gone the lookup reports none, leaving the mount in place.
  PX_TRY(DetachImage(image));
  attached_.erase(std::remove(attached_.begin(), attached_.end(), image), attached_.end());
  std::error_code ec;
  if (drop) std::filesystem::remove(image, ec);
  if (ec) return pellix::Failf("remove {}: {}", image, ec.message());
  return pellix::Ok();
}

// A section that is not an array counts as no pools, but one bad record fails the whole call.
pellix::Result<std::vector<Pool>> Host::Pools() const {
  std::vector<Pool> pools;
  boost::json::value section = state_->Section(kPools);
  if (!section.is_array()) return pools;
  for (const auto& v : section.as_array()) {
    if (!v.is_object()) return pellix::Failf("a pool record is not an object");
    PX_ASSIGN_OR_RETURN(Pool pool, PoolFromRecord(v.as_object(), sandbox_->root()));
    pools.push_back(std::move(pool));
  }
  return pools;
}

pellix::Status Host::MakePoolFolders() {
  PX_ASSIGN_OR_RETURN(auto pools, Pools());
  // Stops at the first failure; images mounted by then are in attached_ and go with Stop.
  for (const auto& p : pools) PX_TRY(PreparePool(p));
  return pellix::Ok();
}

Module* Host::FindModule(std::string_view name) {
  for (auto& m : modules_) {
    if (m->Name() == name) return m.get();
  }
  return nullptr;
}

void Host::RegisterCoreCommands() {
  using boost::json::object;
  commands_.Add("ping", "answers {ok:true}", [](const object&) -> pellix::Result<object> { return object{}; });
  commands_.Add("help", "lists the commands", [this](const object&) -> pellix::Result<object> {
    return object{{"commands", commands_.List()}};
  });
  commands_.Add("state.get", "{section?}: the whole state or one section",
                [this](const object& req) -> pellix::Result<object> {
                  PX_ASSIGN_OR_RETURN(std::string section, GetString(req, "section", ""));
                  if (section.empty()) return object{{"state", state_->Snapshot()}};
                  return object{{"state", state_->Section(section)}};
                });
  commands_.Add("fact.set", "{key, value}: sets one console fact", [this](const object& req) -> pellix::Result<object> {
    PX_ASSIGN_OR_RETURN(std::string key, GetString(req, "key"));
    PX_ASSIGN_OR_RETURN(boost::json::value value, GetValue(req, "value"));
    PX_TRY(state_->SetEntry(kConsole, key, std::move(value)));
    return object{};
  });

  for (const auto& kind : kRecordKinds) {
    const std::string name(kind.command);
    const std::string section(kind.section);
    // Doubled braces print as single ones: for user the help text begins "{user: {id, ...}}".
    commands_.Add(name + ".add", fmt::format("{{{}: {{id, ...}}}}: adds or replaces a record of {}", name, section),
                  [this, name, section](const object& req) -> pellix::Result<object> {
                    PX_ASSIGN_OR_RETURN(object record, GetObject(req, name));
                    PX_ASSIGN_OR_RETURN(std::string id, GetString(record, "id"));
                    std::optional<Pool> pool;
                    if (section == kPools) {
                      // The record is checked before anything is unmounted, so a refused one
                      // leaves the old pool as it was.
                      PX_ASSIGN_OR_RETURN(pool, PoolFromRecord(record, sandbox_->root()));
                      // A replaced image pool gives up its mount first; a new image pool is
                      // mounted before its record is kept.
                      PX_TRY(ReleasePoolImage(id, !pool->image));
                      PX_TRY(PreparePool(*pool));
                    }
                    auto saved = state_->Update([&](object& doc) -> pellix::Status {
                      auto& records = SectionArray(doc, section);
                      // A replaced record moves to the end of the section.
                      RemoveById(records, id);
                      records.push_back(record);
                      return pellix::Ok();
                    });
                    // Without a saved record the new mount is given up, but the file is kept. The
                    // result is ignored so that the caller gets the save error.
                    if (!saved && pool && pool->image) (void)ReleasePoolImage(id, false);
                    PX_TRY(saved);
                    return object{};
                  });
    commands_.Add(name + ".update", fmt::format("{{id, fields: {{...}}}}: changes fields of a record of {}", section),
                  [this, section](const object& req) -> pellix::Result<object> {
                    PX_ASSIGN_OR_RETURN(std::string id, GetString(req, "id"));
                    PX_ASSIGN_OR_RETURN(object fields, GetObject(req, "fields"));
                    PX_TRY(state_->Update([&](object& doc) -> pellix::Status {
                      for (auto& r : SectionArray(doc, section)) {
                        if (!r.is_object() || r.as_object()["id"] != id.c_str()) continue;
                        // Fields not named keep their values, and a nested object is replaced
                        // whole, not merged. The id is fixed for every kind because records are
                        // found by it.
                        for (auto& [k, v] : fields) {
                          // A pool's folder and what backs it change only with pool.add.
                          if (k == "id" || (section == kPools && (k == "mountPoint" || k == "image" || k == "imageBytes"))) {
                            return pellix::Failf("field {:?} cannot be changed", std::string_view(k));
                          }
                          r.as_object()[k] = v;
                        }
                        return pellix::Ok();
                      }
                      return pellix::Failf("no record {} in {}", id, section);
                    }));
                    return object{};
                  });
    commands_.Add(name + ".remove", fmt::format("{{id}}: removes a record of {}", section),
                  [this, section](const object& req) -> pellix::Result<object> {
                    PX_ASSIGN_OR_RETURN(std::string id, GetString(req, "id"));
                    PX_TRY(state_->Update([&](object& doc) -> pellix::Status {
                      // An unknown id fails here, before any image is touched.
                      if (RemoveById(SectionArray(doc, section), id) == 0) return pellix::Failf("no record {} in {}", id, section);
                      return pellix::Ok();
                    }));
                    // A removed pool's disks are gone: its image goes with it.
                    if (section == kPools) PX_TRY(ReleasePoolImage(id, true));
                    return object{};
                  });
  }

  // Builds one handler for both commands; start is captured by value because the handler outlives
  // this function.
  auto module_command = [this](bool start) {
    return [this, start](const object& req) -> pellix::Result<object> {
      PX_ASSIGN_OR_RETURN(std::string name, GetString(req, "name"));
      // Held through the whole start or stop, as requests on two connections may name the same
      // module.
      std::lock_guard lock(modules_mu_);
      Module* m = FindModule(name);
      if (m == nullptr) return pellix::Failf("no module {}", name);
      if (!start) {
        m->Stop();
      } else {
        PX_TRY(m->Start());
      }
      log_->Info("module {} {}", name, start ? "started" : "stopped");
      return object{};
    };
  };
  commands_.Add("module.stop", "{name}: stops a module (its socket goes away)", module_command(false));
  commands_.Add("module.start", "{name}: starts a stopped module again", module_command(true));
}

}  // namespace tavsim::core
