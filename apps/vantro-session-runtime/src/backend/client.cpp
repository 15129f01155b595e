/*
 * Runs the Ostrel service calls and the standard gRPC health check over a generic stub, with
 * messages encoded and decoded here. Each call first waits for the channel, then builds a client
 * context and starts a CallCore that carries the reads, writes and final status. Calls with one
 * response end in finish_single, while bidirectional calls hand the core to a ResponseStream. For
 * streamed requests a detached coroutine pumps the caller's channel into the core, so sending and
 * receiving proceed side by side. Failures come back as a grpc::Status in the result.
 */
#include "vantro/session_runtime/backend/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "call_core.hpp"
#include "grpc/health/v1/health.pb.h"

namespace vantro::session_runtime::backend {

namespace {

// Has a slash at both ends, so a bare method name completes it: "Ping" gives
// "/vantro.ostrel.v1.OstrelService/Ping".
constexpr const char* kService = "/vantro.ostrel.v1.OstrelService/";

// The buffer takes its own reference to the slice data, so the local slice may go away on return.
grpc::ByteBuffer to_buffer(const google::protobuf::Message& m) {
  grpc::Slice slice(encode_message(m));
  return grpc::ByteBuffer(&slice, 1);
}

// A received message can be spread over several slices; they are joined in order because the
// decoder takes one contiguous string.
std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// gRPC aborts the process on metadata it cannot send; refuse such values here.
bool metadata_value_is_sendable(std::string_view v) {
  // Accepts printable ASCII, 0x20 to 0x7E. Reading the bytes as unsigned char makes 0xC3, the
  // first byte of a UTF-8 "é", compare as 195 and not as a negative number. A tab or line break is
  // refused too.
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Without a deadline the context gets no time limit, which is what the streaming calls use. A
// refused value is reported by its key alone, so the value itself stays out of the error text.
std::expected<std::unique_ptr<grpc::ClientContext>, grpc::Status> make_context(
    const RequestMetadata& metadata, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // connect_ostrel_channel enables only deflate and no compression on the channel, so a change of
  // algorithm has to be made in both places.
  ctx->set_compression_algorithm(GRPC_COMPRESS_DEFLATE);
  for (const auto& [k, v] : metadata) {
    if (!metadata_value_is_sendable(v))
      return std::unexpected(grpc_status_with_message(grpc::StatusCode::INVALID_ARGUMENT,
                                                      "invalid value for request metadata " + k));
    ctx->AddMetadata(k, v);
  }
  if (deadline) {
    // The deadline moves from the steady to the system clock as time remaining. If it has already
    // passed, left is negative and the call starts out expired.
    auto left = *deadline - std::chrono::steady_clock::now();
    ctx->set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  return ctx;
}

// Drops the call when the caller's coroutine leaves, whatever the path.
struct Abandon {
  // As a local in a coroutine this also runs when the frame is destroyed while suspended, not just
  // on return. It fires after a normal finish too, so abandon() has to accept a call that is
  // already over.
  std::shared_ptr<detail::CallCore> core;
  ~Abandon() {
    if (core) core->abandon();
  }
};

// Collects the answer of a call with one response, in the order headers, message, status. The
// guard holds its own reference, so the core outlives each of these waits.
template <typename Resp>
asio::awaitable<CallResult<Resp>> finish_single(std::shared_ptr<detail::CallCore> core) {
  Abandon guard{core};
  co_await core->headers();
  auto msg = co_await core->read();
  grpc::Status st = co_await core->finish();
  // The status goes first: if the server sent a message and then failed, the message is dropped
  // and the error returned. A missing message is an error of its own only when the status is OK.
  if (!st.ok()) co_return std::unexpected(st);
  if (!msg) co_return std::unexpected(grpc_status_from_static());
  Response<Resp> out;
  if (auto d = decode_message(to_string(*msg), out.message); !d)
    co_return std::unexpected(grpc_status_with_message(grpc::StatusCode::INTERNAL, d.error().display()));
  // These are the headers sent before the message; trailing metadata is not part of this result.
  out.metadata = core->initial_metadata();
  co_return out;
}

template <typename Resp>
asio::awaitable<CallResult<Resp>> unary_call(grpc::GenericStub& stub, const ChannelPtr& channel, const char* method,
                                             const google::protobuf::Message& request, const RequestMetadata& metadata,
                                             Deadline deadline) {
  // One deadline bounds both the wait for the channel and the call itself, so time spent
  // connecting is taken from the time left for the answer.
  if (!deadline) deadline = std::chrono::steady_clock::now() + kUnaryCallDeadline;
  auto ready = co_await poll_channel_ready(channel, deadline);
  if (!ready) co_return std::unexpected(ready.error());
  auto ctx = make_context(metadata, deadline);
  if (!ctx) co_return std::unexpected(ctx.error());
  const std::string path = std::string(kService) + method;
  auto core = detail::CallCore::start(stub, path, std::move(*ctx), method, /*single_response=*/true);
  auto buffer = to_buffer(request);
  // The result of the write is not looked at, because a broken call reports its reason through
  // finish() in finish_single.
  co_await core->write(std::move(buffer));
  core->writes_done();  // also after a failed write: it releases the writer side
  co_return co_await finish_single<Resp>(core);
}

// Feeds the caller's request channel into the call, one message per write
// (so flow control reaches the caller as a full channel), then half-closes.
template <typename Req>
asio::awaitable<void> pump_requests(std::shared_ptr<detail::CallCore> core, AsyncReceiver<Req> requests) {
  // Ends when the caller closes the request channel or when a write fails. The coroutine is
  // detached, so it owns both the core and the receiver by value and does not depend on the
  // function that started it.
  for (;;) {
    std::optional<Req> item = co_await requests.async_recv(asio::use_awaitable);
    if (!item) break;
    auto buffer = to_buffer(*item);
    if (!co_await core->write(std::move(buffer))) break;
  }
  // Reached from both exits, so the server sees the end of the requests and the writer side is
  // released even after a failed write.
  core->writes_done();
}

// Waits for the channel, starts the call and leaves the pump running. The call has no deadline of
// its own, since a session may stay open for as long as the caller keeps sending.
template <typename Req>
asio::awaitable<std::expected<std::shared_ptr<detail::CallCore>, grpc::Status>> open_streaming(
    grpc::GenericStub& stub, const ChannelPtr& channel, const char* method, AsyncReceiver<Req> requests,
    const RequestMetadata& metadata, bool single_response) {
  auto ready = co_await poll_channel_ready(channel);
  if (!ready) co_return std::unexpected(ready.error());
  auto ctx = make_context(metadata, std::nullopt);
  if (!ctx) co_return std::unexpected(ctx.error());
  const std::string path = std::string(kService) + method;
  auto core = detail::CallCore::start(stub, path, std::move(*ctx), method, single_response);
  // Started before anyone waits for headers, because a server may want to see the first request
  // before it answers. The pump runs on the caller's executor.
  asio::co_spawn(co_await asio::this_coro::executor, pump_requests<Req>(core, std::move(requests)), asio::detached);
  co_return core;
}

template <typename Resp, typename Req>
asio::awaitable<StreamResult<Resp>> bidi_call(grpc::GenericStub& stub, const ChannelPtr& channel, const char* method,
                                              AsyncReceiver<Req> requests, const RequestMetadata& metadata) {
  auto core = co_await open_streaming<Req>(stub, channel, method, std::move(requests), metadata, false);
  if (!core) co_return std::unexpected(core.error());
  // Built before the wait for headers, so that if the coroutine is dropped during that wait, the
  // destructor of raw abandons the call.
  RawResponseStream raw(*core);
  // A trailers-only answer still gives a stream: its first read reports the
  // status, and the status metadata stays readable (resume decisions need it).
  raw.set_trailers_only(!co_await (*core)->headers());
  raw.set_metadata((*core)->initial_metadata());
  co_return ResponseStream<Resp>(std::move(raw));
}

// The response is awaited while the pump is still sending. A server that refuses an upload early
// therefore gets its status through at once, without the remaining requests having to be sent
// first.
template <typename Resp, typename Req>
asio::awaitable<CallResult<Resp>> client_streaming_call(grpc::GenericStub& stub, const ChannelPtr& channel,
                                                        const char* method, AsyncReceiver<Req> requests,
                                                        const RequestMetadata& metadata) {
  auto core = co_await open_streaming<Req>(stub, channel, method, std::move(requests), metadata, true);
  if (!core) co_return std::unexpected(core.error());
  co_return co_await finish_single<Resp>(*core);
}

}  // namespace

grpc::Status grpc_status_with_message(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// The fixed answer for a call that ended with status OK but brought no message.
grpc::Status grpc_status_from_static() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
}

// Flattens a program error into a gRPC status; the code is UNKNOWN and the display text is what
// remains of it.
grpc::Status box_grpc_error(const kavlo::Error& e) { return grpc::Status(grpc::StatusCode::UNKNOWN, e.display()); }

// Fails with UNKNOWN whatever the cause, so the reason why the channel was not ready is found only
// in the message text.
asio::awaitable<std::expected<void, grpc::Status>> poll_channel_ready(const ChannelPtr& channel, Deadline deadline) {
  if (!channel)
    co_return std::unexpected(grpc_status_with_message(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel"));
  // The earlier limit wins: a caller's deadline can shorten kReadyWait but not extend it.
  auto until = std::chrono::steady_clock::now() + kReadyWait;
  if (deadline && *deadline < until) until = *deadline;
  auto st = co_await wait_channel_ready(channel, until);
  if (!st)
    co_return std::unexpected(
        grpc_status_with_message(grpc::StatusCode::UNKNOWN, "Service was not ready: " + st.error().display()));
  co_return std::expected<void, grpc::Status>{};
}

RawResponseStream::RawResponseStream(std::shared_ptr<detail::CallCore> core) : core_(std::move(core)) {}

// The call held so far is abandoned before the new one is taken over. Without the self check,
// assigning a stream to itself would abandon its own live call. Afterwards the source has no core,
// so its destructor does nothing and its next() reports the end.
RawResponseStream& RawResponseStream::operator=(RawResponseStream&& o) noexcept {
  if (this != &o) {
    if (core_) core_->abandon();
    core_ = std::move(o.core_);
    metadata_ = std::move(o.metadata_);
    ended_ = o.ended_;
    trailers_only_ = o.trailers_only_;
  }
  return *this;
}

ResponseMetadata RawResponseStream::trailing_metadata() const {
  return core_ ? core_->trailing_metadata() : ResponseMetadata{};
}

// Unlike the destructor this keeps the core, so next() and trailing_metadata() can still be used
// after cancelling.
void RawResponseStream::cancel() {
  if (core_) core_->cancel();
}

RawResponseStream::~RawResponseStream() {
  if (core_) core_->abandon();
}

// Three outcomes: a value holding the bytes of one message, an empty optional at a normal end, or
// the status if the stream failed.
asio::awaitable<std::expected<std::optional<std::string>, grpc::Status>> RawResponseStream::next() {
  // After the end, further calls give the empty optional without touching the call again, so an
  // error status is reported once and a reader has to act on it then.
  if (ended_ || !core_) co_return std::optional<std::string>{};
  auto msg = co_await core_->read();
  if (msg) co_return std::optional<std::string>(to_string(*msg));
  // Set before the wait for the status, so that a next() dropped during that wait does not lead to
  // a second finish().
  ended_ = true;
  grpc::Status st = co_await core_->finish();
  if (!st.ok()) co_return std::unexpected(st);
  co_return std::optional<std::string>{};
}

// The stub is built from the member channel_, as the parameter has been moved from by then; this
// relies on channel_ being declared before stub_ in the class.
OstrelServiceClient::OstrelServiceClient(ChannelPtr channel)
    : channel_(std::move(channel)), stub_(std::make_shared<grpc::GenericStub>(channel_)) {}

// The arguments are taken by value because they must survive in this coroutine's frame, while the
// helper below refers to metadata by reference. The helper also uses channel_ and the stub by
// reference, so the client must outlive the awaited call.
asio::awaitable<StreamResult<v1::DictationResponse>> OstrelServiceClient::stream_dictation(
    AsyncReceiver<v1::DictationRequest> requests, RequestMetadata metadata) {
  co_return co_await bidi_call<v1::DictationResponse>(*stub_, channel_, "StreamDictation", std::move(requests), metadata);
}
asio::awaitable<StreamResult<v1::MeetingResponse>> OstrelServiceClient::stream_meeting(
    AsyncReceiver<v1::MeetingRequest> requests, RequestMetadata metadata) {
  co_return co_await bidi_call<v1::MeetingResponse>(*stub_, channel_, "StreamMeeting", std::move(requests), metadata);
}
// Sends a stream of requests but gives one response, so it completes when the server ends the call
// and offers no deadline parameter.
asio::awaitable<CallResult<v1::SubmitOneshotDictationResponse>> OstrelServiceClient::submit_oneshot_dictation(
    AsyncReceiver<v1::SubmitOneshotDictationRequest> requests, RequestMetadata metadata) {
  co_return co_await client_streaming_call<v1::SubmitOneshotDictationResponse>(*stub_, channel_, "SubmitOneshotDictation",
                                                                              std::move(requests), metadata);
}
asio::awaitable<CallResult<v1::SubmitOneshotMeetingResponse>> OstrelServiceClient::submit_oneshot_meeting(
    AsyncReceiver<v1::SubmitOneshotMeetingRequest> requests, RequestMetadata metadata) {
  co_return co_await client_streaming_call<v1::SubmitOneshotMeetingResponse>(*stub_, channel_, "SubmitOneshotMeeting",
                                                                            std::move(requests), metadata);
}
// With an empty deadline unary_call applies kUnaryCallDeadline, so this call and the other unary
// ones below are bounded in time.
asio::awaitable<CallResult<v1::GetOneshotDictationJobResponse>> OstrelServiceClient::get_oneshot_dictation_job(
    v1::GetOneshotDictationJobRequest request, RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::GetOneshotDictationJobResponse>(*stub_, channel_, "GetOneshotDictationJob", request,
                                                                   metadata, deadline);
}
asio::awaitable<CallResult<v1::GetOneshotMeetingJobResponse>> OstrelServiceClient::get_oneshot_meeting_job(
    v1::GetOneshotMeetingJobRequest request, RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::GetOneshotMeetingJobResponse>(*stub_, channel_, "GetOneshotMeetingJob", request,
                                                                 metadata, deadline);
}
asio::awaitable<CallResult<v1::GetOneshotDictationUploadStateResponse>>
OstrelServiceClient::get_oneshot_dictation_upload_state(v1::GetOneshotDictationUploadStateRequest request,
                                                        RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::GetOneshotDictationUploadStateResponse>(
      *stub_, channel_, "GetOneshotDictationUploadState", request, metadata, deadline);
}
asio::awaitable<CallResult<v1::GetOneshotMeetingUploadStateResponse>>
OstrelServiceClient::get_oneshot_meeting_upload_state(v1::GetOneshotMeetingUploadStateRequest request,
                                                      RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::GetOneshotMeetingUploadStateResponse>(*stub_, channel_,
                                                                         "GetOneshotMeetingUploadState", request, metadata, deadline);
}
asio::awaitable<CallResult<v1::ResetOneshotMeetingUploadResponse>> OstrelServiceClient::reset_oneshot_meeting_upload(
    v1::ResetOneshotMeetingUploadRequest request, RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::ResetOneshotMeetingUploadResponse>(*stub_, channel_, "ResetOneshotMeetingUpload",
                                                                      request, metadata, deadline);
}
asio::awaitable<CallResult<v1::LabelPeopleResponse>> OstrelServiceClient::label_people(v1::LabelPeopleRequest request,
                                                                                       RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::LabelPeopleResponse>(*stub_, channel_, "LabelPeople", request, metadata, deadline);
}
asio::awaitable<CallResult<v1::PingResponse>> OstrelServiceClient::ping(v1::PingRequest request,
                                                                        RequestMetadata metadata, Deadline deadline) {
  co_return co_await unary_call<v1::PingResponse>(*stub_, channel_, "Ping", request, metadata, deadline);
}

// Follows the steps of unary_call but with the full path of the standard health service. The
// deadline is required and used as it stands for the wait as well, without the kReadyWait limit.
asio::awaitable<std::expected<int32_t, grpc::Status>> health_check(const ChannelPtr& channel, std::string service,
                                                                   std::chrono::steady_clock::time_point deadline) {
  if (!channel)
    co_return std::unexpected(grpc_status_with_message(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel"));
  auto ready = co_await wait_channel_ready(channel, deadline);
  if (!ready)
    co_return std::unexpected(
        grpc_status_with_message(grpc::StatusCode::UNKNOWN, "Service was not ready: " + ready.error().display()));
  auto ctx = make_context({}, deadline);
  if (!ctx) co_return std::unexpected(ctx.error());
  grpc::GenericStub stub(channel);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(std::move(service));
  auto core = detail::CallCore::start(stub, "/grpc.health.v1.Health/Check", std::move(*ctx), "Check", true);
  auto buffer = to_buffer(req);
  co_await core->write(std::move(buffer));
  core->writes_done();
  auto r = co_await finish_single<grpc::health::v1::HealthCheckResponse>(core);
  if (!r) co_return std::unexpected(r.error());
  // Hands back the raw enum number, where 1 is SERVING in the health protocol. A service that is
  // not serving still arrives as a successful result, so the caller must compare the number.
  co_return static_cast<int32_t>(r->message.status());
}

}  // namespace vantro::session_runtime::backend
