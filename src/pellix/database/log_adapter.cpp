/*
 * Writes a raw text record for a finished statement that failed or ran longer than the threshold;
 * for the others, or with tracing off, it returns without writing. NewLogAdapter hands out the
 * file-local class through its LogAdapter interface.
 */
#include "pellix/database/log_adapter.h"

#include <ctime>

#include <fmt/chrono.h>

namespace pellix::database {
namespace {

class StatementLog final : public LogAdapter {
 public:
  StatementLog(std::shared_ptr<logger::Writer> out, bool trace, std::chrono::milliseconds slow)
      : out_(std::move(out)), trace_(trace), slow_(slow) {}

  void Trace(std::string_view sql, std::chrono::steady_clock::duration elapsed, std::int64_t rows,
             const Error* err) override {
    if (!trace_) return;
    std::string head;
    // The error is tested first, so a statement both failed and slow is headed by its error
    // message.
    if (err != nullptr) {
      head = err->message();
    } else if (elapsed > slow_) {
      head = fmt::format("SLOW SQL >= {}ms", slow_.count());
    } else {
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // A negative count prints as a dash; 0 stays a real count.
    std::string row_text = rows < 0 ? "-" : std::to_string(rows);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own tm, where localtime would share one static buffer between threads.
    localtime_r(&now, &local);
    (void)out_->Write(fmt::format("{:%Y/%m/%d %H:%M:%S} pellix/database {}\n[{:.3f}ms] [rows:{}] {}\n", local, head,
                                  ms, row_text, sql));
  }

 private:
  std::shared_ptr<logger::Writer> out_;
  bool trace_;
  std::chrono::milliseconds slow_;
};

}  // namespace

std::shared_ptr<LogAdapter> NewLogAdapter(std::shared_ptr<logger::Writer> out, bool trace,
                                          std::chrono::milliseconds slow) {
  return std::make_shared<StatementLog>(std::move(out), trace, slow);
}

}  // namespace pellix::database
