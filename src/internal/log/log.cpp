#include "internal/log/log.h"

#include <filesystem>

#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>

namespace tavix::log {

using pellix::logger::Level;

Option WithFieldMap(std::map<std::string, std::string> field_map) {
  return [field_map = std::move(field_map)](Config& c) { c.field_map = field_map; };
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (ns > 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

StructuredLogger::StructuredLogger(Config config, std::shared_ptr<pellix::logger::Writer> out, std::string topic)
    : config_(std::move(config)),
      level_(pellix::logger::ParseLevel(config_.level)),
      out_(std::move(out)),
      topic_(std::move(topic)) {}

bool StructuredLogger::Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

void StructuredLogger::Log(Level level, const pellix::Context* ctx, std::string_view message,
                           const boost::json::object& fields) const {
  if (!Enabled(level)) return;
  auto key = [&](const std::string& k) {
    auto it = config_.field_map.find(k);
    return it == config_.field_map.end() ? k : it->second;
  };
  const std::string time_key = key("time"), msg_key = key("msg"), level_key = key("level");
  // Keys in alphabetical order; a field that clashes with a standard key is kept as "fields.<name>".
  std::map<std::string, boost::json::value> line;
  for (const auto& [k, v] : fields) {
    std::string name(k);
    if (name == time_key || name == msg_key || name == level_key) name = "fields." + name;
    line[name] = v;
  }
  if (!line.contains("topic")) line["topic"] = topic_;
  if (ctx && !line.contains("requestID")) {
    if (const auto* id = ctx->Value(kRequestIDKey)) line["requestID"] = *id;
  }
  line[time_key] = RFC3339Nano(pellix::logger::Now());
  line[level_key] = std::string(pellix::logger::PrintedName(level));
  if (!message.empty()) line[msg_key] = std::string(message);
  boost::json::object o;
  for (auto& [k, v] : line) o[k] = std::move(v);
  (void)out_->Write(boost::json::serialize(o) + "\n");
}

namespace {

class Factory final : public LoggerFactory {
 public:
  explicit Factory(Settings s) : s_(std::move(s)) {}

  std::shared_ptr<StructuredLogger> Logger(const std::string& topic, const std::vector<Option>& options) override {
    std::lock_guard lock(mu_);
    if (auto it = loggers_.find(topic); it != loggers_.end()) return it->second;
    Config c{s_.level, (std::filesystem::path(s_.folder) / (topic + ".log")).string(), s_.max_size, s_.max_backups,
             s_.max_age, {}};
    for (const auto& o : options) o(c);
    auto file = pellix::logger::GenWriter({c.file_path, c.max_size > 0 ? c.max_size : 100, c.max_backups, c.max_age});
    std::shared_ptr<pellix::logger::Writer> out = file;
    if (c.level == "debug" || c.level == "trace") out = pellix::logger::Tee({pellix::logger::StdoutWriter(), file});
    auto logger = std::make_shared<StructuredLogger>(std::move(c), std::move(out), topic);
    loggers_[topic] = logger;
    return logger;
  }

 private:
  Settings s_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StructuredLogger>> loggers_;
};

}  // namespace

std::shared_ptr<LoggerFactory> NewStructuredLogger(Settings settings) { return std::make_shared<Factory>(std::move(settings)); }

}  // namespace tavix::log
