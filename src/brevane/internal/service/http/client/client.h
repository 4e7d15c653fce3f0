// The framework's client for outside HTTP services: the REST client with the
// application's name and version as User-Agent, the owner's topic logger, and a URL
// builder with query options.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pellix/logger/logger.h"
#include "pellix/restclient/restclient.h"

namespace brevane::service::http::client {

struct KeyValue {
  std::string key;
  std::string value;
};

struct UrlOpts {
  std::optional<std::vector<KeyValue>> query_strings;
};
using UrlOption = std::function<void(UrlOpts&)>;
// The query of the URL; replaces pairs set before.
UrlOption WithQueryStrings(std::vector<KeyValue> pairs);

class HttpClient {
 public:
  // `options` are the REST client's settings (time-out 30 s unless set); the User-Agent
  // is "<name>/<version>" unless a request sets its own.
  HttpClient(pellix::logger::LoggerPtr logger, const std::string& name, const std::string& version,
             pellix::restclient::Options options = {});

  pellix::restclient::Client& Client() { return *client_; }
  const pellix::logger::LoggerPtr& logger() const { return logger_; }
  [[nodiscard]] pellix::Result<pellix::restclient::Response> Do(const pellix::Context& ctx,
                                                                pellix::restclient::Request req) const {
    return client_->Do(ctx, std::move(req));
  }

  // "scheme://host:port/path?query": the port is always written; the path is escaped;
  // the query is form-encoded with keys sorted and each key's values in list order.
  std::string URL(const std::string& scheme, const std::string& host, const std::string& port, const std::string& path,
                  const std::vector<UrlOption>& options = {}) const;

 private:
  pellix::logger::LoggerPtr logger_;
  std::unique_ptr<pellix::restclient::Client> client_;
};

}  // namespace brevane::service::http::client
