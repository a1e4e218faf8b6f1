// Errors are values: every fallible operation returns Result<T> up to the command handler.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace vyn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, int exitCode) : message_(std::move(message)), exitCode_(exitCode) {}

  const std::string& message() const { return message_; }
  // Set only for errors that carry a process exit status (util::ExitCodeErr).
  const std::optional<int>& exitCode() const { return exitCode_; }

 private:
  std::string message_;
  std::optional<int> exitCode_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Err(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

inline tl::unexpected<Error> Err(const Error& error) { return tl::unexpected<Error>(error); }

template <class... Args>
tl::unexpected<Error> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return Err(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vyn

template <>
struct fmt::formatter<vyn::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vyn::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
