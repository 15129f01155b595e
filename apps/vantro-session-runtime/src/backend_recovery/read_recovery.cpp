/*
 * Decides which gRPC statuses on a read are worth retrying, builds retry and polling settings from
 * the connection config, and turns statuses into text. The transient rule travels as a predicate
 * inside the read settings, which the job-poll settings embed in turn, so both follow the same
 * limits. The code name and code description tables feed two different message forms below.
 */
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"

#include <fmt/format.h>

#include "vantro/session_runtime/backend_recovery/job_poll.hpp"

namespace vantro::session_runtime {

ReadRecoverySettings ReadRecoverySettings::from(const backend::StreamingConnectionConfig& c) {
  // The values are matched to the struct's fields by position, so reordering those fields would
  // need the same change here.
  return {c.poll_transient_max_retries, c.poll_transient_backoff, c.poll_transient_backoff_max, is_transient_read_status};
}

JobPollSettings JobPollSettings::from(const backend::StreamingConnectionConfig& c) {
  return {c.offline_poll_interval, c.offline_poll_max_interval, c.offline_poll_timeout, ReadRecoverySettings::from(c)};
}

// Other codes, including RESOURCE_EXHAUSTED, ABORTED and INTERNAL, are not transient and so are
// not retried under this rule.
bool is_transient_read_code(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE;
}

bool is_transient_read_status(const grpc::Status& s) { return is_transient_read_code(s.error_code()); }

void LogTransientRetry::operator()(const TransientRead& t) const {
  // No delay means there is no wait to report, and the log call below dereferences the optional.
  if (!t.delay) return;
  KLOG_INFO(kReadRecoveryTarget, "Transient failure on idempotent gRPC read; retrying",
            {{"op", std::string(t.op)}, {"context", std::string(t.context)},
             {"code", static_cast<int64_t>(t.status.error_code())}, {"attempt", t.attempt},
             {"max_retries", t.max_retries}, {"backoff_ms", static_cast<uint64_t>(t.delay->count())}});
}

// Names are in CamelCase, unlike gRPC's own constants. A number outside the known codes gives
// "Unknown", the same as the real UNKNOWN code.
std::string_view grpc_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Describes the code alone; the service's own message is added by grpc_status_text. Unlisted
// numbers again share the text for UNKNOWN.
std::string_view grpc_code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED: return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT: return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND: return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS: return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED: return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED: return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL: return "Internal error";
    case grpc::StatusCode::UNAVAILABLE: return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS: return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED: return "The request does not have valid authentication credentials";
    default: return "Unknown error";
  }
}

// UNAVAILABLE with the message "refused" gives: code: 'The service is currently unavailable',
// message: refused. An empty message drops the second part together with its comma.
std::string grpc_status_text(const grpc::Status& s) {
  std::string out = fmt::format("code: '{}'", grpc_code_description(s.error_code()));
  if (!s.error_message().empty()) out += ", message: " + s.error_message();
  return out;
}

// For an op "GetJob" and the same status this gives "GetJob failed (Unavailable): refused". Here
// an empty message still leaves the colon and space at the end.
std::string read_failure_text(std::string_view op, const grpc::Status& s) {
  return fmt::format("{} failed ({}): {}", op, grpc_code_name(s.error_code()), s.error_message());
}

}  // namespace vantro::session_runtime
