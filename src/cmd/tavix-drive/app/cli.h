// The daemon's command line: one option, --config / -c, with the path of the
// configuration file.
#pragma once

#include <functional>
#include <string>

namespace tavix::cmd {

inline constexpr const char* kDefaultConfigPath = "./configs/config.json";

// Parses the arguments. On --help it prints the usage; on a parse error it prints
// the error and the usage; in both cases nothing else runs. Otherwise it calls
// `init` with the configuration path (the default when none or an empty one is
// given), then `action`. Positional arguments are ignored. Always returns 0: the
// daemon's exit status does not tell command-line errors apart.
int Execute(int argc, const char* const* argv, const std::function<void(const std::string& config_path)>& init,
            const std::function<void()>& action);

}  // namespace tavix::cmd
