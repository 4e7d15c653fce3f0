#include "brevane/internal/email/email.h"


namespace brevane::email {
namespace {

class EmailManager final : public Manager {
 public:
  EmailManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log) : tavcore_(tavcore), log_(std::move(log)) {}

  pellix::Status SendEmail(const pellix::Context& ctx, const std::string& template_name,
                           const boost::json::value& payload) override {
    // E-mails carry sign-in links with their tokens: the payload stays out of the log.
    log_->Debug("Send email({})", template_name);
    return tavcore_.SendEmail(ctx, template_name, payload);
  }

 private:
  tavcore::TavCore& tavcore_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<EmailManager>(tavcore, std::move(log));
}

}  // namespace brevane::email
