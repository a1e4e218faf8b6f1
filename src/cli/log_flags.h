// Value types of the two global logging options, and the process-wide values they fill.
#pragma once

#include <memory>
#include <string>

#include "cli/flag_value.h"

namespace vyn::cli {

class LogFormat final : public FlagValue {
 public:
  explicit LogFormat(std::string initial = "plain") : value_(std::move(initial)) {}
  std::string String() const override { return value_; }
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "LogFormat"; }
  std::vector<std::string> Choices() const override { return {"json", "plain"}; }

 private:
  std::string value_;
};

class LogLevel final : public FlagValue {
 public:
  explicit LogLevel(std::string initial = "info") : value_(std::move(initial)) {}
  std::string String() const override { return value_; }
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "LogLevel"; }
  std::vector<std::string> Choices() const override {
    return {"debug", "info", "warning", "error", "fatal"};
  }

 private:
  std::string value_;
};

// The values of --log-format and --log-level for this process ("plain" and "info" until parsed).
std::shared_ptr<LogFormat> GlobalLogFormat();
std::shared_ptr<LogLevel> GlobalLogLevel();
// Starts both over at their defaults; the root command does this when it is built.
void ResetGlobalLogOptions();

}  // namespace vyn::cli
