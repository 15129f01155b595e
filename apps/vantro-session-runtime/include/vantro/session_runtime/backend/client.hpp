// The client of vantro.ostrel.v1.OstrelService: one method per procedure,
// each waiting for the channel first, sending deflate-compressed messages
// and returning the decoded response or a gRPC status.
//
//   OstrelServiceClient client(channel);
//   auto r = co_await client.label_people(request, {{"token", token}});
//   if (!r) log(r.error().error_message());
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/async_runtime/async_channel.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/messages.hpp"

namespace grpc::health::v1 {
class HealthCheckResponse;
}

namespace vantro::session_runtime::backend {

namespace detail {
class CallCore;
}

// Request metadata (key, value), e.g. {"token", token}.
using RequestMetadata = std::vector<std::pair<std::string, std::string>>;
using ResponseMetadata = std::multimap<std::string, std::string>;

template <typename T>
struct Response {
  T message;
  ResponseMetadata metadata;  // the response headers
};
template <typename T>
using CallResult = std::expected<Response<T>, grpc::Status>;

// --- status builders -------------------------------------------------------------

grpc::Status grpc_status_with_message(grpc::StatusCode code, std::string message);
// Internal, "Missing response message.".
grpc::Status grpc_status_from_static();
// A transport error outside a status becomes Unknown with its text.
grpc::Status box_grpc_error(const kavlo::Error& e);

// How long a call waits for the channel to take it.
inline constexpr std::chrono::seconds kReadyWait{20};
// The deadline of a single-answer call whose caller gives none (the wait for
// the channel included).
inline constexpr std::chrono::seconds kUnaryCallDeadline{30};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How long a stream's ping waits for its answer: until the next one is due,
// and at least a second. An unanswered ping fails the stream, which is then
// reconnected, instead of holding it (a ping is awaited inline).
inline std::chrono::milliseconds ping_answer_wait(std::chrono::milliseconds ping_interval) {
  return std::max(ping_interval, std::chrono::milliseconds(1000));
}

// Unknown, "Service was not ready: {}" when the channel cannot take a call
// within kReadyWait (or before `deadline`, when that comes first).
asio::awaitable<std::expected<void, grpc::Status>> poll_channel_ready(const ChannelPtr& channel,
                                                                      Deadline deadline = std::nullopt);

// A response stream: messages in order, then the end (also after a status).
class RawResponseStream {
 public:
  RawResponseStream() = default;
  explicit RawResponseStream(std::shared_ptr<detail::CallCore> core);
  RawResponseStream(RawResponseStream&&) noexcept = default;
  RawResponseStream& operator=(RawResponseStream&&) noexcept;
  ~RawResponseStream();
  // A message's bytes, none at the end, or the failing status.
  asio::awaitable<std::expected<std::optional<std::string>, grpc::Status>> next();
  const ResponseMetadata& metadata() const { return metadata_; }
  void set_metadata(ResponseMetadata m) { metadata_ = std::move(m); }
  // The trailers of the ended stream (the status metadata of a failure).
  ResponseMetadata trailing_metadata() const;
  // Cancels the call; a pending read ends soon with a status.
  void cancel();
  // The call ended before any response headers (a status-only answer: the
  // service refused the call itself).
  bool trailers_only() const { return trailers_only_; }
  void set_trailers_only(bool v) { trailers_only_ = v; }

 private:
  std::shared_ptr<detail::CallCore> core_;
  ResponseMetadata metadata_;
  bool ended_ = false;
  bool trailers_only_ = false;
};

template <typename T>
class ResponseStream {
 public:
  ResponseStream() = default;
  explicit ResponseStream(RawResponseStream raw) : raw_(std::move(raw)) {}
  // The next decoded message, none at the end, or a status (decode errors
  // are Internal). After a status or the end every read reports the end.
  asio::awaitable<std::expected<std::optional<T>, grpc::Status>> next_stream_message() {
    if (ended_) co_return std::optional<T>{};
    auto bytes = co_await raw_.next();
    if (!bytes || !*bytes) {
      ended_ = true;
      if (!bytes) co_return std::unexpected(bytes.error());
      co_return std::optional<T>{};
    }
    T msg;
    if (auto st = decode_message(**bytes, msg); !st) {
      ended_ = true;
      co_return std::unexpected(grpc_status_with_message(grpc::StatusCode::INTERNAL, st.error().display()));
    }
    co_return std::optional<T>(std::move(msg));
  }
  const ResponseMetadata& metadata() const { return raw_.metadata(); }
  ResponseMetadata trailing_metadata() const { return raw_.trailing_metadata(); }
  void cancel() { raw_.cancel(); }
  bool trailers_only() const { return raw_.trailers_only(); }

 private:
  RawResponseStream raw_;
  bool ended_ = false;
};

template <typename T>
using StreamResult = std::expected<ResponseStream<T>, grpc::Status>;

// Single-answer calls end with DEADLINE_EXCEEDED at their deadline
// (kUnaryCallDeadline from the start when none is given); streams are
// bounded by their callers.
class OstrelServiceClient {
 public:
  OstrelServiceClient() = default;
  explicit OstrelServiceClient(ChannelPtr channel);

  const ChannelPtr& channel() const { return channel_; }
  bool valid() const { return static_cast<bool>(channel_); }

  asio::awaitable<StreamResult<v1::DictationResponse>> stream_dictation(AsyncReceiver<v1::DictationRequest> requests,
                                                                        RequestMetadata metadata);
  asio::awaitable<StreamResult<v1::MeetingResponse>> stream_meeting(AsyncReceiver<v1::MeetingRequest> requests,
                                                                    RequestMetadata metadata);
  asio::awaitable<CallResult<v1::SubmitOneshotDictationResponse>> submit_oneshot_dictation(
      AsyncReceiver<v1::SubmitOneshotDictationRequest> requests, RequestMetadata metadata);
  asio::awaitable<CallResult<v1::SubmitOneshotMeetingResponse>> submit_oneshot_meeting(
      AsyncReceiver<v1::SubmitOneshotMeetingRequest> requests, RequestMetadata metadata);
  asio::awaitable<CallResult<v1::GetOneshotDictationJobResponse>> get_oneshot_dictation_job(
      v1::GetOneshotDictationJobRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::GetOneshotMeetingJobResponse>> get_oneshot_meeting_job(
      v1::GetOneshotMeetingJobRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::GetOneshotDictationUploadStateResponse>> get_oneshot_dictation_upload_state(
      v1::GetOneshotDictationUploadStateRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::GetOneshotMeetingUploadStateResponse>> get_oneshot_meeting_upload_state(
      v1::GetOneshotMeetingUploadStateRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::ResetOneshotMeetingUploadResponse>> reset_oneshot_meeting_upload(
      v1::ResetOneshotMeetingUploadRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::LabelPeopleResponse>> label_people(v1::LabelPeopleRequest request,
                                                                    RequestMetadata metadata, Deadline deadline = std::nullopt);
  asio::awaitable<CallResult<v1::PingResponse>> ping(v1::PingRequest request, RequestMetadata metadata, Deadline deadline = std::nullopt);

 private:
  ChannelPtr channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

// grpc.health.v1.Health/Check for `service` over `channel`, without a token,
// bounded by `deadline` (readiness wait included).
asio::awaitable<std::expected<int32_t, grpc::Status>> health_check(const ChannelPtr& channel, std::string service,
                                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace vantro::session_runtime::backend
