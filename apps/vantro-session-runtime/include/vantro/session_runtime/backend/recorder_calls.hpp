// The two backend calls JS makes outside any session (people labelling and
// the meeting-upload reset) and the token choice they share: the pushed
// token only for the user it was pushed for, else the client's fallbacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/backend/messages.hpp"
#include "vantro/session_runtime/server/server.hpp"

namespace vantro::session_runtime::backend {

struct BackendCallAuth {
  std::string grpc_url;
  std::string token;
  uint8_t connection_flag = 2;
};

// URL first (its error unchanged), then the token for `request_user_id`
// (already trimmed). A pushed token of another user is skipped with the
// warning "Ignoring recorder gRPC auth token because it belongs to a
// different user".
kavlo::Result<BackendCallAuth> resolve_recorder_auth_token(RecorderContextSlot& slot, std::string_view request_user_id,
                                                           uint8_t connection_flag);

// Logs one warning per URL when a token is about to travel in the clear to a
// host that is not the loopback.
void warn_if_token_in_clear(const std::string& grpc_url);

// Connect settings of the JS-initiated calls.
inline constexpr std::chrono::seconds kRecorderCallConnectTimeout{10};
inline constexpr std::chrono::seconds kRecorderCallKeepalive{20};

// The work of label_people on a worker-pool thread (never a runtime
// thread): blocks until the backend call ends.
kavlo::Status label_people_blocking(const ServerHandle& server, const LabelPeople& call);
kavlo::Result<v1::ResetOneshotMeetingUploadResponse> reset_meeting_upload_blocking(const ServerHandle& server,
                                                                                  const ResetMeetingUpload& call);

}  // namespace vantro::session_runtime::backend
