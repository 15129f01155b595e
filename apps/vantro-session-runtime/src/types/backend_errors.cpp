#include "vantro/session_runtime/types/backend_errors.hpp"

#include <fmt/format.h>

#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

namespace {
// An embedded error in debug text: its whole chain, quoted.
std::string error_debug(const kavlo::Error& e) { return debug_quote(e.display()); }

kavlo::Error with_cause(std::string message, std::string_view code, const kavlo::Error* cause) {
  kavlo::Error e(std::move(message), std::string(code));
  if (cause) return std::move(e).caused_by(*cause);
  return e;
}
}  // namespace

const kavlo::Error* find_error_code(const kavlo::Error& e, std::string_view code) {
  for (const kavlo::Error* c = &e; c; c = c->cause())
    if (c->code() == code) return c;
  return nullptr;
}

std::string MicrophoneInitializationError::display() const {
  return fmt::format("Failed to initialize MicrophoneRecorder after {} attempts: {}", attempts_,
                     source_.message());
}
std::string MicrophoneInitializationError::debug() const {
  return fmt::format("MicrophoneInitializationError {{ attempts: {}, source: {} }}", attempts_,
                     error_debug(source_));
}
std::string MicrophoneInitializationError::debug_pretty() const {
  return fmt::format("MicrophoneInitializationError {{\n    attempts: {},\n    source: {},\n}}",
                     attempts_, error_debug(source_));
}
kavlo::Error MicrophoneInitializationError::to_error() const {
  return with_cause(display(), error_kind::kMicrophoneInitialization, &source_);
}

std::string LocalDictationModelUnavailableError::display() const {
  return fmt::format("Failed to load local ASR model: {}", source_.message());
}
std::string LocalDictationModelUnavailableError::debug() const {
  return fmt::format("LocalDictationModelUnavailableError {{ source: {} }}", error_debug(source_));
}
std::string LocalDictationModelUnavailableError::debug_pretty() const {
  return fmt::format("LocalDictationModelUnavailableError {{\n    source: {},\n}}",
                     error_debug(source_));
}
kavlo::Error LocalDictationModelUnavailableError::to_error() const {
  return with_cause(display(), error_kind::kLocalDictationModelUnavailable, &source_);
}

std::string OstrelProxyAndDirectConnectError::display() const {
  return fmt::format(
      "Ostrel gRPC proxy connection failed and direct fallback failed; proxy_error={}; "
      "direct_error={}",
      proxy_error_.message(), direct_error_.message());
}
std::string OstrelProxyAndDirectConnectError::debug() const {
  return fmt::format("OstrelProxyAndDirectConnectError {{ proxy_error: {}, direct_error: {} }}",
                     error_debug(proxy_error_), error_debug(direct_error_));
}
std::string OstrelProxyAndDirectConnectError::debug_pretty() const {
  return fmt::format(
      "OstrelProxyAndDirectConnectError {{\n    proxy_error: {},\n    direct_error: {},\n}}",
      error_debug(proxy_error_), error_debug(direct_error_));
}
kavlo::Error OstrelProxyAndDirectConnectError::to_error() const {
  return with_cause(display(), error_kind::kOstrelProxyAndDirectConnect, cause());
}

}  // namespace vantro::session_runtime
