// Pools whose folder is a real Btrfs file system: an image file of the run folder,
// formatted with mkfs.btrfs and loop-mounted on the pool's folder, so that subvolumes,
// read-only snapshots and immutable flags behave as on a console. Needs root, a loop
// device and Btrfs in the kernel; every program runs from an argv list, never a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavsim::core {

// The size of an image made without one given: sparse, so it costs what is written.
inline constexpr std::int64_t kDefaultImageBytes = 512LL << 20;

// Why image pools cannot be made here ("" when they can): not root, no loop device,
// no Btrfs in the kernel, or no mkfs.btrfs.
std::string ImagePoolsUnavailable();

// The loop devices whose backing file is image (as losetup -j lists them).
[[nodiscard]] pellix::Result<std::vector<std::string>> LoopDevicesOf(const std::string& image);
// The mount points of device, from /proc/self/mountinfo.
[[nodiscard]] pellix::Result<std::vector<std::string>> MountPointsOf(const std::string& device);
// The same from a mountinfo text: each line "id parent major:minor root mount-point
// options [optional...] - type source super-options" whose source is device gives its
// mount point, with the \ooo escapes undone; lines of another form are passed over. The
// innermost (longest) points come first, so nested mounts go before the ones they lie on.
[[nodiscard]] std::vector<std::string> MountPointsIn(std::string_view mountinfo, const std::string& device);

// How long a clearing waits for the image's loop devices to go once they were freed.
inline constexpr std::chrono::milliseconds kReleaseWait{5000};

// Unmounts whatever a run that ended without detaching left of image: every mount of
// its loop devices, then the devices themselves, and waits up to `wait` for the kernel to
// let the devices go (one still held by a mount's copy in another mount namespace goes
// when that copy does, however long that takes).
[[nodiscard]] pellix::Status ClearStaleImage(const std::string& image, std::chrono::milliseconds wait = kReleaseWait);
// Makes image (bytes long, formatted) when it is missing and mounts it on mount_point,
// after clearing what an earlier run left of it. An existing image keeps its content.
[[nodiscard]] pellix::Status AttachImage(const std::string& image, const std::string& mount_point, std::int64_t bytes);
// Unmounts image from mount_point and frees its loop device; harmless when not mounted.
// Waits as ClearStaleImage does.
[[nodiscard]] pellix::Status DetachImage(const std::string& image, std::chrono::milliseconds wait = kReleaseWait);

}  // namespace tavsim::core
