// The activity events of the iSCSI service: which changes report what, in which form,
// with which parameters.
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/iscsi/helpers.h"
#include "internal/iscsi/platform.h"
#include "internal/model/user.h"

namespace tavix::iscsi {
namespace {

namespace json = boost::json;

// Accepts every event and does nothing, so code that holds a reporter can call it without first
// testing whether reporting is wanted.
class NoEventReporter final : public EventReporter {
 public:
  void LunCreated(const UserRef&, const LUN&, std::int64_t, const std::vector<ISCSITarget>&) override {}
  void LunRemoved(const UserRef&, const LUN&) override {}
  void LunUpdated(const UserRef&, const LUN&, const LUN&) override {}
  void LunMappedToHostGroup(const UserRef&, const LUN&, const HostGroup&) override {}
  void LunUnmappedFromHostGroup(const UserRef&, const LUN&, const HostGroup&) override {}
  void HostGroupCreated(const UserRef&, const HostGroup&) override {}
  void HostGroupDeleted(const UserRef&, const HostGroup&) override {}
  void HostGroupEnabled(const UserRef&, const HostGroup&) override {}
  void HostGroupDisabled(const UserRef&, const HostGroup&) override {}
};

// A null user gives empty texts here and in UserName, so an event without a known user is still
// sent, with an empty id and an empty name.
std::string UserId(const UserRef& u) { return u ? detail::Text(u->id) : std::string(); }
std::string UserName(const UserRef& u) { return u ? u->full_name : std::string(); }

// Texts with no object behind them, such as a size or a pool label, are passed with an empty id.
model::SysEventDataParam Param(std::string id, std::string text) {
  return model::SysEventDataParam{.value = {.id = std::move(id), .text = std::move(text)}};
}
model::SysEventDataParam Admin(const UserRef& u) { return Param(UserId(u), UserName(u)); }
model::SysEventDataParam LunParam(const LUN& l) { return Param(detail::Text(l.id), l.name); }
model::SysEventDataParam GroupParam(const HostGroup& h) { return Param(detail::Text(h.id), h.name); }

// The panel form refers to objects by id alone, nested one level deep, while the data form carries
// their names.
json::object Ref(std::string id) { return json::object{{"id", std::move(id)}}; }

// Turns each change into an ActivityEvent and hands it to the sink through Send(). An event always
// has the catalogue form (message, data, panel_data); the legacy form is set just for those
// changes that have a legacy type.
class ActivityReporter final : public EventReporter {
 public:
  ActivityReporter(pellix::logger::LoggerPtr log, ActivitySink sink, HostGroupReader read_group)
      : log_(std::move(log)), sink_(std::move(sink)), read_group_(std::move(read_group)) {}

  void LunCreated(const UserRef& user, const LUN& lun, std::int64_t pool_number,
                  const std::vector<ISCSITarget>& host_groups) override {
    const std::string pool = fmt::format("Storage Pool {}", pool_number);
    const std::string size = FormatLunSize(lun.quota_gb);
    Send({.legacy = model::SysEvent{.type = "iscsiLunCreated",
                                    .data = {{"admin", Admin(user)},
                                             {"lun", LunParam(lun)},
                                             {"storagePool", Param("", pool)},
                                             {"lunSize", Param("", size)}}},
          .message = "LunCreatedV1",
          .data = {{"user", UserName(user)}, {"lun", lun.name}, {"storagePool", pool}, {"lunSize", size}},
          .panel_data = {{"performedBy", Ref(UserId(user))}, {"lun", Ref(detail::Text(lun.id))}}});
    // The mappings follow the creation event, one per group. Id and name are the two fields
    // LunMappedToHostGroup reads, so a HostGroup holding no more than these is enough and no group
    // has to be fetched.
    for (const auto& t : host_groups) {
      HostGroup hg;
      hg.id = t.id;
      hg.name = t.name;
      LunMappedToHostGroup(user, lun, hg);
    }
  }

  void LunRemoved(const UserRef& user, const LUN& lun) override {
    Send({.legacy = model::SysEvent{.type = "iscsiLunRemoved", .data = {{"admin", Admin(user)}, {"lun", LunParam(lun)}}},
          .message = "LunRemovedV1",
          .data = {{"user", UserName(user)}, {"lun", lun.name}},
          .panel_data = {{"performedBy", Ref(UserId(user))}, {"lun", Ref(detail::Text(lun.id))}}});
  }

  // Compares the size and the host group lists; any other difference, such as a new name or
  // compression level, sends nothing. The size event comes first, then the added groups, then the
  // removed ones.
  void LunUpdated(const UserRef& user, const LUN& before, const LUN& after) override {
    if (before.quota_gb != after.quota_gb) {
      const std::string size = FormatLunSize(after.quota_gb);
      Send({.legacy = model::SysEvent{.type = "iscsiLunSizeChanged",
                                      .data = {{"admin", Admin(user)}, {"lun", LunParam(after)}, {"lunSize", Param("", size)}}},
            .message = "LunSizeChangedV1",
            .data = {{"user", UserName(user)}, {"lun", after.name}, {"lunSize", size}},
            .panel_data = {{"performedBy", Ref(UserId(user))}, {"lun", Ref(detail::Text(after.id))}}});
    }
    // The sets serve the lookups, while the loops walk the vectors so that events follow the order
    // of the lists. With groups A and B before and B and C after, C is reported as mapped and A as
    // unmapped.
    const std::set<Uuid> had(before.host_group_ids.begin(), before.host_group_ids.end());
    const std::set<Uuid> has(after.host_group_ids.begin(), after.host_group_ids.end());
    for (const auto& id : after.host_group_ids) {
      if (had.contains(id)) continue;
      // A group that cannot be read costs its own event and no other; the loop goes on with the
      // next id.
      if (auto hg = ReadGroup(id)) LunMappedToHostGroup(user, after, *hg);
    }
    for (const auto& id : before.host_group_ids) {
      if (has.contains(id)) continue;
      // The LUN is passed as it is after the change, so an unmapping reported together with a
      // rename carries the new name.
      if (auto hg = ReadGroup(id)) LunUnmappedFromHostGroup(user, after, *hg);
    }
  }

  void LunMappedToHostGroup(const UserRef& user, const LUN& lun, const HostGroup& hg) override {
    // No legacy form is set here, unlike in the unmapping event, so the sink gets the catalogue
    // form alone.
    Send({.message = "LunMappedToHostGroupV1",
          .data = {{"lun", lun.name}, {"hostGroup", hg.name}, {"user", UserName(user)}},
          .panel_data = {{"performedBy", Ref(UserId(user))}, {"hostGroup", Ref(detail::Text(hg.id))}}});
  }

  void LunUnmappedFromHostGroup(const UserRef& user, const LUN& lun, const HostGroup& hg) override {
    Send({.legacy = model::SysEvent{.type = "iscsiLunUnmappedFromHostGroup",
                                    .data = {{"admin", Admin(user)}, {"lun", LunParam(lun)}, {"hostGroup", GroupParam(hg)}}},
          .message = "LunUnmappedFromHostGroupV1",
          .data = {{"lun", lun.name}, {"hostGroup", hg.name}, {"user", UserName(user)}},
          .panel_data = {{"performedBy", Ref(UserId(user))}, {"hostGroup", Ref(detail::Text(hg.id))}}});
  }

  void HostGroupCreated(const UserRef& user, const HostGroup& hg) override { Group(user, hg, "iscsiHostGroupCreated", "HostGroupCreatedV1"); }
  void HostGroupDeleted(const UserRef& user, const HostGroup& hg) override { Group(user, hg, "iscsiHostGroupDeleted", "HostGroupDeletedV1"); }
  // The empty type tells Group() to leave the legacy form out.
  void HostGroupEnabled(const UserRef& user, const HostGroup& hg) override { Group(user, hg, "", "HostGroupEnabledV1"); }
  void HostGroupDisabled(const UserRef& user, const HostGroup& hg) override {
    Group(user, hg, "iscsiHostGroupDisabled", "HostGroupDisabledV1");
  }

 private:
  // A host group event; `legacy_type` empty: the catalogue form only.
  void Group(const UserRef& user, const HostGroup& hg, std::string legacy_type, std::string message) {
    ActivityEvent e{.message = std::move(message),
                    .data = {{"user", UserName(user)}, {"hostGroup", hg.name}},
                    .panel_data = {{"performedBy", Ref(UserId(user))}, {"hostGroup", Ref(detail::Text(hg.id))}}};
    if (!legacy_type.empty()) {
      e.legacy = model::SysEvent{.type = std::move(legacy_type), .data = {{"admin", Admin(user)}, {"hostGroup", GroupParam(hg)}}};
    }
    Send(std::move(e));
  }

  // Gives the group for an event, or nothing when no reader was supplied or the read fails. A
  // failure is logged as a warning and not passed on, since the change being reported has already
  // been made.
  std::optional<HostGroup> ReadGroup(const Uuid& id) {
    if (!read_group_) return std::nullopt;
    // LunUpdated receives no context, so the read gets one of its own, limited to 30 seconds to
    // keep a stuck read from holding up the reporter for good.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    auto hg = read_group_(ctx, id);
    // Cancelled before the result is looked at, so that the failing and the successful way out
    // both release the timeout.
    cancel();
    if (!hg) {
      log_->Warn("failed to get host group {} for event: {}", detail::Text(id), hg.error());
      return std::nullopt;
    }
    return std::move(*hg);
  }

  // The one way to the sink. Without a sink the event is dropped; an exception derived from
  // std::exception is logged here, so that failed reporting does not reach the caller as a failed
  // change.
  void Send(ActivityEvent e) {
    if (!sink_) return;
    try {
      sink_(std::move(e));
    } catch (const std::exception& ex) {
      log_->Error("report iSCSI event: {}", ex.what());
    }
  }

  pellix::logger::LoggerPtr log_;
  ActivitySink sink_;
  HostGroupReader read_group_;
};

}  // namespace

std::shared_ptr<EventReporter> NoEvents() { return std::make_shared<NoEventReporter>(); }

std::shared_ptr<EventReporter> NewActivityReporter(pellix::logger::LoggerPtr log, ActivitySink sink,
                                                   HostGroupReader read_group) {
  // A null logger is replaced by a discarding one because the reporter uses log_ without testing
  // it. An empty sink or reader may stay empty: Send() and ReadGroup() test for that.
  return std::make_shared<ActivityReporter>(log ? std::move(log) : pellix::logger::Discard(), std::move(sink),
                                            std::move(read_group));
}

// Sizes below 1000 GB stay in GB; larger ones are divided by 1000 and rounded to two decimals, so
// 2048 becomes 2.05 TB.
std::string FormatLunSize(std::int64_t gb) {
  if (gb < 1000) return fmt::format("{} GB", gb);
  std::string number = fmt::format("{:.2f}", static_cast<double>(gb) / 1000.0);
  // Drops the decimals when both are zero: 10000 gives 10.00 and then 10 TB. 1500 keeps both and
  // reads 1.50 TB. The test sees the rounded text, so 1999 becomes 2.00 and reads 2 TB.
  if (number.ends_with(".00")) number.resize(number.size() - 3);
  return fmt::format("{} TB", number);
}

}  // namespace tavix::iscsi
