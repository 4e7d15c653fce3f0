// Names a shared drive cannot take because the file servers keep them for their own
// sections: a share of that name would be read by the SMB server as its global, home or
// printer settings (or the IPC share), and by the rsync server as its global section.
#pragma once

#include <string_view>

namespace tavix::shareddrive {

// The reserved section names, compared without case.
inline constexpr std::string_view kReservedShareNames[] = {"global", "homes", "printers", "print$", "ipc$"};

// Whether the name, without regard to case or surrounding blanks, is one of them.
[[nodiscard]] bool IsReservedShareName(std::string_view name);

}  // namespace tavix::shareddrive
