// Retention policy values of a backup task: how many newest versions and how many days
// of versions stay, and an optional grandfather-father-son selection of one version per
// recent day, week, month and year. Their JSON form and their rules.
#pragma once

#include <optional>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"

namespace tavix::m365backup {

struct GFSPolicy {
  int days = 0;    // "days": newest version of each of the last so many calendar days
  int weeks = 0;   // "weeks": weeks begin on Sunday
  int months = 0;  // "months"
  int years = 0;   // "years"

  [[nodiscard]] bool IsZero() const { return days == 0 && weeks == 0 && months == 0 && years == 0; }
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const GFSPolicy&) const = default;
};

struct RetentionPolicy {
  int keep_count = 0;            // "keep_count": newest versions kept (0 is applied as 1)
  int keep_days = 0;             // "keep_days": versions of the last so many 24-hour periods; 0: no day rule
  std::optional<GFSPolicy> gfs;  // "gfs", left out when absent

  [[nodiscard]] bool IsZero() const { return keep_count == 0 && keep_days == 0 && (!gfs || gfs->IsZero()); }
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const RetentionPolicy&) const = default;
};

// An absent policy is zero and valid.
[[nodiscard]] inline bool IsZero(const std::optional<RetentionPolicy>& p) { return !p || p->IsZero(); }
[[nodiscard]] inline bool IsZero(const std::optional<GFSPolicy>& p) { return !p || p->IsZero(); }
[[nodiscard]] inline pellix::Status Validate(const std::optional<RetentionPolicy>& p) {
  return p ? p->Validate() : pellix::Ok();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const GFSPolicy& g);
GFSPolicy tag_invoke(const boost::json::value_to_tag<GFSPolicy>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RetentionPolicy& p);
RetentionPolicy tag_invoke(const boost::json::value_to_tag<RetentionPolicy>&, const boost::json::value& v);

}  // namespace tavix::m365backup
