// Tenant applications: registering the backup application from an administrator's
// token (a new application with a certificate, or a client secret on an existing one for
// the workaround tenants), removing applications and whole tenants, the cached Graph
// client of each tenant, and the triggers of the tenants' user synchronisation.
#include <chrono>

#include "pkg/protect/m365backup/appreg/appreg.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_internal.h"
#include "pkg/protect/msgraph/auth.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::service {

namespace {

msgraph::Client NewGraphClient(std::shared_ptr<msgraph::AuthProvider> provider, const pellix::logger::LoggerPtr& log) {
  auto client = msgraph::NewClient(msgraph::DefaultEndpoints());
  client.SetAuthProvider(std::move(provider)).SetLogger(log).WithDefaultRetryPolicy();
  return client;
}

msgraph::Client BearerClient(std::string_view token, const pellix::logger::LoggerPtr& log) {
  return NewGraphClient(msgraph::NewBearerTokenAuthProvider(std::string(token)), log);
}

// Now plus 100 calendar years, to the second (29 February becomes the 28th).
Time HundredYearsFromNow() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years(100);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / std::chrono::last;
  return std::chrono::sys_days(ymd) + (now - day);
}

ServiceAuthStatus AllSucceeded() {
  return ServiceAuthStatus{{{"onedrive", "succeeded"}, {"exchange", "succeeded"}}};
}

}  // namespace

pellix::Result<msgraph::Client> SyncService::GetGraphClient(const pellix::Context&, std::string_view tenant_id) {
  PX_ASSIGN_OR_RETURN(auto ref, svc_.GetGraphClient(tenant_id));
  return *ref.client;
}

namespace {

// 8-4-4-4-12 lower-case hexadecimal digits.
bool IsCanonicalGUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

pellix::Result<M365Application> Service::StoreApplication(M365Application app, const Credential& credential) {
  if (auto st = app.SetCredential(credential); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "set credentials"));
  }
  if (auto st = store_->CreateApplication(app); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create application"));
  }
  if (auto stored = store_->GetTenantApplication(app.tenant_id); stored) return std::move(*stored);
  return app;
}

pellix::Result<M365Application> Service::CreateApplicationWithOAuth(const pellix::Context& ctx,
                                                                   std::string_view access_token) {
  auto claims = msgraph::ExtractTokenClaims(access_token);
  if (!claims) return pellix::Fail(pellix::Wrap(std::move(claims).error(), "extract tenant ID from token"));
  // The tenant id becomes a stored key and a part of request paths: only the canonical
  // lower-case GUID form the identity service issues is taken.
  if (!IsCanonicalGUID(claims->tid)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "missing tenant ID"));
  const std::string tid = claims->tid;
  auto client = BearerClient(access_token, logger_);
  auto org = client.GetOrganization(tid).Exec(ctx);
  if (!org) return pellix::Fail(pellix::Wrap(std::move(org).error(), "get organization failed"));

  M365Application record;
  record.tenant_id = tid;
  record.tenant_name = org->item.data.display_name;
  record.service_auth_status = AllSucceeded();

  if (auto it = impl_->workaround_tenants.find(tid); it != impl_->workaround_tenants.end()) {
    logger_->Info("detected workaround tenant {}, using existing application {}", tid, it->second);
    auto app = client.GetApplication(ctx, it->second);
    if (!app) return pellix::Fail(pellix::Wrap(std::move(app).error(), "get application failed"));
    msgraph::PasswordCredential ask;
    ask.display_name = fmt::format("Tavix Drive Backup Secret ({})", claims->name);
    ask.end_date_time = HundredYearsFromNow();
    auto secret = client.AddPassword(ctx, app->id, ask);
    if (!secret) return pellix::Fail(pellix::Wrap(std::move(secret).error(), "add password to workaround application"));
    ClientSecretCredential credential(ClientSecretData{
        .secret = secret->secret_text, .secret_key_id = secret->key_id, .expires_at = std::chrono::time_point_cast<Time::duration>(*ask.end_date_time)});
    record.application_id = app->app_id;
    record.application_object_id = app->id;
    PX_ASSIGN_OR_RETURN(auto stored, StoreApplication(std::move(record), credential));
    (void)impl_->sync_manager->Trigger(tid);  // runs on by itself
    return stored;
  }

  appreg::ApplicationManager apps(client, logger_);
  auto created = apps.CreateBackupApplication(ctx);
  if (!created) return pellix::Fail(pellix::Wrap(std::move(created).error(), "create backup application"));
  record.application_id = created->application.app_id;
  record.application_object_id = created->application.id;
  PX_ASSIGN_OR_RETURN(auto stored, StoreApplication(std::move(record), created->credential));
  impl_->graph_clients.Remove(tid);
  logger_->Info("successfully created M365 application for tenant {} (app: {})", tid, stored.application_id);
  (void)impl_->sync_manager->Trigger(tid);  // runs on by itself
  return stored;
}

pellix::Result<M365Application> Service::CreateApplicationWithDeviceCode(const pellix::Context& ctx,
                                                                         std::string_view client_id,
                                                                         DeviceCodeCallback on_code) {
  logger_->Info("creating M365 application with device code flow");
  auto flow = msgraph::StartDeviceCodeFlow(
      ctx, client_id, {"Application.ReadWrite.All", "AppRoleAssignment.ReadWrite.All", "offline_access"});
  if (!flow) return pellix::Fail(pellix::Wrap(std::move(flow).error(), "start device code flow"));
  if (on_code) on_code(flow->verification_uri, flow->user_code);
  auto token = msgraph::PollForToken(ctx, client_id, flow->device_code, flow->interval);
  if (!token) return pellix::Fail(pellix::Wrap(std::move(token).error(), "poll for token"));
  auto app = CreateApplicationWithOAuth(ctx, *token);
  if (!app) return pellix::Fail(pellix::Wrap(std::move(app).error(), "create application with token"));
  logger_->Info("successfully created M365 application via device code flow: {}", app->application_id);
  return app;
}

pellix::Result<std::vector<M365Application>> Service::ListApplications() { return store_->ListApplications(); }

pellix::Status Service::DeleteApplication(const pellix::Context& ctx, std::string_view application_id,
                                          std::string_view access_token) {
  auto record = store_->GetApplicationByID(application_id);
  if (!record) return pellix::Fail(pellix::Wrap(std::move(record).error(), "get application"));
  if (!*record) return pellix::Fail(pellix::Wrap(pellix::Error(tvorm::kRecordNotFound), "get application"));
  const auto& app = **record;
  if (!app.application_object_id.empty()) {
    logger_->Info("deleting Azure AD application: {}", app.application_object_id);
    appreg::ApplicationManager apps(BearerClient(access_token, logger_), logger_);
    if (auto st = apps.DeleteApplication(ctx, app.application_object_id); !st) {
      logger_->Error("failed to delete Azure AD application {}: {}", app.application_object_id, st.error());
    } else {
      logger_->Info("successfully deleted Azure AD application: {}", app.application_object_id);
    }
  }
  if (auto st = store_->DeleteApplication(application_id); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "delete application"));
  }
  logger_->Info("successfully deleted M365 application for tenant: {}", app.tenant_id);
  return pellix::Ok();
}

pellix::Status Service::DeleteTenant(std::string_view tenant_id) {
  auto tasks = store_->ListTasks({WithLocalDeleted()});
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "list tasks"));
  for (const auto& task : *tasks) {
    if (task.tenant_id != tenant_id) continue;
    const auto id = tvorm::ToString(task.id);
    if (auto outcome = DeleteTaskWithOutcome(id, true); !outcome.status) {
      return pellix::Fail(pellix::Wrapf(std::move(outcome.status).error(), "delete task {}", id));
    }
  }
  if (auto st = store_->DeleteTenantRecords(tenant_id); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "delete tenant records"));
  }
  logger_->Info("deleted M365 tenant {}", tenant_id);
  return pellix::Ok();
}

pellix::Result<GraphClientRef> Service::GetGraphClient(std::string_view tenant_id) {
  const std::string key(tenant_id);
  if (auto hit = impl_->graph_clients.Get(key)) return hit->value;
  auto app = store_->GetTenantApplication(tenant_id);
  if (!app) return pellix::Fail(pellix::Wrap(std::move(app).error(), "get application failed"));
  auto spec = app->CreateAuthProvider();
  if (!spec) return pellix::Fail(pellix::Wrap(std::move(spec).error(), "create auth provider failed"));
  std::shared_ptr<msgraph::AuthProvider> provider;
  if (spec->kind == kCredentialCertificate) {
    auto cert = msgraph::NewClientCertificateAuthProvider(spec->tenant_id, spec->client_id, spec->private_key,
                                                          spec->certificate_der);
    if (!cert) return pellix::Fail(pellix::Wrap(std::move(cert).error(), "create auth provider failed"));
    provider = std::move(*cert);
  } else {
    provider = msgraph::NewClientSecretAuthProvider(spec->tenant_id, spec->client_id, spec->secret);
  }
  GraphClientRef ref{std::make_shared<msgraph::Client>(NewGraphClient(std::move(provider), logger_)),
                     app->application_id};
  impl_->graph_clients.Put(key, ref);
  return ref;
}

void Service::ForgetGraphClient(std::string_view tenant_id) { impl_->graph_clients.Remove(std::string(tenant_id)); }

void Service::TriggerAllUserSyncs() {
  auto apps = store_->ListApplications();
  if (!apps) {
    logger_->Error("trigger all user syncs failed: list applications failed: {}", apps.error());
    return;
  }
  for (const auto& app : *apps) (void)impl_->sync_manager->Trigger(app.tenant_id);  // not waited for
}

pellix::Status Service::SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id) {
  return impl_->sync_manager->SyncTenantUsers(ctx, tenant_id);
}

}  // namespace tavix::m365backup::service
