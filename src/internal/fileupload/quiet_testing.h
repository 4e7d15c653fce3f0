// Stand-ins for the collaborators of a store or an uploader that a test does not look at:
// the checksum the daemon verifies with, and hooks that do nothing (an upload is done once
// it is in place, its status is kept where nobody reads it).
#pragma once

#include <memory>
#include <utility>

#include "internal/fileupload/checksum.h"
#include "internal/fileupload/status.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"

namespace tavix::fileupload {

// The options with the daemon's checksum where none is given.
inline StoreOptions QuietStore(StoreOptions o) {
  if (!o.checksum) o.checksum = CalculateCRC32;
  return o;
}

// The options with a do-nothing hook for each one left out.
inline UploaderOptions QuietUploader(UploaderOptions o) {
  if (!o.on_complete) o.on_complete = [](const pellix::Context&, const FileInfo&) { return pellix::Ok(); };
  if (!o.on_failure) o.on_failure = [](const pellix::Context&, const FileInfo&, const pellix::Error&) {};
  if (!o.statuses) o.statuses = std::make_shared<StatusStore>();
  if (!o.after_complete) o.after_complete = [](const pellix::Context&, const FileInfo&) {};
  return o;
}

}  // namespace tavix::fileupload
