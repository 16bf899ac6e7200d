#pragma once
// A Logger whose lines the test reads back.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/logger.h"

namespace vorta::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(std::make_shared<transport::Logger>("debug", [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}

  const std::shared_ptr<transport::Logger>& logger() const { return logger_; }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain text.
  std::vector<std::string> with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Every line, in order, as one text.
  std::string text() {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }
  // How many lines contain text.
  int count(const std::string& text) { return static_cast<int>(with(text).size()); }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<transport::Logger> logger_;
};

}  // namespace vorta::testing
