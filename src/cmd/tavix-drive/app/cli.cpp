/*
 * Hands the argument list to CLI11 and, only after a complete parse, runs the two callbacks in
 * turn; either parser exception returns before them.
 */
#include "cmd/tavix-drive/app/cli.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace tavix::cmd {

int Execute(int argc, const char* const* argv, const std::function<void(const std::string&)>& init,
            const std::function<void()>& action) {
  CLI::App app("", "tavix-drive");
  std::string config_path = kDefaultConfigPath;
  std::vector<std::string> positionals;
  app.add_option("-c,--config", config_path, "Config file")->capture_default_str();
  app.add_option("args", positionals)->group("");  // accepted and ignored
  try {
    // CallForHelp derives from ParseError, so its handler has to stand first, or --help would take
    // the error path and print the usage on standard error too.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    (void)app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    std::cerr << app.help();
    return 0;
  }
  init(config_path.empty() ? kDefaultConfigPath : config_path);
  action();
  return 0;
}

}  // namespace tavix::cmd
