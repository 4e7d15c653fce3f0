// Helpers the handlers share.
#include "internal/api/m365backup/internal.h"

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/legacy.h"
#include "pkg/tvorm/codec.h"
#include "settings_m365TaskEncryption.pb.h"

namespace tavix::api::m365backup {

namespace pb = ::tavix::drive::sysevent;
namespace svc = ::tavix::m365backup::service;

std::optional<std::string> QueryValue(const tree::Context& c, std::string_view name) {
  auto params = boost::urls::parse_query(c.Req.raw_query);
  if (!params) return std::nullopt;
  for (const auto& p : *params) {
    if (p.key.decode() == name) return p.value.decode();
  }
  return std::nullopt;
}

std::optional<boost::json::value> JSONBody(tree::Context& c) { return tree::ReadJSONBody(c, kMaxBodyBytes); }

std::optional<boost::json::value> OptionalJSONBody(tree::Context& c) {
  auto text = c.Req.ReadAll(kMaxBodyBytes);
  if (!text) return std::nullopt;
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return boost::json::value(nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string TimeText(::tavix::m365backup::Time t) {
  return brevane::util::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

std::optional<::tavix::m365backup::Time> ParseTime(std::string_view text) {
  auto t = brevane::util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::microseconds>(*t);
}

namespace {

systemevent::ConsoleUser Actor(const Performer& user) {
  auto id = tvorm::ParseUuid(user.id);
  return systemevent::ConsoleUser(id ? *id : model::Uuid{}, user.name);
}

template <typename M>
std::unique_ptr<const sysevent::Message> OneTask(const Performer& user, const svc::TaskMigrationResult& t) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.name);
  m->mutable_data()->set_task(t.task_name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id);
  m->mutable_panel_data()->mutable_task()->set_id(t.task_id);
  return m;
}

template <typename M>
std::unique_ptr<const sysevent::Message> SeveralTasks(const Performer& user, const std::vector<svc::TaskMigrationResult>& ts) {
  std::vector<std::string> names;
  for (const auto& t : ts) names.push_back(t.task_name);
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.name);
  m->mutable_data()->set_tasks(systemevent::FormatStringList(names));
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id);
  return m;
}

}  // namespace

void SendBatchEncryptionEvent(const Deps& deps, const std::vector<svc::TaskMigrationResult>& succeeded,
                              const std::vector<svc::TaskMigrationResult>& failed, bool encrypt, const Performer& user) {
  if (!deps.event_center) return;
  const auto actor = Actor(user);
  if (!succeeded.empty()) {
    std::vector<systemevent::M365TaskInfo> tasks;
    for (const auto& t : succeeded) tasks.push_back({t.task_id, t.task_name});
    const bool one = succeeded.size() == 1;
    std::string type;
    std::unique_ptr<const sysevent::Message> m;
    if (encrypt) {
      type = one ? "m365TaskEncrypted" : "m365TaskEncryptedMultiple";
      m = one ? OneTask<pb::M365TaskEncryptedV1>(user, succeeded[0]) : SeveralTasks<pb::M365TaskEncryptedMultipleV1>(user, succeeded);
    } else {
      type = one ? "m365TaskDecrypted" : "m365TaskDecryptedMultiple";
      m = one ? OneTask<pb::M365TaskDecryptedV1>(user, succeeded[0]) : SeveralTasks<pb::M365TaskDecryptedMultipleV1>(user, succeeded);
    }
    deps.event_center(systemevent::GenM365TaskEncryptionSysEvent(type, tasks, actor), std::move(m));
    deps.log->Info("sent batch encryption {} event for {} M365 tasks", encrypt ? "encrypt" : "decrypt", succeeded.size());
  }
  for (const auto& t : failed) {
    const std::string type = encrypt ? "m365TaskEncryptionFailedOtherReason" : "m365TaskDecryptionFailedOtherReason";
    auto m = encrypt ? OneTask<pb::M365TaskEncryptionOtherReasonV1>(user, t) : OneTask<pb::M365TaskDecryptionOtherReasonV1>(user, t);
    deps.event_center(systemevent::GenM365TaskEncryptionOtherErrorSysEvent(type, t.task_id, t.task_name, actor), std::move(m));
    deps.log->Warn("sent batch encryption failure event for M365 task {} ({}): {}", t.task_id, t.task_name,
                   t.error ? t.error->message() : std::string("unknown error"));
  }
}

}  // namespace tavix::api::m365backup
