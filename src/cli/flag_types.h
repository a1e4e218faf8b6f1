// Value types of the options that accept only a fixed set of words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_value.h"

namespace vyn::cli {

// One word out of a fixed list; the concrete types below name the list and the error text.
class choiceValue : public FlagValue {
 public:
  std::string String() const override { return value_; }

 protected:
  explicit choiceValue(std::string initial) : value_(std::move(initial)) {}
  void store(std::string word) { value_ = std::move(word); }

 private:
  std::string value_;
};

class ResourceType final : public choiceValue {
 public:
  explicit ResourceType(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "ResourceType"; }
  std::vector<std::string> Choices() const override;
  // The check alone, shared with ResourceTypeList.
  static Result<void> Validate(std::string_view word);
};

// A comma-separated list of resource types; a later occurrence replaces the whole list.
class ResourceTypeList final : public FlagValue {
 public:
  std::string String() const override;
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "ResourceTypeList"; }
  std::vector<std::string> Choices() const override;
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

class IndirectSelectionType final : public choiceValue {
 public:
  explicit IndirectSelectionType(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "IndirectSelectionType"; }
  std::vector<std::string> Choices() const override;
};

// --output of compile and show.
class ShowOutputType final : public choiceValue {
 public:
  explicit ShowOutputType(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "ShowOutputType"; }
  std::vector<std::string> Choices() const override;
};

// --output of list.
class OutputType final : public choiceValue {
 public:
  explicit OutputType(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "OutputType"; }
  std::vector<std::string> Choices() const override;
};

// The two linter types accept any letter case and store the lower-case word.
class SqlfluffOutputFormat final : public choiceValue {
 public:
  explicit SqlfluffOutputFormat(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "SqlfluffOutputFormat"; }
  std::vector<std::string> Choices() const override;
  static const std::vector<std::string>& Accepted();
};

class SqlfluffTemplater final : public choiceValue {
 public:
  explicit SqlfluffTemplater(std::string initial = "") : choiceValue(std::move(initial)) {}
  Result<void> Set(std::string_view word) override;
  std::string Type() const override { return "SqlfluffTemplater"; }
  std::vector<std::string> Choices() const override;
  static const std::vector<std::string>& Accepted();
};

}  // namespace vyn::cli
