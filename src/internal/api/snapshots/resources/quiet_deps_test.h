// The required collaborators of the snapshot-resource routes that a test does not look
// at, each a stand-in that does nothing: nothing is locked, no user is known by name or
// id, every pool reads as usable, nothing is told and no deletion is pending. Members the
// test set stay as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/api/snapshots/resources/resources.h"
#include "internal/fileactivity/service.h"
#include "internal/snapshot/deletion/deletion.h"
#include "pellix/logger/logger.h"

namespace tavix::api::snapshots::resources::resourcestest {

// `activity` records what the restorations report; the test owns and stops it.
inline void QuietCollaborators(Deps& d, const std::shared_ptr<fileactivity::Service>& activity) {
  if (!d.unlock) d.unlock = [](const pellix::Context&, const drivepath::PathHelper&) { return pellix::Status(pellix::Ok()); };
  if (!d.full_names) d.full_names = []() -> pellix::Result<model::NameMap> { return model::NameMap{}; };
  if (!d.on_found_pool) d.on_found_pool = [](const pellix::Context&, const drives::Drive&) { return false; };
  if (!d.pool_status) d.pool_status = [](const std::string&) -> pellix::Result<std::string> { return std::string("ready"); };
  if (!d.name_of_uid) {
    d.name_of_uid = [](uid_t) -> pellix::Result<std::string> {
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no such user"));
    };
  }
  if (!d.uid_of_name) {
    d.uid_of_name = [](const std::string&) -> pellix::Result<std::string> {
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no such user"));
    };
  }
  if (!d.acl_plan) d.acl_plan = [](const pellix::Context&, const drives::Drive&, const fileops::Outcome&) {};
  if (!d.resource_created) d.resource_created = [](const std::string&) {};
  if (!d.resource_updated) d.resource_updated = [](const std::string&) {};
  if (!d.activity) d.activity = activity->NewClient(fileactivity::SOURCE_WEB);
  if (!d.pending_deletions) {
    d.pending_deletions = []() -> pellix::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  }
  if (!d.deletions) {
    d.deletions = snapshot::deletion::NewDeletionManager(
        snapshot::deletion::NewDatabaseSource(d.db, d.drives, drives::NoGroups(), nullptr), nullptr, pellix::logger::Discard());
  }
}

}  // namespace tavix::api::snapshots::resources::resourcestest
