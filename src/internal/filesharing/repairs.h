// The two repairs of the link tables run once after set-up: the tokens of links that
// the one-link-per-item migration took out are revoked and their holding tables emptied,
// and links left without an existing creator are given to the console owner.
#pragma once

#include <memory>
#include <string>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::filesharing {

// Empties the holding tables in one transaction, then revokes their tokens in row order
// at the console directly; refusals are logged together (without the tokens) and not
// kept. A failed transaction leaves the rows for the next start.
void SingleLinkPerFileMigration(const pellix::Context& ctx, const pellix::logger::LoggerPtr& log,
                                pellix::database::Service& db, brevane::sharedtoken::Manager& tokens);

// Gives every link whose creator is null or no longer a user to `owner_id`.
void OrphanedCreatorMigration(const pellix::Context& ctx, const pellix::logger::LoggerPtr& log,
                              pellix::database::Service& db, const std::string& owner_id);

}  // namespace tavix::filesharing
