// Instant support: detectors of known hardware problems of the console. A detector that
// finds its problem records an issue row in `instant_support_issues` (keyed by the
// detector's issue key), the administrators get one e-mail, and the issue is listed until
// an administrator marks it submitted, which also stops its detector for good.
//
// The manager starts every eligible detector in the background, retrying a failed start
// after 30 s, doubling up to 30 min, on its clock; `Stop` ends the attempts and every
// detector and joins them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/model/tavos_user.h"
#include "pellix/required.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::instantsupport {

// The administrators' scope: users holding it are mailed.
inline constexpr std::string_view kAdminScope = "manage:controller:drive";

struct IssueRecord {
  std::string key;
  boost::json::value parameters;  // the detector's own document
  bool notified = false;
  bool submitted = false;
};

// What a listing shows of one issue.
struct IssueDTO {
  std::string key;
  boost::json::object parameters;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const IssueDTO& x);

// What detectors may do with their issue.
class Backend {
 public:
  virtual ~Backend() = default;
  // The row of the key, or nullopt when there is none.
  [[nodiscard]] virtual pellix::Result<std::optional<IssueRecord>> LoadIssue(const pellix::Context& ctx,
                                                                              const std::string& key) = 0;
  // Creates the row with these parameters, or replaces the parameters of the existing
  // one (leaving its notified and submitted marks).
  [[nodiscard]] virtual pellix::Status SaveParameters(const pellix::Context& ctx, const std::string& key,
                                                      const boost::json::value& parameters) = 0;
  // Mails the administrators once per issue; without recipients nothing is sent nor
  // marked, so a later call tries again.
  [[nodiscard]] virtual pellix::Status SendAdminEmailOnce(const pellix::Context& ctx, const std::string& key,
                                                          const std::string& message_type,
                                                          const std::map<std::string, std::string>& parameters) = 0;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The listing form of the detector's row; nullopt leaves the row out.
  [[nodiscard]] virtual pellix::Result<std::optional<IssueDTO>> Enrich(const pellix::Context& ctx,
                                                                       const IssueRecord& record) = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsEligible(const pellix::Context& ctx) = 0;
  virtual void Start() = 0;
  // Ends the detector's work and waits for it; safe without Start and more than once.
  virtual void Stop() = 0;
};

// The issue table.
class Store {
 public:
  explicit Store(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  [[nodiscard]] pellix::Result<std::optional<IssueRecord>> Get(const pellix::Context& ctx, const std::string& key) const;
  [[nodiscard]] pellix::Status SaveParameters(const pellix::Context& ctx, const std::string& key,
                                              const boost::json::value& parameters) const;
  [[nodiscard]] pellix::Status MarkNotified(const pellix::Context& ctx, const std::string& key) const;
  [[nodiscard]] pellix::Status MarkSubmitted(const pellix::Context& ctx, const std::string& key) const;
  // The rows not submitted yet.
  [[nodiscard]] pellix::Result<std::vector<IssueRecord>> ListActive(const pellix::Context& ctx) const;

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// Required: db, send_email, users (Check, when the manager is made).
struct ManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "instantSupport"; absent: nothing is logged
  std::shared_ptr<pellix::database::Service> db;  // the issues
  pellix::clock::Clock* clock = nullptr;  // the start retries' waits; the system clock when null
  // One mail of the template to single-sign-on ids.
  std::function<pellix::Status(const pellix::Context&, const std::vector<std::string>& recipients,
                               const std::string& message_type, const std::map<std::string, std::string>& vars)>
      send_email;
  // The console's users (the identity service's cached list).
  std::function<pellix::Result<std::vector<model::TavosUser>>()> users;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("instantsupport::ManagerOptions", {PX_MEMBER(db), PX_MEMBER(send_email), PX_MEMBER(users)});
  }
};

// The wait before start attempt n + 1 after n failed ones: 30 s doubling, at most 30 min.
[[nodiscard]] pellix::clock::Duration RetryDelay(int failed_attempts);

class Manager final : public Backend {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Before Start only.
  void Register(std::string key, std::shared_ptr<Detector> detector);

  void Start();
  void Stop();

  [[nodiscard]] pellix::Result<std::vector<IssueDTO>> ListIssues(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status MarkSubmitted(const pellix::Context& ctx, const std::string& key);

  pellix::Result<std::optional<IssueRecord>> LoadIssue(const pellix::Context& ctx, const std::string& key) override;
  pellix::Status SaveParameters(const pellix::Context& ctx, const std::string& key,
                                const boost::json::value& parameters) override;
  pellix::Status SendAdminEmailOnce(const pellix::Context& ctx, const std::string& key, const std::string& message_type,
                                    const std::map<std::string, std::string>& parameters) override;

 private:
  void StartDetector(const pellix::Context& ctx, const std::string& key, Detector& detector);
  pellix::Status TryStart(const pellix::Context& ctx, const std::string& key, Detector& detector);
  pellix::Result<std::vector<std::string>> AdminSSOIDs() const;

  ManagerOptions opt_;
  pellix::clock::Clock& clock_;
  Store store_;
  std::map<std::string, std::shared_ptr<Detector>> detectors_;
  std::mutex mu_;  // guards cancel_, tasks_ and stopped_
  std::optional<pellix::CancelFunc> cancel_;
  std::vector<std::jthread> tasks_;
  bool stopped_ = false;
};

}  // namespace tavix::instantsupport
