// One gRPC call of any kind over the generic (byte-buffer) stub: the caller
// writes encoded request messages, reads response messages and finally the
// status. Every operation completes a coroutine on its own executor.
//
// Unary and client-streaming calls are the same exchange on the wire as a
// bidirectional one, so this one reactor serves all three kinds.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include "grpc_bridge.hpp"

namespace vantro::session_runtime::backend::detail {

class CallCore : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                 public std::enable_shared_from_this<CallCore> {
 public:
  using Metadata = std::multimap<std::string, std::string>;

  // Starts the call; the context must be filled (metadata, compression)
  // before. The returned core lives until its status arrived and the caller
  // let go.
  static std::shared_ptr<CallCore> start(grpc::GenericStub& stub, const std::string& method,
                                         std::unique_ptr<grpc::ClientContext> context, const char* stats_name,
                                         bool single_response = false);

  // Sends one message; false once the call is broken.
  asio::awaitable<bool> write(grpc::ByteBuffer message);
  // Half-closes the request side (no more writes).
  void writes_done();
  // Waits for the response headers; false when the call ended without any.
  asio::awaitable<bool> headers();
  Metadata initial_metadata();
  // The trailers, once the status arrived (empty before).
  Metadata trailing_metadata();
  // The next response message, or none at the end of the body.
  asio::awaitable<std::optional<grpc::ByteBuffer>> read();
  // The call's final status (waits for it).
  asio::awaitable<grpc::Status> finish();
  // Cancels the call (idempotent); pending operations complete soon.
  void cancel();
  // The caller lets go: cancels the call and releases the writer side.
  void abandon();

  ~CallCore() override;

 private:
  CallCore() = default;
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

  std::unique_ptr<grpc::ClientContext> context_;
  std::mutex mu_;
  std::shared_ptr<CallCore> self_;  // held until OnDone
  bool writes_closed_ = false;      // writes_done sent or the writer hold released
  bool reads_closed_ = false;       // the reader hold released
  std::optional<bool> headers_ok_;
  std::function<void(bool)> headers_waiter_;
  std::function<void(bool)> write_waiter_;
  grpc::ByteBuffer read_buffer_;
  bool read_ready_ = false;  // a message waits in read_buffer_
  bool single_response_ = false;  // only the first message is delivered
  bool discarding_ = false;       // reading on to the end, dropping messages
  // Delivers the message in read_buffer_ to `w` and starts the next read (or
  // ends reading). Called with `lk` held; releases it.
  void deliver(std::unique_lock<std::mutex>& lk, std::function<void(std::optional<grpc::ByteBuffer>)> w);
  grpc::ByteBuffer write_buffer_;
  std::function<void(std::optional<grpc::ByteBuffer>)> read_waiter_;
  std::optional<grpc::Status> status_;
  std::vector<std::function<void(grpc::Status)>> status_waiters_;
};

}  // namespace vantro::session_runtime::backend::detail
