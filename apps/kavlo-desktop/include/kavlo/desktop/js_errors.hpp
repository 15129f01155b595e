// Errors towards JS.
//
// A ConvError is a (Node-API status, message) pair. Export bodies throw it
// as a C++ exception; the export trampoline turns it into a JS Error whose
// `code` is the status name ("InvalidArg", "StringExpected", ...) and throws
// that, unless a JS exception is already pending (a getter threw while a
// value was read), which then goes through unchanged.
//
// Failures found after conversion are not thrown but returned as the call's
// value: make_error() builds such an Error object.
#pragma once

#include <node_api.h>

#include <exception>
#include <string>
#include <string_view>

namespace kavlo::desktop::js {

// "InvalidArg", "ObjectExpected", ..., "Unknown" for a code outside the list.
const char* status_name(napi_status status);

class ConvError : public std::exception {
 public:
  ConvError(napi_status status, std::string message) : status_(status), message_(std::move(message)) {}
  napi_status status() const { return status_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Appends `suffix` to the message (option-object property suffixes).
  ConvError with_suffix(std::string_view suffix) const {
    return ConvError(status_, message_ + std::string(suffix));
  }

 private:
  napi_status status_;
  std::string message_;
};

// Invalid argument: every record-reader failure.
[[noreturn]] void fail_arg(std::string message);

// Throws a ConvError for a failed Node-API call: a pending JS exception
// (status PendingException) when one is pending, else `status` and `message`.
[[noreturn]] void fail_call(napi_env env, napi_status status, std::string message = {});

// Checks a Node-API call's status.
inline void check(napi_env env, napi_status status, const char* message = "") {
  if (status != napi_ok) fail_call(env, status, message);
}

// A JS Error with `code` and `message` (nullptr if even that fails).
napi_value make_error(napi_env env, std::string_view code, std::string_view message);
inline napi_value make_generic_error(napi_env env, std::string_view message) {
  return make_error(env, "GenericFailure", message);
}

// Throws `e` into JS as described above.
void throw_conv_error(napi_env env, const ConvError& e);

}  // namespace kavlo::desktop::js
