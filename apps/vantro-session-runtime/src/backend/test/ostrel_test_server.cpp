/*
 * Runs a gRPC server whose generic service accepts a call to any method name and lets tests script
 * the answer. Service::CreateReactor picks the path: a method with a stream factory gets a
 * StreamReactor, which hands requests to a StreamHandler as they arrive; otherwise a Reactor
 * gathers the requests first and then sends one Reply. Both paths feed the call list and the
 * observer, which share the server's mu_ with the handler maps, since gRPC threads and test
 * threads use them together. Handlers and observer are copied out and run without that lock.
 */
#include "ostrel_test_server.hpp"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include "grpc/health/v1/health.pb.h"
#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/backend/callback_queue.hpp"

namespace vantro::session_runtime::backend::testing {

namespace {

// A message may be split over several slices, which are joined here. A failed Dump gives an empty
// string, the same as an empty message.
std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// "/grpc.health.v1.Health/Check" gives "Check"; a name without a slash comes back whole.
std::string tail(const std::string& method) {
  auto p = method.rfind('/');
  return p == std::string::npos ? method : method.substr(p + 1);
}

// Reads every request, then answers as the handler says.
class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* ctx, std::function<Reply(const ReceivedCall&)> handle)
      : ctx_(ctx), handle_(std::move(handle)) {
    call_.method = ctx->method();
    for (auto& [k, v] : ctx->client_metadata()) {
      // The metadata views are not null-terminated, so they are copied with their sizes.
      call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // gRPC holds back operations started in a constructor until the reactor is bound to its call,
    // so the first read can start here.
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      call_.requests.push_back(to_string(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    // The request side ended: answer on another thread (a delay may sleep).
    std::thread([this] {
      // OnDone, which deletes this object, comes only after a Finish, so the object outlasts the
      // handler and the sleep even when the client has already gone.
      reply_ = handle_(call_);
      if (reply_.hang) {
        // The cancellation may come before or after the handler asks to hang. Under mu_, whichever
        // side comes second sees the other's flag and calls Finish, so it is called once.
        std::lock_guard lk(mu_);
        hanging_ = true;
        if (cancelled_) Finish(grpc::Status::CANCELLED);
        return;
      }
      if (reply_.delay.count() > 0) std::this_thread::sleep_for(reply_.delay);
      // Trailers travel with the final status, so they must be added before Finish, which
      // next_write() calls at once when there are no responses.
      for (auto& [k, v] : reply_.trailers) ctx_->AddTrailingMetadata(k, v);
      next_write();
    }).detach();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    next_write();
  }
  void OnCancel() override {
    std::lock_guard lk(mu_);
    // For a reply that does not hang, the flag changes nothing: the thread and the write callbacks
    // still bring the call to its Finish.
    cancelled_ = true;
    if (hanging_) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  std::mutex mu_;
  bool hanging_ = false, cancelled_ = false;
  void next_write() {
    // gRPC allows one outstanding write per call. Two responses go out as write, OnWriteDone,
    // write, OnWriteDone, Finish; an error code is likewise sent after the responses.
    if (written_ < reply_.responses.size()) {
      grpc::Slice s(reply_.responses[written_++]);
      out_ = grpc::ByteBuffer(&s, 1);
      StartWrite(&out_);
      return;
    }
    Finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
  }
  grpc::GenericCallbackServerContext* ctx_;
  std::function<Reply(const ReceivedCall&)> handle_;
  ReceivedCall call_;
  Reply reply_;
  grpc::ByteBuffer in_, out_;
  std::size_t written_ = 0;
};

// Serves one call through a StreamHandler: writes are queued and sent one
// at a time; the handler may answer from any thread.
class StreamReactor : public grpc::ServerGenericBidiReactor, public StreamWriter {
 public:
  StreamReactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<StreamHandler> handler,
                std::function<void(const ReceivedCall&)> record)
      : ctx_(ctx), handler_(std::move(handler)), record_(std::move(record)) {
    call_.method = ctx->method();
    for (auto& [k, v] : ctx->client_metadata())
      call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    StartRead(&in_);
  }
  void write(std::string message) override {
    std::unique_lock lk(mu_);
    if (finishing_ || done_) return;
    queue_.push_back(std::move(message));
    pump(lk);
  }
  void finish(int code, std::string message, std::multimap<std::string, std::string> trailers) override {
    std::unique_lock lk(mu_);
    // The first finish wins, and one after a cancellation is ignored. Messages queued earlier
    // still go out, because pump() sends the status only once the queue is empty.
    if (finishing_ || done_) return;
    finishing_ = true;
    handler_finished_ = true;
    final_ = grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
    trailers_ = std::move(trailers);
    pump(lk);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      std::string req = to_string(in_);
      in_.Clear();
      call_.requests.push_back(req);
      // Called without mu_, because the handler answers through write() and finish(), which lock
      // it. call_ already includes this request.
      handler_->on_request(call_, req, *this);
      if (!finished_by_handler()) {
        StartRead(&in_);
        return;
      }
      // No read may follow a finish (the call would never end).
      record_(call_);
      return;
    }
    record_(call_);
    // A read fails both on a half-close and on a cancellation; IsCancelled() tells the handler
    // which it was.
    handler_->on_requests_done(call_, ctx_->IsCancelled(), *this);
  }
  void OnWriteDone(bool ok) override {
    std::unique_lock lk(mu_);
    writing_ = false;
    if (!ok) {
      // After a failed write the remaining messages cannot be delivered. A status the handler has
      // already set is kept.
      queue_.clear();
      if (!finishing_) {
        finishing_ = true;
        final_ = grpc::Status::CANCELLED;
      }
    }
    pump(lk);
  }
  void OnCancel() override {
    std::unique_lock lk(mu_);
    queue_.clear();
    if (!finishing_) {
      finishing_ = true;
      final_ = grpc::Status::CANCELLED;
    }
    // If a write is still out, pump() does nothing now and OnWriteDone calls it again, so the
    // Finish follows that write.
    pump(lk);
  }
  void OnDone() override {
    {
      // The inner scope releases mu_ before the reset below, which may destroy the mutex with the
      // object.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    self_.reset();  // may delete this
  }
  // A reference to itself: gRPC gets only a raw pointer, so this keeps the object alive until
  // OnDone.
  std::shared_ptr<StreamReactor> self_;

 private:
  // The handler ended the call (not a cancellation, whose reads still end).
  bool finished_by_handler() {
    std::lock_guard lk(mu_);
    return handler_finished_;
  }
  bool handler_finished_ = false;
  // Starts the next operation if none is in flight: a queued message, else the final status, once.
  // The lock must be held on entry and may be released on return, so callers touch nothing guarded
  // afterwards. For write(a), write(b), finish(0): a starts at once, b after the first
  // OnWriteDone, the status after the second.
  void pump(std::unique_lock<std::mutex>& lk) {
    if (writing_ || done_ || finish_sent_) return;
    if (!queue_.empty()) {
      grpc::Slice s(queue_.front());
      queue_.pop_front();
      out_ = grpc::ByteBuffer(&s, 1);
      writing_ = true;
      // Unlocked before calling gRPC, so that a callback needing mu_ does not have to wait for
      // this thread.
      lk.unlock();
      StartWrite(&out_);
      return;
    }
    if (finishing_) {
      finish_sent_ = true;
      for (auto& [k, v] : trailers_) ctx_->AddTrailingMetadata(k, v);
      auto st = final_;
      lk.unlock();
      Finish(st);
    }
  }
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<StreamHandler> handler_;
  std::function<void(const ReceivedCall&)> record_;
  ReceivedCall call_;
  grpc::ByteBuffer in_, out_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool writing_ = false, finishing_ = false, finish_sent_ = false, done_ = false;
  grpc::Status final_;
  std::multimap<std::string, std::string> trailers_;
};

}  // namespace

class OstrelTestServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(OstrelTestServer* owner) : owner_(owner) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Stream factories are looked up first, so on_stream() wins over on() for the same method.
    if (auto f = owner_->stream_factory(ctx->method())) {
      auto r = std::make_shared<StreamReactor>(ctx, f(), [this](const ReceivedCall& c) { owner_->record(c); });
      // Must be set before the raw pointer is returned, since the local r is about to go away.
      r->self_ = r;
      return r.get();
    }
    return new Reactor(ctx, [this](const ReceivedCall& c) { return owner_->handle(c); });
  }

 private:
  OstrelTestServer* owner_;
};

std::unique_ptr<OstrelTestServer> OstrelTestServer::start(Options options) {
  hold_callback_queue();
  std::unique_ptr<OstrelTestServer> s(new OstrelTestServer());
  s->service_ = std::make_unique<Service>(s.get());
  grpc::ServerBuilder b;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // With only one of the two given, the server stays plain.
  if (options.cert_pem && options.key_pem) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*options.key_pem, *options.cert_pem});
    creds = grpc::SslServerCredentials(ssl);
    s->tls_ = true;
  }
  b.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &s->port_);
  // Keep-alive pings from clients without calls are fine here.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Zero means no limit on strikes, so a client that pings more often than the interval above is
  // not disconnected.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  if (options.refuse_deflate) b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  if (options.stream_window_bytes) {
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *options.stream_window_bytes);
  }
  b.RegisterCallbackGenericService(s->service_.get());
  s->server_ = b.BuildAndStart();
  // BuildAndStart writes the bound port to port_, also when port 0 let the system choose; it stays
  // 0 if binding failed.
  if (!s->server_ || s->port_ == 0) return nullptr;
  return s;
}

// Stops the server while the members still exist, because running calls use the maps, the mutex
// and service_.
OstrelTestServer::~OstrelTestServer() { stop(); }

void OstrelTestServer::stop() {
  if (server_) {
    // Calls still open after 200 ms are cancelled; without the deadline, a hanging reply would
    // keep the shutdown waiting for its client. The reset below makes a second stop() a no-op.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
}

std::string OstrelTestServer::url() const {
  return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void OstrelTestServer::on(const std::string& method, Handler h) {
  std::lock_guard lk(mu_);
  // Takes effect from the next call; a call already being handled keeps its own copy of the old
  // handler.
  handlers_[method] = std::move(h);
}

void OstrelTestServer::on_stream(const std::string& method, StreamHandlerFactory f) {
  std::lock_guard lk(mu_);
  stream_handlers_[method] = std::move(f);
}

StreamHandlerFactory OstrelTestServer::stream_factory(const std::string& method) {
  std::lock_guard lk(mu_);
  auto it = stream_handlers_.find(method);
  // An entry under the full path wins over one under the short name.
  if (it == stream_handlers_.end()) it = stream_handlers_.find(tail(method));
  return it == stream_handlers_.end() ? StreamHandlerFactory{} : it->second;
}

void OstrelTestServer::record(const ReceivedCall& call) {
  std::function<void(const ReceivedCall&)> obs;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    obs = observer_;
  }
  if (obs) obs(call);
}

std::vector<ReceivedCall> OstrelTestServer::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<ReceivedCall> OstrelTestServer::calls_of(const std::string& method) const {
  std::vector<ReceivedCall> out;
  // calls() takes mu_ itself and returns a copy, so locking here as well would deadlock.
  for (auto& c : calls())
    if (c.method == method || tail(c.method) == method) out.push_back(c);
  return out;
}

void OstrelTestServer::set_observer(std::function<void(const ReceivedCall&)> f) {
  std::lock_guard lk(mu_);
  observer_ = std::move(f);
}

Reply OstrelTestServer::handle(const ReceivedCall& call) {
  Handler h;
  std::function<void(const ReceivedCall&)> obs;
  {
    std::lock_guard lk(mu_);
    // Recorded before the handler runs, so a call whose reply is slow or hangs is already listed.
    // Streaming calls are recorded only when their reading ends.
    calls_.push_back(call);
    auto it = handlers_.find(call.method);
    if (it == handlers_.end()) it = handlers_.find(tail(call.method));
    if (it != handlers_.end()) h = it->second;
    obs = observer_;
  }
  if (obs) obs(call);
  return h ? h(call) : default_reply(call);
}

Reply OstrelTestServer::default_reply(const ReceivedCall& call) {
  namespace v1 = ::vantro::ostrel::v1;
  Reply r;
  const std::string m = tail(call.method);
  // Without a request this is an empty string, which parses as a message with default fields.
  const std::string first = call.requests.empty() ? std::string() : call.requests.front();
  // Compared by full path, so a Check method of another service falls through to unimplemented.
  if (call.method == "/grpc.health.v1.Health/Check") {
    grpc::health::v1::HealthCheckResponse resp;
    resp.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    r.responses.push_back(resp.SerializeAsString());
  } else if (m == "LabelPeople") {
    v1::LabelPeopleRequest req;
    req.ParseFromString(first);
    v1::LabelPeopleResponse resp;
    resp.set_success(true);
    resp.set_session_id(req.session_id());
    resp.set_processed_labels(static_cast<uint32_t>(req.labels_size()));
    r.responses.push_back(resp.SerializeAsString());
  } else if (m == "ResetOneshotMeetingUpload") {
    v1::ResetOneshotMeetingUploadRequest req;
    req.ParseFromString(first);
    v1::ResetOneshotMeetingUploadResponse resp;
    resp.set_reset(true);
    resp.set_session_id(req.session_id());
    // Built from the request so a test can predict it: session "s1" gives "job-s1".
    resp.set_canceled_job_id("job-" + req.session_id());
    r.responses.push_back(resp.SerializeAsString());
  } else if (m == "Ping") {
    v1::PingResponse resp;
    resp.set_pong("pong");
    r.responses.push_back(resp.SerializeAsString());
  } else {
    r.code = 12;  // unimplemented
    r.message = "not scripted";
  }
  return r;
}

namespace {
// A file that cannot be opened gives an empty string, which make_test_certs treats as a failure.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::optional<TestCerts> make_test_certs(const std::string& dir) {
  TestCerts c{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem", "", "", ""};
  // Makes a self-signed CA, then a server key and request, then signs the request with the CA. The
  // names in ext.cnf cover both hosts that url() uses. The keys are unencrypted, so no passphrase
  // is needed, and the && chain lets a failing step fail the whole command. dir must already
  // exist.
  const std::string cmd =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=kavlo test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj '/CN=localhost' >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 -extfile ext.cnf "
      ">/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  c.ca_pem = slurp(c.ca_pem_path);
  c.cert_pem = slurp(c.cert_pem_path);
  c.key_pem = slurp(c.key_pem_path);
  if (c.ca_pem.empty() || c.cert_pem.empty() || c.key_pem.empty()) return std::nullopt;
  return c;
}

}  // namespace vantro::session_runtime::backend::testing
