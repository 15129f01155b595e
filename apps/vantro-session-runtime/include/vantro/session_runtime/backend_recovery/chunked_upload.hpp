// Uploading a finished file to a client-streaming backend call (oneshot
// dictation and meeting uploads): the file is read from the resume offset
// the service reported, in chunks of 256 KiB through one reused buffer, and
// each chunk is queued on the call's bounded request channel.
//
//   SpawnedCall<CallResult<Resp>> call(executor, client.submit_...(std::move(rx), md));
//   co_await async_send(tx, start_message);
//   auto end = co_await send_file_chunks<Req>(path, offset, total, tx, make_chunk, "temp FLAC");
//   if (end.kind == ChunkUploadEnd::Kind::ReadFailed) call.cancel();   // never close: a closed
//   else tx.reset();                                                   // stream means "complete"
//
// A local read failure must cancel the call, not close its request stream:
// closing tells the service the upload is complete, which would make it
// accept a truncated file.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vantro/session_runtime/async_runtime/async_channel.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

inline constexpr std::size_t kUploadChunkBytes = 262144;

// Queues `item` on a bounded channel from a task: waits (without blocking
// the runtime thread) while the channel is full. False once the receiving
// call has gone ("channel closed").
template <typename T>
asio::awaitable<bool> async_send(AsyncSender<T>& tx, T item) {
  for (;;) {
    auto r = tx.try_send(item);
    if (r) co_return true;
    if (r.error() == kavlo::SendError::Disconnected) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// A backend call run as its own task, so that its caller can feed it and
// then either wait for its result or cancel it. Destroying the handle
// cancels a call still running.
template <typename T>
class SpawnedCall {
 public:
  template <typename Executor>
  SpawnedCall(Executor ex, asio::awaitable<T> call)
      : strand_(asio::make_strand(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {
    auto [tx, rx] = make_async_channel<T>(1);
    rx_ = std::move(rx);
    auto body = [](asio::awaitable<T> c, AsyncSender<T> out) -> asio::awaitable<void> {
      T r = co_await std::move(c);
      (void)out.try_send(std::move(r));
    };
    asio::co_spawn(strand_, body(std::move(call), std::move(tx)),
                   asio::bind_cancellation_slot(signal_->slot(), [sig = signal_](std::exception_ptr) {}));
  }
  SpawnedCall(const SpawnedCall&) = delete;
  SpawnedCall& operator=(const SpawnedCall&) = delete;
  ~SpawnedCall() {
    if (!finished_) cancel();
  }

  // Cancels the call at the transport (the service sees it cancelled).
  void cancel() {
    cancelled_ = true;
    asio::post(strand_, [sig = signal_] { sig->emit(asio::cancellation_type::all); });
  }
  bool cancelled() const { return cancelled_; }

  // The call's result; none when the task ended without one (cancelled or
  // failed).
  asio::awaitable<std::optional<T>> wait() {
    std::optional<T> r = co_await rx_.async_recv(asio::use_awaitable);
    finished_ = true;
    co_return r;
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  AsyncReceiver<T> rx_;
  bool cancelled_ = false;
  bool finished_ = false;
};

struct ChunkUploadEnd {
  enum class Kind : uint8_t { Sent, ReadFailed, SendFailed } kind = Kind::Sent;
  std::string error;      // ReadFailed: the local error text; SendFailed: "channel closed"
  uint64_t position = 0;  // the offset reached
};

// Reads `path` from `resume_offset` to `total_bytes` in 256 KiB chunks and
// queues make_chunk(bytes, offset) for each. Texts of a read failure, with
// `what` naming the file ("temp FLAC"): "Failed to open {what} {path}: {}",
// "Failed to seek {what} to {offset}: {}", "Failed to read {what}: {}",
// "{what} ended at offset {position} before total_bytes={total}".
template <typename Req, typename MakeChunk>
asio::awaitable<ChunkUploadEnd> send_file_chunks(const std::filesystem::path& path, uint64_t resume_offset,
                                                 uint64_t total_bytes, AsyncSender<Req>& tx, MakeChunk make_chunk,
                                                 std::string_view what) {
  using Kind = ChunkUploadEnd::Kind;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f)
    co_return ChunkUploadEnd{Kind::ReadFailed,
                             fmt::format("Failed to open {} {}: {}", what, debug_quote(path.string()), std::strerror(errno)),
                             resume_offset};
  if (resume_offset != 0 && ::fseeko(f.get(), static_cast<off_t>(resume_offset), SEEK_SET) != 0)
    co_return ChunkUploadEnd{Kind::ReadFailed,
                             fmt::format("Failed to seek {} to {}: {}", what, resume_offset, std::strerror(errno)),
                             resume_offset};
  std::string buffer(kUploadChunkBytes, '\0');
  uint64_t position = resume_offset;
  while (position < total_bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), total_bytes - position));
    const std::size_t n = std::fread(buffer.data(), 1, want, f.get());
    if (n == 0) {
      if (std::ferror(f.get()))
        co_return ChunkUploadEnd{Kind::ReadFailed, fmt::format("Failed to read {}: {}", what, std::strerror(errno)),
                                 position};
      co_return ChunkUploadEnd{Kind::ReadFailed,
                               fmt::format("{} ended at offset {} before total_bytes={}", what, position, total_bytes),
                               position};
    }
    // Named, not a temporary: GCC 12 destroys class temporaries passed to a
    // coroutine twice.
    Req chunk = make_chunk(std::string(buffer.data(), n), position);
    if (!co_await async_send(tx, std::move(chunk)))
      co_return ChunkUploadEnd{Kind::SendFailed, "channel closed", position};
    position = position + n < position ? UINT64_MAX : position + n;
  }
  co_return ChunkUploadEnd{Kind::Sent, {}, position};
}

}  // namespace vantro::session_runtime
