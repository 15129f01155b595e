// Errors as values.
//
// An Error carries a human message, an optional snake_case code and a chain
// of causes (the error that led to this one, and so on). Its display text
// joins the messages of the chain with ": ", outermost first:
//
//   Error::msg("opening audio.flac").caused_by(Error::msg("permission denied"))
//     .display() == "opening audio.flac: permission denied"
//
// Functions that can fail return Result<T> (std::expected<T, Error>); nothing
// is thrown across component boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavlo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  static Error msg(std::string message) { return Error(std::move(message)); }
  template <typename... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Returns this error with `cause` appended at the end of its chain.
  Error caused_by(Error cause) &&;
  Error caused_by(Error cause) const&;
  // Wraps this error as the cause of a new outer error.
  Error context(std::string outer_message) &&;
  Error context(std::string outer_message) const&;

  Error with_code(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  // snake_case code for logs ("" when none was set).
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when it has no cause).
  const Error& root_cause() const;

  // All messages of the chain joined by ": ".
  std::string display() const;

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

 private:
  std::string message_;
  std::string code_;
  std::unique_ptr<Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace kavlo

template <>
struct fmt::formatter<kavlo::Error> : fmt::formatter<std::string> {
  auto format(const kavlo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
