// The simulator's frame: the state, the sandbox, the control API and the modules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/App.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "sim/core/commands.h"
#include "sim/core/control.h"
#include "sim/core/module.h"
#include "sim/core/state.h"
#include "sim/core/tree.h"

namespace tavsim::core {

// Where the simulator keeps its files. Empty entries default to files in dir.
struct Paths {
  std::string dir;      // the run folder
  std::string state;    // <dir>/state.json
  std::string sandbox;  // <dir>/sandbox: every file the modules touch lies below it
  std::string control;  // <dir>/control.sock
  std::string log;      // <dir>/tavsim.log
  std::string log_level = "info";
};

// One storage pool of the state, with the folder that stands for its mount point.
struct Pool {
  std::string id;
  std::string mount_point;
  std::string fs_type;  // "btrfs" or "zfs"
  // "image": true makes the folder a loop-mounted Btrfs image of the run folder
  // (<dir>/images/<id>.img, "imageBytes" long when it is made). A zpool can be one too:
  // its datasets are then subvolumes, and a dataset's quota the file system's limit.
  bool image = false;
  std::int64_t image_bytes = 0;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Adds a module; its options join the command line.
  void AddModule(std::unique_ptr<Module> module);
  // Adds the frame's options and every module's.
  void AddOptions(CLI::App& app);

  // Loads the state, opens the sandbox, makes the pools' folders, and starts the
  // control API and every module.
  [[nodiscard]] pellix::Status Start();
  void Stop();

  State& state() { return *state_; }
  const Tree& sandbox() const { return *sandbox_; }
  const pellix::logger::LoggerPtr& log() const { return log_; }
  const Paths& paths() const { return paths_; }
  Commands& commands() { return commands_; }
  // The default socket of a module: <dir>/<name>.sock.
  std::string SocketPath(std::string_view module) const;
  // The pools of the state, each with its folder in the sandbox.
  [[nodiscard]] pellix::Result<std::vector<Pool>> Pools() const;
  // The image file of an image pool: <dir>/images/<id>.img.
  std::string ImagePath(std::string_view pool_id) const;

 private:
  void RegisterCoreCommands();
  [[nodiscard]] pellix::Status MakePoolFolders();
  // Makes the pool's folder and, for an image pool, mounts its image there.
  [[nodiscard]] pellix::Status PreparePool(const Pool& pool);
  void DetachImagePools();
  // Unmounts the image of a pool (when it has one) and, when drop is set, deletes it.
  [[nodiscard]] pellix::Status ReleasePoolImage(std::string_view pool_id, bool drop);
  Module* FindModule(std::string_view name);

  Paths paths_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Tree> sandbox_;
  pellix::logger::LoggerPtr log_;
  Commands commands_;
  std::unique_ptr<ControlServer> control_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::mutex modules_mu_;  // serialises module.start and module.stop
  std::mutex images_mu_;   // serialises mounting and unmounting the image pools
  std::vector<std::string> attached_;  // images mounted by this run; guarded by images_mu_
};

// The mount-point folder of a pool record: its "mountPoint", or <sandbox>/volume/<id>.
[[nodiscard]] pellix::Result<Pool> PoolFromRecord(const boost::json::object& record, const std::string& sandbox_root);

}  // namespace tavsim::core
