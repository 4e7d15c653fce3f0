#include "brevane/internal/email/email.h"

#include <boost/json/serialize.hpp>

namespace brevane::email {
namespace {

class EmailManager final : public Manager {
 public:
  EmailManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log) : tavcore_(tavcore), log_(std::move(log)) {}

  pellix::Status SendEmail(const pellix::Context& ctx, const std::string& template_name,
                           const boost::json::value& payload) override {
    log_->Debug("Send email({}) with payload: {}", template_name, boost::json::serialize(payload));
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
