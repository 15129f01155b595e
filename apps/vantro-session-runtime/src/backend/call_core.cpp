#include "call_core.hpp"

#include "vantro/session_runtime/backend/callback_queue.hpp"

namespace vantro::session_runtime::backend::detail {

std::shared_ptr<CallCore> CallCore::start(grpc::GenericStub& stub, const std::string& method,
                                          std::unique_ptr<grpc::ClientContext> context, const char* stats_name,
                                          bool single_response) {
  hold_callback_queue();
  std::shared_ptr<CallCore> core(new CallCore());
  core->single_response_ = single_response;
  core->context_ = std::move(context);
  core->self_ = core;
  stub.PrepareBidiStreamingCall(core->context_.get(), method, grpc::StubOptions(stats_name), core.get());
  // One hold for the writer side and one for the reader side: operations are
  // started from outside the reactions, so OnDone must wait for both.
  core->AddMultipleHolds(2);
  core->StartRead(&core->read_buffer_);
  core->StartCall();
  return core;
}

CallCore::~CallCore() = default;

void CallCore::cancel() {
  if (context_) context_->TryCancel();
}

void CallCore::abandon() {
  cancel();
  std::unique_lock lk(mu_);
  if (writes_closed_) return;
  writes_closed_ = true;
  lk.unlock();
  RemoveHold();
}

asio::awaitable<bool> CallCore::write(grpc::ByteBuffer message) {
  auto self = shared_from_this();
  return await_callback<bool>(
      [self, m = std::move(message)](auto done) mutable {
        std::unique_lock lk(self->mu_);
        if (self->writes_closed_ || self->status_) {
          lk.unlock();
          done(false);
          return;
        }
        self->write_waiter_ = std::move(done);
        self->write_buffer_ = std::move(m);
        // Taken while the writer side is still open: the call cannot finish
        // (and the reactor go away) between here and StartWrite, even when
        // the response side ends and releases the writer hold meanwhile.
        self->AddHold();
        lk.unlock();
        self->StartWrite(&self->write_buffer_);
      },
      [self] { self->cancel(); });
}

void CallCore::writes_done() {
  std::unique_lock lk(mu_);
  if (writes_closed_) return;
  writes_closed_ = true;
  lk.unlock();
  StartWritesDone();
}

void CallCore::OnWriteDone(bool ok) {
  std::function<void(bool)> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(write_waiter_);
    write_waiter_ = nullptr;
  }
  if (w) w(ok);
  RemoveHold();
}

void CallCore::OnWritesDoneDone(bool) { RemoveHold(); }

asio::awaitable<bool> CallCore::headers() {
  auto self = shared_from_this();
  return await_callback<bool>(
      [self](auto done) {
        std::unique_lock lk(self->mu_);
        if (self->headers_ok_) {
          bool ok = *self->headers_ok_;
          lk.unlock();
          done(ok);
          return;
        }
        self->headers_waiter_ = std::move(done);
      },
      [self] { self->cancel(); });
}

CallCore::Metadata CallCore::initial_metadata() {
  Metadata out;
  std::lock_guard lk(mu_);
  if (!headers_ok_ || !*headers_ok_) return out;
  for (auto& [k, v] : context_->GetServerInitialMetadata())
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

CallCore::Metadata CallCore::trailing_metadata() {
  Metadata out;
  std::lock_guard lk(mu_);
  if (!status_) return out;
  for (auto& [k, v] : context_->GetServerTrailingMetadata())
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

void CallCore::OnReadInitialMetadataDone(bool ok) {
  std::function<void(bool)> w;
  {
    std::lock_guard lk(mu_);
    headers_ok_ = ok;
    w = std::move(headers_waiter_);
    headers_waiter_ = nullptr;
  }
  if (w) w(ok);
}

// The first read is started with the call; each later one when the previous
// message was taken, so at most one message waits in read_buffer_.
asio::awaitable<std::optional<grpc::ByteBuffer>> CallCore::read() {
  auto self = shared_from_this();
  return await_callback<std::optional<grpc::ByteBuffer>>(
      [self](auto done) {
        std::unique_lock lk(self->mu_);
        if (self->reads_closed_) {
          lk.unlock();
          done(std::nullopt);
          return;
        }
        self->read_waiter_ = std::move(done);
        // A message that arrived before anyone asked is delivered now.
        if (self->read_ready_) {
          self->read_ready_ = false;
          auto w = std::move(self->read_waiter_);
          self->read_waiter_ = nullptr;
          self->deliver(lk, std::move(w));
        }
      },
      [self] { self->cancel(); });
}

void CallCore::OnReadDone(bool ok) {
  std::unique_lock lk(mu_);
  if (ok && discarding_) {
    // Messages after the one a single-response call takes are dropped; the
    // status only arrives once the body has been read to its end.
    lk.unlock();
    StartRead(&read_buffer_);
    return;
  }
  if (!ok) {
    reads_closed_ = true;
    auto w = std::move(read_waiter_);
    read_waiter_ = nullptr;
    // The body ended before any headers: a status-only answer. Whoever waits
    // for the headers learns it now, not only once the whole call is done.
    std::function<void(bool)> hw;
    if (!headers_ok_) {
      headers_ok_ = false;
      hw = std::move(headers_waiter_);
      headers_waiter_ = nullptr;
    }
    // The response side has ended, so the call is over: release the writer
    // side too, or the status (OnDone) would wait until the caller closes
    // its request stream (a stream answered with trailers only would hang).
    const bool release_writer = !writes_closed_;
    writes_closed_ = true;
    lk.unlock();
    if (hw) hw(false);
    if (w) w(std::nullopt);
    RemoveHold();
    if (release_writer) RemoveHold();
    return;
  }
  if (!read_waiter_) {
    read_ready_ = true;
    return;
  }
  auto w = std::move(read_waiter_);
  read_waiter_ = nullptr;
  deliver(lk, std::move(w));
}

void CallCore::deliver(std::unique_lock<std::mutex>& lk, std::function<void(std::optional<grpc::ByteBuffer>)> w) {
  grpc::ByteBuffer msg = std::move(read_buffer_);
  read_buffer_.Clear();
  if (single_response_) {
    reads_closed_ = true;
    discarding_ = true;
  }
  lk.unlock();
  w(std::move(msg));
  StartRead(&read_buffer_);
}

asio::awaitable<grpc::Status> CallCore::finish() {
  auto self = shared_from_this();
  return await_callback<grpc::Status>(
      [self](auto done) {
        std::unique_lock lk(self->mu_);
        if (self->status_) {
          grpc::Status s = *self->status_;
          lk.unlock();
          done(std::move(s));
          return;
        }
        self->status_waiters_.push_back(std::move(done));
      },
      [self] { self->cancel(); });
}

void CallCore::OnDone(const grpc::Status& s) {
  std::vector<std::function<void(grpc::Status)>> waiters;
  std::function<void(bool)> hw, ww;
  std::shared_ptr<CallCore> keep;
  {
    std::lock_guard lk(mu_);
    status_ = s;
    waiters = std::move(status_waiters_);
    hw = std::move(headers_waiter_);
    ww = std::move(write_waiter_);
    if (!headers_ok_) headers_ok_ = false;
    keep = std::move(self_);
  }
  if (hw) hw(false);
  if (ww) ww(false);
  for (auto& w : waiters) w(s);
}

}  // namespace vantro::session_runtime::backend::detail
