// The answers of the legacy trash rows (a trash and its entries), as the file model renders
// them (model::Trash::ToBrief), on the keys every item carries (internal/api/item_answers.h):
// the API document's schemas are made from these records, and a test holds the rendered
// answers to them. The trash rows' "path" answer is written from its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/api/item_answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::trashroutes {

namespace router = pellix::http::router;

// An entry of a trash.
struct LegacyTrashEntryAnswer : tavix::api::EntryAnswer {
  std::string deletedAt;
  std::string deletedFrom;
  tavix::api::ItemOwnerAnswer deletedBy;
  static router::BodyRules Rules() {
    auto r = tavix::api::EntryAnswer::Rules();
    r.about.insert(r.about.end(), {{"deletedAt", "when it was deleted (RFC 3339)"},
                                   {"deletedFrom", "the in-drive folder it was deleted from"},
                                   {"deletedBy", "who deleted it, where known"}});
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(LegacyTrashEntryAnswer, (tavix::api::EntryAnswer), (deletedAt, deletedFrom, deletedBy))

// A trash's folder (or an entry of it) and its entries.
struct LegacyTrashAnswer : LegacyTrashEntryAnswer {
  std::int64_t numDirs = 0;
  std::int64_t numFiles = 0;
  std::vector<LegacyTrashEntryAnswer> items;
};
BOOST_DESCRIBE_STRUCT(LegacyTrashAnswer, (LegacyTrashEntryAnswer), (numDirs, numFiles, items))

// Where an item went: into the trash, or back out of it.
struct LegacyPathAnswer {
  std::string path;
  static router::BodyRules Rules() { return {.about = {{"path", "the item's web path now"}}}; }
};
BOOST_DESCRIBE_STRUCT(LegacyPathAnswer, (), (path))

}  // namespace tavix::api::trashroutes
