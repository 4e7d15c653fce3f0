// Names and folders of remote backup tasks: the task's own remote name, file-name-safe
// texts, the console-name placeholder of destination folders and the final folder a
// task writes into.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/basic.h"

namespace tavix::remotebackup {

// The last element of a destination folder that stands for the console's name.
inline constexpr std::string_view kConsoleNamePlaceholder = "Tavix Drive_{consoleName}";
inline constexpr std::string_view kConsoleFolderPrefix = "Tavix Drive_";

// "task-" and the task id: the name of the task's own remote configuration.
[[nodiscard]] std::string TaskRemoteName(const model::Uuid& task_id);
// The name of a task's own configuration ("task-" and a UUID), as opposed to temporary
// and unknown names.
[[nodiscard]] bool IsStaticRemoteName(std::string_view name);

// The text without runes that are not graphic (and without invalid bytes), with
// ! " * / : < > ? \ | each replaced by "_".
[[nodiscard]] std::string SafeFilename(std::string_view text);

// The folder with a trailing placeholder element replaced by "Tavix Drive_" and the
// console name; any other folder unchanged.
[[nodiscard]] std::string ResolveDestinationDir(std::string_view dir, std::string_view console_name);
// The console name an object-store destination carries after its bucket ("" when none).
[[nodiscard]] std::string ParseS3ConsoleNameFromDstDir(std::string_view dir);
// The folder a task of that type and name writes into below its destination folder.
[[nodiscard]] std::string GenFinalDestinationDir(std::string_view remote_type, std::string_view task_name, std::string_view dir,
                                                 std::string_view console_name);
// The first element of a path (one leading "/" dropped).
[[nodiscard]] std::string FirstPathSegment(std::string_view path);

}  // namespace tavix::remotebackup
