// The remote route of transcript cleanup: one non-streamed request to an
// OpenAI-compatible chat-completions endpoint per call, on a libcurl handle
// made for that call.
//
//   auto r = llm_api_chat_completion(cfg, system, user, 4096);
//   if (!r) log(api_cleanup_error_label(r.error()));
//
// Failures carry no cause, message or response body: only a kind, and for
// HTTP errors the status and the code and field the endpoint named. The API
// key is never logged and never part of an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/models/llm/llm_stream_event.hpp"
#include "vantro/models/utils/model_settings.hpp"

namespace vantro::voice_engine::llm_cleanup {

using vantro::models::ApiModelCleanupConfig;

struct ApiCompletion {
  std::string content;
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
};

enum class ApiErrorCode {
  UnsupportedParameter,
  UnsupportedValue,
  InvalidValue,
  InvalidRequestError,
  ModelNotFound,
  ContextLengthExceeded,
};

enum class ApiRequestField { MaxTokens, MaxCompletionTokens, Temperature, ReasoningEffort, Model, Messages, Stream };

struct ApiCleanupError {
  enum class Kind { RequestFailed, HttpStatus, ApiError, BodyReadFailed, BadResponse };
  Kind kind = Kind::RequestFailed;
  uint16_t status = 0;                      // HttpStatus, ApiError
  ApiErrorCode code = ApiErrorCode::InvalidRequestError;  // ApiError
  std::optional<ApiRequestField> field;     // ApiError
};

std::string_view api_error_code_name(ApiErrorCode code);
std::string_view api_request_field_name(ApiRequestField field);
// "api_request_failed", "api_http_429", "api_http_400__unsupported_parameter__max_tokens", ...
std::string api_cleanup_error_label(const ApiCleanupError& error);

struct ApiClientOptions {
  // Bounds sending the request and receiving the response head, and
  // separately reading the body.
  std::chrono::milliseconds timeout{30000};
};

// Blocks for the whole exchange; writes no log.
std::expected<ApiCompletion, ApiCleanupError> llm_api_chat_completion(const ApiModelCleanupConfig& config,
                                                                      std::string_view system_prompt,
                                                                      std::string_view user_prompt,
                                                                      uint32_t max_tokens,
                                                                      const ApiClientOptions& options = {});

// The request a call would send, for inspection: URL, body and headers.
struct ApiRequestPlan {
  std::string url;
  std::string body;
  bool bypass_proxy = false;
  std::optional<std::string> authorization;  // "Bearer ..."
  bool gateway_headers = false;              // User-Agent and x-opencode-session
};
ApiRequestPlan plan_api_chat_completion(const ApiModelCleanupConfig& config, std::string_view system_prompt,
                                        std::string_view user_prompt, uint32_t max_tokens);

// The outcome of a response: what the classification of a status and body gives.
std::expected<ApiCompletion, ApiCleanupError> classify_api_response(long status, std::string_view body);

struct ApiCleanupJob {
  vantro::models::llm::LlmEventSender events;
  ApiModelCleanupConfig config;
  std::string system_prompt;
  std::string user_prompt;
  vantro::models::llm::CancelFlag cancel;
  uint32_t max_tokens = 0;
  ApiClientOptions options;
};

// Thread body of the remote cleanup route: sends at most one Final or Error
// event, then drops the sender.
void run_api_model_cleanup(ApiCleanupJob job);

}  // namespace vantro::voice_engine::llm_cleanup
