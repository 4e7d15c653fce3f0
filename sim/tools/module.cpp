#include "sim/tools/module.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

namespace tavsim::tools {

namespace fs = std::filesystem;

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("tools.info", "the folder of the stand-in tools", [this](const boost::json::object&) -> pellix::Result<boost::json::object> {
    return boost::json::object{{"folder", Folder()}};
  });
}

pellix::Status Module::Start() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return pellix::Failf("cannot find the simulator's program: {}", ec.message());
  fs::path programs = self.parent_path() / "sim-tools";
  fs::path folder = Folder();
  fs::create_directories(folder, ec);
  if (ec) return pellix::Failf("create {}: {}", folder.string(), ec.message());
  for (const auto& entry : fs::directory_iterator(programs, ec)) {
    if (!entry.is_regular_file()) continue;
    fs::path link = folder / entry.path().filename();
    fs::remove(link, ec);
    fs::create_symlink(entry.path(), link, ec);
    if (ec) return pellix::Failf("link {}: {}", link.string(), ec.message());
  }
  if (ec) return pellix::Failf("list {}: {}", programs.string(), ec.message());
  host_.log()->Info("stand-in tools in {}", folder.string());
  return pellix::Ok();
}

}  // namespace tavsim::tools
