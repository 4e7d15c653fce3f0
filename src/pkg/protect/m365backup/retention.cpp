/*
 * Checks the limits of retention policies and converts them to and from JSON. Each Validate
 * returns the first rule broken, and a RetentionPolicy also checks its GFSPolicy when it has one.
 * The tag_invoke overloads are the hooks Boost.JSON finds by argument-dependent lookup; reading
 * does not call Validate, so whoever decodes a policy has to do it.
 */
#include "pkg/protect/m365backup/retention.h"

#include <boost/json/value.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::m365backup {

pellix::Status GFSPolicy::Validate() const {
  if (days < 0 || days > 365) return pellix::Failf("days must be between 0 and 365");
  if (weeks < 0 || weeks > 52) return pellix::Failf("weeks must be between 0 and 52");
  if (months < 0 || months > 120) return pellix::Failf("months must be between 0 and 120 (10 years)");
  if (years < 0 || years > 50) return pellix::Failf("years must be between 0 and 50");
  // The checks above leave no negative value, so IsZero here means that no period is positive.
  if (IsZero()) return pellix::Failf("at least one GFS retention period must be greater than 0");
  return pellix::Ok();
}

pellix::Status RetentionPolicy::Validate() const {
  if (keep_count < 0) return pellix::Failf("keep_count must be >= 0");
  if (keep_days < 0 || keep_days > 3650) return pellix::Failf("keep_days must be between 0 and 3650 (10 years)");
  // A gfs that is present but all zero is refused, although RetentionPolicy::IsZero takes it for
  // none; an absent one passes.
  if (gfs) {
    if (auto st = gfs->Validate(); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid gfs policy"));
  }
  return pellix::Ok();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const GFSPolicy& g) {
  brevane::jsonwire::Writer(v).Always("days", g.days).Always("weeks", g.weeks).Always("months", g.months).Always(
      "years", g.years);
}
GFSPolicy tag_invoke(const boost::json::value_to_tag<GFSPolicy>&, const boost::json::value& v) {
  GFSPolicy g;
  brevane::jsonwire::Reader(v).Get("days", g.days).Get("weeks", g.weeks).Get("months", g.months).Get("years", g.years);
  return g;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RetentionPolicy& p) {
  // Zeros are written too, but an absent gfs leaves no key: keep_count 3 alone gives
  // {"keep_count":3,"keep_days":0}.
  brevane::jsonwire::Writer(v).Always("keep_count", p.keep_count).Always("keep_days", p.keep_days).OmitEmpty("gfs",
                                                                                                           p.gfs);
}
RetentionPolicy tag_invoke(const boost::json::value_to_tag<RetentionPolicy>&, const boost::json::value& v) {
  RetentionPolicy p;
  brevane::jsonwire::Reader(v).Get("keep_count", p.keep_count).Get("keep_days", p.keep_days).Get("gfs", p.gfs);
  return p;
}

}  // namespace tavix::m365backup
