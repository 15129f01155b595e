// The oneshot meeting path's error values and their texts.
#include <fmt/format.h>

#include "vantro/session_runtime/meeting_grpc/meeting_grpc.hpp"
#include "vantro/session_runtime/backend_recovery/read_recovery.hpp"

namespace vantro::session_runtime::meeting_grpc {

namespace {
// Codes 0 to 16 are the range gRPC defines and get their gRPC name. Anything else is printed as a
// number, so 17 gives "Code(17)" and the cast never sees a value outside the enum.
std::string code_name(int code) {
  if (code >= 0 && code <= 16) return std::string(grpc_code_name(static_cast<grpc::StatusCode>(code)));
  return fmt::format("Code({})", code);
}
}  // namespace

std::string OneshotMeetingError::display() const {
  switch (kind) {
    // A token failure carries its reason in text; the three call failures below use code and
    // message instead.
    case Kind::InvalidToken: return "Invalid Ostrel token: " + text;
    case Kind::GetUploadStateFailed:
      return fmt::format("GetOneshotMeetingUploadState failed ({}): {}", code_name(code), message);
    case Kind::GetExistingJobFailed:
      return fmt::format("GetOneshotMeetingJob failed for job {} ({}): {}", job_id, code_name(code), message);
    case Kind::ResetUploadFailed:
      return fmt::format("ResetOneshotMeetingUpload failed ({}): {}", code_name(code), message);
  }
  // Reached only when kind holds none of the listed values; the text is then empty.
  return {};
}

std::string OneshotMeetingError::debug() const {
  switch (kind) {
    // The {:?} format quotes and escapes the string, so line breaks in a message cannot split the
    // debug line.
    case Kind::InvalidToken: return fmt::format("InvalidToken({:?})", text);
    case Kind::GetUploadStateFailed:
      return fmt::format("GetUploadStateFailed {{ code: {}, message: {:?} }}", code_name(code), message);
    case Kind::GetExistingJobFailed:
      return fmt::format("GetExistingJobFailed {{ job_id: {:?}, code: {}, message: {:?} }}", job_id,
                         code_name(code), message);
    case Kind::ResetUploadFailed:
      return fmt::format("ResetUploadFailed {{ code: {}, message: {:?}, transport_layer: {} }}", code_name(code),
                         message, transport_layer);
  }
  return {};
}

std::string MeetingUploadFailure::debug() const {
  // An absent error_code prints as None and a present one as a quoted string inside Some(...).
  return fmt::format("MeetingUploadFailure {{ message: {:?}, error_code: {} }}", message,
                     error_code ? fmt::format("Some({:?})", *error_code) : std::string("None"));
}

}  // namespace vantro::session_runtime::meeting_grpc
