/*
 * Runs two recorder requests, labelling people and resetting a meeting upload, as blocking calls
 * on top of the asynchronous backend client. Both record activity, let prepare check the user and
 * resolve URL and token, and then hand a small callable to run_blocking. That function obtains the
 * shared client on the app runtime and holds the calling thread until the reply arrives. Failures
 * come back as results, with gRPC errors wrapped in a text naming the call.
 */
#include "vantro/session_runtime/backend/recorder_calls.hpp"

#include <mutex>
#include <set>

#include "kavlo/base/log.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/backend/network_monitor.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::server";

// Falls back to the numeric code when the message is empty, so the error text is never blank:
// UNAVAILABLE without a message gives "gRPC status 14".
std::string status_text(const grpc::Status& s) {
  if (!s.error_message().empty()) return s.error_message();
  return "gRPC status " + std::to_string(static_cast<int>(s.error_code()));
}

// Compares text only and looks up no names; the IPv6 loopback matches only in its bracketed form.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Steps shared by both calls up to the backend call itself.
struct Prepared {
  BackendCallAuth auth;
  std::string token_value;
  std::string user_id;
};

// The user is checked first, so a blank id fails before the environment or any token is consulted.
// The cleartext warning comes last, once there is a token that can be sent.
kavlo::Result<Prepared> prepare(const ServerHandle& server, std::string_view app_user_id, const char* invalid_text) {
  std::string user(trim_whitespace(app_user_id));
  if (user.empty())
    return kavlo::fail(kavlo::Error(invalid_text).caused_by(kavlo::Error("Recorder auth_context.app_user_id is required")));
  auto auth = resolve_recorder_auth_token(*server.recorder_context, user, server.connection_flag);
  if (!auth) return kavlo::fail(std::move(auth.error()));
  auto value = auth_token_metadata_value(auth->token);
  if (!value) return kavlo::fail(std::move(value.error()));
  warn_if_token_in_clear(auth->grpc_url);
  return Prepared{std::move(*auth), std::move(*value), std::move(user)};
}

// Returns 0 instead of letting a negative duration turn into a huge unsigned number.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

template <typename Resp, typename Call>
kavlo::Result<Resp> run_blocking(const BackendCallAuth& auth, const char* context, Call call) {
  if (auto st = init_app_runtime(); !st) return kavlo::fail(std::move(st.error()));
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine frame owns
  // its parameters while captures stay in the lambda object.
  auto task = [](BackendCallAuth auth, const char* context, Call call) -> asio::awaitable<kavlo::Result<Resp>> {
    auto client = co_await get_or_connect_global_client(auth.grpc_url, kRecorderCallConnectTimeout,
                                                        kRecorderCallKeepalive, kRecorderCallKeepalive,
                                                        static_cast<TlsRootMode>(auth.connection_flag));
    if (!client) co_return kavlo::fail(std::move(client.error()));
    // The callable lives in this frame until the await ends, so the request and metadata it
    // captured outlive the RPC.
    auto r = co_await call(*client);
    // The context becomes the outer error and the gRPC text its cause; connection errors above are
    // passed on without that context.
    if (!r) co_return kavlo::fail(kavlo::Error(context).caused_by(kavlo::Error(status_text(r.error()))));
    co_return std::move(r->message);
  };
  return app_runtime().block_on(task(auth, context, std::move(call)));
}
}  // namespace

kavlo::Result<BackendCallAuth> resolve_recorder_auth_token(RecorderContextSlot& slot, std::string_view request_user_id,
                                                           uint8_t connection_flag) {
  // The URL is resolved first, so a missing URL is reported ahead of any token problem. Unlike the
  // meeting lookup, a missing token is an error here.
  auto url = ostrel_grpc_url_from_env();
  if (!url) return kavlo::fail(std::move(url.error()));
  auto pushed = pushed_token_for_user(slot, request_user_id, "recorder", kTarget);
  auto token = resolve_ostrel_auth_token(pushed, request_user_id);
  if (!token) return kavlo::fail(token.error().to_error());
  return BackendCallAuth{std::move(*url), std::move(*token), connection_flag};
}

void warn_if_token_in_clear(const std::string& grpc_url) {
  auto parsed = parse_backend_url(grpc_url);
  // A URL that cannot be parsed produces no warning; these checks also keep TLS and loopback calls
  // from taking the lock.
  if (!parsed || parsed->tls() || is_loopback_host(parsed->host)) return;
  static std::mutex mu;
  // Allocated once and never freed, so the set stays usable for threads still running during
  // process exit. It limits the warning to one per URL.
  static auto* warned = new std::set<std::string>();
  std::lock_guard lk(mu);
  if (!warned->insert(grpc_url).second) return;
  KLOG_WARN("vantro_session_runtime::ostrel_grpc",
            "Backend auth token is sent over plain HTTP to a host that is not the loopback",
            {{"grpc_url", grpc_url}});
}

kavlo::Status label_people_blocking(const ServerHandle& server, const LabelPeople& call) {
  // Activity is recorded before validation, so even a rejected call postpones the idle state.
  touch_last_activity(server);
  auto prep = prepare(server, call.auth_context.app_user_id, "LabelPeople auth_context invalid");
  if (!prep) return kavlo::fail(std::move(prep.error()));
  // Timing starts after preparation, so the logged figure covers connecting and the RPC but not
  // token lookup.
  const auto start = std::chrono::steady_clock::now();
  InFlightGuard in_flight;
  auto request = label_people_request(call);
  RequestMetadata md{{"token", prep->token_value}};
  auto r = run_blocking<v1::LabelPeopleResponse>(
      prep->auth, "Ostrel LabelPeople gRPC failed",
      [request, md](OstrelServiceClient& c) mutable { return c.label_people(request, md); });
  if (!r) return kavlo::fail(std::move(r.error()));
  KLOG_INFO(kTarget, "LabelPeople request sent", {{"session_id", call.session_id}, {"elapsed_ms", elapsed_ms(start)}});
  return {};
}

kavlo::Result<v1::ResetOneshotMeetingUploadResponse> reset_meeting_upload_blocking(const ServerHandle& server,
                                                                                  const ResetMeetingUpload& call) {
  touch_last_activity(server);
  auto prep = prepare(server, call.auth_context.app_user_id, "ResetMeetingUpload auth_context invalid");
  if (!prep) return kavlo::fail(std::move(prep.error()));
  const auto start = std::chrono::steady_clock::now();
  InFlightGuard in_flight;
  // Only the session id goes into the request; the user id serves to obtain the token, and the
  // workflow intent appears only in the log.
  v1::ResetOneshotMeetingUploadRequest request;
  request.set_session_id(call.session_id);
  RequestMetadata md{{"token", prep->token_value}};
  auto r = run_blocking<v1::ResetOneshotMeetingUploadResponse>(
      prep->auth, "Ostrel ResetOneshotMeetingUpload gRPC failed",
      [request, md](OstrelServiceClient& c) mutable { return c.reset_oneshot_meeting_upload(request, md); });
  if (!r) return kavlo::fail(std::move(r.error()));
  KLOG_INFO(kTarget, "ResetMeetingUpload request completed",
            {{"session_id", call.session_id},
             {"workflow_intent", std::string(to_text(call.workflow_intent))},
             {"elapsed_ms", elapsed_ms(start)},
             {"reset", r->reset()}});
  // The whole reply is returned whatever its reset field says, so callers must inspect that field
  // themselves.
  return r;
}

}  // namespace vantro::session_runtime::backend
