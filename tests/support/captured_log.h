// The in-process service's log lines while a CapturedLog lives, at info level and above, as
// "LEVEL text" (the last 1000): it stands in for spdlog's default logger and puts the
// previous one back when it goes.
#ifndef KDX_TESTS_SUPPORT_CAPTURED_LOG_H_
#define KDX_TESTS_SUPPORT_CAPTURED_LOG_H_

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kdx::testing {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    previous_ = spdlog::default_logger();
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("captured", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The lines holding `containing`.
  std::vector<std::string> Lines(std::string_view containing) const {
    std::vector<std::string> out;
    for (auto& l : sink_->last_formatted())
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }
  bool Has(std::string_view text) const { return !Lines(text).empty(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_CAPTURED_LOG_H_
