// Answers of the file batch rows, as the handlers write them (the API document's schemas
// are made from these records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::filebatch {

// A folder's size, measured inside the request.
struct FolderSizeAnswer {
  std::int64_t size = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"size", "bytes the folder and everything beneath it take on disk"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FolderSizeAnswer, (), (size))

// How many of a batch's items there were, and how many failed (a 207 answer: some did).
struct BatchCountsAnswer {
  std::int64_t totalCnt = 0;
  std::int64_t failedCnt = 0;
};
BOOST_DESCRIBE_STRUCT(BatchCountsAnswer, (), (totalCnt, failedCnt))

// A drive and a path in it.
struct TaskEndpointAnswer {
  std::string driveId;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(TaskEndpointAnswer, (), (driveId, path))

// One file task of a background batch, as batchjobs::FileTask's JSON form writes it.
struct FileTaskAnswer {
  std::string taskId;
  std::string asyncId;
  std::string action;
  std::string uiAction;
  bool override = false;
  bool rename = false;
  TaskEndpointAnswer from;
  std::optional<TaskEndpointAnswer> to;
  bool isDir = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"asyncId", "the batch's id, as its caller gave it"},
                      {"action", "what the task does: \"copy\", \"move\", \"delete\" …"},
                      {"uiAction", "the action as the caller's interface named it"},
                      {"to", "where the task copies or moves to; absent for a deletion"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileTaskAnswer, (), (taskId, asyncId, action, uiAction, override, rename, from, to, isDir))

// The caller's batch tasks in progress.
struct FileTasksAnswer {
  std::vector<FileTaskAnswer> data;
};
BOOST_DESCRIBE_STRUCT(FileTasksAnswer, (), (data))

// A copy of a drive's contents under way.
struct ContentCopyAnswer {
  std::string asyncId;
  std::string driveId;
  std::int64_t processedCnt = 0;
  std::int64_t totalCnt = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"driveId", "the drive copied to"},
                      {"processedCnt", "top-level entries done so far"},
                      {"totalCnt", "top-level entries of the source drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ContentCopyAnswer, (), (asyncId, driveId, processedCnt, totalCnt))

struct ContentCopiesAnswer {
  std::vector<ContentCopyAnswer> data;
};
BOOST_DESCRIBE_STRUCT(ContentCopiesAnswer, (), (data))

// Where the items copied out of a snapshot go: a new folder of the destination drive.
struct SnapshotCopyAnswer {
  std::string dstDriveId;
  std::string wrapperPath;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"wrapperPath", "the folder made for the copies, in the destination drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotCopyAnswer, (), (dstDriveId, wrapperPath))

}  // namespace tavix::api::filebatch
