// A real gRPC server of OstrelService (and grpc.health.v1.Health) on
// 127.0.0.1 for tests, plain or TLS, scripted per method: status codes,
// trailing metadata, slow replies, no message, several messages.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server.h>

namespace vantro::session_runtime::backend::testing {

struct ReceivedCall {
  std::string method;  // full path, e.g. "/vantro.ostrel.v1.OstrelService/LabelPeople"
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> requests;  // encoded messages, in order
};

struct Reply {
  int code = 0;  // grpc::StatusCode
  std::string message;
  std::vector<std::string> responses;  // encoded messages, written in order
  std::multimap<std::string, std::string> trailers;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool hang = false;  // never answers: the call ends when the client gives it up
};

using Handler = std::function<Reply(const ReceivedCall&)>;

// The server side of one interactive streaming call: writes go out in
// order, finish ends the call (later writes are dropped). Safe from any
// thread, also from inside a callback.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual void write(std::string message) = 0;
  virtual void finish(int code, std::string message = {},
                      std::multimap<std::string, std::string> trailers = {}) = 0;
};

// Callbacks of an interactive call: each request as it arrives, then the
// end of the request side (half-close or cancellation). The call's
// metadata is given with the first callback.
struct StreamHandler {
  virtual ~StreamHandler() = default;
  virtual void on_request(const ReceivedCall& call, const std::string& request, StreamWriter& out) = 0;
  virtual void on_requests_done(const ReceivedCall& call, bool cancelled, StreamWriter& out) = 0;
};
using StreamHandlerFactory = std::function<std::shared_ptr<StreamHandler>()>;

class OstrelTestServer {
 public:
  struct Options {
    int port = 0;  // 0: any free port
    std::optional<std::string> cert_pem, key_pem;  // TLS when both are given
    bool refuse_deflate = false;  // requests compressed with deflate fail (unimplemented)
    // The receive window of each call, without growing it (bandwidth probes
    // off): a call whose handler stops reading holds its client's writes.
    std::optional<int> stream_window_bytes;
  };
  static std::unique_ptr<OstrelTestServer> start(Options options);
  ~OstrelTestServer();

  int port() const { return port_; }
  std::string url() const;
  // Replaces the handler of a method (full path or the name after the last "/").
  void on(const std::string& method, Handler h);
  // Serves a method interactively: a new handler per call.
  void on_stream(const std::string& method, StreamHandlerFactory f);
  std::vector<ReceivedCall> calls() const;
  std::vector<ReceivedCall> calls_of(const std::string& method) const;
  // Called for every finished call (from a gRPC thread).
  void set_observer(std::function<void(const ReceivedCall&)> f);
  void stop();

  // The default answers: health SERVING, LabelPeople success, reset true.
  static Reply default_reply(const ReceivedCall& call);

 private:
  class Service;
  friend class Service;
  Reply handle(const ReceivedCall& call);
  StreamHandlerFactory stream_factory(const std::string& method);
  void record(const ReceivedCall& call);
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, StreamHandlerFactory> stream_handlers_;
  std::vector<ReceivedCall> calls_;
  std::function<void(const ReceivedCall&)> observer_;
};

// Writes a CA and a server certificate for 127.0.0.1/localhost with openssl
// into `dir`; returns the paths {ca, cert, key}.
struct TestCerts {
  std::string ca_pem_path, cert_pem_path, key_pem_path;
  std::string ca_pem, cert_pem, key_pem;
};
std::optional<TestCerts> make_test_certs(const std::string& dir);

}  // namespace vantro::session_runtime::backend::testing
